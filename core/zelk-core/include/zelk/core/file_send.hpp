#pragma once
// Sending one local file to the peer of a session, from either side: the
// viewer's send-file operation and the host's. start_file_send hashes and
// opens the file, then starts a detached task that streams it over the
// session's sealed control stream and reports only through Outgoing events:
//
//   FileOffer {id, name, size, sha256}   FileProgress 0 of size
//   FileChunk {id, offset, <=256 KiB}    FileProgress offset of size   (repeated)
//   FileDone {id}                        FileDone {id, name, local path}
//
// The sender does not wait for the receiver: it starts at offset 0 and the
// control stream's flow control sets the pace. Transfers of one session take
// turns (a session's control writer is the session): a file's first frame
// goes out only after the previous file's last, because the receiver follows
// one file at a time. A file that cannot be read to its end fails the
// transfer: FileError to the peer and FileFailed ("i/o error: ...") here,
// never FileDone. A write that fails (the session is gone) ends the transfer
// with "file send failed" logged and FileFailed.
//
// THREADING: await start_file_send on the executor of the writer's
// connection (the engine's strand); the sending task runs there too. Hashing
// and reading the file run on the blocking pool. Each frame holds the
// writer's lock for that frame only, so chat and input pass between chunks.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/control_writer.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/net/session_msg.hpp"

namespace zelk::core {

// Why a file is refused in a session without the files permission: the
// host's FileError to the viewer, and the viewer's own FileFailed when it
// does not even try.
inline constexpr std::string_view kFilesNotPermitted = "file transfer is not permitted in this session";

// Returns once the transfer has been started. When the file cannot be hashed,
// named or opened it emits FileFailed (empty transfer id, "cannot open file:
// ...") and returns the TransferError.
asio::awaitable<zelk::Result<void>> start_file_send(std::shared_ptr<ControlWriter> writer, EventSender events,
                                                   std::string path);

// One file message as one sealed frame of type 3, under the writer's lock.
asio::awaitable<std::expected<void, EngineError>> send_file_chunks(ControlWriter& writer, const net::FileMsg& msg);

}  // namespace zelk::core
