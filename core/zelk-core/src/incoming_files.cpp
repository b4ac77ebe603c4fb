#include "incoming_files.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "blocking_pool.hpp"
#include "viewer/download_dir.hpp"
#include "file_send.hpp"
#include "zelk/base/task.hpp"

namespace zelk::core {
namespace {

constexpr auto kIn = TransferDirection::Incoming;

// A chunk's write on the blocking pool, its outcome (and the transfer) sent
// back to the reader when it asks for it.
template <class Job>
asio::awaitable<void> write_in_background(Job job, zelk::Sender<IncomingFiles::ChunkWritten> result) {
  auto written = co_await run_blocking(std::move(job));
  result.try_send(std::move(written));
}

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
  co_await settle(events);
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
  co_await settle(events);
  if (!current_) co_return;
  // A chunk that does not fit is reported at once; only the write's outcome
  // waits for the next message.
  if (auto fits = files::check_chunk(*current_, chunk); !fits) {
    co_await fail_chunk(std::move(*current_), fits.error(), events);
    co_return;
  }
  auto job = [transfer = std::move(*current_), chunk = std::move(chunk)]() mutable {
    auto written = files::write_chunk(transfer, chunk);
    return ChunkWritten{std::move(transfer), std::move(written)};
  };
  current_.reset();
  auto [result, writing] = zelk::make_channel<ChunkWritten>(1);
  zelk::spawn_task(co_await asio::this_coro::executor, write_in_background(std::move(job), std::move(result)),
                   "file write")
      .detach();
  writing_ = std::move(writing);
}

asio::awaitable<void> IncomingFiles::settle(EventSender& events) {
  if (!writing_) co_return;
  std::optional<ChunkWritten> result = co_await writing_->recv();
  writing_.reset();
  if (!result) co_return;  // the write never finished: the transfer is gone
  files::IncomingTransfer& t = result->first;
  if (!result->second) {
    co_await fail_chunk(std::move(t), result->second.error(), events);
    co_return;
  }
  SessionEvent progress = event::FileProgress{t.transfer_id, t.name, t.received, t.size, kIn};
  current_ = std::move(t);
  co_await emit(events, std::move(progress));
}

asio::awaitable<void> IncomingFiles::fail_chunk(files::IncomingTransfer transfer, const files::TransferError& error,
                                                EventSender& events) {
  current_.reset();
  const std::string text = error.message();
  net::FileMsg refusal{net::FileError{transfer.transfer_id, text}};
  co_await answer(std::move(refusal));
  SessionEvent failed = event::FileFailed{transfer.transfer_id, transfer.name, "file chunk error: " + text, kIn};
  co_await emit(events, std::move(failed));
}

asio::awaitable<void> IncomingFiles::done(EventSender& events) {
  co_await settle(events);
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
  co_await settle(events);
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
