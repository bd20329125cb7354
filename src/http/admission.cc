#include "http/admission.h"

#include <fmt/format.h>

namespace vh::http {

std::optional<std::string> MakeRoom(const std::vector<std::weak_ptr<ConnectionBase>>& connections,
                                    const ConnectionBase& c, size_t open, size_t max_connections,
                                    size_t max_per_address) {
  // The connection of this thread that gives nothing.
  auto idlest = [&](const auto& eligible) {
    return Idlest(connections, eligible, [](const ConnectionBase& o) { return o.WaitingSince(); });
  };
  // An address at its own limit makes room from its own connections.
  const std::string& key = c.CountedAs();
  if (!key.empty() && c.AddressConnections() > max_per_address) {
    auto own = idlest([&](const ConnectionBase& o) { return o.CountedAs() == key; });
    if (!own) return fmt::format("{} holds {} connections, its limit", key, max_per_address);
    own->Close();
  }
  if (open > max_connections) {
    auto other = idlest([](const ConnectionBase&) { return true; });
    // When none gives nothing, a newcomer whose address holds fewer
    // connections than another still gets in: the address holding most
    // gives up the one that has given least lately. So clients that keep
    // their connections barely busy cannot hold the cap against others.
    if (!other)
      other = Idlest(
          connections,
          [&](const ConnectionBase& o) {
            return !o.CountedAs().empty() && o.AddressConnections() > c.AddressConnections();
          },
          [](const ConnectionBase& o) { return o.QuietSince(); });
    if (!other) return fmt::format("{} connections are open, the cap is {}", open, max_connections);
    other->Close();
  }
  return std::nullopt;
}

}  // namespace vh::http
