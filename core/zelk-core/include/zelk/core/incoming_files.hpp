#pragma once
// The receiving side of file transfers within one session: acts on each file
// message the peer sends on the control stream and reports what happens as
// Incoming file events. One file arrives at a time; a new offer replaces an
// unfinished one.
//
//   FileOffer  -> opens "<name>.part" in the download folder, FileProgress
//                 (or FileFailed "file offer rejected: ...")
//   FileChunk  -> writes it, FileProgress (or FileFailed "file chunk error: ...",
//                 and the transfer is dropped)
//   FileDone   -> checks size and SHA-256 and moves the file into place,
//                 FileDone (or FileFailed "file finish error: ...")
//   FileError  -> FileFailed "peer file error: ..." (the sender gave up); it
//                 ends the current transfer unless it names another one
// A chunk or done without a current transfer, and FileAccept, are ignored.
// Names from the peer are cleaned, and a received file never replaces an
// existing one (see zelk/files/incoming_transfer.hpp).
//
// THREADING: owned by one control reader and awaited by it, one message at a
// time, on any executor. Every file operation (opening, writing, the final
// re-hash) runs on the blocking pool; the transfer travels with the job.

#include <optional>

#include <asio/awaitable.hpp>

#include "zelk/core/data_dir.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/files/incoming_transfer.hpp"
#include "zelk/net/session_msg.hpp"

namespace zelk::core {

class IncomingFiles {
 public:
  // `env` locates the download folder (see download_dir.hpp).
  explicit IncomingFiles(EnvLookup env) : env_(std::move(env)) {}

  asio::awaitable<void> handle(net::FileMsg msg, EventSender events);

 private:
  asio::awaitable<void> offer(net::FileOffer offer, EventSender& events);
  asio::awaitable<void> chunk(net::FileChunk chunk, EventSender& events);
  asio::awaitable<void> done(EventSender& events);
  asio::awaitable<void> peer_error(net::FileError error, EventSender& events);

  EnvLookup env_;
  std::optional<files::IncomingTransfer> current_;
};

}  // namespace zelk::core
