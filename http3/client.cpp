#include "http3/client.h"

#include "http3/frames.h"
#include "platform/net/hostport.h"
#include "quic/client.h"

namespace quic::http3 {

// The body-sending task of one request: done is set as the task's last step, so that finished
// tasks can be joined at once when the next one starts.
struct client::bodyTask {
  std::atomic<bool> done{false};
  std::jthread thread;
};

Config defaultQuicConfig() {
  Config c;
  c.MaxIncomingStreams = -1;
  c.KeepAlivePeriod = std::chrono::seconds(10);
  return c;
}

dialFunc dialAddr =
    [](const platform::task::Context& ctx, const std::string& addr,
       std::shared_ptr<const platform::tls::Config> tlsConf,
       std::shared_ptr<const Config> conf) -> Result<std::shared_ptr<EarlyConnection>> {
  return DialAddrEarly(ctx, addr, std::move(tlsConf), conf.get());
};

Result<std::shared_ptr<client>> newClient(const std::string& hostname,
                                          std::shared_ptr<const platform::tls::Config> tlsConf,
                                          roundTripperOpts opts, const Config* conf,
                                          dialFunc dialer) {
  // Always a copy: connections dialed earlier may still read the caller's record.
  Config c = conf ? conf->Clone() : defaultQuicConfig();
  if (c.Versions.empty()) c.Versions = {protocol::Version1};
  if (c.Versions.size() != 1) {
    return NewError("can only use a single QUIC version for dialing a HTTP/3 connection");
  }
  if (c.MaxIncomingStreams == 0) c.MaxIncomingStreams = -1;
  c.EnableDatagrams = opts.EnableDatagram;

  auto tls = tlsConf ? std::make_shared<platform::tls::Config>(*tlsConf)
                     : std::make_shared<platform::tls::Config>();
  if (tls->serverName.empty()) {
    auto hp = platform::net::SplitHostPort(hostname);
    tls->serverName = hp.ok() ? hp->Host : hostname;
  }
  const protocol::VersionNumber v = c.Versions.front();
  tls->nextProtos = {v == protocol::Version1 || v == protocol::Version2 ? "h3" : ""};

  return std::make_shared<client>(authorityAddr("https", hostname), std::move(tls), std::move(opts),
                                  std::make_shared<const Config>(std::move(c)), std::move(dialer));
}

client::client(std::string hostname, std::shared_ptr<const platform::tls::Config> tlsConf,
               roundTripperOpts opts, std::shared_ptr<const Config> config, dialFunc dialer)
    : tlsConf(std::move(tlsConf)),
      config(std::move(config)),
      opts(std::move(opts)),
      dialer(std::move(dialer)),
      requestWriter_(newRequestWriter()),
      decoder(platform::qpack::DecoderLimits{.MaxFieldSectionSize =
                                                 size_t(this->opts.MaxHeaderBytes > 0
                                                            ? this->opts.MaxHeaderBytes
                                                            : defaultMaxResponseHeaderBytes)}),
      hostname(std::move(hostname)),
      logger(utils::DefaultLogger.WithPrefix("h3 client")) {}

client::~client() {
  bool tasks;
  {
    std::lock_guard lock(tasksMu);
    tasks = !bodyTasks.empty();
  }
  // A body task may wait for flow-control credit: only the connection's end makes it return.
  if (tasks) (void)Close();
}

std::shared_ptr<EarlyConnection> client::connection() const {
  std::lock_guard lock(connMu);
  return conn;
}

Error client::dial(const platform::task::Context& ctx) {
  const dialFunc& d = dialer ? dialer : dialAddr;
  auto c = d(ctx, hostname, tlsConf, config);
  if (!c.ok()) return c.error();
  std::shared_ptr<EarlyConnection> dialed = std::move(*c);
  {
    std::lock_guard lock(connMu);
    conn = dialed;
  }
  // The control stream: its few bytes fit the stream's send buffer, so the write returns at
  // once, and the SETTINGS leave as 0-RTT data when the connection allows it.
  if (Error err = setupConn(*dialed)) {
    logger.Debugf("Setting up connection failed: {}", err);
    (void)dialed->CloseWithError(ErrCodeInternalError, "");
  }
  handleUnidirectionalStreams(dialed, opts.EnableDatagram, logger);
  return nullptr;
}

Error client::setupConn(EarlyConnection& c) {
  auto str = c.OpenUniStream();
  if (!str.ok()) return str.error();
  std::vector<uint8_t> b;
  b.reserve(64);
  b.push_back(uint8_t(streamTypeControlStream));
  settingsFrame{.Datagram = opts.EnableDatagram, .Other = opts.AdditionalSettings}.Append(b);
  return (*str)->Write(b).err;
}

Error client::Close() {
  Error err;
  if (auto c = connection()) err = c->CloseWithError(ErrCodeNoError, "");
  std::list<std::unique_ptr<bodyTask>> tasks;
  {
    std::lock_guard lock(tasksMu);
    tasks.swap(bodyTasks);
  }
  tasks.clear();  // joins: with the connection closed, every write has returned
  return err;
}

bool client::HandshakeComplete() {
  auto c = connection();
  if (!c) return false;
  // Cancelled without a cause of its own on completion; with the close error when the
  // connection closed first.
  return c->HandshakeComplete().Err() == platform::task::ErrCanceled;
}

void client::startBodyTask(std::shared_ptr<Stream> str,
                           std::shared_ptr<platform::http::ReadCloser> body, int64_t contentLength,
                           bool keepOpen) {
  auto task = std::make_unique<bodyTask>();
  bodyTask* t = task.get();
  // The thread exists before the task is listed, so whoever takes it from the list may join it.
  t->thread = std::jthread(
      [this, t, str = std::move(str), body = std::move(body), contentLength, keepOpen] {
        if (Error err = sendRequestBody(*str, *body, contentLength)) {
          logger.Errorf("Error writing request: {}", err);
        }
        if (!keepOpen) (void)str->Close();
        t->done.store(true, std::memory_order_release);
      });
  std::list<std::unique_ptr<bodyTask>> finished;
  {
    std::lock_guard lock(tasksMu);
    for (auto it = bodyTasks.begin(); it != bodyTasks.end();) {
      auto next = std::next(it);
      if ((*it)->done.load(std::memory_order_acquire))
        finished.splice(finished.end(), bodyTasks, it);
      it = next;
    }
    bodyTasks.push_back(std::move(task));
  }
  finished.clear();  // joins tasks that have already returned
}

}  // namespace quic::http3
