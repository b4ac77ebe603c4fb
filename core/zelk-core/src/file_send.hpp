#pragma once
// Sending one local file to the peer of a session, from either side: the
// viewer's send-file operation and the host's. The transfer runs as a task of
// its own, which hashes and opens the file, answers the caller whether that
// worked, then streams the file over the session's sealed control stream and
// reports through Outgoing events:
//
//   FileOffer {id, name, size, sha256}   FileProgress 0 of size
//   FileChunk {id, offset, <=256 KiB}    FileProgress offset of size   (repeated)
//   FileDone {id}
//   <- FileAccept {id, size}             FileDone {id, name, local path}
//   <- FileError {id, text}              FileFailed {id, name, text}
//
// The sender starts at offset 0 and the control stream's flow control sets
// the pace. The receiver's FileError (a refused file, a full disk, a digest
// that does not match) stops the transfer wherever it arrives and fails it
// with the receiver's text; FileDone is reported only once the receiver has
// confirmed the whole file, or has stayed silent for SessionWaits::file_answer
// after the last frame (a peer that does not answer files). Transfers of one
// session take turns, in the order they were started (see
// outgoing_transfers.hpp). A file that cannot be read to its end fails the
// transfer: FileError to the peer and FileFailed ("i/o error: ...") here. A
// write that fails (the session is gone) ends the transfer with "file send
// failed" logged and FileFailed.
//
// THREADING: call begin_file_send, and await start_file_send, on the
// executor of the writer's connection (the engine's strand); the sending task
// runs there too. Hashing and reading the file run on the blocking pool, the
// reads a few chunks ahead of the sends (each read straight into its frame
// and sealed there in the same job, so the strand only writes it). Chunks go
// out as the writer's bulk
// frames (ControlWriter::send_bulk): chat and input pass ahead of the queued
// ones, behind at most two chunks, and a chunk is as long as the link
// carries in a few milliseconds (256 KiB at most).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "control_writer.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {

// Why a file is refused in a session without the files permission: the
// host's FileError to the viewer, and the viewer's own FileFailed when it
// does not even try.
inline constexpr std::string_view kFilesNotPermitted = "file transfer is not permitted in this session";

// Starts the transfer on `executor` and returns at once. Once the file has
// been hashed and opened, `prepared` hears success; when it cannot be hashed,
// named or opened, the task emits FileFailed (empty transfer id, "cannot open
// file: ...") and `prepared` hears the TransferError.
void begin_file_send(const asio::any_io_executor& executor, std::shared_ptr<ControlWriter> writer, EventSender events,
                     std::string path, zelk::Sender<zelk::Result<void>> prepared);

// begin_file_send on the current executor, then the wait for `prepared`.
asio::awaitable<zelk::Result<void>> start_file_send(std::shared_ptr<ControlWriter> writer, EventSender events,
                                                   std::string path);

// One file message as one sealed frame of type 3, under the writer's lock.
asio::awaitable<std::expected<void, EngineError>> send_file_chunks(ControlWriter& writer, const net::FileMsg& msg);

}  // namespace zelk::core
