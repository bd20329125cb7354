/*
 * Counts events in one process-wide set of atomics and turns them into Prometheus text on demand.
 * Request picks a counter by kind and status and passes the elapsed time to a Histogram, which
 * raises one bucket and the sum. Export loads those values, adds the figures ProcessFigures reads
 * from the system and hands the finished families to the serializer. The order of RequestKind ties
 * the rows of requests, the entries of latency and the labels of KindName together, so these must
 * change together.
 */
#include "util/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>

namespace vh::util::metrics {
namespace {

// Eleven bounds in ascending order, which fits within kMaxBounds (12).
constexpr std::initializer_list<double> kSeconds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                    0.1,    0.5,    1,     5,     10};
// Durations are summed in whole microseconds: 0.0123 s adds 12300, and the export divides by the
// same factor.
constexpr double kMicros = 1e6;

// Indexed by the numeric value of RequestKind, without a range check: k must be below kCount.
const char* KindName(size_t k) {
  static constexpr const char* kNames[] = {"http", "auth", "timestamp", "method", "table", "other"};
  return kNames[k];
}

// The serializer chooses the member to read by the family's type, so `counter` must agree with the
// type given to Family, or the sample shows as 0.
prometheus::ClientMetric Value(double v, std::vector<prometheus::ClientMetric::Label> labels = {},
                               bool counter = true) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (counter) m.counter.value = v;
  else m.gauge.value = v;
  return m;
}

// Each stored bucket counts just its own range, while Prometheus expects every bucket to include
// the ones below it. Stored counts of 2, 0 and 3 therefore go out as 2, 2 and 5.
prometheus::ClientMetric HistogramValue(const Histogram& h,
                                        std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  // Runs one step past the last bound, to the bucket for larger values, which is given the bound
  // +Inf.
  for (size_t i = 0; i <= h.bounds_size; ++i) {
    cumulative += h.buckets[i].load(std::memory_order_relaxed);
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < h.bounds_size ? h.bounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  // Taken from the same loads as the buckets, so the count equals the +Inf bucket even while other
  // threads observe.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(h.sum.load(std::memory_order_relaxed)) / h.scale;
  return m;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

}  // namespace

// The bounds must ascend, because Observe stops at the first one that is large enough. Bounds past
// the twelfth are dropped, and values above the last one kept share the final bucket.
Histogram::Histogram(std::initializer_list<double> b, double s) : scale(s) {
  for (double v : b)
    if (bounds_size < kMaxBounds) bounds[bounds_size++] = v;
}

// A value equal to a bound belongs to that bound's bucket, as Prometheus's "le" means. With
// kSeconds, 0.003 passes three bounds and lands in bucket 3 (up to 0.005), and the sum grows by
// 3000. The value must not be negative, since the sum is unsigned; adding 0.5 rounds to the
// nearest unit.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_size && value > bounds[i]) ++i;
  Add(buckets[i]);
  Add(sum, static_cast<uint64_t>(value * scale + 0.5));
}

// One latency histogram for each RequestKind. Histogram has no default constructor, so a new kind
// does not compile until an entry is added here. Batch sizes are whole numbers, hence their scale
// of 1.
Metrics::Metrics()
    : latency{Histogram(kSeconds, kMicros), Histogram(kSeconds, kMicros), Histogram(kSeconds, kMicros),
              Histogram(kSeconds, kMicros), Histogram(kSeconds, kMicros), Histogram(kSeconds, kMicros)},
      directory_latency(kSeconds, kMicros),
      ldap_latency(kSeconds, kMicros),
      write_latency(kSeconds, kMicros),
      write_batch({1, 2, 4, 8, 16, 32, 64, 128, 256}, 1) {}

void Metrics::Request(RequestKind kind, int status, double seconds) {
  // Starts at the last slot, the 0 that stands for "other", and the loop leaves that slot out.
  // Status 404 ends at index 5; 418 matches nothing and stays at 14.
  size_t s = kStatuses.size() - 1;
  for (size_t i = 0; i + 1 < kStatuses.size(); ++i)
    if (kStatuses[i] == status) s = i;
  const auto k = static_cast<size_t>(kind);
  Add(requests[k][s]);
  // An answer of unknown duration is still counted above, so the histogram's count can be lower
  // than the requests total.
  if (seconds >= 0) latency[k].Observe(seconds);
}

// The set is made on the first call; the language makes that initialisation happen once even when
// threads arrive together.
Metrics& Get() {
  static Metrics m;
  return m;
}

namespace {

// The process's own figures, read from /proc at each scrape, under the
// names every Prometheus client library uses.
std::vector<GaugeValue> ProcessFigures() {
  std::vector<GaugeValue> out;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // When the file cannot be read, both figures are left out instead of being reported as 0. The
    // file counts in pages, hence the factor below.
    if (statm >> size >> resident) {
      out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", size * page});
      out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", resident * page});
    }
  }
  {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command, which ends at the last ')': state is field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    // The blank first element puts state (field 3) at f[1], so field n is at f[n - 2]: 14 at
    // f[12], 22 at f[20].
    std::vector<std::string> f(1);
    for (std::string v; rest >> v;) f.push_back(v);
    if (f.size() > 20) {
      const double cpu = (std::stod(f[12]) + std::stod(f[13])) / ticks;  // utime, stime (fields 14, 15)
      out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu, true});
      std::ifstream uptime("/proc/uptime");
      double up = 0;
      if (uptime >> up) {
        // The kernel gives the start in ticks after boot, so boot time comes first. With an uptime
        // of 5000 s and a start at 200000 ticks of 1/100 s, the process began 2000 s after boot,
        // 3000 s ago.
        const double boot = static_cast<double>(std::time(nullptr)) - up;
        out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       boot + std::stod(f[20]) / ticks});  // starttime (field 22)
      }
    }
  }
  std::error_code ec;
  double fds = 0;
  // The error_code forms keep a failed listing from throwing; it ends the loop and the count so
  // far is reported. The descriptor opened for the listing itself is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++fds;
  out.push_back({"process_open_fds", "Number of open file descriptors.", fds});
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    out.push_back({"process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(files.rlim_cur)});
  return out;
}

}  // namespace

std::string Export(const std::vector<GaugeValue>& given) {
  std::vector<GaugeValue> gauges = given;
  for (auto& g : ProcessFigures()) gauges.push_back(std::move(g));
  using prometheus::MetricType;
  Metrics& m = Get();
  auto load = [](const Count& c) { return static_cast<double>(c.load(std::memory_order_relaxed)); };
  std::vector<prometheus::MetricFamily> out;

  auto requests = Family("varnholtsample_requests_total",
                         "Requests answered, by resource kind and HTTP status", MetricType::Counter);
  auto latency = Family("varnholtsample_request_duration_seconds",
                        "Time from a request's arrival to its answer, by resource kind",
                        MetricType::Histogram);
  for (size_t k = 0; k < m.requests.size(); ++k) {
    for (size_t s = 0; s < kStatuses.size(); ++s) {
      // Loaded once, so the test for zero and the exported value agree.
      const uint64_t n = m.requests[k][s].load(std::memory_order_relaxed);
      // A kind and status pair appears in the output once it has been counted, which spares most
      // scrapes a long list of zeros. The latency histograms below are written even when empty.
      if (!n) continue;
      requests.metric.push_back(Value(
          static_cast<double>(n),
          {{"kind", KindName(k)}, {"status", kStatuses[s] ? std::to_string(kStatuses[s]) : "other"}}));
    }
    latency.metric.push_back(HistogramValue(m.latency[k], {{"kind", KindName(k)}}));
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));

  // Makes one family with a series for each pair, zeros included. The pairs hold pointers because
  // atomics cannot be copied.
  auto counter = [&](const char* name, const char* help, const char* label,
                     std::initializer_list<std::pair<const char*, const Count*>> values) {
    auto f = Family(name, help, MetricType::Counter);
    for (auto [value, c] : values) f.metric.push_back(Value(load(*c), {{label, value}}));
    out.push_back(std::move(f));
  };
  counter("varnholtsample_logons_total", "Logons, accepted or refused by reason", "outcome",
          {{"accepted", &m.logons_accepted}, {"unknown_user", &m.logons_unknown_user},
           {"invalid_password", &m.logons_invalid_password}, {"guessing_limit", &m.logons_guessing}});
  counter("varnholtsample_submitpass_total", "NetAuth.SubmitPass calls by outcome", "outcome",
          {{"accepted", &m.submitpass_accepted}, {"domain_refused", &m.submitpass_refused},
           {"guessing_limit", &m.submitpass_limited}, {"failed", &m.submitpass_failed},
           {"not_configured", &m.submitpass_not_configured}});
  counter("varnholtsample_whoami_total", "NetAuth.WhoAmI calls by token outcome", "token",
          {{"valid", &m.whoami_valid}, {"invalid", &m.whoami_invalid}});
  counter("varnholtsample_directory_searches_total", "Staff directory searches by outcome", "outcome",
          {{"ok", &m.directory_searches}, {"error", &m.directory_errors}});
  counter("varnholtsample_ldap_checks_total", "Domain password checks by outcome (unreached: no connection or no verified TLS; nothing sent)",
          "outcome", {{"accepted", &m.ldap_accepted}, {"refused", &m.ldap_refused},
                      {"unreached", &m.ldap_unreached}});
  counter("varnholtsample_writes_refused_total",
          "Writes refused: batches with one refused for want of room (the database at "
          "max_database_size, or the disk full), and writes past their address's rate",
          "reason", {{"full", &m.writes_refused_full}, {"rate", &m.writes_refused_rate}});
  counter("varnholtsample_streamed_answers_total",
          "ListPeople answers too large to keep ready (people_ready_max): streamed from a read "
          "snapshot, or refused 503 at people_streams",
          "outcome", {{"streamed", &m.answers_streamed}, {"refused", &m.streams_refused}});
  counter("varnholtsample_tls_handshakes_total", "HTTPS handshakes by outcome", "outcome",
          {{"full", &m.tls_handshakes_full}, {"resumed", &m.tls_handshakes_resumed},
           {"failed", &m.tls_handshakes_failed}});

  auto histogram = [&](const char* name, const char* help, const Histogram& h) {
    auto f = Family(name, help, MetricType::Histogram);
    f.metric.push_back(HistogramValue(h));
    out.push_back(std::move(f));
  };
  histogram("varnholtsample_directory_search_duration_seconds", "Staff directory search time",
            m.directory_latency);
  histogram("varnholtsample_ldap_check_duration_seconds", "Domain password check time",
            m.ldap_latency);
  histogram("varnholtsample_write_commit_duration_seconds",
            "Group commit time: its writes, the commit and the sync", m.write_latency);
  histogram("varnholtsample_write_batch_size", "Writes per group commit", m.write_batch);

  // Each value becomes a family of its own, so names must differ from one another and from those
  // above.
  for (const GaugeValue& g : gauges) {
    auto f = Family(g.name, g.help, g.counter ? MetricType::Counter : MetricType::Gauge);
    f.metric.push_back(Value(g.value, {}, g.counter));
    out.push_back(std::move(f));
  }
  auto build = Family("varnholtsample_build_info", "The running build", MetricType::Gauge);
  // The value is a constant 1; the information is in the labels.
  build.metric.push_back(Value(1, {{"version", VARNHOLT_VERSION}, {"compiler", __VERSION__}}, false));
  out.push_back(std::move(build));

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return text.str();
}

}  // namespace vh::util::metrics
