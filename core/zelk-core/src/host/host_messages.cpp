/*
 * Runs the host's chat and file sends on the engine's strand: each public function spawns its
 * worker there and awaits it. Each worker reads the engine's host slots only at that moment and
 * fails with stream_closed when one is empty.
 */
#include "host/host_messages.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "file_send.hpp"
#include "wall_clock.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {
namespace {

asio::awaitable<zelk::Result<ChatMessage>> send_chat_on_strand(std::shared_ptr<Engine> engine, std::string text) {
  auto writer = engine->host_writer();
  if (!writer) co_return zelk::fail(EngineError::stream_closed());
  // One clock reading feeds both the id and the timestamp, so the returned line matches what the
  // viewer receives.
  const std::uint64_t t0 = now_millis();
  net::ChatMsg msg{chat_id(t0, true), std::move(text), static_cast<std::int64_t>(t0), false};
  net::Bytes bytes = net::encode_chat_msg(msg);
  // A failed send returns its error and no ChatMessage, so the host's own view never shows a line
  // that did not go out.
  if (auto sent = co_await writer->send(MessageType::Chat, std::move(bytes)); !sent) {
    co_return zelk::fail(sent.error());
  }
  co_return ChatMessage{std::move(msg.id), std::move(msg.text), msg.ts, true};
}

asio::awaitable<zelk::Result<void>> send_file_on_strand(std::shared_ptr<Engine> engine, std::string path) {
  auto writer = engine->host_writer();
  if (!writer) co_return zelk::fail(EngineError::stream_closed());
  // Both slots must be filled; the event channel is handed to the file send, which reports
  // progress there.
  auto events = engine->host_events();
  if (!events) co_return zelk::fail(EngineError::stream_closed());
  co_return co_await start_file_send(std::move(writer), std::move(*events), std::move(path));
}

}  // namespace

asio::awaitable<zelk::Result<ChatMessage>> host_send_chat(std::shared_ptr<Engine> engine, std::string text) {
  auto strand = engine->executor();
  co_return co_await asio::co_spawn(strand, send_chat_on_strand(std::move(engine), std::move(text)),
                                    asio::use_awaitable);
}

asio::awaitable<zelk::Result<void>> host_send_file(std::shared_ptr<Engine> engine, std::string path) {
  auto strand = engine->executor();
  co_return co_await asio::co_spawn(strand, send_file_on_strand(std::move(engine), std::move(path)),
                                    asio::use_awaitable);
}

}  // namespace zelk::core
