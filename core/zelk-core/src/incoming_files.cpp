#include "incoming_files.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "blocking_pool.hpp"
#include "viewer/download_dir.hpp"
#include "file_send.hpp"
#include "zelk/base/task.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kIn = TransferDirection::Incoming;

// Chunks queued for the writer, and how many it writes in one go on the
// blocking pool: the reader goes on reading frames while earlier chunks are
// written, and a busy machine costs one hand-over per batch, not per chunk.
// The batch is hashed on another of the pool's threads while it is written.
constexpr std::size_t kWriteAhead = 16;
constexpr std::size_t kWriteBatch = 4;

struct BatchWritten {
  files::IncomingTransfer transfer;
  std::vector<std::uint64_t> received;  // after each chunk written
  std::optional<files::TransferError> error;
};

// Writes the chunks of one transfer in order until the reader stops sending
// them, reporting progress (and a failure, which ends it) as it goes; then
// hands the transfer back, or nothing when it failed.
asio::awaitable<void> write_chunks(files::IncomingTransfer transfer, zelk::Receiver<net::FileChunk> chunks,
                                   EventSender events, std::shared_ptr<ControlWriter> writer,
                                   zelk::Sender<std::optional<files::IncomingTransfer>> back) {
  while (std::optional<net::FileChunk> first = co_await chunks.recv()) {
    auto batch = std::make_shared<std::vector<net::FileChunk>>();
    batch->push_back(std::move(*first));
    while (batch->size() < kWriteBatch) {
      std::optional<net::FileChunk> more = chunks.try_recv();
      if (!more) break;
      batch->push_back(std::move(*more));
    }
    std::size_t in_order = 0;
    for (std::uint64_t digest_end = transfer.digest.size(); const auto& chunk : *batch) {
      if (!files::extends_digest(transfer, chunk, digest_end)) break;
      ++in_order;
      digest_end += chunk.data.size();
    }
    // The in-order chunks are hashed on one of the pool's threads while
    // another writes the batch.
    auto hash = [digest = std::move(transfer.digest), batch, in_order]() mutable {
      for (std::size_t i = 0; i < in_order; ++i) digest.update((*batch)[i].data);
      return std::move(digest);
    };
    auto write = [transfer = std::move(transfer), batch]() mutable {
      BatchWritten out;
      for (const auto& chunk : *batch) {
        if (auto written = files::store_chunk(transfer, chunk); !written) {
          out.error = std::move(written.error());
          break;
        }
        out.received.push_back(transfer.received);
      }
      out.transfer = std::move(transfer);
      return out;
    };
    auto [hashed, done] = co_await (run_blocking(std::move(hash)) && run_blocking(std::move(write)));
    transfer = std::move(done.transfer);
    transfer.digest = std::move(hashed);
    for (std::uint64_t bytes : done.received) {
      SessionEvent progress = event::FileProgress{transfer.transfer_id, transfer.name, bytes, transfer.size, kIn};
      co_await emit(events, std::move(progress));
    }
    if (done.error) {
      const std::string error = done.error->message();
      net::FileMsg refusal{net::FileError{transfer.transfer_id, error}};
      co_await send_file_chunks(*writer, refusal);  // a sender that is gone needs no answer
      SessionEvent failed = event::FileFailed{transfer.transfer_id, transfer.name, "file chunk error: " + error, kIn};
      co_await emit(events, std::move(failed));
      back.try_send(std::nullopt);
      co_return;
    }
  }
  back.try_send(std::optional<files::IncomingTransfer>(std::move(transfer)));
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
  co_await settle();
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
  if (!writing_) {
    if (!current_) co_return;
    auto [chunks, to_write] = zelk::make_channel<net::FileChunk>(kWriteAhead);
    auto [back, returned] = zelk::make_channel<std::optional<files::IncomingTransfer>>(1);
    auto task = write_chunks(std::move(*current_), std::move(to_write), events, writer_, std::move(back));
    current_.reset();
    zelk::spawn_task(co_await asio::this_coro::executor, std::move(task), "file write").detach();
    writing_.emplace(Writing{std::move(chunks), std::move(returned)});
  }
  // Refused once the writer has failed (and reported it): the transfer is over.
  if (!co_await writing_->chunks.send(std::move(chunk))) co_await settle();
}

asio::awaitable<void> IncomingFiles::settle() {
  if (!writing_) co_return;
  Writing w = std::move(*writing_);
  writing_.reset();
  w.chunks = {};  // the writer finishes what is queued, then hands the transfer back
  std::optional<std::optional<files::IncomingTransfer>> back = co_await w.returned.recv();
  if (back && *back) current_ = std::move(**back);
}

asio::awaitable<void> IncomingFiles::done(EventSender& events) {
  co_await settle();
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
  co_await settle();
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
