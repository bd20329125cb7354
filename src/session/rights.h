// Group rights texts: what a session may do through the REST interface.
//
// A rights text is five comma-separated parts: the remote-execute bit set,
// then the table lists for read (GET), add (POST), change (PUT) and delete
// (DELETE). A list holds table numbers (model index + 1, 1..256) and ranges
// "a-b"; the item 0 ends it. A list that is not ended by 0 runs on into the
// text that follows, so later lists then read from an exhausted text and come
// out empty: stored texts rely on that reading, so it is kept.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>

namespace vh::session {

enum class TableAccess { Read, Add, Change, Delete };

struct AccessRights {
  static constexpr uint32_t kService = 2;  // may call the interface-based services

  uint32_t allow_remote_execute = 0;
  std::bitset<256> tables[4];  // by TableAccess; bit n-1 is table number n

  bool AllowsService() const { return (allow_remote_execute & kService) != 0; }
  // `table_index` is the model index (table number minus one).
  bool Allows(TableAccess what, int table_index) const {
    return table_index >= 0 && table_index < 256 &&
           tables[static_cast<int>(what)].test(static_cast<size_t>(table_index));
  }
};

// Reads a rights text. Never fails: what cannot be read as a number counts as 0.
AccessRights ParseAccessRights(std::string_view text);

}  // namespace vh::session
