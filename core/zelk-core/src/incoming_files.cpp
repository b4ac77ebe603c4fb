#include "incoming_files.hpp"

#include <utility>

#include "zelk/base/log.hpp"
#include "blocking_pool.hpp"
#include "viewer/download_dir.hpp"
#include "file_send.hpp"

namespace zelk::core {
namespace {

constexpr auto kIn = TransferDirection::Incoming;

using ChunkWritten = std::pair<files::IncomingTransfer, std::expected<void, files::TransferError>>;

}  // namespace

asio::awaitable<void> IncomingFiles::handle(net::FileMsg msg, EventSender events) {
  if (auto* o = std::get_if<net::FileOffer>(&msg.body)) {
    co_await offer(std::move(*o), events);
  } else if (auto* c = std::get_if<net::FileChunk>(&msg.body)) {
    co_await chunk(std::move(*c), events);
  } else if (std::holds_alternative<net::FileDone>(msg.body)) {
    co_await done(events);
  } else if (auto* e = std::get_if<net::FileError>(&msg.body)) {
    co_await peer_error(std::move(*e), events);
  }
  // No body, or FileAccept: nothing to do.
}

asio::awaitable<void> IncomingFiles::offer(net::FileOffer offer, EventSender& events) {
  auto job = [env = env_, offer]() -> std::expected<files::OpenedTransfer, files::TransferError> {
    auto dir = download_dir(env);
    if (!dir) return std::unexpected(files::TransferError::io_text(dir.error().message()));
    return files::open_incoming_file(*dir, offer);
  };
  auto opened = co_await run_blocking(std::move(job));
  if (!opened) {
    const std::string error = opened.error().message();
    net::FileMsg refusal{net::FileError{offer.transfer_id, error}};
    co_await answer(std::move(refusal));
    SessionEvent failed = event::FileFailed{offer.transfer_id, offer.name, "file offer rejected: " + error, kIn};
    co_await emit(events, std::move(failed));
    co_return;
  }
  log::info(log_, "receiving file", {log::kv("name", offer.name), log::kv("size", offer.size)});
  // An unfinished earlier transfer is dropped without an event.
  current_ = std::move(opened->transfer);
  SessionEvent progress = event::FileProgress{current_->transfer_id, current_->name, current_->received,
                                              current_->size, kIn};
  co_await emit(events, std::move(progress));
}

asio::awaitable<void> IncomingFiles::chunk(net::FileChunk chunk, EventSender& events) {
  if (!current_) co_return;
  auto job = [transfer = std::move(*current_), chunk = std::move(chunk)]() mutable {
    auto written = files::write_chunk(transfer, chunk);
    return ChunkWritten{std::move(transfer), std::move(written)};
  };
  current_.reset();
  ChunkWritten result = co_await run_blocking(std::move(job));
  files::IncomingTransfer& t = result.first;
  if (!result.second) {
    const std::string error = result.second.error().message();
    net::FileMsg refusal{net::FileError{t.transfer_id, error}};
    co_await answer(std::move(refusal));
    SessionEvent failed = event::FileFailed{t.transfer_id, t.name, "file chunk error: " + error, kIn};
    co_await emit(events, std::move(failed));
    co_return;
  }
  SessionEvent progress = event::FileProgress{t.transfer_id, t.name, t.received, t.size, kIn};
  current_ = std::move(t);
  co_await emit(events, std::move(progress));
}

asio::awaitable<void> IncomingFiles::done(EventSender& events) {
  if (!current_) co_return;
  std::string id = current_->transfer_id;
  std::string name = current_->name;
  const std::uint64_t size = current_->size;
  auto job = [transfer = std::move(*current_)]() mutable { return files::finish_receive(std::move(transfer)); };
  current_.reset();
  auto finished = co_await run_blocking(std::move(job));
  if (!finished) {
    const std::string error = finished.error().message();
    net::FileMsg refusal{net::FileError{id, error}};
    co_await answer(std::move(refusal));
    SessionEvent failed = event::FileFailed{std::move(id), std::move(name), "file finish error: " + error, kIn};
    co_await emit(events, std::move(failed));
    co_return;
  }
  const std::string path = finished->string();
  log::info(log_, "file received", {log::kv("path", path)});
  net::FileMsg stored_whole{net::FileAccept{id, size}};
  co_await answer(std::move(stored_whole));
  SessionEvent stored = event::FileDone{std::move(id), std::move(name), path, kIn};
  co_await emit(events, std::move(stored));
}

asio::awaitable<void> IncomingFiles::peer_error(net::FileError error, EventSender& events) {
  std::string id, name;
  if (current_ && (error.transfer_id.empty() || error.transfer_id == current_->transfer_id)) {
    id = current_->transfer_id;
    name = current_->name;
    current_.reset();
  } else if (current_) {
    // About another transfer: the file being received is not touched.
    id = error.transfer_id;
  }
  SessionEvent failed = event::FileFailed{std::move(id), std::move(name), "peer file error: " + error.error, kIn};
  co_await emit(events, std::move(failed));
}

// A sender that is gone needs no answer.
asio::awaitable<void> IncomingFiles::answer(net::FileMsg msg) { co_await send_file_chunks(*writer_, msg); }

}  // namespace zelk::core
