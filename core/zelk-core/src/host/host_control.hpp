#pragma once
// The control reader of a hosted session: it reads every sealed frame the
// viewer sends on the control stream, in order, and acts on it until the
// session ends.
//
//   ControlMsg (type 1): input goes to the input sink, one event at a time in
//     the order sent, placed on the monitor being watched (only with the
//     control permission); the monitor choice and the quality preset go to the
//     session cells; a Ping is answered with a Pong; SessionEnd ends the
//     session.
//   ChatMsg (type 2): a Chat event.
//   FileMsg (type 3): the viewer's answers about files this host sends go to
//     those transfers (OutgoingTransfers). With the files permission, the
//     file the viewer sends is received into the download folder
//     (IncomingFiles) and reported as file events; without it an offer is
//     answered with a FileError naming its transfer (so the sender does not
//     take the file as delivered) and the other file messages are ignored.
//
// It returns the end text ("viewer ended session: <reason>", "peer closed
// the control stream") or the error that ended it: a frame that cannot be
// read, opened or decoded, or an input sink that cannot be made.
//
// THREADING: runs on the engine's strand, inside the hosted session. The
// stream is read ahead and large frames opened on the blocking pool
// (link/sealed_frame_reader.hpp); file writes and the final hash check run
// there too. Pongs go through
// the session's ControlWriter, whose lock the other senders share.

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "control_writer.hpp"
#include "trust/data_dir.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "host/host_video.hpp"
#include "host/media_selection.hpp"
#include "link/secure.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

struct ControlReader {
  std::unique_ptr<net::RecvStream> recv;
  std::shared_ptr<CipherState> recv_cipher;
  EventSender events;
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<HostSessionCells> cells;
  net::Permissions granted;
  InputSinkFactory input_sink;
  // Where received files go (see download_dir.hpp).
  EnvLookup env;
  // The engine's input observer, read for each input event (may be empty).
  std::function<std::shared_ptr<InputObserver>()> input_observer;
};

asio::awaitable<zelk::Result<std::string>> run_host_control_reader(ControlReader reader);

}  // namespace zelk::core
