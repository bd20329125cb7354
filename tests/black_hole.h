// A TCP port that accepts connections and never answers: a peer that hangs.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <thread>
#include <vector>

namespace vh::testing {

class BlackHole {
 public:
  BlackHole() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      while (!stop_) {
        boost::asio::ip::tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (!ec && !stop_) {
          held_.push_back(std::move(s));
          ++accepted_;
        }
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    boost::asio::ip::tcp::socket s(ioc_);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections taken so far: a test waits on it to know its peer was reached.
  size_t accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace vh::testing
