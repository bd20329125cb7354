// The server's key pair (X25519, libsodium sealed boxes) and the domain name.
//
// Key setup runs once per start on the assembling thread; afterwards the
// ServerKeys are only read, so Unseal may run on any number of threads.
// Failures raise KeyError with the message an operator sees in the log.
#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vh::auth {

class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerKeys {
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> server_pk_bytes{};
  std::array<unsigned char, crypto_box_SECRETKEYBYTES> server_sk_bytes{};
  std::string server_public_key;  // 64 hex digits, as the settings file holds them
  std::string logon_domain;

  ServerKeys() = default;
  ServerKeys(const ServerKeys&) = default;
  ServerKeys& operator=(const ServerKeys&) = default;
  ~ServerKeys() { sodium_memzero(server_sk_bytes.data(), server_sk_bytes.size()); }
};

// Reads section [server] of the settings file `ini_path` into `keys`: the
// domain (required), and the key pair, generated and written back (mode 0600)
// when either key is missing: only the two key lines change, every other
// byte of the file (comments, order, spacing) stays as it was, so that
// configuration management finds its own text. Proves the pair with
// TestKeyPair. Throws KeyError:
//   "Could not load domain for password checks"      no domain
//   "ERROR: Decrypting my message 1"                  a generated pair fails
//   "ERROR: Decrypting my message 2"                  the stored pair fails
//   "Unable to write to <path>"                       the file cannot be written
void LibSodiumKeySetup(const std::filesystem::path& ini_path, ServerKeys& keys);

// `text`, a settings file, with the values of [server] publickey and
// privatekey set: the lines that hold them keep their key and spacing and
// take the new value; a missing one is added after the [server] line, and a
// missing [server] section at the end. Nothing else changes.
std::string WithKeyPair(std::string_view text, std::string_view public_key, std::string_view private_key);

// True when a short text sealed to the public key opens with the pair.
bool TestKeyPair(const ServerKeys& keys);

// The longest user id or password a client may seal to the server, in bytes
// (a domain password or user principal name is far shorter).
inline constexpr size_t kMaxSealedText = 1024;

// Opens a sealed box written as hex text and returns the opened text up to
// its first zero byte. Throws KeyError "invalid encrypted string" for an
// empty text and "Error decrypting" for one that does not open, including a
// text longer than a box of kMaxSealedText bytes can be.
std::string unseal(const ServerKeys& keys, std::string_view s);

}  // namespace vh::auth
