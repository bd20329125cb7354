// Opening a listening socket (the main listeners, admin, static files), and
// the one-thread listener of the small ones.
//
// Contract: Listen opens, binds and listens on `address`:`port` (0 picks a
// free port). An IPv6 address takes IPv4 clients too; "::" (every address of
// both families) falls back to 0.0.0.0 on a machine without IPv6. It throws
// std::system_error naming `what` and the address when the address is not an
// IP address or the port cannot be had.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vh::protocol {

void Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, uint16_t port,
            const std::string& what);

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

// An acceptor on an io_context that one thread of its own runs. Start
// listens (throwing as Listen does), calls `accept` to arm the first accept,
// and starts the thread; Stop (also the destructor's) stops the context and
// joins the thread, once. Handlers still queued are freed with the context.
struct OneThreadListener {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool stopped = false;

  template <class Accept>
  void Start(const std::string& address, uint16_t port, const std::string& what, Accept accept) {
    Listen(acceptor, address, port, what);
    accept();
    thread = std::thread([this] { ioc.run(); });
  }
  void Stop() {
    if (stopped) return;
    stopped = true;
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  ~OneThreadListener() { Stop(); }
};

}  // namespace vh::protocol
