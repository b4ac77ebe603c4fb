#pragma once
// What the host side sends to the viewer of the session it is hosting, from
// outside that session (the application's host-side operations): a chat line
// and a file. Both go through the engine's host writer slot, which holds the
// session's ControlWriter from the viewer's admission until the host event
// loop has finished with that connection; with no hosted session they fail
// with StreamClosed ("session stream closed").
//
// THREADING: await them from any executor; each hops to the engine's strand,
// where the session's streams live, and resumes the caller on its own.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::core {

// Sends one chat line (id "h" + hex Unix milliseconds, ts the same instant)
// and returns it as this side's own line (from_me), with the same id and time,
// for the host's own view.
asio::awaitable<zelk::Result<ChatMessage>> host_send_chat(std::shared_ptr<Engine> engine, std::string text);

// Starts sending the file at `path` (see file_send.hpp); its progress and
// outcome arrive on the hosting run's event channel.
asio::awaitable<zelk::Result<void>> host_send_file(std::shared_ptr<Engine> engine, std::string path);

}  // namespace zelk::core
