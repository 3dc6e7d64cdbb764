/*
 * Runs a scriptable WebSocket server on a loopback port, plain or TLS with certificates made at
 * construction. One io thread runs the accept loop and the callbacks of the sessions, and calls
 * that act on connections are posted to it. Handlers, flags, the session map and the log of
 * received messages are shared with the calling threads under one mutex. A connection passes
 * through the TLS handshake if there is one, the HTTP upgrade and the open handler, then reads in
 * a loop while a queue feeds its writes one by one. It leaves the map when it ends.
 */
#include "fakes/fake_ws_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zetrona::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Run-time certificates

namespace {
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the TLS context can load it
  // without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The value uses OpenSSL's configuration syntax, and one it cannot parse throws. The context names
// issuer and subject because some values, such as "hash", are computed from the certificate, whose
// public key must therefore be set already.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension X509");
  // The certificate takes its own copy, so the extension is still freed here; -1 appends it after
  // those already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that may carry extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts an hour back, so a peer with a slightly slow clock still accepts it, and ends
  // 7 * 86400 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}
}  // namespace

// Builds a self-signed CA, then a server certificate for the host signed with the CA's key. Each
// signature covers the names and extensions, so signing comes last for both. The CA's private key
// is freed here and not returned: a client given the CA's PEM can verify the server, but nothing
// more can be signed with it.
TestCertificates TestCertificates::make(const std::string& host) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) throw std::runtime_error("clé EC");
  X509* ca = new_cert(ca_key, "Zetrona test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  X509* cert = new_cert(key, host.c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // Clients match the host name against this entry; the host "localhost" becomes "DNS:localhost".
  add_ext(cert, ca, NID_subject_alt_name, ("DNS:" + host).c_str());
  X509_sign(cert, ca_key, EVP_sha256());

  TestCertificates out{pem_of(ca), pem_of(cert), pem_of(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {
struct Job {
  std::string text;
  size_t piece = 0;  // 0: one frame
};
}  // namespace

struct Session;

// The options, certificates, TLS context and port are set before the io thread starts and then
// only read, so they need no lock. The members from the mutex down to the refuse flag are guarded
// by it. The acceptor is declared after the io_context it uses, so it is destroyed first.
struct FakeWsServer::Impl : std::enable_shared_from_this<FakeWsServer::Impl> {
  Options opt;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls_ctx;
  TestCertificates certs;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  MessageHandler on_message;
  OpenHandler on_open;
  std::map<int, std::shared_ptr<Session>> sessions;
  std::vector<WsReceived> received;
  int next_id = 1;
  int handshakes = 0;
  bool silent = false;
  bool refuse = false;

  double now() const { return opt.clock ? opt.clock->epoch() : platform::system_clock().epoch(); }
  void accept();
  // Returns a shared pointer, so the session outlives the lock even if it is erased meanwhile. An
  // unknown or ended id gives null, and callers then do nothing.
  std::shared_ptr<Session> find(int conn) {
    std::lock_guard g(mu);
    auto it = sessions.find(conn);
    return it == sessions.end() ? nullptr : it->second;
  }
};

// One connection. Its state is changed on the io thread alone, without a lock; each pending
// operation holds a shared pointer to it, so it stays alive until its last callback has run.
struct Session : std::enable_shared_from_this<Session> {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  FakeWsServer::Impl* server = nullptr;  // outlives its sessions
  int id = 0;
  std::string path;
  // Exactly one of the two streams is filled, before the session enters the map; with_ws relies on
  // this when it falls back to the plain one.
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  beast::flat_buffer buffer;
  std::deque<Job> jobs;
  // True while a write is outstanding: Beast allows one at a time on a stream, so further messages
  // wait in the queue.
  bool writing = false;
  // These two are atomic because open_connections reads them from other threads.
  std::atomic<bool> open{false};
  std::atomic<bool> silent{false};
  bool ended = false;
  bool reading = false;  // an async_read is outstanding
  std::optional<net::steady_timer> hush;
  beast::http::request<beast::http::string_body> upgrade;

  template <class F>
  void with_ws(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*plain);
  }

  void start() {
    if (tls) {
      tls->next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->end();
        self->read_upgrade();
      });
    } else {
      read_upgrade();
    }
  }

  // The upgrade request is read separately, rather than by the WebSocket accept, so that its
  // target can be kept as the session's path.
  void read_upgrade() {
    with_ws([&](auto& ws) {
      beast::http::async_read(ws.next_layer(), buffer, upgrade, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->end();
        self->path = std::string(self->upgrade.target());
        self->with_ws([&](auto& w) {
          w.async_accept(self->upgrade, [self](beast::error_code ec2) {
            if (ec2) return self->end();
            self->opened();
          });
        });
      });
    });
  }

  void opened() {
    open = true;
    FakeWsServer::OpenHandler handler;
    {
      std::lock_guard g(server->mu);
      ++server->handshakes;
      // The handler is copied under the lock and called outside it: the mutex is not recursive,
      // and a handler may call server methods that take it.
      handler = server->on_open;
    }
    if (handler) handler(id, path);
    read();
  }

  // Reads one message and starts itself again from the callback, so at most one read is
  // outstanding. Reading resumes only after the message handler returns, and a slow handler holds
  // up every connection, since they share the io thread.
  void read() {
    if (silent || ended) return;
    reading = true;
    with_ws([&](auto& ws) {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->reading = false;
        if (self->silent) return;  // cancelled by set_silent: keep the TCP connection, touch nothing
        if (ec) return self->end();
        std::string text = beast::buffers_to_string(self->buffer.data());
        self->buffer.clear();
        FakeWsServer::MessageHandler handler;
        {
          std::lock_guard g(self->server->mu);
          // Logged before the handler runs, so a handler that looks at the log finds its own
          // message there.
          self->server->received.push_back({self->id, self->path, text, self->server->now()});
          handler = self->server->on_message;
        }
        if (handler) handler(self->id, self->path, text);
        self->read();
      });
    });
  }

  // A message for a session that is not open, is silent or has ended is dropped without notice.
  // Otherwise it starts the writing if none is under way; if one is, its callback picks the
  // message up.
  void queue(Job job) {
    if (!open || silent || ended) return;
    jobs.push_back(std::move(job));
    if (!writing) write_next();
  }

  void write_next() {
    if (jobs.empty() || silent || ended) {
      writing = false;
      return;
    }
    writing = true;
    // The write refers to the text without copying it, so the callback shares ownership of the job
    // to keep the text alive.
    auto job = std::make_shared<Job>(std::move(jobs.front()));
    jobs.pop_front();
    // A piece at least as long as the text needs no splitting: 5 bytes in pieces of 5 go out as
    // one frame, and so does an empty text.
    if (job->piece == 0 || job->piece >= job->text.size()) {
      with_ws([&](auto& ws) {
        // Without this Beast may split a long message into several frames by itself.
        ws.auto_fragment(false);
        ws.text(true);
        ws.async_write(net::buffer(job->text), [self = shared_from_this(), job](beast::error_code ec, size_t) {
          if (ec) return self->end();
          self->write_next();
        });
      });
    } else {
      write_piece(job, 0);
    }
  }

  // Sends one fragment, and the next from its callback. A text of 10 bytes in pieces of 4 gives
  // frames of 4, 4 and 2: at from = 8, n is 2 and 8 + 2 reaches the size, so that frame is marked
  // final. The cut counts bytes, so it may fall inside a UTF-8 character.
  void write_piece(std::shared_ptr<Job> job, size_t from) {
    size_t n = std::min(job->piece, job->text.size() - from);
    bool last = from + n >= job->text.size();
    with_ws([&](auto& ws) {
      ws.auto_fragment(false);
      ws.text(true);
      ws.async_write_some(last, net::buffer(job->text.data() + from, n),
                          [self = shared_from_this(), job, from, n, last](beast::error_code ec, size_t) {
                            if (ec) return self->end();
                            if (last)
                              self->write_next();
                            else
                              self->write_piece(job, from + n);
                          });
    });
  }

  // Cuts the TCP connection with no close frame and no TLS shutdown, so the peer sees an abrupt
  // loss. Pending operations then fail and call end again, which does nothing the second time.
  void drop() {
    beast::error_code ec;
    with_ws([&](auto& ws) {
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    });
    end();
  }

  // Only starts the closing handshake. The session stays in the map until its outstanding read
  // fails and ends it.
  void close(int code, const std::string& reason) {
    if (!open || ended) return;
    websocket::close_reason r(static_cast<websocket::close_code>(code));
    r.reason = reason;
    with_ws([&](auto& ws) { ws.async_close(r, [self = shared_from_this()](beast::error_code) {}); });
  }

  // A read answers pings by itself for as long as it is outstanding, and a cancel reaches it only
  // while it waits on the socket (not while it waits for its own pong to be written): cancel again
  // until the read has ended, so a silent peer really sends nothing.
  void go_silent() {
    silent = true;
    beast::error_code ec;
    with_ws([&](auto& ws) { beast::get_lowest_layer(ws).socket().cancel(ec); });
    if (!reading || ended) return;
    if (!hush) hush.emplace(server->ioc);
    hush->expires_after(std::chrono::milliseconds(5));
    hush->async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && self->silent) self->go_silent();
    });
  }

  // May be reached from several failing callbacks; the first call does the work. It takes the
  // server's mutex, so no caller may hold it.
  void end() {
    if (ended) return;
    ended = true;
    open = false;
    std::lock_guard g(server->mu);
    server->sessions.erase(id);
  }
};

// The accept handler holds the server by plain pointer: the server owns the io_context, and a
// handler left in its queue at shutdown that owned the server would keep both alive for ever. The
// destructor joins the io thread before the server goes, so no handler runs after it.
void FakeWsServer::Impl::accept() {
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    auto s = std::make_shared<Session>();
    s->server = self;
    bool refuse_now, silent_now;
    {
      std::lock_guard g(self->mu);
      refuse_now = self->refuse;
      silent_now = self->silent;
      // A refused connection uses up an id too, so the ids of sessions can have gaps.
      s->id = self->next_id++;
    }
    if (refuse_now) {
      beast::error_code ignored;
      // The TCP connect has succeeded by now: the client sees its connection closed before any
      // handshake, not a failed connect.
      socket.close(ignored);
      return self->accept();
    }
    if (self->tls_ctx)
      s->tls.emplace(std::move(socket), *self->tls_ctx);
    else
      s->plain.emplace(std::move(socket));
    {
      std::lock_guard g(self->mu);
      // The map's reference is what keeps a silent newcomer's socket open, since no operation is
      // started on it.
      self->sessions[s->id] = s;
    }
    if (silent_now)
      s->silent = true;  // accepted, never answered
    else
      s->start();
    self->accept();
  });
}

FakeWsServer::FakeWsServer(Options options) : _impl(std::make_shared<Impl>()) {
  _impl->opt = std::move(options);
  if (_impl->opt.tls) {
    _impl->certs = TestCertificates::make(_impl->opt.cert_host);
    _impl->tls_ctx.emplace(ssl::context::tls_server);
    _impl->tls_ctx->use_certificate_chain(net::buffer(_impl->certs.cert_pem));
    _impl->tls_ctx->use_private_key(net::buffer(_impl->certs.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, read back below once bound, so several servers can
  // run side by side.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  _impl->acceptor.open(ep.protocol());
  _impl->acceptor.set_option(net::socket_base::reuse_address(true));
  _impl->acceptor.bind(ep);
  _impl->acceptor.listen();
  _impl->port = _impl->acceptor.local_endpoint().port();
  // The first accept is pending before the thread starts; without work, run would return at once.
  _impl->accept();
  _impl->thread = std::thread([impl = _impl] { impl->ioc.run(); });
}

// Must not run on the io thread, for instance from a handler, as it joins that thread. Sessions
// are dropped over there because their streams belong to it.
FakeWsServer::~FakeWsServer() {
  net::post(_impl->ioc, [impl = _impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::map<int, std::shared_ptr<Session>> all;
    {
      std::lock_guard g(impl->mu);
      // Iterates over a copy, since drop erases the session from the map and takes the mutex
      // itself.
      all = impl->sessions;
    }
    for (auto& [id, s] : all) s->drop();
    impl->ioc.stop();
  });
  _impl->thread.join();
  std::lock_guard g(_impl->mu);
  _impl->sessions.clear();
  _impl->on_message = nullptr;
  _impl->on_open = nullptr;
}

int FakeWsServer::port() const { return _impl->port; }

std::string FakeWsServer::url(const std::string& path) const {
  // The URL uses the certificate's host name so that verification can match it; that name must
  // resolve to the loopback address.
  if (_impl->opt.tls) return "wss://" + _impl->opt.cert_host + ":" + std::to_string(_impl->port) + path;
  return "ws://127.0.0.1:" + std::to_string(_impl->port) + path;
}

const std::string& FakeWsServer::ca_pem() const { return _impl->certs.ca_pem; }

void FakeWsServer::on_message(MessageHandler handler) {
  std::lock_guard g(_impl->mu);
  _impl->on_message = std::move(handler);
}

void FakeWsServer::on_open(OpenHandler handler) {
  std::lock_guard g(_impl->mu);
  _impl->on_open = std::move(handler);
}

void FakeWsServer::send(int conn, const std::string& text) {
  net::post(_impl->ioc, [impl = _impl, conn, text] {
    if (auto s = impl->find(conn)) s->queue({text, 0});
  });
}

// Reaches the sessions in the map when the posted task runs, not when this is called. An empty
// path means all of them; otherwise the whole request target must match, query string included.
void FakeWsServer::broadcast(const std::string& text, const std::string& path) {
  net::post(_impl->ioc, [impl = _impl, text, path] {
    std::map<int, std::shared_ptr<Session>> all;
    {
      std::lock_guard g(impl->mu);
      all = impl->sessions;
    }
    for (auto& [id, s] : all)
      if (path.empty() || s->path == path) s->queue({text, 0});
  });
}

void FakeWsServer::send_fragmented(int conn, const std::string& text, size_t piece) {
  net::post(_impl->ioc, [impl = _impl, conn, text, piece] {
    // Zero in a job means one unsplit frame, so a piece of 0 is raised to 1 here: "abc" then goes
    // out as three frames.
    if (auto s = impl->find(conn)) s->queue({text, piece == 0 ? 1 : piece});
  });
}

void FakeWsServer::drop(int conn) {
  net::post(_impl->ioc, [impl = _impl, conn] {
    if (auto s = impl->find(conn)) s->drop();
  });
}

void FakeWsServer::drop_all(const std::string& path) {
  net::post(_impl->ioc, [impl = _impl, path] {
    std::map<int, std::shared_ptr<Session>> all;
    {
      std::lock_guard g(impl->mu);
      all = impl->sessions;
    }
    for (auto& [id, s] : all)
      if (path.empty() || s->path == path) s->drop();
  });
}

void FakeWsServer::close(int conn, int code, const std::string& reason) {
  net::post(_impl->ioc, [impl = _impl, conn, code, reason] {
    if (auto s = impl->find(conn)) s->close(code, reason);
  });
}

// The flag is set before the task is posted, so no connection slips between: one accepted later
// starts silent, an earlier one is in the map when the task runs. Passing false affects new
// connections only; sessions already silenced stay so.
void FakeWsServer::set_silent(bool silent) {
  {
    std::lock_guard g(_impl->mu);
    _impl->silent = silent;
  }
  if (!silent) return;
  net::post(_impl->ioc, [impl = _impl] {
    std::map<int, std::shared_ptr<Session>> all;
    {
      std::lock_guard g(impl->mu);
      all = impl->sessions;
    }
    for (auto& [id, s] : all) s->go_silent();
  });
}

// Applies to connections accepted from now on; existing ones go on.
void FakeWsServer::set_refuse(bool refuse) {
  std::lock_guard g(_impl->mu);
  _impl->refuse = refuse;
}

std::vector<WsReceived> FakeWsServer::received(const std::string& path) const {
  std::lock_guard g(_impl->mu);
  if (path.empty()) return _impl->received;
  std::vector<WsReceived> out;
  for (const auto& r : _impl->received)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeWsServer::clear_received() {
  std::lock_guard g(_impl->mu);
  _impl->received.clear();
}

// Silent sessions are left out although their TCP connection stands. The open flag is tested
// before the path because the io thread writes the path first and then sets the flag, which makes
// reading it from here valid.
std::vector<int> FakeWsServer::open_connections(const std::string& path) const {
  std::lock_guard g(_impl->mu);
  std::vector<int> out;
  for (const auto& [id, s] : _impl->sessions)
    if (s->open && !s->silent && (path.empty() || s->path == path)) out.push_back(id);
  return out;
}

// Counts completed upgrades since construction, including those of connections that have since
// ended.
int FakeWsServer::handshakes() const {
  std::lock_guard g(_impl->mu);
  return _impl->handshakes;
}

// Polls on the calling thread every 5 ms, in real time whatever clock the options give. The
// condition is tested at least once, even with a zero limit, and once more after the deadline.
// Called from a handler, it would block the io thread and the very events it waits for.
bool FakeWsServer::wait(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zetrona::testing
