/*
 * Runs one TWS session on a background event loop: resolve the host, connect, write the handshake,
 * check the server version, send start_api, then decode each incoming frame and hand it to the
 * callbacks. Outgoing requests are encoded at the negotiated version, queued and written one at a
 * time under a per-second limit. Session state sits in a shared Impl that pending handlers keep
 * alive, and most of it has no lock, so work from other threads has to enter through post.
 * Handlers run only once start_loop has started the thread. The first close ends the session, and
 * handlers that complete later return without acting.
 */
#include "brokers/ibkr/tws/connection.hpp"

#include "platform/print.hpp"

#include <boost/asio.hpp>

#include <array>
#include <exception>
#include <future>

namespace zetrona::brokers::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Connection::Impl {
  explicit Impl(Options o) : options(o), socket(io), resolver(io), throttle(io), reader(o.max_frame) {}
  Options options;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; held from start_loop until
  // stop_loop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer throttle;
  FrameReader reader;
  // Target of the single outstanding read; the next read is armed only after these bytes have gone
  // to the reader.
  std::array<char, 65536> buf{};
  Callbacks callbacks;
  // Moved out before it is called, so an open reports its result once, whether through finish_open
  // or close.
  std::function<void(const std::string&)> open_done;
  bool handshaken = false;
  // Set by close and cleared nowhere in this code, so handlers test it first to ignore completions
  // that arrive afterwards.
  bool closed = false;
  bool writing = false;
  bool throttle_armed = false;
  std::deque<std::string> queue;                          // framed messages waiting for the throttle
  std::deque<std::chrono::steady_clock::time_point> sent;  // send times within the last second
  // Bytes of the write in progress. asio reads them in place, so they stay unchanged until the
  // write handler runs.
  std::string writing_now;
  // The message handed to the callbacks, its room kept from frame to frame; a frame read while
  // the callbacks still hold it gets a message of its own.
  Message scratch;
  bool scratch_busy = false;
  std::atomic<bool> running{false};
  std::atomic<std::thread::id> loop_id{};
};

Connection::Connection(Options options) : _impl(std::make_shared<Impl>(options)) {}

Connection::~Connection() { shutdown(); }

void Connection::shutdown() {
  stop_loop();
  if (_thread.joinable()) {
    // A thread cannot join itself, so a shutdown called from a loop callback detaches instead.
    if (std::this_thread::get_id() == _thread.get_id())
      _thread.detach();
    else
      _thread.join();
  }
}

void Connection::start_loop() {
  // The exchange makes a second call while the loop runs a no-op, so one io_context never gets two
  // threads.
  if (_impl->running.exchange(true)) return;
  _impl->guard.emplace(_impl->io.get_executor());
  auto impl = _impl;
  auto started = std::make_shared<std::promise<void>>();
  auto ready = started->get_future();
  _thread = std::thread([impl, started] {
    impl->loop_id.store(std::this_thread::get_id());
    started->set_value();
    // An exception leaving a handler ends run() but not the io_context, so the loop enters run()
    // again and pending work continues. A normal return means stopped or out of work, and ends the
    // thread.
    for (;;) {
      try {
        impl->io.run();
        break;
      } catch (const std::exception& e) {
        platform::print_line(std::string("⚠️ Boucle TWS : exception ignorée : ") + e.what());
      } catch (...) {
        platform::print_line("⚠️ Boucle TWS : exception inconnue ignorée");
      }
    }
    impl->running.store(false);
  });
  // Waits until loop_id is stored, so on_loop_thread is right as soon as this returns.
  ready.wait();
}

bool Connection::on_loop_thread() const { return std::this_thread::get_id() == _impl->loop_id.load(); }
bool Connection::loop_running() const { return _impl->running.load(); }

void Connection::post(std::function<void()> fn) {
  asio::post(_impl->io, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      platform::print_line(std::string("⚠️ Boucle TWS : exception ignorée : ") + e.what());
    } catch (...) {
      platform::print_line("⚠️ Boucle TWS : exception inconnue ignorée");
    }
  });
}

void Connection::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto impl = _impl;
  auto timer = std::make_shared<asio::steady_timer>(impl->io, delay);
  // The handler holds the timer itself, because destroying a timer cancels its wait. On expiry fn
  // goes through post and gets the same exception handling as other tasks.
  timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    post(fn);
  });
}

void Connection::stop_loop() {
  auto impl = _impl;
  if (!impl->running.load()) return;
  // Posted so that the socket is closed on the loop thread, between handlers. This path does not
  // go through close, so on_closed is not called; it also returns before the loop has ended, and
  // shutdown does the waiting.
  asio::post(impl->io, [this, impl] {
    boost::system::error_code ec;
    if (impl->socket.is_open()) impl->socket.close(ec);
    _open.store(false);
    impl->guard.reset();
    impl->io.stop();
  });
}

std::string Connection::connection_time() const {
  std::lock_guard g(_mu);
  return _connection_time;
}

void Connection::open(const std::string& host, int port, int client_id, Callbacks callbacks,
                      std::function<void(const std::string&)> done) {
  auto impl = _impl;
  impl->callbacks = std::move(callbacks);
  impl->open_done = std::move(done);
  impl->resolver.async_resolve(
      host, std::to_string(port), [this, impl, client_id](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        if (impl->closed) return;
        if (ec) {
          // The resolver's own text follows the trader's French sentence.
          finish_open("hôte TWS introuvable : " + ec.message());
          return;
        }
        asio::async_connect(impl->socket, results,
                            [this, impl, client_id](const boost::system::error_code& ec2, const tcp::endpoint&) {
                              if (impl->closed) return;
                              if (ec2) {
                                finish_open(ec2.message());
                                return;
                              }
                              boost::system::error_code ignored;
                              // Turns off Nagle's delay so that small requests leave at once. A
                              // failure is ignored because the connection works without it.
                              impl->socket.set_option(tcp::no_delay(true), ignored);
                              _open.store(true);
                              // The handshake bypasses the throttle: nothing else may precede it.
                              impl->queue.push_front(handshake());
                              pump();
                              // Wraps the caller's callback so that start_api is queued before the
                              // caller hears of success and can queue requests of its own. On an
                              // error nothing is sent and the text is passed on.
                              impl->open_done = [this, impl, client_id, done = std::move(impl->open_done)](
                                                    const std::string& err) {
                                if (err.empty()) {
                                  Params p;
                                  p.set("clientId", client_id).set("optionalCapabilities", "");
                                  send(Out::start_api, p);
                                }
                                if (done) done(err);
                              };
                              start_read();
                            });
      });
}

// An empty error means success. Otherwise the caller's callback gets the error first, then close
// runs and reports the same text to on_closed; close finds open_done already empty and does not
// call it twice.
void Connection::finish_open(const std::string& error) {
  auto done = std::move(_impl->open_done);
  _impl->open_done = nullptr;
  if (done) done(error);
  if (!error.empty()) close(error);
}

void Connection::start_read() {
  auto impl = _impl;
  impl->socket.async_read_some(asio::buffer(impl->buf), [this, impl](const boost::system::error_code& ec, std::size_t n) {
    if (impl->closed) return;
    if (ec) {
      const std::string why = ec == asio::error::eof ? std::string("connexion fermée par TWS") : ec.message();
      if (!impl->handshaken)
        finish_open(why);
      else
        close(why);
      return;
    }
    impl->reader.feed(impl->buf.data(), n);
    std::string_view payload;  // in the reader's buffer, read before the next feed
    std::string error;
    // One read may hold several frames or only part of one, so complete frames are drained before
    // reading again; a partial one stays in the reader. A dropped frame, or one whose handling
    // throws a std::exception, does not stop those after it.
    for (;;) {
      auto st = impl->reader.next(payload, error);
      if (st == FrameReader::Status::need_more) break;
      if (st == FrameReader::Status::dropped) {
        platform::print_line("⚠️ TWS trame ignorée : " + error);
        continue;
      }
      try {
        on_frame(payload);
      } catch (const std::exception& e) {
        platform::print_line(std::string("⚠️ TWS message ignoré : ") + e.what());
      }
      // A callback may have closed the connection; the frames still buffered are then left unread.
      if (impl->closed) return;
    }
    start_read();
  });
}

void Connection::on_frame(std::string_view payload) {
  auto impl = _impl;
  if (!impl->handshaken) {
    auto fields = split_fields(payload);
    long long version = 0;
    if (fields.size() >= 1) {
      try {
        // Text that is not a number, or is too large, throws and becomes 0, which the next test
        // refuses as unreadable.
        version = std::stoll(fields[0]);
      } catch (...) {
        version = 0;
      }
    }
    if (version <= 0) {
      finish_open("réponse de poignée de main illisible");
      return;
    }
    if (version < MIN_SERVER_VERSION) {
      finish_open("version du serveur TWS trop ancienne (" + std::to_string(version) + ") : version " +
                  std::to_string(MIN_SERVER_VERSION) + " minimum requise — mettez TWS ou IB Gateway à jour");
      return;
    }
    if (version > MAX_SERVER_VERSION) {
      finish_open("version du serveur TWS inattendue (" + std::to_string(version) + ") : au plus " +
                  std::to_string(MAX_SERVER_VERSION) + " demandée");
      return;
    }
    // Stored before finish_open, whose callback encodes start_api at this version.
    _server_version.store(static_cast<int>(version));
    {
      std::lock_guard g(_mu);
      _connection_time = fields.size() >= 2 ? fields[1] : std::string();
    }
    impl->handshaken = true;
    finish_open("");
    return;
  }
  Message own;
  // If a callback leads to another frame being read before it returns, that inner frame decodes
  // into `own`, leaving the message the outer callback is still reading intact.
  const bool reuse = !impl->scratch_busy;
  Message& m = reuse ? impl->scratch : own;
  std::string error;
  // Restores the previous value, not false: an inner frame saves true and puts true back, and only
  // the outer one returns the flag to false. As a destructor it also runs when the callback
  // throws.
  struct Hold {
    bool& busy;
    bool was;
    ~Hold() { busy = was; }
  };
  if (!decode_view(payload, _server_version.load(), m, error)) {
    platform::print_line("⚠️ TWS trame ignorée : " + error);
    // With a known layout the failure is also reported to the callbacks, which can tell from it
    // which kind of message was lost.
    if (m.layout && impl->callbacks.on_unreadable) {
      Hold hold{impl->scratch_busy, impl->scratch_busy};
      impl->scratch_busy = true;
      impl->callbacks.on_unreadable(m);
    }
    return;
  }
  if (!m.layout || !impl->callbacks.on_message) return;
  Hold hold{impl->scratch_busy, impl->scratch_busy};
  impl->scratch_busy = true;
  impl->callbacks.on_message(m);
}

// False only when a field holds a NUL. True means the request was encoded and passed to
// send_bytes, which discards it if the connection is closed.
bool Connection::send(Out id, const Params& params) {
  auto bytes = encode_request(id, _server_version.load(), params);
  if (!bytes) {
    const RequestLayout* l = request_layout(id);
    platform::print_line(std::string("⚠️ TWS requête ") + (l ? l->name : "?") +
                         " non envoyée : un champ contient un octet NUL");
    return false;
  }
  send_bytes(std::move(*bytes));
  return true;
}

void Connection::send_bytes(std::string bytes) {
  auto impl = _impl;
  if (impl->closed || !impl->socket.is_open()) return;
  impl->queue.push_back(std::move(bytes));
  pump();
}

// Starts at most one write, and its completion calls pump again, so messages leave whole and in
// queue order. The limit is a sliding one-second window: with a maximum of 3 and sends at 0, 200
// and 400 ms, a fourth message at 500 ms waits until 1000 ms, when the first send leaves the
// window.
void Connection::pump() {
  auto impl = _impl;
  if (impl->closed || impl->writing || impl->queue.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!impl->sent.empty() && now - impl->sent.front() >= std::chrono::seconds(1)) impl->sent.pop_front();
  if (static_cast<int>(impl->sent.size()) >= impl->options.max_messages_per_second) {
    // One armed timer is enough, since its handler pumps the queue again.
    if (impl->throttle_armed) return;
    impl->throttle_armed = true;
    impl->throttle.expires_at(impl->sent.front() + std::chrono::seconds(1));
    impl->throttle.async_wait([this, impl](const boost::system::error_code&) {
      impl->throttle_armed = false;
      pump();
    });
    return;
  }
  impl->writing = true;
  impl->writing_now = std::move(impl->queue.front());
  impl->queue.pop_front();
  impl->sent.push_back(now);
  asio::async_write(impl->socket, asio::buffer(impl->writing_now),
                    [this, impl](const boost::system::error_code& ec, std::size_t) {
                      impl->writing = false;
                      if (impl->closed) return;
                      if (ec) {
                        close(ec.message());
                        return;
                      }
                      _sent.fetch_add(1);
                      pump();
                    });
}

void Connection::close(const std::string& why) {
  auto impl = _impl;
  if (impl->closed) return;
  // Set before any callback runs, so a callback that calls close again returns at once.
  impl->closed = true;
  _open.store(false);
  boost::system::error_code ec;
  impl->throttle.cancel();
  impl->resolver.cancel();
  if (impl->socket.is_open()) {
    impl->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl->socket.close(ec);
  }
  // Drops unsent messages but leaves writing_now alone, as an aborted write may still refer to it.
  impl->queue.clear();
  auto done = std::move(impl->open_done);
  impl->open_done = nullptr;
  // An empty text would read as a successful open, so a generic reason replaces it; on_closed
  // receives `why` unchanged.
  if (done) done(why.empty() ? std::string("connexion fermée") : why);
  auto on_closed = std::move(impl->callbacks.on_closed);
  impl->callbacks.on_closed = nullptr;
  if (on_closed) on_closed(why);
}

}  // namespace zetrona::brokers::tws
