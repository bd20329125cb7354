// JSON text helpers shared by every layer that writes answers by hand.
// Writing JSON directly (instead of building a DOM) keeps the exact byte form
// that clients compare against and avoids allocations on hot paths.
#pragma once

#include <string>
#include <string_view>

namespace vh {

// Appends `s` to `out` as a JSON string, quotes included. Escapes the quote,
// the backslash and control characters; every other byte passes unchanged, so
// UTF-8 text stays UTF-8. Never fails.
void AppendJsonString(std::string& out, std::string_view s);

// Returns `s` as a JSON string, quotes included.
std::string JsonString(std::string_view s);

}  // namespace vh
