#include "http/tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vh::http {

namespace {

// The reasons OpenSSL queued for the last failure, oldest first; the queue
// is left empty.
std::string OpenSslError() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 keeps OpenSSL's
// three, all of which qualify.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // A client that offers ALPN without http/1.1 could not speak to us anyway.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::optional<size_t> FirstRecordSize(const unsigned char* head) {
  constexpr unsigned char kHandshake = 0x16, kClientHello = 0x01;
  const size_t record = (size_t{head[3]} << 8) | head[4];
  const size_t hello = (size_t{head[6]} << 16) | (size_t{head[7]} << 8) | head[8];
  // A plaintext record holds at most 2^14 bytes; one that begins a
  // handshake holds at least the message's header.
  if (head[0] != kHandshake || head[1] != 0x03 || record < 4 || record > 16384) return std::nullopt;
  if (head[5] != kClientHello || hello > kMaxClientHello) return std::nullopt;
  return 5 + record;
}

void CheckKeyFileMode(const std::filesystem::path& key) {
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0)
    throw TlsError("TLS key " + key.string() + ": " + std::strerror(errno));
  if (st.st_mode & (S_IROTH | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw TlsError("TLS key " + key.string() + " may be read by other users (mode " + mode +
                   "): allow only its owner and group, e.g. chmod 600 or chmod 640");
  }
}

// The ticket keys: random, the newest used to issue, a few older ones still
// accepted. Shared by every context a TlsContext makes.
class TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> aes;
    std::array<unsigned char, 32> hmac;
    std::chrono::steady_clock::time_point made;
  };

  // The key to issue with, a new one when the newest has aged.
  Key Newest() {
    std::lock_guard lock(mutex_);
    if (keys_.empty() || std::chrono::steady_clock::now() - keys_.front().made >= TlsContext::kTicketKeyLife)
      AddLocked();
    return keys_.front();
  }
  // The key named `name`, and whether it is the newest.
  std::optional<std::pair<Key, bool>> Find(const unsigned char* name) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < keys_.size(); ++i)
      if (std::memcmp(keys_[i].name.data(), name, 16) == 0) return std::pair{keys_[i], i == 0};
    return std::nullopt;
  }
  void Rotate() {
    std::lock_guard lock(mutex_);
    AddLocked();
  }

 private:
  void AddLocked() {
    Key k{};
    if (RAND_bytes(k.name.data(), 16) != 1 || RAND_bytes(k.aes.data(), 32) != 1 ||
        RAND_bytes(k.hmac.data(), 32) != 1)
      throw TlsError("no random bytes for a ticket key: " + OpenSslError());
    k.made = std::chrono::steady_clock::now();
    keys_.push_front(k);
    while (keys_.size() > TlsContext::kTicketKeysKept) {
      OPENSSL_cleanse(keys_.back().aes.data(), 32);
      OPENSSL_cleanse(keys_.back().hmac.data(), 32);
      keys_.pop_back();
    }
  }

  std::mutex mutex_;
  std::deque<Key> keys_;  // newest first
};

namespace {

// Where a context keeps its TicketKeys (the app data slot is asio's own).
int TicketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The ticket cipher, fetched once: an implicit fetch on every ticket costs
// a provider lookup under a lock.
const EVP_CIPHER* TicketCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// OpenSSL's ticket hook: 1 issue or accept, 2 accept and issue a new ticket,
// 0 unknown key (full handshake), -1 failure.
int TicketCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int enc) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketKeysIndex()));
  TicketKeys::Key k;
  int result = 1;
  try {
    if (enc) {
      k = keys->Newest();
      if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(TicketCipher())) != 1) return -1;
      std::memcpy(name, k.name.data(), 16);
    } else {
      auto found = keys->Find(name);
      if (!found) return 0;
      k = found->first;
      // Renew a ticket under an older key; and every TLS 1.3 ticket, which
      // clients use once: without a new one the next connection would need
      // a full handshake.
      result = found->second && SSL_version(ssl) != TLS1_3_VERSION ? 1 : 2;
    }
  } catch (const std::exception&) {
    return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.hmac.data(), k.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!EVP_MAC_CTX_set_params(mac, params)) return -1;
  const int ok = enc ? EVP_EncryptInit_ex(cipher, TicketCipher(), nullptr, k.aes.data(), iv)
                     : EVP_DecryptInit_ex(cipher, TicketCipher(), nullptr, k.aes.data(), iv);
  OPENSSL_cleanse(k.aes.data(), k.aes.size());
  OPENSSL_cleanse(k.hmac.data(), k.hmac.size());
  return ok ? result : -1;
}

// What `print` writes to a memory BIO, as text.
template <class Print>
std::string Printed(Print print) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return {};
  print(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TlsContext::TlsContext(TlsFiles files)
    : files_(std::move(files)), keys_(std::make_shared<TicketKeys>()) {
  current_.store(Load());
}

TlsContext::~TlsContext() = default;

void TlsContext::Reload() { current_.store(Load(), std::memory_order_release); }

void TlsContext::RotateTicketKeys() { keys_->Rotate(); }

std::shared_ptr<TlsSnapshot> TlsContext::Load() const {
  CheckKeyFileMode(files_.key);
  auto s = std::make_shared<TlsSnapshot>();
  s->keys = keys_;
  SSL_CTX* ctx = s->context.native_handle();
  ERR_clear_error();
  const std::string cert = files_.certificate.string(), key = files_.key.string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    throw TlsError("TLS certificate " + cert + " not loaded: " + OpenSslError());
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw TlsError("TLS key " + key + " not loaded: " + OpenSslError());
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw TlsError("TLS key " + key + " does not belong to the certificate " + cert + ": " +
                   OpenSslError());
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    throw TlsError("TLS settings refused: " + OpenSslError());
  // No renegotiation at all (OpenSSL 3 refuses the client's kind by default).
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its read and write buffers back (about 34 KiB).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // One TLS 1.3 ticket per handshake, not OpenSSL's two: a browser resumes
  // with one, and each ticket costs an encryption and its bytes.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_ex_data(ctx, TicketKeysIndex(), keys_.get());
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketCallback) != 1)
    throw TlsError("TLS ticket keys refused: " + OpenSslError());
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  X509* x = SSL_CTX_get0_certificate(ctx);
  s->subject = Printed([x](BIO* b) { X509_NAME_print_ex(b, X509_get_subject_name(x), 0, XN_FLAG_RFC2253); });
  s->not_after = Printed([x](BIO* b) { ASN1_TIME_print(b, X509_get0_notAfter(x)); });
  return s;
}

}  // namespace vh::http
