// One TWS socket and the event-loop thread that owns it. Every read, write and callback runs on that
// thread; other threads reach it only through `post`. Outgoing messages pass a throttle that keeps
// the rate under TWS's limit of 50 messages per second. A malformed frame is dropped with a printed
// line and the session goes on; no exception leaves the loop.
#pragma once

#include "brokers/ibkr/tws/codec.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zetrona::brokers::tws {

class Connection {
 public:
  struct Options {
    int max_messages_per_second = 45;
    std::size_t max_frame = MAX_FRAME_BYTES;
  };
  struct Callbacks {
    std::function<void(const Message&)> on_message;    // on the loop, for every decoded message
    std::function<void(const std::string&)> on_closed;  // on the loop, once, when the socket ends
    // On the loop, for a frame of a known message whose fields do not read (it is dropped): its id
    // and raw fields, and the slots read before the one that failed.
    std::function<void(const Message&)> on_unreadable;
  };

  explicit Connection(Options options);
  Connection() : Connection(Options{}) {}
  ~Connection();  // stops the loop and joins its thread (detaches when called from the loop itself)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the loop thread; it runs until `stop_loop`.
  void start_loop();
  bool loop_running() const;
  bool on_loop_thread() const;
  // Runs `fn` on the loop (any thread). An exception from `fn` is printed, never propagated.
  void post(std::function<void()> fn);
  // Runs `fn` on the loop once `delay` has passed (a loop-side deadline, in real time).
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Ends the loop (any thread); pending work is dropped.
  void stop_loop();
  // Ends the loop and waits for its thread (never from the loop itself, where it only detaches).
  void shutdown();

  // On the loop: connects, sends the handshake, reads the server version and time, and sends
  // startApi with `client_id`. `done` gets an empty text on success, else the failure's text.
  void open(const std::string& host, int port, int client_id, Callbacks callbacks,
            std::function<void(const std::string&)> done);
  // On the loop: queues one request at the negotiated server version. False (with a printed
  // line) when the codec refuses it: nothing is sent.
  bool send(Out id, const Params& params);
  void send_bytes(std::string bytes);
  // On the loop: closes the socket; `on_closed` runs with `why`.
  void close(const std::string& why);

  bool socket_open() const { return _open.load(); }
  int server_version() const { return _server_version.load(); }
  std::string connection_time() const;
  // Messages sent so far (after the throttle).
  long long sent_count() const { return _sent.load(); }

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
  std::thread _thread;
  std::atomic<bool> _open{false};
  std::atomic<int> _server_version{0};
  std::atomic<long long> _sent{0};
  mutable std::mutex _mu;
  std::string _connection_time;

  void start_read();
  void on_frame(std::string_view payload);
  void pump();
  void finish_open(const std::string& error);
};

}  // namespace zetrona::brokers::tws
