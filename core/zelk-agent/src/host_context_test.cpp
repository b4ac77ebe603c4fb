#include "zelk/agent/host_context.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace zelk::agent {
namespace {

std::vector<std::uint64_t> seqs(const HostContext& ctx) {
  return ctx.with_status([](const AgentStatus& s) {
    std::vector<std::uint64_t> out;
    for (const auto& e : s.events) out.push_back(e.seq);
    return out;
  });
}

TEST(HostContext, KeepsTheNewestTwentyEventsNumberedFromOne) {
  HostContext ctx("pw");
  EXPECT_TRUE(seqs(ctx).empty());
  ctx.push_event(EventKind::Paired, "Laptop");
  ctx.with_status([](const AgentStatus& s) {
    EXPECT_EQ(s.events.front(), (StatusEvent{1, EventKind::Paired, "Laptop"}));
    EXPECT_EQ(s.connected, std::nullopt);
  });
  for (int i = 2; i <= 21; ++i) ctx.push_event(EventKind::Alert, "a");
  auto after21 = seqs(ctx);
  ASSERT_EQ(after21.size(), 20u);
  EXPECT_EQ(after21.front(), 2u);
  EXPECT_EQ(after21.back(), 21u);
  for (int i = 22; i <= 25; ++i) ctx.push_event(EventKind::Alert, "a");
  EXPECT_EQ(seqs(ctx).front(), 6u);
  EXPECT_EQ(ctx.with_status([](const AgentStatus& s) { return s.last_seq; }), 25u);
}

TEST(HostContext, ConnectedPeerAndPasswordAreReplaced) {
  HostContext ctx("old");
  ctx.set_connected_peer("ab12");
  ctx.set_connected_peer("cd34");
  EXPECT_EQ(ctx.with_status([](const AgentStatus& s) { return s.connected; }), "cd34");
  ctx.set_connected_peer(std::nullopt);
  EXPECT_EQ(ctx.with_status([](const AgentStatus& s) { return s.connected; }), std::nullopt);
  ctx.set_password("new");
  EXPECT_EQ(ctx.password(), "new");
  EXPECT_EQ(ctx.engine(), nullptr);
}

// Ending a hosted session starts the run's coroutines, and the run may clear
// its engine from the context meanwhile (its round is over): the engine is
// called with no lock of the context's held.
TEST(HostContext, TheHeldEngineIsCalledOutsideTheContextsLock) {
  struct EndsWhileTheRunClearsItself final : HostedEngine {
    HostContext* context = nullptr;
    std::future<void> cleared;  // kept past the call, so that a held lock shows as a late clear
    std::string device_id() const override { return "123456789"; }
    std::string public_key_hex() const override { return std::string(64, 'a'); }
    void set_session_password(const std::string&) override {}
    bool end_hosting_session() override {
      cleared = std::async(std::launch::async, [this] { context->set_engine(nullptr); });
      return cleared.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
  };
  HostContext ctx("pw");
  auto engine = std::make_shared<EndsWhileTheRunClearsItself>();
  engine->context = &ctx;
  ctx.set_engine(engine);
  EXPECT_TRUE(ctx.with_engine([](HostedEngine* e) { return e != nullptr && e->end_hosting_session(); }));
  EXPECT_EQ(ctx.engine(), nullptr);
}

}  // namespace
}  // namespace zelk::agent
