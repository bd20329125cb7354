// Key setup from the settings file, and opening sealed boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/keys.h"
#include "test_util.h"

namespace vh::auth {
namespace {

// Works on its own copy, so the constants passed in keep their lower case; digits pass through
// unchanged, so "4a0f" becomes "4A0F".
std::string upper_hex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// Turns the outcome of a key setup into text that can be compared: the KeyError message, or an
// empty string when setup succeeds. The loaded keys are dropped, and an exception of another type
// escapes and fails the test.
std::string SetupError(const std::filesystem::path& ini) {
  ServerKeys keys;
  try {
    LibSodiumKeySetup(ini, keys);
  } catch (const KeyError& e) {
    return e.what();
  }
  return "";
}

// These two halves belong together, which Unseal confirms through TestKeyPair. Changing one means
// changing the other and sealing kBoxAbc again.
const std::string kPublic = "4701d08488451f545a409fb58ae3e58581ca40ac3f7f114698cd71deac73ca01";
const std::string kSecret = "3d907bdb370a76a49033aa61f8b1553a07a5526fdd2c9897184d3ec998180948";
// "abc" sealed to kPublic. A sealed box is crypto_box_SEALBYTES (48) bytes longer than its text,
// so 3 bytes become 51, or 102 hex digits.
const std::string kBoxAbc =
    "4878fdb370cc447ca80cc23339443d581daa07ae2593a2d04cdcbd35878e620210b94faf80189cd8f09f10a26403"
    "faccc70180";

// Fills only the two byte arrays; the hex string and the domain stay as constructed, so compare
// the bytes and not server_public_key.
ServerKeys VectorKeys() {
  ServerKeys k;
  sodium_hex2bin(k.server_pk_bytes.data(), 32, kPublic.data(), 64, nullptr, nullptr, nullptr);
  sodium_hex2bin(k.server_sk_bytes.data(), 32, kSecret.data(), 64, nullptr, nullptr, nullptr);
  return k;
}

// A missing file and an empty domain give the same message. Setup must stop before it generates
// keys, so the first case leaves no file behind and the second leaves the text as it was.
TEST(KeySetup, RefusesAFileWithoutDomainAndWritesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(SetupError(dir / "varnholtsample.ini"), "Could not load domain for password checks");
  EXPECT_FALSE(std::filesystem::exists(dir / "varnholtsample.ini"));
  testing::WriteFile(dir / "varnholtsample.ini", "[server]\ndomain=\n");
  EXPECT_EQ(SetupError(dir / "varnholtsample.ini"), "Could not load domain for password checks");
  EXPECT_EQ(testing::ReadFile(dir / "varnholtsample.ini"), "[server]\ndomain=\n");
}

TEST(KeySetup, GeneratesWritesPrivatelyAndReloads) {
  testing::TempDir dir;
  const auto ini = dir / "varnholtsample.ini";
  // The note, the blank line and the second section are there to be preserved; the missing key
  // lines are what makes setup generate a pair.
  testing::WriteFile(ini, "; operator's note\n[server]\ndomain=example.org\n\n[settings]\nport=8080\n");
  ServerKeys first;
  LibSodiumKeySetup(ini, first);
  const std::string text = testing::ReadFile(ini);
  const size_t secret_at = text.find("privatekey=");
  ASSERT_NE(secret_at, std::string::npos) << text;
  // "privatekey=" is 11 characters long, so the 64 hex digits of the secret start at secret_at +
  // 11. Rebuilding the whole file from the old text with that pair makes a change to any other
  // byte fail.
  EXPECT_EQ(text, WithKeyPair("; operator's note\n[server]\ndomain=example.org\n\n[settings]\nport=8080\n",
                              first.server_public_key, text.substr(secret_at + 11, 64)))
      << "only the key lines are new";
  EXPECT_EQ(first.server_public_key.size(), 64u);
  EXPECT_EQ(first.server_public_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.logon_domain, "example.org");
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the owner read the file, which now holds the
  // secret key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ServerKeys again;
  LibSodiumKeySetup(ini, again);
  EXPECT_EQ(again.server_public_key, first.server_public_key);
  EXPECT_EQ(again.server_sk_bytes, first.server_sk_bytes);
  EXPECT_EQ(testing::ReadFile(ini), text) << "a loaded pair writes nothing";
}

// Writing the generated pair changes the two key lines and nothing else.
TEST(KeySetup, OnlyTheKeyLinesChange) {
  // "P" and "S" stand for the keys. An existing key line is filled where it stands, while a
  // missing one goes directly below the [server] header, which is appended if absent. Names match
  // in any case, line endings are kept, and a commented key or one in another section does not
  // count.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"; note\n[server]\n; the pair\npublickey=\nprivatekey=\ndomain=x\n\n[settings]\nport = 1\n",
       "; note\n[server]\n; the pair\npublickey=P\nprivatekey=S\ndomain=x\n\n[settings]\nport = 1\n"},
      {"[Server]\n  PublicKey =   \ndomain=x", "[Server]\nprivatekey=S\n  PublicKey =   P\ndomain=x"},
      {"[server]\r\ndomain=x\r\n", "[server]\r\npublickey=P\r\nprivatekey=S\r\ndomain=x\r\n"},
      {"[settings]\npublickey=\nport=1", "[settings]\npublickey=\nport=1\n\n[server]\npublickey=P\nprivatekey=S\n"},
      {"", "[server]\npublickey=P\nprivatekey=S\n"},
      {"[server]\n;publickey=\nprivatekey=old\n", "[server]\npublickey=P\n;publickey=\nprivatekey=S\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithKeyPair(c.before, "P", "S"), c.after) << c.before;
}

TEST(KeySetup, StoredPairCases) {
  testing::TempDir dir;
  const auto ini = dir / "varnholtsample.ini";
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  };
  testing::WriteFile(ini, "[server]\ndomain=d\npublickey=" + upper(kPublic) + "\nprivatekey=" +
                              upper(kSecret) + "\n");
  ServerKeys keys;
  LibSodiumKeySetup(ini, keys);
  EXPECT_EQ(keys.server_pk_bytes, VectorKeys().server_pk_bytes) << "upper-case hex loads the same pair";

  // Two secrets that are present but unusable: 64 digits that do not match kPublic, then only 2
  // digits. Both are errors, unlike the empty value further down, which leads to a new pair.
  testing::WriteFile(ini, "[server]\ndomain=d\npublickey=" + kPublic + "\nprivatekey=" +
                              std::string(64, '1') + "\n");
  EXPECT_EQ(SetupError(ini), "ERROR: Decrypting my message 2");
  testing::WriteFile(ini, "[server]\ndomain=d\npublickey=" + kPublic + "\nprivatekey=12\n");
  EXPECT_EQ(SetupError(ini), "ERROR: Decrypting my message 2");

  testing::WriteFile(ini, "[server]\ndomain=d\npublickey=" + kPublic + "\nprivatekey=\n");
  ServerKeys fresh;
  LibSodiumKeySetup(ini, fresh);
  EXPECT_NE(fresh.server_public_key, kPublic) << "a missing key replaces both";
  const std::string text = testing::ReadFile(ini);
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(text.find("\npublickey=" + fresh.server_public_key + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nprivatekey=\n"), std::string::npos) << text;
}

TEST(KeySetup, UnwritableFileIsReported) {
  testing::TempDir dir;
  const auto ini = dir / "varnholtsample.ini";
  // A domain without keys takes setup past the domain check and on to the write that has to fail.
  testing::WriteFile(ini, "[server]\ndomain=d\n");
  // The file is replaced through a temporary sibling; a folder in its way
  // makes the write fail even for root.
  std::filesystem::create_directory(dir / "varnholtsample.ini.tmp");
  EXPECT_EQ(SetupError(ini), "Unable to write to " + ini.string());
  EXPECT_EQ(testing::ReadFile(ini), "[server]\ndomain=d\n");
}

TEST(Unseal, Cases) {
  const ServerKeys keys = VectorKeys();
  EXPECT_TRUE(TestKeyPair(keys));
  EXPECT_EQ(unseal(keys, kBoxAbc), "abc");
  EXPECT_EQ(unseal(keys, upper_hex(kBoxAbc)), "abc");

  // 5 bytes of text give a box of 53 bytes, and its hex form needs 106 characters plus the closing
  // zero.
  unsigned char box[5 + crypto_box_SEALBYTES];
  crypto_box_seal(box, reinterpret_cast<const unsigned char*>("ab\0cd"), 5, keys.server_pk_bytes.data());
  char hex[sizeof box * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, box, sizeof box);
  EXPECT_EQ(unseal(keys, hex), "ab") << "only the text before a zero byte";

  // Reuses box and hex for a text sealed to a different key. From here on hex is the well-formed
  // box that these keys cannot open, used in the table below.
  unsigned char other_pk[32], other_sk[32];
  crypto_box_keypair(other_pk, other_sk);
  crypto_box_seal(box, reinterpret_cast<const unsigned char*>("hello"), 5, other_pk);
  sodium_bin2hex(hex, sizeof hex, box, sizeof box);

  // The longest text a client may seal opens; one byte more is refused unread.
  auto seal_hex = [&](size_t n) {
    return testing::SealHex(std::string(n, 'x'), keys.server_pk_bytes.data());
  };
  EXPECT_EQ(unseal(keys, seal_hex(kMaxSealedText)), std::string(kMaxSealedText, 'x'));

  // Only the empty string has its own message. The 90-digit cut leaves 45 bytes, fewer than the 48
  // a box adds, and replacing digits 100 and 101 turns the last byte from 80 into 00, so
  // authentication fails.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "invalid encrypted string"},
      {seal_hex(kMaxSealedText + 1), "Error decrypting"},
      {std::string(4 * 1024 * 1024, 'a'), "Error decrypting"},
      {"abc", "Error decrypting"},
      {"a", "Error decrypting"},  // found by fuzzing: decoded into an empty buffer
      {hex, "Error decrypting"},
      {"zz" + kBoxAbc, "Error decrypting"},
      {kBoxAbc.substr(0, 90), "Error decrypting"},
      {std::string(kBoxAbc).replace(100, 2, "00"), "Error decrypting"},
  };
  for (const auto& k : cases) {
    try {
      unseal(keys, k.text);
      // Reached only when unseal returns instead of throwing.
      ADD_FAILURE() << k.text;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.what(), k.error) << k.text;
    }
  }
}

}  // namespace
}  // namespace vh::auth
