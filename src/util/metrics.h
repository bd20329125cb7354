// Process-wide counts for the admin listener's GET /metrics.
//
// Contract: counting is a relaxed atomic add on memory made at start: no lock
// and no allocation, safe from any thread. Export() makes the Prometheus text
// at scrape time through prometheus-cpp's families and serializer; it may run
// while others count (each value is read once, so a scrape may see a count
// and its histogram sum from slightly different moments).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vh::util::metrics {

using Count = std::atomic<uint64_t>;

inline void Add(Count& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// A histogram with fixed bounds; values are kept as integers of 1/scale.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 12;
  Histogram(std::initializer_list<double> bounds, double scale);
  void Observe(double value);

  size_t bounds_size = 0;
  std::array<double, kMaxBounds> bounds{};
  std::array<Count, kMaxBounds + 1> buckets{};  // the last one: above every bound
  Count sum{0};  // in units of 1/scale
  double scale;
};

enum class RequestKind { Http, Auth, Timestamp, Method, Table, Other, kCount };
// The statuses counted apart; any other is counted as "other".
inline constexpr std::array<int, 15> kStatuses = {200, 201, 204, 400, 403, 404, 405, 406,
                                                  409, 413, 429, 431, 500, 503, 0};

struct Metrics {
  Metrics();
  // One answer; `seconds` below 0 when its time is not known.
  void Request(RequestKind kind, int status, double seconds);

  std::array<std::array<Count, kStatuses.size()>, static_cast<size_t>(RequestKind::kCount)> requests{};
  std::array<Histogram, static_cast<size_t>(RequestKind::kCount)> latency;

  Count logons_accepted{0}, logons_unknown_user{0}, logons_invalid_password{0},
      logons_guessing{0};
  Count submitpass_accepted{0}, submitpass_refused{0}, submitpass_limited{0},
      submitpass_failed{0}, submitpass_not_configured{0};
  Count whoami_valid{0}, whoami_invalid{0};
  Count directory_searches{0}, directory_errors{0};
  Histogram directory_latency;
  Count ldap_accepted{0}, ldap_refused{0}, ldap_unreached{0};
  Count tls_handshakes_failed{0};  // HTTPS handshakes that failed or ran out of time
  Count tls_handshakes_full{0}, tls_handshakes_resumed{0};
  Histogram ldap_latency;
  Count writes_refused_full{0};   // batches with a write refused: the file at its ceiling, or the disk full
  Count writes_refused_rate{0};   // writes answered 429: their address past its write rate
  Count answers_streamed{0};      // answers too large to keep, streamed from a read snapshot
  Count streams_refused{0};       // such answers refused 503: as many streams as may be running
  Histogram write_latency;   // a group commit: its batch's run and sync
  Histogram write_batch;     // writes per group commit
};

// The one set of the process.
Metrics& Get();

// A value read at scrape time (open connections, sessions).
struct GaugeValue {
  std::string name, help;
  double value = 0;
  bool counter = false;  // a total that only grows
};

// The Prometheus text of every metric, and `gauges`.
std::string Export(const std::vector<GaugeValue>& gauges);

}  // namespace vh::util::metrics
