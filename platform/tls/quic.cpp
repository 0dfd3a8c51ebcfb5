#include "platform/tls/quic.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/bigendian.h"
#include "platform/base/text.h"
#include "platform/tls/gnutls_util.h"
#include "platform/tls/handshake_message.h"
#include "platform/tls/priority.h"
#include "platform/tls/ticket_store.h"

namespace platform::tls {

std::string String(QUICEncryptionLevel l) {
  switch (l) {
    case QUICEncryptionLevel::Initial:
      return "Initial";
    case QUICEncryptionLevel::Early:
      return "Early";
    case QUICEncryptionLevel::Handshake:
      return "Handshake";
    case QUICEncryptionLevel::Application:
      return "Application";
  }
  return fmt::format("QUICEncryptionLevel({})", int(l));
}

std::string String(QUICEventKind k) {
  switch (k) {
    case QUICEventKind::NoEvent:
      return "NoEvent";
    case QUICEventKind::SetReadSecret:
      return "SetReadSecret";
    case QUICEventKind::SetWriteSecret:
      return "SetWriteSecret";
    case QUICEventKind::WriteData:
      return "WriteData";
    case QUICEventKind::TransportParameters:
      return "TransportParameters";
    case QUICEventKind::TransportParametersRequired:
      return "TransportParametersRequired";
    case QUICEventKind::RejectedEarlyData:
      return "RejectedEarlyData";
    case QUICEventKind::HandshakeDone:
      return "HandshakeDone";
  }
  return fmt::format("QUICEventKind({})", int(k));
}

namespace {

using base::Error;
using Kind = QUICEventKind;
using Level = QUICEncryptionLevel;

static_assert(int(Level::Initial) == GNUTLS_ENCRYPTION_LEVEL_INITIAL);
static_assert(int(Level::Early) == GNUTLS_ENCRYPTION_LEVEL_EARLY);
static_assert(int(Level::Handshake) == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE);
static_assert(int(Level::Application) == GNUTLS_ENCRYPTION_LEVEL_APPLICATION);

gnutls_record_encryption_level_t toGnutls(Level l) {
  return static_cast<gnutls_record_encryption_level_t>(l);
}
Level fromGnutls(gnutls_record_encryption_level_t l) { return static_cast<Level>(l); }

// The largest handshake message the engine reassembles itself (GnuTLS's own default limit).
constexpr size_t kMaxHandshakeMessage = 128 * 1024;

// QUIC requires max_early_data_size 0xffffffff in tickets that allow 0-RTT (RFC 9001 4.6.1).
constexpr uint32_t kQUICMaxEarlyData = 0xffffffff;

uint16_t suiteID(gnutls_cipher_algorithm_t c, gnutls_digest_algorithm_t h) {
  if (c == GNUTLS_CIPHER_AES_128_GCM && h == GNUTLS_DIG_SHA256) return TLS_AES_128_GCM_SHA256;
  if (c == GNUTLS_CIPHER_AES_256_GCM && h == GNUTLS_DIG_SHA384) return TLS_AES_256_GCM_SHA384;
  if (c == GNUTLS_CIPHER_CHACHA20_POLY1305 && h == GNUTLS_DIG_SHA256) {
    return TLS_CHACHA20_POLY1305_SHA256;
  }
  return 0;
}

bool isIPAddress(const std::string& host) {
  uint8_t buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isKeyLogLabel(std::string_view label) {
  return label == "CLIENT_EARLY_TRAFFIC_SECRET" || label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET" ||
         label == "SERVER_HANDSHAKE_TRAFFIC_SECRET" || label == "CLIENT_TRAFFIC_SECRET_0" ||
         label == "SERVER_TRAFFIC_SECRET_0";
}

// Client credentials, process-wide and never released (sessions may outlive static
// destructors). The verifying set loads the system trust store once, on first use; if that
// fails, verification fails for every server, which is the safe outcome.
gnutls_certificate_credentials_t newClientCredentials(bool systemTrust) {
  gnutls_certificate_credentials_t c;
  int r = gnutls_certificate_allocate_credentials(&c);
  if (r < 0) base::fatal("tls: allocating client credentials: {}", gnutls_strerror(r));
  if (systemTrust) gnutls_certificate_set_x509_system_trust(c);
  return c;
}

gnutls_certificate_credentials_t clientCredentials(bool verify) {
  if (verify) {
    static gnutls_certificate_credentials_t verifying = newClientCredentials(true);
    return verifying;
  }
  static gnutls_certificate_credentials_t plain = newClientCredentials(false);
  return plain;
}

// The anti-replay object every server session that accepts 0-RTT enables. QUIC leaves replay
// protection of 0-RTT to the application (RFC 9001 section 9.2), so its add function accepts
// every ClientHello; GnuTLS still applies its ticket-age window. GnuTLS refuses early data on
// tickets issued before the object was made, so it is made when the first server connection
// is created, before any ticket exists.
gnutls_anti_replay_t sharedAntiReplay() {
  static gnutls_anti_replay_t ar = [] {
    gnutls_anti_replay_t a;
    int r = gnutls_anti_replay_init(&a);
    if (r < 0) base::fatal("tls: creating the anti-replay object: {}", gnutls_strerror(r));
    gnutls_anti_replay_set_add_function(
        a, +[](void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; });
    return a;
  }();
  return ar;
}

AlertError misuse(std::string text) { return AlertError{AlertInternalError, std::move(text)}; }

// The GnuTLS-backed QUICConn. All members but `state_` belong to the calling thread of the
// moment; `stateMu_` (a leaf lock) guards `state_`, which `State` reads from any thread.
class gnutlsConn final : public QUICConn {
 public:
  gnutlsConn(QUICConfig qc, bool server)
      : qc_(std::move(qc)), server_(server), config_(qc_.tlsConfig) {
    if (!config_) base::fatal("tls: QUICConfig without tlsConfig");
    if (server_) sharedAntiReplay();
  }

  ~gnutlsConn() override {
    release();
    for (auto& e : events_)
      wipe(e.data);
    wipe(deferredReadSecret_);
    wipe(inbuf_);
  }

  Error Start(const HandshakeContext& ctx) override {
    if (closed_) return misuse("Start after Close");
    if (phase_ != phase::created) return err_ ? err_ : misuse("Start called twice");
    ctx_ = ctx;
    phase_ = phase::handshaking;
    if (Error e = setup()) return fail(std::move(e));
    if (server_) return nullptr;
    if (!haveParams_) {
      push(Kind::TransportParametersRequired, Level::Initial);
      phase_ = phase::waitingForParams;
      return nullptr;
    }
    return run();
  }

  Error HandleData(Level level, std::span<const uint8_t> data) override {
    if (closed_) return misuse("HandleData after Close");
    if (err_) return err_;
    if (phase_ == phase::created) return misuse("HandleData before Start");
    if (level != readLevel_) {
      return fail(AlertError{AlertUnexpectedMessage,
                             fmt::format("handshake data received at the {} level, expected {}",
                                         String(level), String(readLevel_))});
    }
    if (!inbuf_.empty() && level != inbufLevel_) {
      return fail(AlertError{AlertUnexpectedMessage, "handshake message spans a key change"});
    }
    if (data.empty()) return nullptr;
    // GnuTLS loses a message whose header is split across gnutls_handshake_write calls: it
    // gets whole messages only.
    inbuf_.insert(inbuf_.end(), data.begin(), data.end());
    inbufLevel_ = level;
    size_t off = 0;
    bool wrote = false;
    while (inbuf_.size() - off >= 4) {
      size_t len = base::LoadBE24(inbuf_.data() + off + 1);
      if (len > kMaxHandshakeMessage) {
        return fail(AlertError{AlertDecodeError, "handshake message too large"});
      }
      if (inbuf_.size() - off < 4 + len) break;
      std::span<const uint8_t> msg(inbuf_.data() + off, 4 + len);
      off += msg.size();
      if (phase_ == phase::done) {
        if (Error e = handlePostHandshake(msg)) return e;
        continue;
      }
      if (server_ && !haveParams_ && phase_ == phase::handshaking) {
        if (Error e = awaitParams(msg)) return e;
      }
      // During the handshake GnuTLS only buffers here; gnutls_handshake processes.
      int r = gnutls_handshake_write(s_, toGnutls(level), msg.data(), msg.size());
      if (r < 0) return failCode(r);
      wrote = true;
    }
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + ptrdiff_t(off));
    if (inbuf_.empty()) wipe(inbuf_);  // its capacity too: most calls end on a message boundary
    if (wrote && phase_ == phase::handshaking) return run();
    return nullptr;
  }

  QUICEvent NextEvent() override {
    // The caller is done with the event taken before this call unless it is WriteData (which
    // the handshake driver queues without copying): secrets and parameters go now.
    if (head_ > 0 && events_[head_ - 1].ev.kind != Kind::WriteData) {
      wipe(events_[head_ - 1].data);
    }
    if (head_ == events_.size()) {
      compactEvents();
      return QUICEvent{};
    }
    return events_[head_++].ev;
  }

  void ReleaseEventData() override {
    for (size_t i = 0; i < head_; i++)
      wipe(events_[i].data);
    compactEvents();
  }

  Error SetTransportParameters(std::span<const uint8_t> params) override {
    if (closed_) return misuse("SetTransportParameters after Close");
    // After the handshake GnuTLS never asks for them again.
    if (phase_ == phase::done) return err_;
    ownParams_.assign(params.begin(), params.end());
    haveParams_ = true;
    if (err_) return err_;
    if (phase_ != phase::waitingForParams) return nullptr;
    phase_ = phase::handshaking;
    return run();
  }

  Error SendSessionTicket(bool allowEarlyData) override {
    if (closed_) return misuse("SendSessionTicket after Close");
    if (!server_) return misuse("SendSessionTicket on a client");
    if (err_) return err_;
    if (phase_ != phase::done) return misuse("SendSessionTicket before the handshake is done");
    if (!s_) return misuse("SendSessionTicket called twice");
    // A server needs its GnuTLS session for nothing but this one ticket (it refuses every
    // post-handshake message itself), so the session, the larger part of an idle connection's
    // memory, is released on every way out.
    struct releaseAfter {
      gnutlsConn* c;
      ~releaseAfter() { c->release(); }
    } done{this};
    if (config_->sessionTicketsDisabled || !config_->ticketKey) {
      return ErrSessionTicketKeysUnavailable;
    }
    ticketData_ = qc_.getTicketData ? qc_.getTicketData() : std::vector<uint8_t>{};
    ticketAllowsEarly_ = allowEarlyData;
    ticketsOut_ = 0;
    sendingTicket_ = true;
    int r = gnutls_session_ticket_send(s_, 1, 0);
    sendingTicket_ = false;
    std::vector<uint8_t>().swap(ticketData_);  // the ticket store has its copy
    Error refused = std::exchange(pending_, nullptr);
    if (r < 0) return refused ? refused : gnutlsError("sending a session ticket", r);
    if (ticketsOut_ != 1) {
      return misuse(fmt::format("GnuTLS produced {} session tickets, not 1", ticketsOut_));
    }
    return nullptr;
  }

  ConnectionState State() const override {
    std::lock_guard lock(stateMu_);
    return state_;
  }

  Error Close() override {
    if (!closed_) {
      closed_ = true;
      release();
    }
    return err_;
  }

 private:
  enum class phase : uint8_t { created, waitingForParams, handshaking, done };

  static gnutlsConn* self(gnutls_session_t s) {
    return static_cast<gnutlsConn*>(gnutls_session_get_ptr(s));
  }

  // Zeroes b and gives its memory back.
  static void wipe(std::vector<uint8_t>& b) {
    if (!b.empty()) gnutls_memset(b.data(), 0, b.size());
    std::vector<uint8_t>().swap(b);
  }

  void release() {
    if (s_) gnutls_deinit(s_);
    s_ = nullptr;
    prio_.reset();
  }

  // Drops the taken events whose data is gone; an empty queue gives its memory back. Moving
  // the queued records keeps the untaken events' data where it is (a vector's buffer does not
  // move with it).
  void compactEvents() {
    size_t keep = 0;
    for (size_t i = 0; i < head_; i++) {
      if (!events_[i].data.empty()) keep = i + 1;
    }
    if (keep == 0) {
      events_.erase(events_.begin(), events_.begin() + ptrdiff_t(head_));
      head_ = 0;
    }
    if (events_.empty()) std::vector<queuedEvent>().swap(events_);
  }

  // ---- session set-up

  Error setup() {
    unsigned flags = GNUTLS_NO_END_OF_EARLY_DATA;
    if (server_) {
      // Early data is always enabled on the session so that tickets can allow it; whether a
      // ClientHello's early data is accepted is decided in the ClientHello hook.
      flags |= GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_ENABLE_EARLY_DATA;
    } else {
      flags |= GNUTLS_CLIENT;
      if (config_->clientSessionCache) {
        cacheKey_ = config_->serverName;
        resume_ = config_->clientSessionCache->Get(cacheKey_);
      }
      // With early data enabled GnuTLS offers 0-RTT with any ticket it resumes.
      if (resume_ && resume_->EarlyDataAllowed()) flags |= GNUTLS_ENABLE_EARLY_DATA;
    }
    int r = gnutls_init(&s_, flags);
    if (r < 0) {
      s_ = nullptr;
      return gnutlsError("creating the session", r);
    }
    gnutls_session_set_ptr(s_, this);
    prio_ = currentPriority();
    r = gnutls_priority_set(s_, prio_->get());
    if (r < 0) return gnutlsError("setting the priority", r);
    gnutls_handshake_set_secret_function(s_, secretCB);
    gnutls_handshake_set_read_function(s_, messageCB);
    gnutls_alert_set_read_function(s_, alertCB);
    gnutls_session_set_keylog_function(s_, keyLogCB);
    gnutls_handshake_set_hook_function(s_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, hookCB);
    r = gnutls_session_ext_register(
        s_, "quic_transport_parameters", extQUICTransportParameters, GNUTLS_EXT_TLS, paramsRecvCB,
        paramsSendCB, nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (r < 0) return gnutlsError("registering quic_transport_parameters", r);
    return server_ ? setupServer() : setupClient();
  }

  Error setupServer() {
    if (!config_->certificate && !config_->getConfigForClient) {
      return misuse("server configuration without a certificate");
    }
    // GnuTLS announces 16384 bytes of early data in its tickets by default.
    int r = gnutls_record_set_max_early_data_size(s_, kQUICMaxEarlyData);
    if (r < 0) return gnutlsError("setting the early data size", r);
    return applyServerConfig();
  }

  // Applies config_ to the session: at set-up, and again when the per-client callback
  // returned another configuration (GnuTLS reads all of these after the ClientHello hook).
  Error applyServerConfig() {
    if (config_->certificate) {
      int r =
          gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, config_->certificate->credentials());
      if (r < 0) return gnutlsError("setting the certificate", r);
    }
    if (Error e = setALPN(GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) return e;
    if (!config_->sessionTicketsDisabled && config_->ticketKey) {
      gnutls_datum_t key = datum(config_->ticketKey->Key());
      int r = gnutls_session_ticket_enable_server(s_, &key);
      if (r < 0) return gnutlsError("enabling session tickets", r);
    }
    return nullptr;
  }

  Error setupClient() {
    bool verify = !config_->insecureSkipVerify;
    if (verify && config_->serverName.empty()) {
      return misuse("client configuration needs serverName or insecureSkipVerify");
    }
    int r = gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, clientCredentials(verify));
    if (r < 0) return gnutlsError("setting the credentials", r);
    if (verify) gnutls_session_set_verify_cert(s_, config_->serverName.c_str(), 0);
    if (!config_->serverName.empty() && !isIPAddress(config_->serverName)) {
      r = gnutls_server_name_set(s_, GNUTLS_NAME_DNS, config_->serverName.data(),
                                 config_->serverName.size());
      if (r < 0) return gnutlsError("setting the server name", r);
    }
    if (Error e = setALPN(0)) return e;
    if (resume_) {
      auto blob = resume_->EngineSession();
      if (gnutls_session_set_data(s_, blob.data(), blob.size()) < 0) {
        resume_.reset();  // an unusable blob: a full handshake
      } else if (qc_.setSessionStateData) {
        qc_.setSessionStateData(resume_->AppData());
      }
    }
    return nullptr;
  }

  Error setALPN(unsigned flags) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config_->nextProtos) {
      if (p.empty()) continue;
      protos.push_back(datum(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    }
    if (protos.empty()) return nullptr;
    int r = gnutls_alpn_set_protocols(s_, protos.data(), unsigned(protos.size()), flags);
    if (r < 0) {
      AlertError e = gnutlsError("setting the ALPN protocols", r);
      e.alert = AlertInternalError;
      return e;
    }
    return nullptr;
  }

  // ---- running the handshake

  // Runs gnutls_handshake until it wants more input or is done.
  Error run() {
    int r = gnutls_handshake(s_);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      if (pending_) return fail(std::exchange(pending_, nullptr));
      return nullptr;
    }
    if (r < 0) return failCode(r);
    return complete();
  }

  Error fail(Error e) {
    err_ = std::move(e);
    pending_ = nullptr;
    return err_;
  }

  // A failed GnuTLS call: a refusal of one of the hooks wins; else the alert GnuTLS wanted to
  // send, else the one gnutls_error_to_alert maps the code to.
  Error failCode(int code) {
    if (pending_) return fail(std::exchange(pending_, nullptr));
    AlertError e = gnutlsError("handshake failed", code);
    if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR && s_) {
      gnutls_datum_t text{};
      unsigned status = gnutls_session_get_verify_cert_status(s_);
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        e.text = fmt::format("certificate verification failed: {}",
                             std::string_view(reinterpret_cast<const char*>(text.data), text.size));
        gnutls_free(text.data);
      }
    }
    if (sentAlert_) e.alert = *sentAlert_;
    return fail(e);
  }

  Error complete() {
    phase_ = phase::done;
    readLevel_ = Level::Application;
    refreshState();
    push(Kind::HandshakeDone, Level::Application);
    if (!deferredReadSecret_.empty()) {
      push(Kind::SetReadSecret, Level::Application, deferredReadSecret_, deferredSuite_);
      wipe(deferredReadSecret_);
    }
    // What only the handshake needed.
    wipe(ownParams_);
    resume_.reset();
    std::string().swap(clientServerName_);
    // A client without a session cache has no use for tickets: the session goes now, and
    // NewSessionTickets are only checked (handlePostHandshake).
    if (!server_ && !config_->clientSessionCache) release();
    return nullptr;
  }

  // Server without its own transport parameters, given the first message: reports the
  // client's parameters and asks for its own before GnuTLS runs, because GnuTLS needs them in
  // the middle of gnutls_handshake and cannot stop there.
  Error awaitParams(std::span<const uint8_t> msg) {
    if (msg[0] != msgClientHello) {
      return fail(AlertError{AlertUnexpectedMessage, "expected a ClientHello"});
    }
    auto ch = parseClientHello(msg.subspan(4));
    // A ClientHello the hook refuses needs no parameters: it fails before GnuTLS writes
    // anything.
    if (!ch || !ch->hasTransportParameters || !ch->hasALPN) return nullptr;
    peerParamsReported_ = true;
    push(Kind::TransportParameters, Level::Initial, ch->transportParameters);
    push(Kind::TransportParametersRequired, Level::Initial);
    phase_ = phase::waitingForParams;
    return nullptr;
  }

  // A whole post-handshake message. GnuTLS processes it inside gnutls_handshake_write.
  Error handlePostHandshake(std::span<const uint8_t> msg) {
    if (server_ || msg[0] != msgNewSessionTicket) {
      return fail(AlertError{AlertUnexpectedMessage,
                             fmt::format("unexpected post-handshake message (type {})", msg[0])});
    }
    if (!s_) {
      // Released at completion (no session cache): the ticket is checked and ignored.
      if (!parseNewSessionTicket(msg.subspan(4))) {
        return fail(AlertError{AlertDecodeError, "malformed NewSessionTicket"});
      }
      return nullptr;
    }
    int r = gnutls_handshake_write(s_, GNUTLS_ENCRYPTION_LEVEL_APPLICATION, msg.data(), msg.size());
    if (r < 0) return failCode(r);
    if (pending_) return fail(std::exchange(pending_, nullptr));
    return nullptr;
  }

  // ---- events

  void push(Kind k, Level l, std::span<const uint8_t> data = {}, uint16_t suite = 0) {
    // A handshake queues at most a dozen events per call.
    if (events_.capacity() == 0) events_.reserve(8);
    queuedEvent& q = events_.emplace_back();
    q.data.assign(data.begin(), data.end());
    q.ev = QUICEvent{k, l, q.data, suite};
  }

  // Consecutive messages at one level become one WriteData event while it is not taken yet.
  void pushWrite(Level l, std::span<const uint8_t> data) {
    if (head_ < events_.size() && l != Level::Application) {
      queuedEvent& last = events_.back();
      if (last.ev.kind == Kind::WriteData && last.ev.level == l) {
        last.data.insert(last.data.end(), data.begin(), data.end());
        last.ev.data = last.data;
        return;
      }
    }
    push(Kind::WriteData, l, data);
  }

  void refreshState() {
    ConnectionState st;
    st.version = gnutls_protocol_get_version(s_) == GNUTLS_TLS1_3 ? 0x0304 : 0;
    st.handshakeComplete = true;
    st.didResume = gnutls_session_is_resumed(s_) != 0;
    st.cipherSuite = suiteID(gnutls_cipher_get(s_), gnutls_prf_hash_get(s_));
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s_, &proto) == 0) {
      st.negotiatedProtocol.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    st.serverName = server_ ? clientServerName_ : config_->serverName;
    unsigned n = 0;
    const gnutls_datum_t* certs = server_ ? nullptr : gnutls_certificate_get_peers(s_, &n);
    for (unsigned i = 0; certs && i < n; i++) {
      st.peerCertificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
    st.earlyDataAccepted = earlyAccepted_;
    std::lock_guard lock(stateMu_);
    state_ = std::move(st);
  }

  // ---- GnuTLS callbacks. A refusal stores its error in pending_ and returns a GnuTLS error
  // code so that GnuTLS stops; the call that ran GnuTLS then reports pending_.

  int refuse(Error e, int code) {
    pending_ = std::move(e);
    return code;
  }

  static int secretCB(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read,
                      const void* write, size_t size) {
    return self(s)->onSecret(level, static_cast<const uint8_t*>(read),
                             static_cast<const uint8_t*>(write), size);
  }

  int onSecret(gnutls_record_encryption_level_t glevel, const uint8_t* read, const uint8_t* write,
               size_t size) {
    Level l = fromGnutls(glevel);
    uint16_t suite = l == Level::Early
                         ? suiteID(gnutls_early_cipher_get(s_), gnutls_early_prf_hash_get(s_))
                         : suiteID(gnutls_cipher_get(s_), gnutls_prf_hash_get(s_));
    if (!suite)
      return refuse(misuse("secret for an unsupported cipher suite"), GNUTLS_E_INTERNAL_ERROR);
    if (read) {
      std::span<const uint8_t> secret(read, size);
      if (l == Level::Application) {
        // GnuTLS derives it with the server's Finished; the driver gets it with HandshakeDone.
        deferredReadSecret_.assign(secret.begin(), secret.end());
        deferredSuite_ = suite;
      } else {
        push(Kind::SetReadSecret, l, secret, suite);
        if (l == Level::Handshake) readLevel_ = Level::Handshake;
        if (l == Level::Early) earlyAccepted_ = true;  // GnuTLS derives it only on acceptance
      }
    }
    if (write) {
      if (l == Level::Early) offeredEarly_ = true;
      if (l == Level::Application && offeredEarly_) {
        if (gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_EARLY_DATA) {
          earlyAccepted_ = true;
        } else {
          push(Kind::RejectedEarlyData, Level::Early);
        }
      }
      push(Kind::SetWriteSecret, l, std::span(write, size), suite);
    }
    if (l == Level::Handshake) {
      std::lock_guard lock(stateMu_);
      state_.cipherSuite = suite;
    }
    return 0;
  }

  static int messageCB(gnutls_session_t s, gnutls_record_encryption_level_t level,
                       gnutls_handshake_description_t htype, const void* data, size_t size) {
    return self(s)->onMessage(fromGnutls(level), htype,
                              std::span(static_cast<const uint8_t*>(data), size));
  }

  int onMessage(Level l, gnutls_handshake_description_t htype, std::span<const uint8_t> msg) {
    if (server_ && htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) return onTicketOut(msg);
    if (l != Level::Initial && l != Level::Handshake) {
      return refuse(misuse(fmt::format("GnuTLS wrote handshake message {} at the {} level",
                                       int(htype), String(l))),
                    GNUTLS_E_INTERNAL_ERROR);
    }
    pushWrite(l, msg);
    return 0;
  }

  // Server: the NewSessionTicket of SendSessionTicket. Its ticket field is the identity the
  // client will present; the ticket data is stored under it.
  int onTicketOut(std::span<const uint8_t> msg) {
    if (!sendingTicket_)
      return refuse(misuse("unrequested session ticket"), GNUTLS_E_INTERNAL_ERROR);
    auto nst = parseNewSessionTicket(msg.size() >= 4 ? msg.subspan(4) : msg.subspan(0, 0));
    auto out =
        ticketAllowsEarly_
            ? base::Result<std::vector<uint8_t>>(std::vector<uint8_t>(msg.begin(), msg.end()))
            : withoutEarlyData(msg);
    if (!nst || !out) {
      return refuse(misuse("GnuTLS wrote a malformed NewSessionTicket"), GNUTLS_E_INTERNAL_ERROR);
    }
    ticketStore::Process().Put(nst->ticket, ticketEntry{ticketData_, ticketAllowsEarly_});
    push(Kind::WriteData, Level::Application, *out);
    ticketsOut_++;
    return 0;
  }

  static int alertCB(gnutls_session_t s, gnutls_record_encryption_level_t,
                     gnutls_alert_level_t level, gnutls_alert_description_t desc) {
    if (level == GNUTLS_AL_FATAL) self(s)->sentAlert_ = uint8_t(desc);
    return 0;
  }

  static int paramsRecvCB(gnutls_session_t s, const unsigned char* data, size_t len) {
    auto* c = self(s);
    // After a HelloRetryRequest the server parses the second ClientHello's parameters too.
    if (c->peerParamsReported_) return 0;
    c->peerParamsReported_ = true;
    c->push(Kind::TransportParameters, c->readLevel_, std::span(data, len));
    return 0;
  }

  static int paramsSendCB(gnutls_session_t s, gnutls_buffer_t buf) {
    auto* c = self(s);
    if (!c->haveParams_) {
      return c->refuse(misuse("own transport parameters not set"), GNUTLS_E_INTERNAL_ERROR);
    }
    if (c->ownParams_.empty()) return GNUTLS_E_INT_RET_0;  // an empty extension
    int r = gnutls_buffer_append_data(buf, c->ownParams_.data(), c->ownParams_.size());
    return r < 0 ? r : int(c->ownParams_.size());
  }

  static int hookCB(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                    const gnutls_datum_t* msg) {
    auto* c = self(s);
    if (!incoming) return 0;
    if (c->server_) {
      if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_PRE) {
        return c->onClientHello(view(*msg));
      }
      return 0;
    }
    // GnuTLS calls the hooks around reading a message, before it parses it: EncryptedExtensions
    // has been parsed when the server's Finished arrives.
    if (htype == GNUTLS_HANDSHAKE_FINISHED && when == GNUTLS_HOOK_PRE) {
      return c->checkEncryptedExtensions();
    }
    // The post hook of a NewSessionTicket sees only what GnuTLS's parser left of it.
    if (htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) {
      if (when == GNUTLS_HOOK_PRE) return c->readNewSessionTicket(view(*msg));
      return c->storeSession();
    }
    return 0;
  }

  // Server, before GnuTLS parses a ClientHello: the checks QUIC needs that GnuTLS does not
  // make, the per-client configuration, and the 0-RTT decision, which must be taken before
  // GnuTLS derives the early secret.
  int onClientHello(std::span<const uint8_t> body) {
    auto ch = parseClientHello(body);
    if (!ch) return refuse(ch.error(), GNUTLS_E_UNEXPECTED_PACKET_LENGTH);
    if (!ch->hasALPN) {
      return refuse(
          AlertError{AlertNoApplicationProtocol, "client offered no application protocol"},
          GNUTLS_E_NO_APPLICATION_PROTOCOL);
    }
    if (!ch->hasTransportParameters) {
      return refuse(AlertError{AlertMissingExtension, "client sent no quic_transport_parameters"},
                    GNUTLS_E_MISSING_EXTENSION);
    }
    if (sawClientHello_) return 0;  // the second ClientHello after a HelloRetryRequest
    sawClientHello_ = true;
    clientServerName_ = ch->serverName;
    if (config_->getConfigForClient) {
      ClientHelloInfo info{ch->serverName, ch->alpn, ctx_, {}};
      auto r = config_->getConfigForClient(info);
      if (!r) return refuse(misuse(r.error().message()), GNUTLS_E_USER_ERROR);
      if (*r) {
        config_ = *r;
        if (Error e = applyServerConfig()) return refuse(std::move(e), GNUTLS_E_INTERNAL_ERROR);
      }
    }
    if (!config_->certificate) {
      return refuse(misuse("server configuration without a certificate"), GNUTLS_E_INTERNAL_ERROR);
    }
    if (!commonProtocol(ch->alpn)) {
      return refuse(AlertError{AlertNoApplicationProtocol,
                               "no application protocol in common with the client"},
                    GNUTLS_E_NO_APPLICATION_PROTOCOL);
    }
    decideEarlyData(*ch);
    return 0;
  }

  bool commonProtocol(const std::vector<std::string>& offered) const {
    for (const auto& p : config_->nextProtos) {
      if (p.empty()) continue;
      for (const auto& o : offered) {
        if (o == p) return true;
      }
    }
    return false;
  }

  void decideEarlyData(const clientHelloFields& ch) {
    bool accept = false;
    if (ch.hasEarlyData && qc_.enableEarlyData && !ch.pskIdentity.empty()) {
      auto entry = ticketStore::Process().Get(ch.pskIdentity);
      if (entry && entry->earlyData) accept = !qc_.accept0RTT || qc_.accept0RTT(entry->data);
    }
    gnutls_anti_replay_enable(s_, accept ? sharedAntiReplay() : nullptr);
  }

  // Client, after GnuTLS parsed EncryptedExtensions.
  int checkEncryptedExtensions() {
    if (!peerParamsReported_) {
      return refuse(AlertError{AlertMissingExtension, "server sent no quic_transport_parameters"},
                    GNUTLS_E_MISSING_EXTENSION);
    }
    gnutls_datum_t proto{};
    bool offered = false;
    for (const auto& p : config_->nextProtos)
      offered = offered || !p.empty();
    if (offered && gnutls_alpn_get_selected_protocol(s_, &proto) < 0) {
      return refuse(
          AlertError{AlertNoApplicationProtocol, "server selected no application protocol"},
          GNUTLS_E_NO_APPLICATION_PROTOCOL);
    }
    return 0;
  }

  // Client, before GnuTLS takes a NewSessionTicket: whether it allows 0-RTT.
  int readNewSessionTicket(std::span<const uint8_t> body) {
    auto nst = parseNewSessionTicket(body);
    ticketAllowsEarly_ = nst && nst->maxEarlyDataSize == kQUICMaxEarlyData;
    return 0;
  }

  // Client, after GnuTLS took a NewSessionTicket: cache GnuTLS's session blob with the
  // application's data and whether the ticket allows 0-RTT.
  int storeSession() {
    const auto& cache = config_->clientSessionCache;
    if (!cache) return 0;
    bool early = std::exchange(ticketAllowsEarly_, false);
    gnutls_datum_t blob{};
    if (gnutls_session_get_data2(s_, &blob) < 0) return 0;
    std::vector<uint8_t> engine(blob.data, blob.data + blob.size);
    gnutls_free(blob.data);
    std::vector<uint8_t> app =
        qc_.getSessionStateData ? qc_.getSessionStateData() : std::vector<uint8_t>{};
    cache->Put(cacheKey_, std::make_shared<const ClientSessionState>(std::move(engine),
                                                                     std::move(app), early));
    return 0;
  }

  static int keyLogCB(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    // Installed on every session, writer or not: GnuTLS's default function would append to
    // $SSLKEYLOGFILE on its own.
    const auto& writer = self(s)->config_->keyLogWriter;
    if (!writer || !isKeyLogLabel(label)) return 0;
    gnutls_datum_t clientRandom{}, serverRandom{};
    gnutls_session_get_random(s, &clientRandom, &serverRandom);
    writer(
        fmt::format("{} {} {}\n", label, base::Hex(view(clientRandom)), base::Hex(view(*secret))));
    return 0;
  }

  // ---- state

  QUICConfig qc_;
  const bool server_;
  std::shared_ptr<const Config> config_;  // the server's per-client result replaces it
  std::shared_ptr<const gnutlsPriority> prio_;
  gnutls_session_t s_ = nullptr;
  HandshakeContext ctx_;

  phase phase_ = phase::created;
  bool closed_ = false;
  Error err_;      // the sticky handshake error
  Error pending_;  // a callback's refusal, reported by the call that ran GnuTLS
  std::optional<uint8_t> sentAlert_;

  std::vector<uint8_t> ownParams_;
  bool haveParams_ = false;
  bool peerParamsReported_ = false;
  Level readLevel_ = Level::Initial;

  // An event and the bytes its data views (owned here; moving the record keeps them in place).
  struct queuedEvent {
    QUICEvent ev;
    std::vector<uint8_t> data;
  };
  // Taken events stay up to head_ until their data is released (see NextEvent).
  std::vector<queuedEvent> events_;
  size_t head_ = 0;
  std::vector<uint8_t> deferredReadSecret_;
  uint16_t deferredSuite_ = 0;
  std::vector<uint8_t> inbuf_;  // received bytes of an incomplete message
  Level inbufLevel_ = Level::Initial;

  bool ticketAllowsEarly_ = false;  // of the ticket being sent (server) or received (client)

  // Server.
  bool sawClientHello_ = false;
  std::string clientServerName_;
  bool sendingTicket_ = false;
  int ticketsOut_ = 0;
  std::vector<uint8_t> ticketData_;

  // Client.
  std::string cacheKey_;
  std::shared_ptr<const ClientSessionState> resume_;
  bool offeredEarly_ = false;
  bool earlyAccepted_ = false;

  mutable std::mutex stateMu_;
  ConnectionState state_;

  friend testing::QUICConnHoldings testing::Holdings(const QUICConn& c);
};

}  // namespace

testing::QUICConnHoldings testing::Holdings(const QUICConn& c) {
  const auto& g = dynamic_cast<const gnutlsConn&>(c);
  QUICConnHoldings h;
  for (const auto& e : g.events_)
    h.eventDataBytes += e.data.size();
  h.queuedEvents = g.events_.size();
  h.bufferedBytes = g.inbuf_.size() + g.ownParams_.size() + g.deferredReadSecret_.size();
  h.session = g.s_ != nullptr;
  return h;
}

std::unique_ptr<QUICConn> QUICServer(QUICConfig qc) {
  return std::make_unique<gnutlsConn>(std::move(qc), true);
}

std::unique_ptr<QUICConn> QUICClient(QUICConfig qc) {
  return std::make_unique<gnutlsConn>(std::move(qc), false);
}

}  // namespace platform::tls
