#include "zelk/core/file_send.hpp"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "zelk/core/blocking_pool.hpp"
#include "zelk/files/outgoing_file.hpp"
#include "zelk/net/async_mutex.hpp"
#include "zelk/net/task.hpp"

// g++ 12 mistakes the frame allocator of some inlined coroutines for a
// mismatched new/delete pair (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";
constexpr auto kOut = TransferDirection::Outgoing;

// The turn of each session's transfers, found by the session's writer (one
// per session on either side), kept while the writer lives.
class Turns {
 public:
  std::shared_ptr<net::AsyncMutex> of(const std::shared_ptr<ControlWriter>& writer) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.writer.expired(); });
    for (const Entry& e : entries_) {
      if (!e.writer.owner_before(writer) && !writer.owner_before(e.writer)) return e.turn;
    }
    auto turn = std::make_shared<net::AsyncMutex>();
    entries_.push_back(Entry{writer, turn});
    return turn;
  }

 private:
  struct Entry {
    std::weak_ptr<ControlWriter> writer;
    std::shared_ptr<net::AsyncMutex> turn;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

Turns& turns() {
  static Turns* t = new Turns();
  return *t;
}

struct Transfer {
  std::shared_ptr<const files::OutgoingFile> file;
  std::string path;
  std::shared_ptr<ControlWriter> writer;
  EventSender events;
  std::shared_ptr<net::AsyncMutex> turn;
};

asio::awaitable<void> report_failure(Transfer& t, std::string error) {
  log::warn(kLog, "file send failed", {log::kv("error", error)});
  SessionEvent failed = event::FileFailed{t.file->transfer_id, t.file->name, std::move(error), kOut};
  co_await emit(t.events, std::move(failed));
}

asio::awaitable<void> run_file_send(Transfer t) {
  auto turn = co_await t.turn->lock();
  const files::OutgoingFile& f = *t.file;

  net::FileMsg offer{f.offer()};
  if (auto sent = co_await send_file_chunks(*t.writer, offer); !sent) {
    co_await report_failure(t, sent.error().message());
    co_return;
  }
  SessionEvent started = event::FileProgress{f.transfer_id, f.name, 0, f.size, kOut};
  co_await emit(t.events, std::move(started));

  std::uint64_t offset = 0;
  for (;;) {
    auto read = [file = t.file, offset] { return files::read_chunk(*file, offset); };
    auto chunk = co_await run_blocking(std::move(read));
    if (!chunk) {
      // Tell the receiver, which would otherwise wait for the rest.
      const std::string error = chunk.error().message();
      net::FileMsg refusal{net::FileError{f.transfer_id, error}};
      co_await send_file_chunks(*t.writer, refusal);
      co_await report_failure(t, error);
      co_return;
    }
    if (!*chunk) break;
    offset += (*chunk)->data.size();
    net::FileMsg data{std::move(**chunk)};
    if (auto sent = co_await send_file_chunks(*t.writer, data); !sent) {
      co_await report_failure(t, sent.error().message());
      co_return;
    }
    SessionEvent progress = event::FileProgress{f.transfer_id, f.name, offset, f.size, kOut};
    co_await emit(t.events, std::move(progress));
  }

  net::FileMsg end{net::FileDone{f.transfer_id}};
  if (auto sent = co_await send_file_chunks(*t.writer, end); !sent) {
    co_await report_failure(t, sent.error().message());
    co_return;
  }
  SessionEvent done = event::FileDone{f.transfer_id, f.name, t.path, kOut};
  co_await emit(t.events, std::move(done));
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> send_file_chunks(ControlWriter& writer, const net::FileMsg& msg) {
  net::Bytes bytes = net::encode_file_msg(msg);
  co_return co_await writer.send(MessageType::File, std::move(bytes));
}

asio::awaitable<zelk::Result<void>> start_file_send(std::shared_ptr<ControlWriter> writer, EventSender events,
                                                   std::string path) {
  auto open = [path] { return files::open_outgoing_file(path); };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty()) name = path;
    SessionEvent failed = event::FileFailed{"", std::move(name), "cannot open file: " + opened.error().message(), kOut};
    co_await emit(events, std::move(failed));
    co_return zelk::fail(opened.error());
  }
  auto turn = turns().of(writer);
  Transfer transfer{std::make_shared<const files::OutgoingFile>(std::move(*opened)), std::move(path), std::move(writer),
                    std::move(events), std::move(turn)};
  net::spawn_task(co_await asio::this_coro::executor, run_file_send(std::move(transfer)), "file send").detach();
  co_return zelk::Result<void>{};
}

}  // namespace zelk::core
