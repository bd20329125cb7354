/*
 * Sets up the server's key pair and opens texts sealed to it. Setup reads the settings file, then
 * either decodes the stored pair or generates one, edits it into the file's text and replaces the
 * file; both ways must pass the same seal-and-open trial. The file holds the keys as hex, while
 * the crypto calls take raw bytes. unseal depends on the bytes that setup leaves in ServerKeys, so
 * setup has to come first.
 */
#include "auth/keys.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

namespace vh::auth {
namespace {

constexpr std::string_view kTestText = "varnholt-check";  // any short ASCII text serves

std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// Decodes up to `cap` bytes of hex; stops at the first non-hex character.
void HexToKey(std::string_view hex, unsigned char* out, size_t cap) {
  // Zeroing first gives a short text a fixed zero tail. The decoder's result is not passed on:
  // TestKeyPair judges the keys afterwards.
  std::memset(out, 0, cap);
  size_t len = 0;
  sodium_hex2bin(out, cap, hex.data(), hex.size(), nullptr, &len, nullptr);
}

// Writes `text` to `path` through a private temporary file and a rename, so
// the file is never seen half-written and is readable by its owner only.
bool WritePrivateFile(const std::filesystem::path& path, const std::string& text) {
  const std::string tmp = path.string() + ".tmp";
  // The mode given here counts only when the file is created. fchmod gives a leftover temporary
  // file the same mode before any key is written to it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so that a crash does not leave the final name on data that
  // never reached the disk.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string WithKeyPair(std::string_view text, std::string_view public_key, std::string_view private_key) {
  // One CRLF anywhere makes added lines end in CRLF; an empty text gets plain newlines.
  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  struct Key {
    std::string_view name, value;
    bool set = false;
  } keys[] = {{"publickey", public_key}, {"privatekey", private_key}};
  std::string out;
  out.reserve(text.size() + 200);
  bool in_server = false;
  size_t header_end = std::string::npos;  // in `out`, just after the [server] line
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    const std::string_view t = TrimView(line);
    if (!t.empty() && t.front() == '[') {
      const size_t close = t.find(']');
      // For "[server]" close is 7 and the name is the 6 characters from index 1. A header with no
      // closing bracket counts as another section.
      in_server = close != std::string_view::npos && IEq(TrimView(t.substr(1, close - 1)), "server");
      out += line;
      if (in_server && header_end == std::string::npos) {
        // A header that ends the file without a newline gets one, or the first inserted key would
        // join it.
        if (out.back() != '\n') out += eol;
        header_end = out.size();
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (in_server && eq != std::string_view::npos && !t.empty() && t.front() != ';' && t.front() != '#') {
      bool replaced = false;
      for (Key& k : keys) {
        if (k.set || !IEq(TrimView(line.substr(0, eq)), k.name)) continue;
        // The key, '=' and the spaces after it as written; then the value.
        size_t value_at = eq + 1;
        while (value_at < line.size() && (line[value_at] == ' ' || line[value_at] == '\t')) ++value_at;
        // In "publickey =  old" everything up to the value is kept, both spaces included; only the
        // value changes, and the line gets its own ending back.
        out += line.substr(0, value_at);
        out += k.value;
        out += line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
        k.set = replaced = true;
      }
      if (replaced) continue;
    }
    out += line;
  }
  std::string missing;
  for (const Key& k : keys)
    if (!k.set) missing += std::string(k.name) + "=" + std::string(k.value) + std::string(eol);
  if (missing.empty()) return out;
  if (header_end != std::string::npos) return out.insert(header_end, missing);
  // Without a section the last line is closed first, then a blank line sets off the new section.
  // An empty text starts with [server] directly.
  if (!out.empty() && out.back() != '\n') out += eol;
  return out + (out.empty() ? "" : std::string(eol)) + "[server]" + std::string(eol) + missing;
}

bool TestKeyPair(const ServerKeys& keys) {
  // The trial text has 14 characters and the seal adds 48 bytes, 62 in all. Opening checks an
  // authentication tag, so a return of 0 shows that the two keys match, and opened need not be
  // compared.
  unsigned char sealed[kTestText.size() + crypto_box_SEALBYTES];
  unsigned char opened[kTestText.size()];
  crypto_box_seal(sealed, reinterpret_cast<const unsigned char*>(kTestText.data()),
                  kTestText.size(), keys.server_pk_bytes.data());
  return crypto_box_seal_open(opened, sealed, sizeof sealed, keys.server_pk_bytes.data(),
                              keys.server_sk_bytes.data()) == 0;
}

void LibSodiumKeySetup(const std::filesystem::path& ini_path, ServerKeys& keys) {
  if (sodium_init() < 0)
    throw KeyError("Fatal Error: could not load \"libsodium.so\"! Missing a Dependency?");
  CSimpleIniA ini;
  ini.SetUnicode(true);
  std::error_code ec;
  // A missing file is no error at this step: the values stay empty and the domain test below
  // throws.
  if (std::filesystem::exists(ini_path, ec) && ini.LoadFile(ini_path.c_str()) < 0)
    throw KeyError("Could not load domain for password checks");
  keys.server_public_key = ini.GetValue("server", "publickey", "");
  const std::string private_key = ini.GetValue("server", "privatekey", "");
  keys.logon_domain = ini.GetValue("server", "domain", "");
  if (keys.logon_domain.empty()) throw KeyError("Could not load domain for password checks");

  // A single stored key is not enough: with either one empty, a new pair replaces both.
  if (!keys.server_public_key.empty() && !private_key.empty()) {
    HexToKey(keys.server_public_key, keys.server_pk_bytes.data(), keys.server_pk_bytes.size());
    HexToKey(private_key, keys.server_sk_bytes.data(), keys.server_sk_bytes.size());
    if (!TestKeyPair(keys)) throw KeyError("ERROR: Decrypting my message 2");
    return;
  }
  crypto_box_keypair(keys.server_pk_bytes.data(), keys.server_sk_bytes.data());
  if (!TestKeyPair(keys)) throw KeyError("ERROR: Decrypting my message 1");
  keys.server_public_key = Hex(keys.server_pk_bytes.data(), keys.server_pk_bytes.size());
  std::string secret_hex = Hex(keys.server_sk_bytes.data(), keys.server_sk_bytes.size());
  std::string before;
  // The file is read again as raw bytes, because WithKeyPair works on the text itself, line ends
  // included.
  if (std::filesystem::exists(ini_path, ec)) {
    std::ifstream in(ini_path, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) throw KeyError("Unable to read " + ini_path.string());
  }
  std::string text = WithKeyPair(before, keys.server_public_key, secret_hex);
  // The hex and the new file text both hold the private key; each is wiped after its last use,
  // before the throw for a failed save.
  sodium_memzero(secret_hex.data(), secret_hex.size());
  const bool saved = WritePrivateFile(ini_path, text);
  sodium_memzero(text.data(), text.size());
  if (!saved) throw KeyError("Unable to write to " + ini_path.string());
  spdlog::info("Generated a new key pair; public key {} written to {}", keys.server_public_key,
               ini_path.string());
}

std::string unseal(const ServerKeys& keys, std::string_view s) {
  if (s.empty()) throw KeyError("invalid encrypted string");
  // Nothing sealed to us is longer than kMaxSealedText: refuse larger texts
  // before decoding, and size every buffer by what the text can hold.
  if (s.size() > 2 * (kMaxSealedText + crypto_box_SEALBYTES) || s.size() < 2 * crypto_box_SEALBYTES)
    throw KeyError("Error decrypting");
  // The tests above let through 96 to 2144 characters, so this buffer has 48 to 1072 bytes.
  std::vector<unsigned char> bin(s.size() / 2);
  size_t len = 0;
  sodium_hex2bin(bin.data(), bin.size(), s.data(), s.size(), nullptr, &len, nullptr);
  // Decoding stops at a non-hex character, so len may be less than the buffer. At exactly 48 the
  // opened text is empty.
  if (len < crypto_box_SEALBYTES) throw KeyError("Error decrypting");
  std::string text(len - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(text.data()), bin.data(), len,
                           keys.server_pk_bytes.data(), keys.server_sk_bytes.data()) != 0)
    throw KeyError("Error decrypting");
  // resize alone would leave the cut-off bytes in memory, so they are wiped first. A text of abc,
  // a zero byte and more returns abc.
  if (size_t zero = text.find('\0'); zero != std::string::npos) {
    sodium_memzero(text.data() + zero, text.size() - zero);
    text.resize(zero);
  }
  return text;
}

}  // namespace vh::auth
