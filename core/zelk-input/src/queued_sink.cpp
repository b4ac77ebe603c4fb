/*
 * Makes injection asynchronous. inject converts an event on the caller's thread and pushes the
 * command onto a bounded queue, which a detached input thread drains through the platform
 * injector. The thread publishes the start of its current command in a shared atomic, so senders
 * can warn when it seems stuck. If the thread has ended, the sink starts a new one with a fresh
 * queue and retries the command once.
 */
#include "queued_sink.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/capture/input_desktop.hpp"

namespace zelk::input {

namespace {
constexpr std::string_view kTarget = "zelk_input";
constexpr std::int64_t kStuckAfterMs = 2000;
constexpr auto kWarningInterval = std::chrono::seconds(10);
constexpr auto kSummaryInterval = std::chrono::seconds(10);
}  // namespace

// Bounded queue with non-blocking senders and one blocking receiver. It ends
// for the receiver when the senders are gone and it is empty, and for the
// senders when the receiver is gone.
class CommandQueue {
 public:
  enum class Push { Sent, Full, Gone };

  // The command is taken by reference and moved only when accepted, so on Full or Gone the caller
  // still holds it. Notifying after the unlock spares the woken receiver from blocking on the
  // mutex.
  Push try_push(InputCommand& command) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return Push::Gone;
      if (queue_.size() >= QueuedInputSink::kCapacity) return Push::Full;
      queue_.push_back(std::move(command));
    }
    cv_.notify_one();
    return Push::Sent;
  }

  std::optional<InputCommand> pop() {
    std::unique_lock lock(mu_);
    // After the senders close, the queue still drains; nullopt comes only once it is empty.
    cv_.wait(lock, [&] { return senders_gone_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    InputCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }

  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }

  // Pending commands are dropped, and every later push reports Gone so that the sink can start a
  // new thread.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InputCommand> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

namespace {

std::int64_t millis(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Everything one input thread keeps: its injector, its desktop and the
// counters of the current 10-second summary window.
class InputThread {
 public:
  InputThread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<std::atomic<std::int64_t>> busy,
              QueuedSinkOptions options)
      : queue_(std::move(queue)), busy_(std::move(busy)), options_(std::move(options)) {}

  void run() {
    zelk::name_this_thread("zelk-input");
    window_start_ = options_.clock();
    auto injector = new_platform_injector(options_.display);
    while (auto command = queue_->pop()) {
      // The start time plus 1 keeps a clock reading of 0 ms distinct from 0, which means idle.
      busy_->store(millis(options_.clock()) + 1, std::memory_order_relaxed);
      if (capture::follow_input_desktop(desktop_)) log::info(kTarget, "attached to input desktop " + *desktop_.name);
      auto result = injector->execute(*command);
      busy_->store(0, std::memory_order_relaxed);
      count(result);
    }
  }

 private:
  void count(const Result<void>& result) {
    const std::string desktop = desktop_.name.value_or("");
    if (!result) {
      // Only the first failure in a window is logged at once; the rest are counted and reported in
      // the summary.
      if (failed_ == 0) {
        log::warn(kTarget, fmt::format("injection into {} failed: {}", desktop, result.error().message()));
      }
      ++failed_;
      last_error_ = result.error().message();
    } else {
      ++ok_;
    }
    const auto now = options_.clock();
    // The window is checked only when a command completes. Example: failures at 0 s and 3 s, then
    // a success at 11 s, give one warning at 0 s and a summary of ok=1 failed=2 at 11 s.
    if (now - window_start_ < kSummaryInterval) return;
    if (failed_ > 0) {
      log::warn(kTarget, "input injected with failures",
                {log::kv("ok", ok_), log::kv("failed", failed_), log::kv("desktop", desktop),
                 log::kv("last_error", last_error_.value_or(""))});
    } else {
      log::debug(kTarget, "input injected", {log::kv("ok", ok_), log::kv("desktop", desktop)});
    }
    ok_ = 0;
    failed_ = 0;
    last_error_.reset();
    window_start_ = now;
  }

  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<std::atomic<std::int64_t>> busy_;
  QueuedSinkOptions options_;
  capture::InputDesktop desktop_;
  std::uint64_t ok_ = 0;
  std::uint64_t failed_ = 0;
  std::optional<std::string> last_error_;
  std::chrono::steady_clock::time_point window_start_;
};

}  // namespace

QueuedInputSink::QueuedInputSink(QueuedSinkOptions options)
    : options_(std::move(options)), busy_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

QueuedInputSink::~QueuedInputSink() {
  // Closing the senders lets the detached thread run out the queued commands and exit. The queue
  // stays alive through the thread's shared_ptr.
  if (queue_) queue_->close_senders();
}

bool QueuedInputSink::thread_busy() const { return busy_->load(std::memory_order_relaxed) != 0; }

std::int64_t QueuedInputSink::now_ms() const { return millis(options_.clock()) + 1; }

Result<void> QueuedInputSink::inject(const net::InputEvent& event, const ScreenArea& area) {
  auto command = to_command(event, area);
  if (!command) return std::unexpected(command.error());
  if (*command) send_command(std::move(**command));
  return {};
}

void QueuedInputSink::send_command(InputCommand command) {
  if (!queue_) start_input_thread();
  auto back = try_send_command(std::move(command));
  if (!back) return;
  log::warn(kTarget, "input thread gone; starting a new one");
  start_input_thread();
  // Gone is possible right away when the new thread could not be started, since start_input_thread
  // then closes its receiver.
  try_send_command(std::move(*back));  // a second refusal drops it
}

std::optional<InputCommand> QueuedInputSink::try_send_command(InputCommand command) {
  if (const std::int64_t busy = busy_->load(std::memory_order_relaxed); busy != 0) {
    // Example: busy is 5001 (started at 5000 ms) and now_ms is 7501, so waited is 2500 ms. That
    // exceeds 2000, so the warning says stuck for 2s.
    const std::int64_t waited = std::max<std::int64_t>(now_ms() - busy, 0);
    if (waited > kStuckAfterMs) {
      warn_rate_limited(fmt::format("input thread stuck for {}s; events are waiting", waited / 1000));
    }
  }
  switch (queue_->try_push(command)) {
    case CommandQueue::Push::Sent: return std::nullopt;
    case CommandQueue::Push::Full: warn_rate_limited("input queue full; dropping events"); return std::nullopt;
    case CommandQueue::Push::Gone: return command;
  }
  return std::nullopt;
}

void QueuedInputSink::start_input_thread() {
  // Closing the old queue's senders lets an old thread exit once it has drained. The fresh queue
  // and busy objects keep an old, stuck thread from marking the new one busy.
  if (queue_) queue_->close_senders();
  queue_ = std::make_shared<CommandQueue>();
  busy_ = std::make_shared<std::atomic<std::int64_t>>(0);
  last_warning_.reset();
  try {
    std::thread([queue = queue_, busy = busy_, options = options_]() mutable {
      try {
        InputThread(queue, std::move(busy), std::move(options)).run();
      } catch (const std::exception& e) {
        log::error(kTarget, fmt::format("input thread failed: {}", e.what()));
      }
      // Runs on every exit of the thread, normal or by exception, so that senders see Gone instead
      // of filling a queue nobody reads.
      queue->close_receiver();
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, fmt::format("could not start the input thread: {}", e.what()));
    queue_->close_receiver();
  }
}

void QueuedInputSink::warn_rate_limited(const std::string& text) {
  const auto now = options_.clock();
  if (last_warning_ && now - *last_warning_ < kWarningInterval) return;
  last_warning_ = now;
  log::warn(kTarget, text);
}

}  // namespace zelk::input
