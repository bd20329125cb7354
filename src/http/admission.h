// Admission: what the connections of the HTTP server may hold, and who
// gives up a place when they are at their caps.
//
// - Connections: a cap on all, and one per client address. At a cap a
//   connection that gives nothing makes room: one waiting for its handshake
//   or its next request, one whose client takes none of its answer, and one
//   whose body has fallen behind the body rate (no grace at a cap). Where
//   that is not enough, a newcomer whose address holds fewer connections
//   than another still gets in, at the cost of the connection of the address
//   holding most that has moved least lately (MakeRoom). So neither idle,
//   stalled nor barely busy connections can hold the cap against other
//   addresses, and an address at its own share gives up its stalled
//   connections before its progressing ones.
// - Request bodies: one shared budget, charged as bytes arrive (BodyBudget).
// - Idle and stalled connections: the server's sweep calls CheckDeadline.
//
// Contract: ConnectionCounts and BodyBudget are thread-safe; Idlest and
// MakeRoom run on the I/O thread that owns `connections`, and Lately is
// touched on one thread only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vh::http {

// Connections open per client address (keys from AddressKey), for the
// per-address limits of the listeners. Thread-safe. A connection keeps the
// counter of its address (Add), so that reading it at the cap, for every
// connection of a thread, takes no lock and no hashing.
class ConnectionCounts {
 public:
  using Counter = std::shared_ptr<std::atomic<size_t>>;
  // Counts one more for `key`; returns its counter.
  Counter Add(const std::string& key) {
    std::lock_guard lock(mu_);
    Counter& c = counts_[key];
    if (!c) c = std::make_shared<std::atomic<size_t>>(0);
    c->fetch_add(1, std::memory_order_relaxed);
    return c;
  }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && it->second->fetch_sub(1, std::memory_order_relaxed) == 1)
      counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Counter> counts_;
};

// Of `connections` (weak pointers to connections with AddressConnections()),
// the one that holds a place while giving nothing, among those `eligible`
// accepts: of the address holding the most connections, the one idle since
// the earliest `since(connection)` (an optional time; empty: not idle). Null
// when there is none. The listeners close it to make room for a newcomer.
template <class Connection, class Eligible, class Since>
std::shared_ptr<Connection> Idlest(const std::vector<std::weak_ptr<Connection>>& connections,
                                   const Eligible& eligible, const Since& since) {
  std::shared_ptr<Connection> best;
  size_t best_count = 0;
  std::remove_cvref_t<decltype(*since(std::declval<Connection&>()))> best_since{};
  for (const auto& w : connections) {
    auto c = w.lock();
    if (!c || !eligible(*c)) continue;
    const auto at = since(*c);
    if (!at) continue;
    const size_t count = c->AddressConnections();
    if (!best || count > best_count || (count == best_count && *at < best_since))
      best = std::move(c), best_count = count, best_since = *at;
  }
  return best;
}

// The bytes of request bodies held at once, shared by every connection, and
// charged as they arrive, not as announced: a body that is announced and
// never sent holds nothing. A body's first kFreeBodyBytes are not charged, so
// small bodies (every call a page makes) are never refused; they are bounded
// by the connection cap. One client address may hold at most a quarter of the
// budget, so one address cannot spend it for everyone.
class BodyBudget {
 public:
  static constexpr size_t kFreeBodyBytes = 64 * 1024;

  explicit BodyBudget(size_t limit) : limit_(limit), per_address_(std::max<size_t>(1, limit / 4)) {}

  // Charges `n` more bytes to `address`. False, and nothing charged, when
  // the budget or the address's share has no room for them.
  bool TryTake(const std::string& address, size_t n) {
    std::lock_guard lock(mu_);
    size_t& mine = by_address_[address];
    if (n > limit_ - std::min(used_, limit_) || n > per_address_ - std::min(mine, per_address_)) {
      if (!mine) by_address_.erase(address);
      return false;
    }
    used_ += n;
    mine += n;
    return true;
  }
  void Give(const std::string& address, size_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
    auto it = by_address_.find(address);
    if (it != by_address_.end() && (it->second -= n) == 0) by_address_.erase(it);
  }
  size_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  const size_t limit_, per_address_;
  mutable std::mutex mu_;
  size_t used_ = 0;                                      // guarded by mu_
  std::unordered_map<std::string, size_t> by_address_;  // guarded by mu_
};

// The bytes a connection has moved lately (received of a body, or taken
// of an answer by its client): those of the current and the previous
// window of kWindowMs, so a connection that stopped a window ago counts
// none. Used to rank connections in progress when one must give way.
class Lately {
 public:
  static constexpr int64_t kWindowMs = 1000;

  void Add(int64_t now_ms, uint64_t n) {
    const int64_t w = now_ms / kWindowMs;
    if (w != window_) {
      previous_ = w == window_ + 1 ? current_ : 0;
      current_ = 0;
      window_ = w;
    }
    current_ += n;
  }
  uint64_t At(int64_t now_ms) const {
    const int64_t w = now_ms / kWindowMs;
    if (w == window_) return current_ + previous_;
    return w == window_ + 1 ? current_ : 0;
  }

 private:
  int64_t window_ = 0;
  uint64_t current_ = 0, previous_ = 0;
};

// What a connection gives at a moment, for the choice of who makes room.
struct Standing {
  enum class Kind {
    Held,         // being answered, closing or closed: never made to give way
    Progressing,  // a body arriving at the body rate or faster, or an answer being taken
    Quiet,        // gives nothing: idle, stalled, or a body behind the body rate
  };
  Kind kind = Kind::Held;
  // Quiet: since when it has given nothing (for a body, the moment it fell
  // behind the rate). Progressing: its last progress.
  int64_t since = 0;
  uint64_t lately = 0;  // Progressing: bytes moved lately (Lately)
};

// What the listener and the sweep ask of a connection, plain or TLS.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void Start() = 0;
  // Answers 503 (plain) or just closes (TLS, before any handshake): a
  // connection the listener could not make room for.
  virtual void Refuse() = 0;
  // Closes the connection; from here it no longer counts against any cap
  // and its Standing is Held, so that it is never chosen to make room twice.
  virtual void Close() = 0;
  // Closes the connection when its deadline has passed (called by the sweep).
  virtual void CheckDeadline(int64_t now) = 0;
  // What it gives at `now` (SteadyMs clock).
  virtual Standing StandingAt(int64_t now) const = 0;
  // The key its client address is counted under; empty for a trusted proxy.
  virtual const std::string& CountedAs() const = 0;
  // Connections open from its address now (0 for a trusted proxy).
  virtual size_t AddressConnections() const = 0;
};

// An answer whose client takes none of it for this long holds its place for nothing.
constexpr int64_t kStalledWriteMs = 2000;

// Makes room for the newcomer `c` among `connections` (those of its I/O
// thread, `c` not yet among them), `open` connections being open in all
// with `c`, at `now`: closes the connections that must give way, if any
// must. Returns why `c` is refused when none can give way.
//
// - Past its address's share, the address's own longest quiet connection
//   gives way; a newcomer never displaces its own address's progressing ones.
// - Past the cap: the longest quiet connection of the address holding most,
//   among addresses holding more than the newcomer's; else, of those same
//   addresses, the one in progress that has moved least lately, from the
//   address holding most; else a quiet connection of an address holding as
//   many as the newcomer's, or of a trusted proxy, the longest quiet first
//   of the address holding most. An address holding fewer keeps its
//   connections, idle or not. A trusted proxy's newcomer stands as one of
//   an address holding one.
// - Without `as_many`, the last of these is left out: the listener first
//   asks every I/O thread for a connection of an address holding more, so
//   that one holding as many is not closed on one thread while another
//   thread holds connections of an address holding more.
std::optional<std::string> MakeRoom(const std::vector<std::weak_ptr<ConnectionBase>>& connections,
                                    const ConnectionBase& c, size_t open, size_t max_connections,
                                    size_t max_per_address, int64_t now, bool as_many = true);

}  // namespace vh::http
