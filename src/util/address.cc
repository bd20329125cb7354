/*
 * Reduces address text to a counting key; parsing has already folded mapped IPv6 to IPv4, so the
 * /64 step meets only other IPv6 addresses.
 */
#include "util/address.h"

#include <algorithm>

namespace vh::util {

using boost::asio::ip::address;

std::optional<address> ParseIpAddress(std::string_view s) {
  boost::system::error_code ec;
  address a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

std::string AddressKey(std::string_view s) {
  auto a = ParseIpAddress(s);
  if (!a) return std::string(s);
  if (a->is_v4()) return a->to_string();
  auto bytes = a->to_v6().to_bytes();
  // Zeroes the low 8 of 16 bytes; rebuilding from bytes also drops any scope ID.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vh::util
