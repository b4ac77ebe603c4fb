#pragma once
// The two runtimes the library runs its work on.
//
// The engine runtime (zelk-core's process-wide EngineRuntime, threads named
// "zelk-engine") carries every engine activity. It is built on the first
// hop onto it, and that first use also opens the library's log file: under
// $XDG_STATE_HOME/ZelkApp/logs, else ~/.local/state/ZelkApp/logs, else no
// file; a folder or file that cannot be made leaves the library without a
// log file and nothing else changes. The start-up line "zelk-ffi engine
// runtime starting" (pid, version) is written only when the file opened.
// The library's lines go to that file only, never to the output of the
// program that loaded it; until the file is open (or without one) it logs
// nothing.
//
// The bridge executor ("zelk-bridge" threads) runs the bodies of the
// asynchronous exports; a body that needs the engine hands the work over
// with run_on_engine (call_frame.hpp) and waits without holding a thread.
// Blocking exchanges with the agent run on a small pool of their own, whose
// threads are named "zelk-engine" like the engine runtime's.
//
// Both are built once per process (concurrent first callers wait for the one
// running set-up) and never torn down.
//
// THREADING: every function may be called from any thread.

#include <filesystem>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "zelk/core/engine_config.hpp"

namespace zelk::ffi {

asio::any_io_executor engine_executor();
asio::any_io_executor bridge_executor();
asio::any_io_executor agent_exchange_executor();
// The application is going away (its shutdown callback): first ends every
// live session (viewer and hosted) as its own end does and closes every
// engine's endpoint, so that peers learn of it at once; about half a second
// (up to a second more on a loaded machine), and not from one of the
// library's threads, which cannot wait for the runtime. Only the first call
// that does it counts: one from a library thread leaves it to a later call.
void end_sessions_before_halt();
// Then stops and joins every thread of the library (bridge, agent exchanges,
// engine runtime and its blocking pool), so that none of them runs while the
// process exits and its static objects are destroyed; an endpoint close still
// queued on the runtime then runs on the calling thread. Nothing runs
// afterwards, and every later call is a fault (runtimes_halted).
void halt_runtimes();
bool runtimes_halted();

// True on the threads of either runtime, where a synchronous export must not block.
bool on_library_thread();

// Where the log file goes, from the environment (see the header comment).
std::optional<std::filesystem::path> log_directory(const core::EnvLookup& env);
// Makes the folder and opens zelk-ffi.log in it for appending, as the only
// place lines go (with ZELK_LOG's filter, "info" by default); false when
// either fails.
bool open_log_file(const std::filesystem::path& directory);
// No line goes anywhere until open_log_file succeeds (the library's load).
void quiet_until_log_file();

inline constexpr const char* kLibraryVersion = "0.1.0";

}  // namespace zelk::ffi
