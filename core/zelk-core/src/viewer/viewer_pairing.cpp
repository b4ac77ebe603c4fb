/*
 * Pairs the viewer with a host. It connects and authenticates using only the digits of the given
 * code, closes the link right after authentication, and pins the host's proven key under the given
 * name in the engine's trust store. The public entry point spawns the work on the engine's
 * executor and awaits its result.
 */
#include "zelk/core/viewer_pairing.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/log.hpp"
#include "viewer/viewer_handshake.hpp"
#include "link/viewer_link.hpp"
#include "zelk/base/timeout.hpp"
#include "viewer/authenticated_link.hpp"
#include "viewer/viewer_deadline.hpp"

namespace zelk::core {
namespace {

// Keeps only the ASCII digits, so "483 920" and "483-920" both give "483920"; a code with no
// digits gives an empty secret.
std::string digits_of(const std::string& code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

asio::awaitable<zelk::Result<PinnedHost>> pair_on_strand(std::shared_ptr<Engine> engine, std::string peer_id,
                                                         std::string code, std::string name, ViewerOptions options) {
  const Deadline deadline(options.connect_limit);

  auto linked = co_await link_and_authenticate(engine, peer_id, digits_of(code), std::nullopt, true, deadline,
                                               FailedAuthClose{0, "pairing done"});
  if (!linked) co_return std::unexpected(linked.error());
  // The link is needed only to prove the host's key, so it is closed before pinning, whatever the
  // pin's outcome.
  linked->connection->close(0, "pairing done");
  // A host that proved no key leaves nothing to pin, and this is reported as a host key mismatch.
  if (!linked->auth.host_key) co_return zelk::fail(EngineError::host_key_mismatch());

  auto pinned = engine->trust()->pin_host(peer_id, *linked->auth.host_key, name);
  if (!pinned) co_return zelk::fail(pinned.error());
  log::info("zelk_core::viewer", "paired with host", {log::kv("target", peer_id)});
  co_return std::move(*pinned);
}

}  // namespace

asio::awaitable<zelk::Result<PinnedHost>> pair(std::shared_ptr<Engine> engine, std::string peer_id, std::string code,
                                               std::string name, ViewerOptions options) {
  auto strand = engine->executor();
  co_return co_await asio::co_spawn(
      strand, pair_on_strand(std::move(engine), std::move(peer_id), std::move(code), std::move(name), options),
      asio::use_awaitable);
}

}  // namespace zelk::core
