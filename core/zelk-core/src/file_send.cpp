#include "file_send.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <utility>

#include <asio/this_coro.hpp>

#include "link/secure.hpp"

#include "zelk/base/log.hpp"
#include "blocking_pool.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/files/outgoing_file.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";
constexpr auto kOut = TransferDirection::Outgoing;

using Answers = zelk::Receiver<OutgoingTransfers::Answer>;

struct Transfer {
  std::string path;
  std::shared_ptr<ControlWriter> writer;
  EventSender events;
  OutgoingTransfers::Turn turn;
  zelk::Sender<zelk::Result<void>> prepared;
};

// The peer's refusal, when one came while the file is still being sent.
std::optional<std::string> refusal(Answers& answers) {
  while (auto answer = answers.try_recv()) {
    if (auto* error = std::get_if<net::FileError>(&*answer)) return std::move(error->error);
  }
  return std::nullopt;
}

// Chunks read and sealed ahead of the sender, each straight into the wire
// frame that carries it (link/secure.hpp), so that the connection's strand
// finds the next frame ready to write whenever the link takes more, and the
// data is never copied. One job on the blocking pool reads and seals a few
// chunks: a busy machine costs one hand-over per batch, not per chunk, and
// none on the way from the disk to the stream.
constexpr std::size_t kReadAhead = 16;
constexpr std::size_t kReadBatch = 4;

// How long one chunk may hold the link: a key press finds at most two
// chunks' worth of file data ahead of it on the control stream (see
// ControlWriter::send_bulk), so on a slow link chunks get shorter than the
// 256 KiB that a fast one carries.
constexpr std::chrono::microseconds kChunkTime{3000};
constexpr std::size_t kMinChunk = 8 * 1024;

std::size_t chunk_target(std::uint64_t send_rate) {
  if (send_rate == 0) return files::kBlockSize;
  const std::uint64_t bytes = send_rate * static_cast<std::uint64_t>(kChunkTime.count()) / 1'000'000;
  const std::size_t rounded = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, files::kBlockSize)) & ~std::size_t{4095};
  return std::max(rounded, kMinChunk);
}

struct ReadChunk {
  std::uint64_t end = 0;  // the offset after this chunk
  std::vector<std::uint8_t> frame;  // sealed
  std::uint64_t counter = 0;        // the one it was sealed with
  std::optional<files::TransferError> error;
};

ReadChunk read_frame_of_chunk(const files::OutgoingFile& f, std::uint64_t offset, std::size_t at_most,
                              CipherState& cipher) {
  const std::size_t len = files::chunk_len(f, offset, at_most);
  const net::Bytes head = files::chunk_head(f.transfer_id, offset, len);
  ReadChunk out{offset + len, wire_frame_buffer(MessageType::File, head.size() + len), 0, std::nullopt};
  const auto payload = std::span(out.frame).subspan(kWirePayloadOffset, head.size() + len);
  std::copy(head.begin(), head.end(), payload.begin());
  if (auto read = files::read_chunk_into(f, offset, payload.subspan(head.size())); !read) {
    out.error = std::move(read.error());
    out.frame.clear();
    return out;
  }
  out.counter = seal_wire_frame_in_place(cipher, out.frame);
  return out;
}

// Reads and seals the file's chunks in order on the blocking pool into
// `out`, each of at most `chunk` bytes (the sender adjusts it to the link);
// stops after a failed read, and when the sender stops listening.
asio::awaitable<void> read_ahead(std::shared_ptr<const files::OutgoingFile> file, std::shared_ptr<CipherState> cipher,
                                 std::shared_ptr<const std::atomic<std::size_t>> chunk, zelk::Sender<ReadChunk> out) {
  for (std::uint64_t offset = 0; offset < file->size;) {
    auto read = [file, cipher, offset, len = chunk->load(std::memory_order_relaxed)] {
      std::vector<ReadChunk> batch;
      for (std::uint64_t at = offset; at < file->size && batch.size() < kReadBatch;) {
        batch.push_back(read_frame_of_chunk(*file, at, len, *cipher));
        if (batch.back().error) break;
        at = batch.back().end;
      }
      return batch;
    };
    std::vector<ReadChunk> batch = co_await run_blocking(std::move(read));
    for (ReadChunk& chunk : batch) {
      const bool failed = chunk.error.has_value();
      offset = chunk.end;
      if (!co_await out.send(std::move(chunk)) || failed) co_return;
    }
  }
}

// Offer, chunks and FileDone; the text of what stopped them, if anything did.
asio::awaitable<std::optional<std::string>> stream_file(Transfer& t, std::shared_ptr<const files::OutgoingFile> file,
                                                        Answers& answers) {
  const files::OutgoingFile& f = *file;
  net::FileMsg offer{f.offer()};
  if (auto sent = co_await send_file_chunks(*t.writer, offer); !sent) co_return sent.error().message();
  SessionEvent started = event::FileProgress{f.transfer_id, f.name, 0, f.size, kOut};
  co_await emit(t.events, std::move(started));

  auto chunk_len = std::make_shared<std::atomic<std::size_t>>(chunk_target(t.writer->send_rate()));
  auto [to_send, chunks] = zelk::make_channel<ReadChunk>(kReadAhead);
  zelk::spawn_task(co_await asio::this_coro::executor,
                   read_ahead(file, t.writer->sealing(), chunk_len, std::move(to_send)),
                   "file read-ahead")
      .detach();
  while (std::optional<ReadChunk> chunk = co_await chunks.recv()) {
    if (auto refused = refusal(answers)) co_return refused;
    if (chunk->error) {
      // Tell the receiver, which would otherwise wait for the rest.
      std::string error = chunk->error->message();
      net::FileMsg given_up{net::FileError{f.transfer_id, error}};
      co_await send_file_chunks(*t.writer, given_up);
      co_return error;
    }
    const std::size_t target = chunk_target(t.writer->send_rate());
    chunk_len->store(target, std::memory_order_relaxed);
    if (auto sent = co_await t.writer->send_bulk(std::move(chunk->frame), target, chunk->counter); !sent) {
      co_return sent.error().message();
    }
    SessionEvent progress = event::FileProgress{f.transfer_id, f.name, chunk->end, f.size, kOut};
    co_await emit(t.events, std::move(progress));
  }
  if (auto refused = refusal(answers)) co_return refused;

  net::FileMsg end{net::FileDone{f.transfer_id}};
  if (auto sent = co_await send_file_chunks(*t.writer, end); !sent) co_return sent.error().message();
  co_return std::nullopt;
}

// After the last frame: the receiver's verdict. Its refusal text, or nothing
// once it confirmed the whole file, or once it stayed silent for the wait.
asio::awaitable<std::optional<std::string>> verdict(Answers& answers, std::uint64_t size,
                                                    std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::chrono::steady_clock::duration left = deadline - std::chrono::steady_clock::now();
    auto answer = co_await zelk::value_within(answers.recv(), left);
    if (!answer) co_return std::nullopt;
    if (auto* error = std::get_if<net::FileError>(&*answer)) co_return std::move(error->error);
    if (std::get<net::FileAccept>(*answer).resume_offset == size) co_return std::nullopt;
  }
}

asio::awaitable<void> run_file_send(Transfer t) {
  // Hashing reads the whole file: it happens here, so that whatever the
  // caller does next need not wait for it.
  auto open = [path = t.path] { return files::open_outgoing_file(path); };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) {
    std::string name = std::filesystem::path(t.path).filename().string();
    if (name.empty()) name = t.path;
    SessionEvent failed = event::FileFailed{"", std::move(name), "cannot open file: " + opened.error().message(), kOut};
    co_await emit(t.events, std::move(failed));
    t.prepared.try_send(zelk::fail(opened.error()));
    co_return;
  }
  t.prepared.try_send(zelk::Result<void>{});
  auto file = std::make_shared<const files::OutgoingFile>(std::move(*opened));

  co_await t.turn.wait();
  Answers answers = t.writer->transfers().watch(file->transfer_id);
  std::optional<std::string> failure = co_await stream_file(t, file, answers);
  // The next file may follow this one's last frame at once.
  t.turn = {};
  if (!failure) failure = co_await verdict(answers, file->size, t.writer->waits().file_answer);

  if (failure) {
    log::warn(kLog, "file send failed", {log::kv("error", *failure)});
    SessionEvent failed = event::FileFailed{file->transfer_id, file->name, std::move(*failure), kOut};
    co_await emit(t.events, std::move(failed));
    co_return;
  }
  SessionEvent done = event::FileDone{file->transfer_id, file->name, t.path, kOut};
  co_await emit(t.events, std::move(done));
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> send_file_chunks(ControlWriter& writer, const net::FileMsg& msg) {
  net::Bytes bytes = net::encode_file_msg(msg);
  co_return co_await writer.send(MessageType::File, std::move(bytes));
}

void begin_file_send(const asio::any_io_executor& executor, std::shared_ptr<ControlWriter> writer, EventSender events,
                     std::string path, zelk::Sender<zelk::Result<void>> prepared) {
  auto turn = writer->transfers().take_turn();
  Transfer transfer{std::move(path), std::move(writer), std::move(events), std::move(turn), std::move(prepared)};
  zelk::spawn_task(executor, run_file_send(std::move(transfer)), "file send").detach();
}

asio::awaitable<zelk::Result<void>> start_file_send(std::shared_ptr<ControlWriter> writer, EventSender events,
                                                   std::string path) {
  auto [prepared, outcome] = zelk::make_channel<zelk::Result<void>>(1);
  begin_file_send(co_await asio::this_coro::executor, std::move(writer), std::move(events), std::move(path),
                  std::move(prepared));
  auto result = co_await outcome.recv();
  if (!result) co_return zelk::fail(EngineError::stream_closed());
  co_return std::move(*result);
}

}  // namespace zelk::core
