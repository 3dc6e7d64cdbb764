#include "brokers/ws_feed.hpp"

#include <algorithm>

namespace zetrona::brokers {

double Backoff::current() const {
  std::lock_guard g(_mu);
  return _next;
}

void Backoff::reset() {
  std::lock_guard g(_mu);
  _next = _start;
}

double Backoff::next() {
  std::lock_guard g(_mu);
  const double b = _next;
  _next = std::min(b * 2, _max);
  return b;
}

std::shared_ptr<platform::WsClient> WsFeed::socket() const {
  std::lock_guard g(_mu);
  return _ws;
}

void WsFeed::clear() {
  std::lock_guard g(_mu);
  _ws.reset();
}

void WsFeed::run(long long gen, const CallbacksFor& callbacks, const OnOpened& on_opened) {
  for (;;) {
    if (!_connected || _generation != gen) return;
    auto opened = std::make_shared<std::atomic<bool>>(false);
    auto ws = std::make_shared<platform::WsClient>(_opt.url, callbacks(opened), _opt.ws);
    {
      std::lock_guard g(_mu);
      if (_generation != gen) return;
      _ws = ws;
    }
    ++_alive;
    ws->start(_opt.io_thread);
    bool handled = false;
    while (!ws->wait_finished(std::chrono::milliseconds(20))) {
      if (_generation != gen) {
        ws->close(1000, "");
        ws->wait_finished(_opt.close_wait);
        break;
      }
      if (!handled && opened->load()) {
        handled = true;
        if (on_opened) on_opened(ws);
      }
    }
    {
      std::lock_guard g(_mu);
      if (_ws == ws) _ws.reset();
    }
    ws.reset();
    --_alive;
    if (!_connected || _generation != gen) return;
    if (_stop.wait(platform::seconds(_backoff.next()))) return;
  }
}

}  // namespace zetrona::brokers
