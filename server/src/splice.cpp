#include "splice.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "close_codes.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"

namespace zelk::rendezvous {
namespace {

using namespace asio::experimental::awaitable_operators;
using zelk::log::kv;
using namespace zelk::net;

constexpr std::string_view kTarget = "zelk_rendezvous::relay";
constexpr std::size_t kChunk = 64 * 1024;

enum class Copied { Finished, Reset, DestinationGone };

// Copies src to dst until src ends. A short read is copied into a buffer of
// its own size: the transport keeps written buffers until they are
// acknowledged, and a mostly empty 64 KiB buffer per small message would
// multiply the relay's memory.
asio::awaitable<Copied> copy(RecvStream& src, SendStream& dst) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await src.read_some(buf);
    if (!n) {
      if (n.error().kind == StreamError::Kind::Reset) {
        dst.reset(n.error().code);
        co_return Copied::Reset;
      }
      // The source's connection is gone: end the stream after what arrived.
      co_await dst.finish();
      co_return Copied::Finished;
    }
    if (*n == 0) {
      auto fin = co_await dst.finish();
      co_return fin ? Copied::Finished : Copied::DestinationGone;
    }
    std::vector<std::uint8_t> out;
    if (*n * 2 < buf.size()) {
      out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    } else {
      buf.resize(*n);
      out = std::move(buf);
      buf = std::vector<std::uint8_t>(kChunk);
    }
    auto w = co_await dst.write(std::move(out));
    if (!w) {
      if (w.error().kind == StreamError::Kind::Stopped) src.stop(w.error().code);
      co_return Copied::DestinationGone;
    }
  }
}

}  // namespace

Splice::Splice(const asio::any_io_executor& ex, std::shared_ptr<QuicConnection> a, std::shared_ptr<QuicConnection> b)
    : a_(std::move(a)), b_(std::move(b)), idle_wake_(ex) {}

asio::awaitable<void> Splice::run(std::shared_ptr<QuicConnection> a, std::shared_ptr<QuicConnection> b,
                                  std::chrono::steady_clock::duration drain) {
  const auto ex = co_await asio::this_coro::executor;
  auto self = std::make_shared<Splice>(ex, a, b);
  for (int dir = 0; dir < 2; ++dir) {
    self->begin(dir);
    zelk::spawn_task(ex, forward_bidi(self, dir), "relay forwarder").detach();
    self->begin(dir);
    zelk::spawn_task(ex, forward_uni(self, dir), "relay forwarder").detach();
  }

  auto first = co_await (a->closed() || b->closed());
  const int dir = static_cast<int>(first.index());  // the closed leg's data flows in this direction
  const CloseInfo info = dir == 0 ? std::get<0>(first) : std::get<1>(first);
  auto& other = self->to(dir);

  co_await zelk::with_timeout(self->drained(dir), drain);
  if (info.cause == CloseInfo::Cause::Application && info.by_peer) {
    other->close(info.code, info.reason);
  } else if (info.cause == CloseInfo::Cause::Application) {
    // The relay closed the leg itself (its client fell silent).
    other->close(kCloseRelayPeerLost, "relay peer lost: " + info.reason);
  } else {
    other->close(kCloseRelayPeerLost, "relay peer lost: " + info.text);
  }
  zelk::log::info(kTarget, "relay session ended", {kv("reason", info.text)});
}

void Splice::done(int dir) {
  --active_[dir];
  idle_wake_.cancel();
}

asio::awaitable<bool> Splice::drained(int dir) {
  while (active_[dir] > 0) {
    idle_wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await idle_wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<void> Splice::forward_bidi(std::shared_ptr<Splice> self, int dir) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await self->from(dir)->accept_bi();
    if (!in) break;
    auto out = co_await self->to(dir)->open_bi();
    if (!out) {
      in->recv->stop(0);
      in->send->reset(0);
      break;
    }
    self->begin(dir);
    zelk::spawn_task(ex, pipe(self, dir, std::move(in->recv), std::move(out->send)), "relay pipe").detach();
    self->begin(1 - dir);
    zelk::spawn_task(ex, pipe(self, 1 - dir, std::move(out->recv), std::move(in->send)), "relay pipe").detach();
  }
  self->done(dir);
}

asio::awaitable<void> Splice::forward_uni(std::shared_ptr<Splice> self, int dir) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await self->from(dir)->accept_uni();
    if (!in) break;
    auto out = co_await self->to(dir)->open_uni();
    if (!out) {
      (*in)->stop(0);
      break;
    }
    self->begin(dir);
    zelk::spawn_task(ex, pipe(self, dir, std::move(*in), std::move(*out)), "relay pipe").detach();
  }
  self->done(dir);
}

asio::awaitable<void> Splice::pipe(std::shared_ptr<Splice> self, int dir, std::unique_ptr<RecvStream> src,
                                   std::unique_ptr<QuicSendStream> dst) {
  auto result = co_await (copy(*src, *dst) || dst->stopped());
  if (result.index() == 1) {
    // The receiver asked to stop before the source ended: ask the sender.
    if (auto code = std::get<1>(result)) src->stop(*code);
  } else if (std::get<0>(result) == Copied::Finished) {
    // Done only once the receiver has everything, so that a leg closing right
    // after its last write does not cut that write off on the other side.
    (void)co_await dst->stopped();
  }
  self->done(dir);
}

}  // namespace zelk::rendezvous
