#include "http/listen.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

namespace vh::http {

void Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, uint16_t port,
            const std::string& what) {
  using boost::asio::ip::tcp;
  try {
    const auto ip = boost::asio::ip::make_address(address);
    const tcp::endpoint at(ip, port);
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (ec == boost::asio::error::address_family_not_supported && address == "::") {
      // A machine without IPv6: all addresses are its IPv4 ones.
      return Listen(acceptor, "0.0.0.0", port, what);
    }
    if (ec) throw boost::system::system_error(ec);
    // An IPv6 address takes IPv4 clients too (as ::ffff:a.b.c.d), so "::"
    // is every address of both families.
    if (ip.is_v6()) acceptor.set_option(boost::asio::ip::v6_only(false));
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    acceptor.close();
    throw std::system_error(e.code(), what + " " + address + ":" + std::to_string(port));
  }
}

}  // namespace vh::http
