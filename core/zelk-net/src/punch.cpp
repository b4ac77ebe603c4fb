/*
 * Dials a peer over QUIC again and again until one attempt connects, bounding each by
 * params.timeout and sleeping params.pause after each failure. A failed attempt that returned an
 * error replaces any earlier remembered one, so the last such error is what the caller gets. Only
 * when every attempt timed out is the result a punch_failed error.
 */
#include "zelk/net/punch.hpp"

#include <algorithm>
#include <optional>

#include "zelk/base/log.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::net {
namespace {

constexpr std::string_view kLog = "zelk_net::punch";

}  // namespace

asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> punch_dial(DialParams params) {
  // Zero attempts still makes one try, while the final error reports the requested count, e.g.
  // "after 0 attempts".
  const std::uint32_t n = std::max<std::uint32_t>(params.attempts, 1);
  const std::string peer = socket_addr_text(params.target);
  std::optional<zelk::Error> remembered;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto attempt = co_await with_timeout(params.endpoint->connect(params.target, params.server_name), params.timeout);
    // The outer value is absent on timeout; the inner one holds the connect result.
    if (attempt && *attempt) {
      log::debug(kLog, "hole punch succeeded", {log::kv("peer", peer), log::kv("attempt", i)});
      co_return std::move(**attempt);
    }
    if (attempt) {
      remembered = (*attempt).error();
    } else {
      log::trace(kLog, "punch attempt timed out", {log::kv("peer", peer), log::kv("attempt", i)});
    }
    // The pause also follows the last failed attempt, so a failure takes at least n × (timeout +
    // pause).
    co_await sleep_for(params.pause);
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return zelk::fail(NetError::punch_failed(params.attempts));
}

}  // namespace zelk::net
