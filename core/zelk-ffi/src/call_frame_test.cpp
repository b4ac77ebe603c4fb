/*
 * Exercises the export frame, using Probe as a handle object whose live count shows when the frame
 * drops its references. The bodies cover the synchronous, coroutine, stream-starting and
 * handle-less shapes. PostRecorder captures the reply posted to each port, read back as text such
 * as "[0, ...]" for a success and "[3, ...]" for a fault. slow coordinates with the test through a
 * promise and a shared future, so the test can let go of its own reference while the body is known
 * to be running.
 */
#include "call_frame.hpp"

#include <atomic>
#include <cstring>
#include <future>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffi_testing.hpp"

namespace zelk::ffi {

// A handle object whose lifetime the tests watch.
struct Probe {
  // The counter rises on construction and falls on destruction, so 0 means every Probe was freed.
  explicit Probe(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~Probe() { --*alive; }
  std::atomic<int>* alive;
};

template <>
struct HandleTraits<Probe> {
  // Having kTag makes Probe count as a handle object in call_async's first-parameter check.
  static constexpr std::uint32_t kTag = 0x5052'4f42;
  static constexpr const char* kName = "Probe";
};

namespace {

using testing::PostRecorder;
using testing::sync_text;
using testing::text_arg;

std::atomic<int> body_runs{0};

Value echo(Probe&, std::string text) {
  ++body_runs;
  return success(Value::text(text));
}

Value sync_in_async_probe(Probe&) { return success(Value::null()); }

// Released by the test, so that the body is known to be running meanwhile.
std::promise<void>* body_started = nullptr;
std::shared_future<void>* body_may_finish = nullptr;

asio::awaitable<Value> slow(Probe&, bool) {
  body_started->set_value();
  // Polls with a short timer instead of blocking on the future, so the coroutine suspends between
  // checks rather than holding its executor thread.
  while (body_may_finish->wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return success(Value::text("done"));
}

std::uintptr_t inner_handle = 0;

asio::awaitable<Value> calls_sync_export(Probe&) {
  // This call_sync runs on a library thread, so it returns the refusal fault; the body wraps that
  // reply text inside a success, which is why the test searches the reply with find.
  co_return success(Value::text(sync_text(call_sync<&sync_in_async_probe>(inner_handle))));
}

// The sink is destroyed when the body returns, and that ends the stream on its port.
asio::awaitable<Value> stream_start(Probe&, EventSink sink) {
  (void)sink;  // dropped at the end: the stream ends with [2]
  co_return success(Value::null());
}

// Has no handle parameter, so call_async takes its branch without a HandleRef.
asio::awaitable<Value> free_op(std::string text) { co_return success(Value::text(text + "!")); }

// Throws before any suspension; run_on_engine gets the exception back as its failure value.
asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<int> cancelled() {
  // operation_aborted is what describe_task_failure reports as "was cancelled".
  throw asio::system_error(asio::error::operation_aborted);
  co_return 0;
}

asio::awaitable<int> answers() { co_return 42; }

class CallFrame : public ::testing::Test {
 protected:
  // new_handle yields a handle carrying one reference, which the call then takes over.
  std::uintptr_t probe() { return new_handle<Probe>(&alive); }
  std::atomic<int> alive{0};
  PostRecorder posts;
};

TEST_F(CallFrame, ANullHandleIsAFaultOnEveryShape) {
  EXPECT_EQ(sync_text(call_sync<&echo>(0, text_arg("x"))), "[3, \"assertion failed: raw != 0\"]");
  // The uint8 argument is decoded as the body's bool, any nonzero byte meaning true.
  call_async<&slow>(11, std::uintptr_t{0}, std::uint8_t{1});
  EXPECT_EQ(posts.take(11), "[3, \"assertion failed: raw != 0\"]");
  call_async<&stream_start>(12, std::uintptr_t{0}, text_arg("13"));
  EXPECT_EQ(posts.take(12), "[3, \"assertion failed: raw != 0\"]");
  // Port 13 receives nothing, because the fault came before any sink was made from the argument.
  EXPECT_EQ(posts.take(13, std::chrono::milliseconds(50)), std::nullopt);
}

TEST_F(CallFrame, BadArgumentsFaultBeforeTheBodyAndTheCallsReferenceIsDropped) {
  body_runs = 0;
  auto h = probe();
  EXPECT_TRUE(sync_text(call_sync<&echo>(h, text_arg("\xff"))).starts_with("[3, \"text argument is not valid UTF-8"));
  EXPECT_EQ(body_runs, 0);
  EXPECT_EQ(alive, 0);  // the call carried the only reference

  h = probe();
  call_async<&stream_start>(21, h, text_arg("not a port"));
  // The bad text is quoted with fmt's {:?}, hence the inner quotes.
  EXPECT_EQ(posts.take(21), "[3, \"event sink is not a port number: \"not a port\"\"]");
  EXPECT_EQ(alive, 0);
}

TEST_F(CallFrame, AHandleLivesUntilTheCallsThatCarryItHaveEnded) {
  auto h = probe();
  std::promise<void> started;
  std::promise<void> finish;
  std::shared_future<void> may_finish = finish.get_future().share();
  body_started = &started;
  body_may_finish = &may_finish;

  retain_handle(h);  // the reference the call takes over
  call_async<&slow>(31, h, std::uint8_t{1});
  started.get_future().wait();
  release_handle_address<Probe>(h);  // the application lets go
  // The reference the call took over is held by finish_holding until the reply is ready.
  EXPECT_EQ(alive, 1);
  finish.set_value();
  EXPECT_EQ(posts.take(31), "[0, \"done\"]");
  // finish_holding resets the handle before posting, so the Probe is already gone once the reply
  // arrives.
  EXPECT_EQ(alive, 0);
}

TEST_F(CallFrame, ASynchronousExportRefusesToBlockALibraryThread) {
  auto h = probe();
  inner_handle = probe();
  call_async<&calls_sync_export>(41, h);
  auto reply = posts.take(41);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("[3, \"a synchronous export cannot block a thread of the library's runtimes\"]"),
            std::string::npos)
      << *reply;
  // Both Probes are freed: the inner one by the refused call_sync, the outer one after the reply.
  EXPECT_EQ(alive, 0);
}

TEST_F(CallFrame, StreamsEndWhenTheirSinkGoesAndFreeOperationsNeedNoHandle) {
  call_async<&stream_start>(51, probe(), text_arg("52"));
  // The start's reply comes first; the stream then ends with [2] on the sink's own port.
  EXPECT_EQ(posts.take(51), "[0, null]");
  EXPECT_EQ(posts.take(52), "[2]");
  call_async<&free_op>(53, text_arg("hi"));
  EXPECT_EQ(posts.take(53), "[0, \"hi!\"]");
}

TEST_F(CallFrame, TheHopNamesATaskThatDidNotRunToItsEnd) {
  // Runs the hop on the bridge executor and blocks the test thread on the outcome; that thread is
  // not a library thread.
  auto run = [](auto task) {
    std::promise<std::string> out;
    asio::co_spawn(
        bridge_executor(),
        [&]() -> asio::awaitable<void> {
          auto r = co_await run_on_engine(std::move(task));
          if (r) {
            // A void hop has no value to print, so the branch is chosen from the result's
            // value_type.
            if constexpr (!std::is_void_v<typename std::remove_cvref_t<decltype(r)>::value_type>) {
              out.set_value("value " + std::to_string(*r));
            } else {
              out.set_value("ok");
            }
          } else {
            out.set_value(r.error().message);
          }
        },
        asio::detached);
    return out.get_future().get();
  };
  EXPECT_EQ(run(answers()), "value 42");
  // A regex, because the task number depends on how many hops ran earlier in the process.
  EXPECT_THAT(run(throws()), ::testing::MatchesRegex(R"(engine task failed: task [0-9]+ panicked with message "boom")"));
  EXPECT_THAT(run(cancelled()), ::testing::MatchesRegex("engine task failed: task [0-9]+ was cancelled"));
}

}  // namespace
}  // namespace zelk::ffi
