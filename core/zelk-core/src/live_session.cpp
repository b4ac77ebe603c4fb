#include "live_session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "zelk/base/log.hpp"
#include "zelk/core/live_sessions.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::engine";
// How long the closes of the endpoints may take to run on their strands; one
// that has not run by then is run after the runtime has stopped
// (close_endpoints_left).
constexpr std::chrono::milliseconds kEndpointCloseWait{1'000};

struct Entry {
  std::uint64_t id;
  asio::any_io_executor strand;
  LiveSession::End end;
};

// An endpoint whose close was posted: whoever takes `claimed` first closes it.
struct Closing {
  asio::any_io_executor strand;
  std::shared_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<std::atomic<bool>> claimed;
};

// Closes it unless that was done already; true when this call did.
bool close_once(const Closing& c) {
  if (c.claimed->exchange(true)) return false;
  c.endpoint->close();
  return true;
}

struct Lists {
  std::atomic<bool> ending{false};
  std::mutex mu;
  std::uint64_t last_id = 0;
  std::vector<Entry> sessions;
  std::vector<std::weak_ptr<net::QuicEndpoint>> endpoints;
  std::vector<Closing> closing;
};

// Never destroyed: sessions may still end while the process exits.
Lists& lists() {
  static auto* lists = new Lists;
  return *lists;
}

// Work posted to the runtime, counted down as each piece finishes; the
// waiter stops waiting at its deadline either way.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_;
};

}  // namespace

LiveSession::LiveSession(asio::any_io_executor strand, End end) {
  auto& l = lists();
  std::lock_guard lock(l.mu);
  id_ = ++l.last_id;
  l.sessions.push_back(Entry{id_, std::move(strand), std::move(end)});
}

LiveSession::LiveSession(LiveSession&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

LiveSession::~LiveSession() {
  if (id_ == 0) return;
  Entry gone;
  {
    auto& l = lists();
    std::lock_guard lock(l.mu);
    auto it = std::find_if(l.sessions.begin(), l.sessions.end(), [&](const Entry& e) { return e.id == id_; });
    if (it == l.sessions.end()) return;
    gone = std::move(*it);
    l.sessions.erase(it);
  }
  // `gone` is released outside the lock.
}

bool list_endpoint(const std::shared_ptr<net::QuicEndpoint>& endpoint) {
  auto& l = lists();
  std::lock_guard lock(l.mu);
  // Read under the lock: end_live_sessions() either lists this endpoint or
  // has begun before it, and then the caller closes it.
  if (l.ending.load()) return false;
  std::erase_if(l.endpoints, [](const std::weak_ptr<net::QuicEndpoint>& e) { return e.expired(); });
  l.endpoints.push_back(endpoint);
  return true;
}

bool ending_for_exit() { return lists().ending.load(); }

void end_live_sessions(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Entry> sessions;
  std::vector<std::weak_ptr<net::QuicEndpoint>> endpoints;
  {
    auto& l = lists();
    std::lock_guard lock(l.mu);
    l.ending.store(true);
    sessions = l.sessions;
    endpoints = l.endpoints;
  }
  if (!sessions.empty()) {
    log::info(kLog, "ending every session before the runtime stops", {log::kv("sessions", sessions.size())});
    auto ended = std::make_shared<Countdown>(sessions.size());
    for (auto& s : sessions) {
      asio::co_spawn(s.strand, s.end(), [ended](std::exception_ptr) { ended->done(); });
    }
    if (!ended->wait_until(deadline)) log::info(kLog, "some sessions had not ended in time; closing them");
  }
  // Each endpoint's close writes every connection's CONNECTION_CLOSE to its
  // socket. It runs on the endpoint's strand; one that has not run when the
  // wait ends is run by close_endpoints_left() once the runtime has stopped,
  // rather than dropped with the runtime's queue.
  std::vector<Closing> closing;
  for (auto& listed : endpoints) {
    if (auto endpoint = listed.lock()) {
      auto strand = endpoint->get_executor();
      closing.push_back(Closing{std::move(strand), std::move(endpoint), std::make_shared<std::atomic<bool>>(false)});
    }
  }
  auto closed = std::make_shared<Countdown>(closing.size());
  for (const auto& c : closing) {
    asio::post(c.strand, [c, closed] {
      close_once(c);
      closed->done();
    });
  }
  if (!closed->wait_until(std::chrono::steady_clock::now() + kEndpointCloseWait)) {
    log::info(kLog, "some endpoints had not closed in time; they close once the runtime has stopped");
  }
  std::erase_if(closing, [](const Closing& c) { return c.claimed->load(); });
  auto& l = lists();
  std::lock_guard lock(l.mu);
  // What was left before goes with `closing`, outside the lock.
  l.closing.swap(closing);
}

void close_endpoints_left() {
  std::vector<Closing> closing;
  {
    auto& l = lists();
    std::lock_guard lock(l.mu);
    closing = std::move(l.closing);
    l.closing.clear();
  }
  std::size_t late = 0;
  for (const auto& c : closing) late += close_once(c) ? 1 : 0;
  if (late > 0) log::info(kLog, "closed endpoints after the runtime stopped", {log::kv("endpoints", late)});
}

}  // namespace zelk::core
