// IP addresses as the per-address limits count them.
//
// Contract: free functions; thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vh::util {

// The address `s` names, an IPv4-mapped IPv6 one as IPv4; empty when `s` is
// not an IP address.
std::optional<boost::asio::ip::address> ParseIpAddress(std::string_view s);

// The key under which an address is counted by the per-address limits: an
// IPv4 address as it is, an IPv6 one by its /64 (one host's share of a
// network), an IPv4-mapped IPv6 one as the IPv4 address.
std::string AddressKey(std::string_view address);

}  // namespace vh::util
