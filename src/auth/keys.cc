#include "auth/keys.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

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
  std::memset(out, 0, cap);
  size_t len = 0;
  sodium_hex2bin(out, cap, hex.data(), hex.size(), nullptr, &len, nullptr);
}

// Writes `text` to `path` through a private temporary file and a rename, so
// the file is never seen half-written and is readable by its owner only.
bool WritePrivateFile(const std::filesystem::path& path, const std::string& text) {
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool TestKeyPair(const ServerKeys& keys) {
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
  if (std::filesystem::exists(ini_path, ec) && ini.LoadFile(ini_path.c_str()) < 0)
    throw KeyError("Could not load domain for password checks");
  keys.server_public_key = ini.GetValue("server", "publickey", "");
  const std::string private_key = ini.GetValue("server", "privatekey", "");
  keys.logon_domain = ini.GetValue("server", "domain", "");
  if (keys.logon_domain.empty()) throw KeyError("Could not load domain for password checks");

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
  ini.SetValue("server", "publickey", keys.server_public_key.c_str());
  ini.SetValue("server", "privatekey", secret_hex.c_str());
  sodium_memzero(secret_hex.data(), secret_hex.size());
  std::string text;
  const bool saved = ini.Save(text) >= 0 && WritePrivateFile(ini_path, text);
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
  std::vector<unsigned char> bin(s.size() / 2);
  size_t len = 0;
  sodium_hex2bin(bin.data(), bin.size(), s.data(), s.size(), nullptr, &len, nullptr);
  if (len < crypto_box_SEALBYTES) throw KeyError("Error decrypting");
  std::string text(len - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(text.data()), bin.data(), len,
                           keys.server_pk_bytes.data(), keys.server_sk_bytes.data()) != 0)
    throw KeyError("Error decrypting");
  if (size_t zero = text.find('\0'); zero != std::string::npos) {
    sodium_memzero(text.data() + zero, text.size() - zero);
    text.resize(zero);
  }
  return text;
}

}  // namespace vh::auth
