// Opening a listening socket (the main listeners, admin, static files), and
// the one-thread listener of the small ones.
//
// Contract: Listen opens, binds and listens on `address`:`port` (0 picks a
// free port). An IPv6 address takes IPv4 clients too; "::" (every address of
// both families) falls back to 0.0.0.0 on a machine without IPv6. It throws
// std::system_error naming `what` and the address when the address is not an
// IP address or the port cannot be had.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>

namespace vh::http {

void Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, uint16_t port,
            const std::string& what);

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

}  // namespace vh::http
