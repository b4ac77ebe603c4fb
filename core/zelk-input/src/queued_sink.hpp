#pragma once
// The platform input sink: converts each event into an InputCommand on the
// caller's side and hands it to the input thread "zelk-input" over a bounded
// queue of 512 commands.
//
// inject() never blocks: a full queue drops the command (with a warning at
// most every 10 s), because late input is worse than lost input. The input
// thread starts with the first command; when it is found gone, a new thread
// with a new queue replaces it, once per command. A shared busy cell (the
// clock in ms + 1 while the thread handles a command, else 0) lets the sending
// side warn when the thread has been stuck for more than 2 s.
//
// Threading: inject() is called by one task at a time; the input thread is
// the only consumer of its queue and the only user of its Injector. The busy
// cell is a relaxed atomic: a stale value only shifts the stuck warning.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "injector.hpp"
#include "zelk/input/input_sink.hpp"

namespace zelk::input {

class CommandQueue;

struct QueuedSinkOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  std::string display;                             // for the platform injector
  Clock clock = [] { return std::chrono::steady_clock::now(); };  // all waits and warnings
};

class QueuedInputSink final : public InputSink {
 public:
  static constexpr std::size_t kCapacity = 512;

  explicit QueuedInputSink(QueuedSinkOptions options = {});
  // Commands still queued are executed; the thread then ends by itself.
  ~QueuedInputSink() override;

  Result<void> inject(const net::InputEvent& event, const ScreenArea& area) override;

  // True while the input thread is handling a command.
  bool thread_busy() const;

 private:
  void send_command(InputCommand command);
  std::optional<InputCommand> try_send_command(InputCommand command);
  void start_input_thread();
  void warn_rate_limited(const std::string& text);
  std::int64_t now_ms() const;

  QueuedSinkOptions options_;
  std::shared_ptr<CommandQueue> queue_;  // none before the first command
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::shared_ptr<std::atomic<std::int64_t>> busy_;
};

}  // namespace zelk::input
