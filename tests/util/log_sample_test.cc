// A client's text in a log line: cut, and shown so that it can neither
// break the line nor change how the rest of it reads.
#include <gtest/gtest.h>

#include "util/log_throttle.h"
#include "util/utf8.h"

namespace vh::util {
namespace {

TEST(LogSample, ClientTextIsValidUtf8AndCannotReshapeTheLine) {
  const std::string e_acute = "\xC3\xA9";
  std::string cut_in_two;  // 63 ASCII bytes, then a two-byte letter across the cut
  cut_in_two.append(63, 'a');
  cut_in_two += e_acute + "tail";
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "Alice", "\"Alice\""},
      {"ASCII controls", "a\nb\r\x1b[2J", R"("a\nb\r\u001b[2J")"},
      {"DEL", "a\x7f", R"("a\u007f")"},
      {"valid multi-byte text passes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a C1 control (NEL)", "a\xC2\x85z", R"("a\u0085z")"},
      {"the line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
      {"a right-to-left override", "\xE2\x80\xAEnimda", R"("\u202enimda")"},
      {"an isolate", "\xE2\x81\xA6x\xE2\x81\xA9", R"("\u2066x\u2069")"},
      {"bytes that are no UTF-8", "a\xFF\xC3", "\"a\\ufffd\\ufffd\""},
      {"a surrogate's bytes", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"the cut falls inside a letter", cut_in_two, "\"" + std::string(63, 'a') + "\"... (69 bytes)"},
  };
  for (const Case& k : cases) {
    const std::string shown = Sample(k.text);
    EXPECT_EQ(shown, k.shown) << k.what;
    EXPECT_TRUE(IsUtf8(shown)) << k.what << ": " << shown;
  }
}

}  // namespace
}  // namespace vh::util
