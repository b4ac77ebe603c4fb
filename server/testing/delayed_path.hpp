#pragma once
// A test fixture that puts a real round trip between clients and one UDP
// server (the rendezvous server, or its relay): every datagram, each way, is
// held for a set delay plus up to `jitter` more before it goes on. Each
// client gets a socket of its own toward the server, so the server tells
// clients apart as it would without the path, and each flow keeps its order
// (jitter stretches the gaps, it never reorders).
//
//   DelayedPath relay_path({.delay = 250ms, .jitter = 20ms});
//   options.relay_public = relay_path.front_text();   // hints name the path
//   RendezvousProcess server(options);
//   relay_path.forward_to(*server.relay_address());
//
// The path reads QUIC's long headers, which are plain text, and nothing
// else: block_dials_from() loses a client's new connections until unblock(),
// so that a test can make something happen while a dial is on its way;
// dials_from() counts the connections a client has started; cut()
// makes a client vanish as a killed process does, without a word.
//
// THREADING: the path runs on a thread of its own; every method may be
// called from any thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace zelk::rendezvous::testing {

class DelayedPath {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};
  };

  explicit DelayedPath(Options options)
      : options_(options),
        front_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        rng_(std::random_device{}()) {
    front_address_ = front_.local_endpoint();
    receive_front();
    thread_ = std::thread([this] { io_.run(); });
  }

  DelayedPath(const DelayedPath&) = delete;
  DelayedPath& operator=(const DelayedPath&) = delete;

  ~DelayedPath() {
    io_.stop();
    thread_.join();
  }

  // Where clients send: "127.0.0.1:PORT".
  asio::ip::udp::endpoint front() const { return front_address_; }
  std::string front_text() const { return "127.0.0.1:" + std::to_string(front_address_.port()); }

  // The server every client reaches through the path (set once, before
  // clients send; what comes earlier is dropped).
  void forward_to(asio::ip::udp::endpoint server) {
    run([this, server] { server_ = server; });
  }

  // Loses every packet of a new QUIC connection `client` starts (its long-
  // header packets) until unblock(), as a path that is down does: to the
  // client those dials are in flight, and its own retransmissions carry them
  // once the path is back. (Packets kept back and let go at once instead
  // would make the client's first round-trip sample as long as the block,
  // which no network does to a datagram.)
  void block_dials_from(asio::ip::udp::endpoint client) {
    run([this, client] { blocking_ = client; });
  }
  void unblock() {
    run([this] { blocking_.reset(); });
  }
  // Drops everything from and to `client` from now on.
  void cut(asio::ip::udp::endpoint client) {
    run([this, client] { cut_.insert(client); });
  }
  // How many packets have been lost to blocking.
  std::size_t blocked() {
    std::size_t n = 0;
    run([&] { n = blocked_; });
    return n;
  }

  // How many QUIC connections `client` has started through the path (each
  // counted once, by the connection ID it chose for itself).
  std::size_t dials_from(asio::ip::udp::endpoint client) {
    std::size_t n = 0;
    run([&] {
      if (auto it = dials_.find(client); it != dials_.end()) n = it->second.size();
    });
    return n;
  }

 private:
  using Packet = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  // One direction of one flow: packets in the order they came, each with
  // the time it may go on.
  struct Queue {
    explicit Queue(asio::io_context& io) : timer(io) {}
    std::deque<std::pair<Clock::time_point, Packet>> packets;
    asio::steady_timer timer;
    Clock::time_point last{};
    std::function<void(const Packet&)> send;
  };
  struct Flow {
    explicit Flow(asio::io_context& io)
        : back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), up(io), down(io) {}
    asio::ip::udp::socket back;  // toward the server, for this client alone
    Queue up, down;
    std::array<std::uint8_t, 65536> buffer{};
  };

  // Runs `f` on the path's thread and waits for it.
  template <class F>
  void run(F f) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::post(io_, [&] {
      f();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buffer_), sender_, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec && server_) from_client(sender_, Packet(front_buffer_.begin(), front_buffer_.begin() + n));
      receive_front();
    });
  }

  void from_client(const asio::ip::udp::endpoint& client, Packet packet) {
    if (cut_.contains(client)) return;
    std::unique_ptr<Flow>& slot = flows_[client];
    Flow* flow = slot.get();
    if (!flow) {
      slot = std::make_unique<Flow>(io_);
      flow = slot.get();
      flow->back.connect(*server_);
      flow->up.send = [flow](const Packet& p) {
        std::error_code ignored;
        flow->back.send(asio::buffer(p), 0, ignored);
      };
      flow->down.send = [this, client](const Packet& p) {
        if (cut_.contains(client)) return;
        std::error_code ignored;
        front_.send_to(asio::buffer(p), client, 0, ignored);
      };
      receive_back(flow);
    }
    const bool long_header = !packet.empty() && (packet[0] & 0x80) != 0;
    if (long_header) {
      if (auto scid = source_connection_id(packet)) dials_[client].insert(std::move(*scid));
    }
    if (long_header && blocking_ && *blocking_ == client) {
      ++blocked_;
      return;
    }
    send_later(flow->up, std::move(packet));
  }

  void receive_back(Flow* flow) {
    flow->back.async_receive(asio::buffer(flow->buffer), [this, flow](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) send_later(flow->down, Packet(flow->buffer.begin(), flow->buffer.begin() + n));
      receive_back(flow);
    });
  }

  // The connection ID a long-header packet's sender chose for itself.
  static std::optional<std::string> source_connection_id(const Packet& p) {
    if (p.size() < 6) return std::nullopt;
    const std::size_t dcid_len = p[5];
    const std::size_t at = 6 + dcid_len;
    if (p.size() < at + 1 || p.size() < at + 1 + p[at]) return std::nullopt;
    return std::string(p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       p.begin() + static_cast<std::ptrdiff_t>(at + 1 + p[at]));
  }

  void send_later(Queue& q, Packet packet) {
    auto hold = options_.delay;
    if (options_.jitter.count() > 0) {
      hold += std::chrono::milliseconds(std::uniform_int_distribution<long>(0, options_.jitter.count())(rng_));
    }
    q.last = std::max(q.last, Clock::now() + hold);
    const bool idle = q.packets.empty();
    q.packets.emplace_back(q.last, std::move(packet));
    if (idle) arm(q);
  }

  void arm(Queue& q) {
    q.timer.expires_at(q.packets.front().first);
    q.timer.async_wait([this, &q](std::error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      while (!q.packets.empty() && q.packets.front().first <= now) {
        q.send(q.packets.front().second);
        q.packets.pop_front();
      }
      if (!q.packets.empty()) arm(q);
    });
  }

  Options options_;
  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::endpoint front_address_;
  std::array<std::uint8_t, 65536> front_buffer_{};
  asio::ip::udp::endpoint sender_;
  std::optional<asio::ip::udp::endpoint> server_;
  std::map<asio::ip::udp::endpoint, std::unique_ptr<Flow>> flows_;
  std::optional<asio::ip::udp::endpoint> blocking_;
  std::size_t blocked_ = 0;
  std::map<asio::ip::udp::endpoint, std::set<std::string>> dials_;
  std::set<asio::ip::udp::endpoint> cut_;
  std::mt19937 rng_;
  std::thread thread_;
};

}  // namespace zelk::rendezvous::testing
