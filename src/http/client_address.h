// The client's address: the peer's, or the one the trusted proxies name.
//
// A proxy that appends to X-Forwarded-For (nginx's
// $proxy_add_x_forwarded_for, HAProxy's option forwardfor) keeps whatever the
// client sent in front of what it adds. So only the right end of the header
// can be believed: it is walked from the right, skipping addresses of the
// trusted proxies, and the first that is not one is the client. Anything a
// client put further left is never used.
//
// Contract: free functions and a plain value type; thread-safe to share once
// built. Parse failures throw std::invalid_argument naming the bad entry.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vh::http {

// Addresses and networks ("10.0.0.1", "10.1.0.0/16", "::1", "fd00::/8").
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A list separated by commas or blanks; empty: no proxy is trusted.
  static TrustedProxies Parse(std::string_view list);

  bool Contains(const boost::asio::ip::address& a) const;
  bool Contains(std::string_view address) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    boost::asio::ip::address base;
    unsigned prefix = 0;  // bits that must match
  };
  std::vector<Network> networks_;
};

// The client's address for a request from `peer` carrying `forwarded_for`
// (the X-Forwarded-For header, all its lines joined by commas). `peer` when
// it is not a trusted proxy, or when the header names nothing usable.
std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          const TrustedProxies& trusted);


}  // namespace vh::http
