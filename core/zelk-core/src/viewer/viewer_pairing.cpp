#include "zelk/core/viewer_pairing.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/log.hpp"
#include "zelk/core/viewer_handshake.hpp"
#include "link/viewer_link.hpp"
#include "zelk/base/timeout.hpp"
#include "viewer/viewer_deadline.hpp"

namespace zelk::core {
namespace {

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

  auto linking = establish_viewer_link(engine, peer_id);
  auto link = co_await zelk::within(std::move(linking), deadline.left(), deadline.expired_error(peer_id));
  if (!link) co_return std::unexpected(link.error());
  auto conn = std::move(link->connection);
  auto stream = co_await conn->open_bi();
  if (!stream) co_return zelk::fail(no_link_from(stream.error()));

  ViewerAuthParams params{.target_id = peer_id,
                          .identity = engine->identity(),
                          .secret = digits_of(code),
                          .display_name = engine->config().display_name,
                          .role = static_cast<std::uint32_t>(engine->config().role),
                          .pinned_key = std::nullopt,
                          .pairing = true};
  auto handshake = viewer_handshake(std::move(stream->send), std::move(stream->recv), std::move(params));
  auto auth = co_await zelk::within(std::move(handshake), deadline.left(), deadline.expired_error(peer_id));
  conn->close(0, "pairing done");
  if (!auth) co_return zelk::fail(auth.error());
  if (!auth->host_key) co_return zelk::fail(EngineError::host_key_mismatch());

  auto pinned = engine->trust()->pin_host(peer_id, *auth->host_key, name);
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
