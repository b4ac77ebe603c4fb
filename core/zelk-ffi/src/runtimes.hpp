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
//
// The bridge executor ("zelk-bridge" threads) runs the bodies of the
// asynchronous exports; a body that needs the engine hands the work over
// with run_on_engine (call_frame.hpp) and waits without holding a thread.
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
// The application is going away (its shutdown callback): stops and joins the
// bridge's and the engine's threads, so that none of them runs while the
// process exits and its static objects are destroyed. Nothing runs afterwards.
void halt_runtimes();

// True on the threads of either runtime, where a synchronous export must not block.
bool on_library_thread();

// Where the log file goes, from the environment (see the header comment).
std::optional<std::filesystem::path> log_directory(const core::EnvLookup& env);
// Makes the folder and opens zelk-ffi.log in it for appending; false when either fails.
bool open_log_file(const std::filesystem::path& directory);

inline constexpr const char* kLibraryVersion = "0.1.0";

}  // namespace zelk::ffi
