/*
 * Parses in one pass: a single cursor feeds the leading number and then each table list, so where
 * one list stops is where the next starts.
 */
#include "session/rights.h"

#include <optional>

namespace vh::session {
namespace {

class Items {
 public:
  explicit Items(std::string_view text) : rest_(text), done_(text.empty()) {}

  // The next comma-separated item, or nullopt once the text is exhausted.
  std::optional<std::string_view> Next() {
    if (done_) return std::nullopt;
    size_t comma = rest_.find(',');
    std::string_view item = rest_.substr(0, comma);
    if (comma == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      // After a trailing comma one empty item is still returned, and reads as 0.
      rest_.remove_prefix(comma + 1);
    }
    return item;
  }

 private:
  std::string_view rest_;
  bool done_;
};

// The number made by the leading digits of `s` (0 when there are none).
uint32_t LeadingNumber(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Clamping at each digit keeps the next multiplication within 64 bits.
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

AccessRights ParseAccessRights(std::string_view text) {
  AccessRights r;
  Items items(text);
  if (auto first = items.Next()) r.allow_remote_execute = LeadingNumber(*first);
  for (auto& list : r.tables) {
    while (auto item = items.Next()) {
      uint32_t from = LeadingNumber(*item);
      // An empty or non-numeric item ends the list too.
      if (from == 0) break;
      uint32_t to = from;
      if (size_t dash = item->find('-'); dash != std::string_view::npos)
        to = LeadingNumber(item->substr(dash + 1));
      // "3-5" sets bits 2 to 4, "5-3" none; the 256 bound keeps set() from throwing.
      for (uint32_t n = from; n <= to && n <= 256; ++n) list.set(n - 1);
    }
  }
  return r;
}

}  // namespace vh::session
