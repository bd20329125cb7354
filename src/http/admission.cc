#include "http/admission.h"

#include <fmt/format.h>

#include <tuple>

namespace vh::http {

namespace {

using Kind = Standing::Kind;

// Of `connections` that `eligible` accepts and that stand as `kind` at
// `now`, the one that gives way first: of the address holding most, the
// longest quiet (Quiet), or the one that has moved least lately and then
// the longest without progress (Progressing). Null when there is none.
template <class Eligible>
std::shared_ptr<ConnectionBase> Choose(const std::vector<std::weak_ptr<ConnectionBase>>& connections,
                                       int64_t now, Kind kind, const Eligible& eligible) {
  std::shared_ptr<ConnectionBase> best;
  // Smaller gives way first.
  using Rank = std::tuple<int64_t, uint64_t, int64_t>;
  Rank best_rank{};
  for (const auto& w : connections) {
    auto c = w.lock();
    if (!c) continue;
    const Standing s = c->StandingAt(now);
    if (s.kind != kind || !eligible(*c)) continue;
    const Rank rank{-static_cast<int64_t>(c->AddressConnections()), kind == Kind::Quiet ? 0 : s.lately, s.since};
    if (!best || rank < best_rank) best = std::move(c), best_rank = rank;
  }
  return best;
}

}  // namespace

std::optional<std::string> MakeRoom(const std::vector<std::weak_ptr<ConnectionBase>>& connections,
                                    const ConnectionBase& c, size_t open, size_t max_connections,
                                    size_t max_per_address, int64_t now, bool as_many) {
  // An address past its own share makes room from its own quiet
  // connections: a stalled one goes, one in progress stays.
  const std::string& key = c.CountedAs();
  if (!key.empty() && c.AddressConnections() > max_per_address) {
    auto own = Choose(connections, now, Kind::Quiet, [&](const ConnectionBase& o) { return o.CountedAs() == key; });
    if (!own)
      return fmt::format("{} holds {} connections, its limit, and none of them is quiet", key, max_per_address);
    own->Close();
    --open;
  }
  if (open > max_connections) {
    // Addresses holding more than the newcomer's give way first, quiet
    // connections before those in progress: so a newcomer from an address
    // holding fewer always gets in, and a client that keeps few connections
    // (a page's kept-alive one) is not closed while another address holds
    // more with bodies or answers that barely move.
    // A trusted proxy's newcomer stands as one of a fresh address: counted
    // as none, it found every address holding more than it, and took their
    // kept-alive pages and bodies in progress before the proxy's own idle
    // connections.
    const size_t mine = key.empty() ? 1 : c.AddressConnections();
    const auto holds_more = [mine](const ConnectionBase& o) {
      return !o.CountedAs().empty() && o.AddressConnections() > mine;
    };
    // Then a quiet one of an address holding as many as the newcomer's (its
    // own among them) or of a trusted proxy; never one of an address holding
    // fewer, so that the newcomers of an address holding more cannot take
    // a smaller address's kept-alive connection.
    const auto holds_as_many = [mine](const ConnectionBase& o) {
      return o.CountedAs().empty() || o.AddressConnections() >= mine;
    };
    auto other = Choose(connections, now, Kind::Quiet, holds_more);
    if (!other) other = Choose(connections, now, Kind::Progressing, holds_more);
    if (!other && as_many) other = Choose(connections, now, Kind::Quiet, holds_as_many);
    // `open` counts this newcomer and any other being admitted on another
    // thread at this moment; every connection that gave way or was refused
    // is out of it already.
    if (!other)
      return fmt::format("the cap of {} connections is reached and none can give way", max_connections);
    other->Close();
  }
  return std::nullopt;
}

}  // namespace vh::http
