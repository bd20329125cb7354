/*
 * Puts the caller's acceptor into the listening state, and turns a failed address parse or socket
 * step into one std::system_error that names the listener.
 */
#include "protocol/listen.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

namespace vh::protocol {

void Listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, uint16_t port,
            const std::string& what) {
  using boost::asio::ip::tcp;
  try {
    const tcp::endpoint at(boost::asio::ip::make_address(address), port);
    acceptor.open(at.protocol());
    // Set between open, which creates the socket, and bind, which it affects.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    throw std::system_error(e.code(), what + " " + address + ":" + std::to_string(port));
  }
}

}  // namespace vh::protocol
