/*
 * Works out which address a request is charged to and logged under. TrustedProxies::Parse turns
 * the configured list into networks once, and ClientAddress then checks the peer, and each
 * forwarded entry it reaches, against them through Contains. All comparisons are made on address
 * bytes, not on text.
 */
#include "http/client_address.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "util/address.h"

namespace vh::http {
namespace {

using boost::asio::ip::address;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first `bits` bits of `a` and `b` (of one family) are equal.
bool PrefixMatches(const address& a, const address& b, unsigned bits) {
  // Without this, an IPv4 address could be compared with the start of an IPv6 one.
  if (a.is_v4() != b.is_v4()) return false;
  unsigned char x[16], y[16];
  size_t n;
  if (a.is_v4()) {
    auto p = a.to_v4().to_bytes(), q = b.to_v4().to_bytes();
    std::copy(p.begin(), p.end(), x);
    std::copy(q.begin(), q.end(), y);
    n = 4;
  } else {
    auto p = a.to_v6().to_bytes(), q = b.to_v6().to_bytes();
    std::copy(p.begin(), p.end(), x);
    std::copy(q.begin(), q.end(), y);
    n = 16;
  }
  // Whole bytes are compared first, then the remaining high bits. A prefix of 12 takes the first
  // byte under 0xFF and the second under 0xF0, so second bytes 16 and 31 agree but 32 does not. A
  // prefix of 0 never enters the loop and matches the whole family.
  for (size_t i = 0; i < n && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

TrustedProxies TrustedProxies::Parse(std::string_view list) {
  TrustedProxies t;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    // A comma followed by a blank yields an empty entry between the two separators.
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    auto base = util::ParseIpAddress(entry.substr(0, slash));
    if (!base) throw std::invalid_argument("\"" + std::string(entry) + "\" is not an IP address or network");
    const unsigned max = base->is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
      const std::string bits(entry.substr(slash + 1));
      size_t used = 0;
      int n = -1;
      try {
        n = std::stoi(bits, &used);
      } catch (const std::exception&) {
      }
      // When stoi throws, `used` is still 0, which differs from the text's size unless the text is
      // empty, hence the separate test. "16x" fails because only 2 of its 3 characters were used.
      if (used != bits.size() || bits.empty() || n < 0 || static_cast<unsigned>(n) > max)
        throw std::invalid_argument("\"" + std::string(entry) + "\" has a bad prefix length");
      prefix = static_cast<unsigned>(n);
    }
    t.networks_.push_back({*base, prefix});
  }
  return t;
}

bool TrustedProxies::Contains(const address& a) const {
  for (const Network& n : networks_)
    if (PrefixMatches(n.base, a, n.prefix)) return true;
  return false;
}

bool TrustedProxies::Contains(std::string_view s) const {
  // Text that is not an address is never trusted.
  auto a = util::ParseIpAddress(s);
  return a && Contains(*a);
}

std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          const TrustedProxies& trusted) {
  // Any client can send the header, so it counts only when a trusted proxy delivered it.
  if (trusted.empty() || !trusted.Contains(peer)) return std::string(peer);
  // From the right: the proxies' own entries, then the client the nearest
  // untrusted hop named.
  // When every entry is a trusted proxy's, the leftmost is the client (one
  // inside a trusted network); at an entry that is not an address, the walk
  // stops: nothing left of it is believed.
  std::string client(peer);
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry =
        Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto a = util::ParseIpAddress(entry);
    if (!a) break;
    client = a->to_string();
    // With "A, B, P" and only P trusted, P is passed over, B is returned and A is never read.
    if (!trusted.Contains(*a)) break;
  }
  return client;
}

}  // namespace vh::http
