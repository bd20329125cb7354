// The HTTPS side of the HTTP server: the certificate and key, and the OpenSSL
// context they make.
//
// The context speaks TLS 1.2 and 1.3 only, with forward-secret AEAD ciphers
// (ECDHE with AES-GCM or ChaCha20-Poly1305), answers ALPN with http/1.1, and
// resumes sessions by tickets only (no server-side cache, so resumption holds
// no memory per client). Ticket keys are random, a new one every
// kTicketKeyLife; a ticket under one of the kTicketKeysKept newest keys is
// accepted (and renewed when not under the newest), an older one gives a full
// handshake. The keys outlive reloads, so a reload costs no resumption.
//
// Contract: TlsContext's constructor loads the pair and throws TlsError
// saying which file is wrong and why (also a key file readable by others).
// Reload() loads the pair again: on success new connections get it, on
// failure it throws TlsError and the old pair stays. Current() is safe from
// any thread, concurrently with Reload(); each connection keeps the snapshot
// it started with.
#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vh::http {

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsFiles {
  std::filesystem::path certificate;  // PEM: the certificate, then any intermediates
  std::filesystem::path key;          // PEM: its private key; not readable by others
};

// The first bytes a TLS client sends: the record header (5 bytes) and the
// header of the handshake message in it (4 bytes).
inline constexpr size_t kClientHelloHead = 9;
// The largest ClientHello taken. Real ones are under 2 KiB, post-quantum key
// shares included; OpenSSL alone would buffer one of 128 KiB.
inline constexpr size_t kMaxClientHello = 16 * 1024;

// Reads the first kClientHelloHead bytes of a connection. Returns the size of
// its first record, header included, when they begin a ClientHello of at most
// kMaxClientHello bytes in a handshake record; std::nullopt when they do not
// (not TLS, a record over the protocol's limit, or a ClientHello too large),
// and the connection is to be closed before any TLS state is made for it.
std::optional<size_t> FirstRecordSize(const unsigned char* head);

// Throws TlsError when `key` cannot be examined or others may read it.
void CheckKeyFileMode(const std::filesystem::path& key);

class TicketKeys;

// One loaded pair: what a connection holds on to.
struct TlsSnapshot {
  std::shared_ptr<TicketKeys> keys;  // declared first: outlives the context using it
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::string subject;  // of the certificate, for the log
  std::string not_after;
};

class TlsContext {
 public:
  explicit TlsContext(TlsFiles files);
  ~TlsContext();

  void Reload();
  std::shared_ptr<TlsSnapshot> Current() const { return current_.load(std::memory_order_acquire); }
  const TlsFiles& files() const { return files_; }

  // Starts a new ticket key now (tests; otherwise it happens by age).
  void RotateTicketKeys();

  static constexpr std::chrono::hours kTicketKeyLife{1};
  static constexpr size_t kTicketKeysKept = 3;

 private:
  std::shared_ptr<TlsSnapshot> Load() const;

  TlsFiles files_;
  std::shared_ptr<TicketKeys> keys_;
  std::atomic<std::shared_ptr<TlsSnapshot>> current_;
};

}  // namespace vh::http
