/*
 * Checks the report layout for zero, one and several causes, and the code each kind of engine
 * error gets from classify.
 */
#include "failure.hpp"

#include <gtest/gtest.h>

#include "zelk/core/engine_error.hpp"

namespace zelk::ffi {
namespace {

TEST(Failure, TheReportShowsTheCausesBelowTheMessage) {
  EXPECT_EQ(report({"plain", {}}), "plain");
  EXPECT_EQ(report({"the Brevane service is not running", {"No such file or directory (os error 2)"}}),
            "the Brevane service is not running\n\nCaused by:\n    No such file or directory (os error 2)");
  // Three causes take indexed leads, and the second line of "two\nmore" lines up under the text at
  // seven columns.
  EXPECT_EQ(report({"top", {"one", "two\nmore", "three"}}),
            "top\n\nCaused by:\n    0: one\n    1: two\n       more\n    2: three");
  // A single cause takes no index, so its continuation lines are indented by four.
  EXPECT_EQ(report({"top", {"a\nb"}}), "top\n\nCaused by:\n    a\n    b");
}

TEST(Failure, ConnectAndPairCodesComeFromTheEngineError) {
  using core::EngineError;
  struct Case {
    zelk::Error error;
    std::string coded;
  };
  // Each case pairs an error with its expected "code|message". The message is the error's display
  // text, which may differ from the arguments given: host_busy drops its argument, and
  // relay_refused keeps only its first.
  std::vector<Case> cases = {
      {EngineError::rendezvous("host offline"), "offline|rendezvous rejected the request: host offline"},
      {EngineError::rendezvous("host Offline"), "error|rendezvous rejected the request: host Offline"},
      {EngineError::auth_failed(), "auth_failed|authentication failed: key confirmation mismatch (wrong password?)"},
      {EngineError::no_peer_link("123: timed out"), "no_link|could not establish a peer link to 123: timed out"},
      {core::rejected("declined", "declined by the host"), "declined|declined by the host"},
      {core::rejected("", "no reason|given"), "|no reason|given"},
      {EngineError::host_key_mismatch(), "host_key_mismatch|this is not the PC you paired with (its identity key does not match)"},
      {EngineError::not_paired_locally(), "not_paired_locally|this device is not paired with that PC yet; pair it first"},
      {EngineError::relay_refused("the relay is busy; try again shortly", "relay busy: too many relayed sessions"),
       "relay|the relay is busy; try again shortly"},
      {EngineError::host_busy("123 within 90s"), "busy|that PC is in another session; try again when it ends"},
      {EngineError::stream_closed(), "error|session stream closed"},
      {zelk::Error::text("disk full"), "error|disk full"},
  };
  // Plain errors with no EngineError, such as a text error or stream_closed, fall back to the code
  // "error".
  for (const auto& c : cases) EXPECT_EQ(classify(c.error), c.coded);
  // The engine-task failure takes the Failure overload and is coded "error" with the "engine task
  // failed: " prefix.
  EXPECT_EQ(classify(Failure::engine_task("task 3 was cancelled")), "error|engine task failed: task 3 was cancelled");
}

}  // namespace
}  // namespace zelk::ffi
