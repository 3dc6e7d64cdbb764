// The supervision the exchange adapters share for their WebSocket feeds: the reconnection
// back-off, and one loop per socket that builds it, runs a hook once the socket has opened (the
// re-subscriptions), waits for its end and, while its connection lasts, sleeps the back-off
// (interrupted by the stop event) before the next socket. A feed holds at most one socket, and a
// socket is finished before the next one is built. What goes over the socket is the venue's own.
#pragma once

#include "platform/clock.hpp"
#include "platform/ws_client.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zetrona::brokers {

// Seconds to wait before the next socket: `start`, doubled after each wait up to `max`, and back
// to `start` at any open. One back-off may serve several sockets of an adapter.
class Backoff {
 public:
  Backoff(double start, double max) : _start(start), _max(max), _next(start) {}
  double current() const;
  void reset();
  double next();  // the wait to take now; the one after it doubles

 private:
  mutable std::mutex _mu;
  double _start, _max, _next;
};

class WsFeed {
 public:
  struct Options {
    std::string url;
    platform::WsOptions ws;
    std::string io_thread;                       // the name of each socket's I/O thread
    std::chrono::milliseconds close_wait{1000};  // what a socket of a past generation is given to close
  };
  // A new socket's callbacks. Its `on_open` sets `opened` once the open is handled.
  using CallbacksFor = std::function<platform::WsCallbacks(std::shared_ptr<std::atomic<bool>> opened)>;
  using OnOpened = std::function<void(const std::shared_ptr<platform::WsClient>& ws)>;

  // The loop runs while `connected` holds and `generation` is the one it was started for.
  WsFeed(Options options, const std::atomic<bool>& connected, const std::atomic<long long>& generation,
         Backoff& backoff, platform::Event& stop)
      : _opt(std::move(options)), _connected(connected), _generation(generation), _backoff(backoff), _stop(stop) {}

  // The loop of connection generation `gen`, on the caller's thread. It returns once the
  // connection ended or moved on, or when `stop` is set during a back-off. `on_opened` (may be
  // empty) runs once a socket has opened, on this thread.
  void run(long long gen, const CallbacksFor& callbacks, const OnOpened& on_opened = {});

  std::shared_ptr<platform::WsClient> socket() const;  // the socket in hand, or null
  void clear();                                        // forgets the socket in hand
  std::size_t alive() const { return _alive.load(); }  // sockets built and not yet finished

 private:
  Options _opt;
  const std::atomic<bool>& _connected;
  const std::atomic<long long>& _generation;
  Backoff& _backoff;
  platform::Event& _stop;
  mutable std::mutex _mu;
  std::shared_ptr<platform::WsClient> _ws;
  std::atomic<std::size_t> _alive{0};
};

}  // namespace zetrona::brokers
