#pragma once
// The TLS configuration of QUIC connections: certificate, ALPN, server name, verification,
// key log, session tickets and the client session cache.
//
// A `Config` is a plain value, shared between connections as `std::shared_ptr<const Config>`.
// Copies share the session-ticket key (`ticketKey`): a server configuration and every copy made
// from it (for instance the per-client configurations its `getConfigForClient` returns) issue
// and accept the same tickets. A `Config` constructed afresh has a key of its own.
//
// Thread safety: a `Config` must not change once connections use it; its callbacks may be
// called from the threads of all connections made from it, possibly at the same time.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/tls/session_cache.h"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace platform::tls {

// A certificate chain with its private key, loaded once and shared by every connection that
// presents it. Any key type GnuTLS supports (ECDSA, RSA, Ed25519).
class Certificate {
 public:
  // Loads a PEM chain (leaf first) and a PEM private key from files.
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> LoadX509KeyPair(
      const std::string& certFile, const std::string& keyFile);
  // The same from PEM text in memory.
  [[nodiscard]] static base::Result<std::shared_ptr<const Certificate>> X509KeyPair(
      std::string_view certPEM, std::string_view keyPEM);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The chain as DER, leaf first.
  const std::vector<std::vector<uint8_t>>& Chain() const { return chain_; }

  // The GnuTLS credentials holding the pair; for the engine.
  gnutls_certificate_credentials_t credentials() const { return creds_; }

 private:
  explicit Certificate(gnutls_certificate_credentials_t creds);
  static base::Result<std::shared_ptr<const Certificate>> load(
      const std::function<int(gnutls_certificate_credentials_t)>& fill);
  gnutls_certificate_credentials_t creds_;
  std::vector<std::vector<uint8_t>> chain_;
};

// The key that encrypts a server's session tickets (GnuTLS's ticket master key, from which it
// derives rotating keys). Generated on first use; thread-safe.
class SessionTicketKey {
 public:
  SessionTicketKey() = default;
  ~SessionTicketKey();
  SessionTicketKey(const SessionTicketKey&) = delete;
  SessionTicketKey& operator=(const SessionTicketKey&) = delete;

  // The key bytes (generated on the first call).
  std::span<const uint8_t> Key() const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<uint8_t> key_;
};

// What the connection's starter hands to the handshake (`QUICConn::Start`); the server passes
// it on to `Config::getConfigForClient`.
struct HandshakeContext {
  std::optional<uint32_t> quicVersion;  // the QUIC version the connection runs, when known
};

// The ClientHello as the server's per-client callback sees it.
struct ClientHelloInfo {
  std::string serverName;                    // from server_name; empty when absent
  std::vector<std::string> supportedProtos;  // the client's ALPN list, in its order
  HandshakeContext context;                  // as given to `QUICConn::Start`
  // Opaque to the engine, always empty when the engine calls: room for a wrapping callback to
  // add what it knows of the connection (its addresses, say) before calling the callback it
  // wraps.
  std::any conn;
};

struct Config {
  // Server: the chain presented to clients. Required unless `getConfigForClient` supplies one.
  std::shared_ptr<const Certificate> certificate;

  // ALPN protocols in preference order (at most 8 of at most 31 bytes: a GnuTLS limit).
  // Client: offered; the handshake fails with no_application_protocol (120) when the server
  // selects none. Server: the first of these (server preference) that the client offers is
  // selected; no common protocol, or a ClientHello without ALPN, fails with 120.
  std::vector<std::string> nextProtos;

  // Client: sent as server_name (SNI, unless it is an IP address), checked against the
  // server's certificate, and the key of `clientSessionCache`.
  std::string serverName;

  // Client: accept any server certificate. Otherwise the chain must verify against the
  // system's trust store for `serverName` (bad_certificate, 42, otherwise).
  bool insecureSkipVerify = false;

  // Receives each TLS secret as one line of the NSS key log format, newline included:
  // "LABEL <client random hex> <secret hex>\n", for CLIENT_EARLY_TRAFFIC_SECRET,
  // CLIENT_HANDSHAKE_TRAFFIC_SECRET, SERVER_HANDSHAKE_TRAFFIC_SECRET, CLIENT_TRAFFIC_SECRET_0
  // and SERVER_TRAFFIC_SECRET_0. Called on the thread of the connection's call that derived
  // the secret.
  std::function<void(std::string_view line)> keyLogWriter;

  // Client: where sessions for resumption are kept and looked up (by `serverName`). Without
  // a cache the client never resumes.
  std::shared_ptr<ClientSessionCache> clientSessionCache;

  // Server: issue no session tickets (`SendSessionTicket` then returns
  // ErrSessionTicketKeysUnavailable) and resume none.
  bool sessionTicketsDisabled = false;

  // Server: shared by every copy of this configuration, see the file comment.
  std::shared_ptr<SessionTicketKey> ticketKey = std::make_shared<SessionTicketKey>();

  // Server: called once per connection when the ClientHello arrives, before anything is
  // negotiated. A non-null configuration replaces this one for the connection (certificate,
  // nextProtos, keyLogWriter, session tickets); a null one keeps this one; an error fails the
  // handshake with internal_error (80) and the error's text. To keep this one, return
  // `std::shared_ptr<const Config>()` (a bare nullptr is ambiguous with a null Error).
  std::function<base::Result<std::shared_ptr<const Config>>(const ClientHelloInfo&)>
      getConfigForClient;
};

}  // namespace platform::tls
