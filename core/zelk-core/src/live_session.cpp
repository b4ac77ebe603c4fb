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
#include "zelk/core/engine.hpp"
#include "zelk/core/live_sessions.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::engine";
// How long the closes of the endpoints may take to run on their strands.
constexpr std::chrono::milliseconds kEndpointCloseWait{100};

struct Entry {
  std::uint64_t id;
  asio::any_io_executor strand;
  LiveSession::End end;
};

struct Lists {
  std::atomic<bool> ending{false};
  std::mutex mu;
  std::uint64_t last_id = 0;
  std::vector<Entry> sessions;
  std::vector<std::weak_ptr<Engine>> engines;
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

void list_engine(const std::shared_ptr<Engine>& engine) {
  auto& l = lists();
  std::lock_guard lock(l.mu);
  std::erase_if(l.engines, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
  l.engines.push_back(engine);
}

bool ending_for_exit() { return lists().ending.load(); }

void end_live_sessions(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  lists().ending.store(true);
  std::vector<Entry> sessions;
  std::vector<std::shared_ptr<Engine>> engines;
  {
    auto& l = lists();
    std::lock_guard lock(l.mu);
    sessions = l.sessions;
    for (const auto& weak : l.engines) {
      if (auto engine = weak.lock()) engines.push_back(std::move(engine));
    }
  }
  if (!sessions.empty()) {
    log::info(kLog, "ending every session before the runtime stops", {log::kv("sessions", sessions.size())});
    auto ended = std::make_shared<Countdown>(sessions.size());
    for (auto& s : sessions) {
      asio::co_spawn(s.strand, s.end(), [ended](std::exception_ptr) { ended->done(); });
    }
    if (!ended->wait_until(deadline)) log::info(kLog, "some sessions had not ended in time; closing them");
  }
  auto closed = std::make_shared<Countdown>(engines.size());
  for (auto& engine : engines) {
    asio::post(engine->executor(), [engine, closed] {
      engine->endpoint()->close();
      closed->done();
    });
  }
  engines.clear();  // the posted closes hold the engines they need
  closed->wait_until(std::chrono::steady_clock::now() + kEndpointCloseWait);
}

}  // namespace zelk::core
