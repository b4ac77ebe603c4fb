#pragma once
// The receiving side of file transfers within one session: acts on each file
// message the peer sends on the control stream, reports what happens as
// Incoming file events and answers the sender. One file arrives at a time; a
// new offer replaces an unfinished one.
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
// Every failure of a file is also told to its sender as FileError with the
// failure's text, and a file stored whole as FileAccept {id, size}, so that
// the sender never reports a file as delivered that is not. (The control
// readers first hand answers about this side's own files to
// OutgoingTransfers; those never come here.) An accepted offer is logged as
// "receiving file" {name, size}, a stored file as "file received" {path}.
// Names from the peer are cleaned, and a received file never replaces an
// existing one (see zelk/files/incoming_transfer.hpp).
//
// THREADING: owned by one control reader and awaited by it, one message at a
// time, on the writer's executor. Every file operation (opening, writing, the final
// check) runs on the blocking pool; the transfer travels with the job. Chunks
// are written by a writer task while the reader goes on to the next frames,
// and hashed on another pool thread while they are written (see
// incoming_transfer.hpp). The writer task reports each chunk's progress,
// and a failed write, itself. Any message other than a chunk first waits until the
// writer is done, so events keep the order of the messages.

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control_writer.hpp"
#include "zelk/base/channel.hpp"
#include "trust/data_dir.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/files/incoming_transfer.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {

class IncomingFiles {
 public:
  // `env` locates the download folder (see download_dir.hpp); answers go
  // through `writer`; log lines carry `log_target`.
  IncomingFiles(EnvLookup env, std::shared_ptr<ControlWriter> writer, std::string_view log_target)
      : env_(std::move(env)), writer_(std::move(writer)), log_(log_target) {}

  asio::awaitable<void> handle(net::FileMsg msg, EventSender events);

 private:
  asio::awaitable<void> offer(net::FileOffer offer, EventSender& events);
  asio::awaitable<void> chunk(net::FileChunk chunk, EventSender& events);
  asio::awaitable<void> done(EventSender& events);
  // Lets the writer finish the chunks it was given and takes the transfer
  // back from it (none when writing failed).
  asio::awaitable<void> settle();
  asio::awaitable<void> peer_error(net::FileError error, EventSender& events);
  asio::awaitable<void> answer(net::FileMsg msg);

  EnvLookup env_;
  std::shared_ptr<ControlWriter> writer_;
  std::string_view log_;
  // The transfer's chunks go to a writer task of its own, which holds the
  // transfer meanwhile; current_ is empty then.
  struct Writing {
    zelk::Sender<net::FileChunk> chunks;
    zelk::Receiver<std::optional<files::IncomingTransfer>> returned;
  };
  std::optional<files::IncomingTransfer> current_;
  std::optional<Writing> writing_;
};

}  // namespace zelk::core
