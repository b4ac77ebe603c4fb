#pragma once
// Where blocking work of the engine runs: file hashing and other file I/O of
// transfers, so that no engine worker (and no engine strand) waits on a disk.
// A small process-wide pool of threads named "zelk-engine" (it belongs to the
// engine runtime), built on first use; halt_blocking_pool (engine_runtime.hpp)
// stops and joins it for a process about to exit.
//
// run_blocking(f) runs `f` on the pool and resumes the awaiting coroutine on
// its own executor with f's result. `f` owns what it works on (move the data
// in and hand it back in the result): the awaiting coroutine may be gone by
// the time the work ends, and nothing may then point into its frame.
//
// THREADING: run_blocking may be awaited from any executor; the pool's threads
// run one callable each at a time.

#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::core {

asio::any_io_executor blocking_executor();

// Returns once every job queued on the pool before the call has finished. An
// io_context that jobs resume on may be destroyed only after that (tests).
void drain_blocking_pool();

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call_blocking(F f) {
  co_return f();
}
}  // namespace detail

// Runs `f` on `executor` (for CPU-heavy work that may use the engine
// runtime's workers, off the engine's strand) and resumes the caller on its
// own executor. The result type must be default-constructible (asio's
// co_spawn needs it).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::any_io_executor executor, F f) {
  co_return co_await asio::co_spawn(std::move(executor), detail::call_blocking(std::move(f)), asio::use_awaitable);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_on(blocking_executor(), std::move(f));
}

}  // namespace zelk::core
