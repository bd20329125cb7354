// The request path from raw bytes to answer: the HTTP parser with the
// server's limits, then routing, sessions, argument decoding and the services
// of a server assembled as at a real start. A target whose signature is
// "session_signature=SIGN" is signed for a logged-on session first, so the
// fuzzer reaches past the signature check.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "host/assembly.h"

namespace bhttp = boost::beast::http;
using namespace vh;

namespace {

struct Fixture {
  host::Settings settings;
  host::ServerParts parts;
  std::unique_ptr<client::Client> guest;

  Fixture() {
    spdlog::set_level(spdlog::level::off);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vhfuzz-XXXXXX").string();
    const std::filesystem::path home = mkdtemp(tmpl.data());
    std::ofstream(home / "varnholtsample.ini")
        << "[server]\ndomain=example.org\n[settings]\nInitialPassword=qwertyz\n"
           "TokenSecret=kkkkkkkkkkkkkkkkkkkk-secret-zzzzzzzzzzzzzzzzzzzzz\nport=0\n"
           // Guessing limits off, so that every logon input reaches the password check.
           "logon_failures_per_address=0\nlogon_failures_per_name=0\n";
    settings = host::LoadSettings(home);
    host::AssemblyOptions options;
    options.echo_everything = false;
    options.http.address = "127.0.0.1";
    options.http.io_threads = 1;
    if (!host::AssembleServer(settings, parts, options).ok) __builtin_trap();
    guest = std::make_unique<client::Client>("127.0.0.1", parts.http->port());
    if (guest->Logon("REVeduro", "qwertyz").status != 200) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(4 * 1024 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const auto& req = parser.get();

  std::string target(req.target());
  for (const char* mark : {"?session_signature=SIGN", "&session_signature=SIGN"}) {
    const size_t at = target.find(mark);
    if (at != std::string::npos && target.size() > 1 && target[0] == '/') {
      target = f.guest->Sign(target.substr(1, at - 1));
      break;
    }
  }
  std::string_view url = target;
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  if (!url.starts_with("root")) return 0;

  auto field = [&](bhttp::field name) {
    auto it = req.find(name);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
  };
  vh::http::Request rest{req.method_string(), url, req.body(), field(bhttp::field::cookie),
                                 field(bhttp::field::content_type), "127.0.0.1"};
  vh::http::Answer resp;
  f.parts.rest->Handle(rest, resp);
  switch (resp.status) {
    case 200: case 201: case 400: case 403: case 404: case 406: case 409: case 429: case 500:
    case 503:
      break;
    default:
      __builtin_trap();
  }
  if (resp.status >= 400 && !resp.body.starts_with("{\r\n\"errorCode\":")) __builtin_trap();
  return 0;
}
