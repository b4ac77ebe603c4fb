#pragma once
// The frame every operation export shares (the export definitions made from
// exports.txt call into it).
//
// call_sync<&body>(handle, args...): on the caller's thread, take the
// handle's reference over (0 faults with "assertion failed: raw != 0", and
// so does anything that is no live handle of the body's type),
// decode the arguments (args.hpp), refuse to block a thread of the library's
// runtimes, run the body and return its reply. Any fault becomes a fault
// reply; the call's reference is dropped in every case.
//
// call_async<&body>(port, [handle], args...): the same taking over and
// decoding on the caller's thread, then the body is started on the bridge
// executor, which posts its reply to `port`; a fault before that is posted
// as a fault reply, and so is a fault inside the body. Calling the body
// happens on the caller's thread: a body that is a plain function (not a
// coroutine) does its first step there, which is how a session's commands
// keep the order of the calls; a coroutine body does nothing before the
// executor runs it. After zelkapp_shutdown every call is a fault.
//
// run_on_engine(task): the hop onto the engine runtime. Yields the task's
// own result, or, when the task did not run to its end (it threw, or was
// cancelled), the Failure "engine task failed: task N panicked ...".
//
// THREADING: exports may be called on any thread; bodies run on the bridge
// executor and hand engine work to the engine runtime.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "args.hpp"
#include "event_sink.hpp"
#include "failure.hpp"
#include "handle.hpp"
#include "post.hpp"
#include "runtimes.hpp"
#include "value.hpp"

namespace zelk::ffi {

// The text of a fault reply for a caught exception.
std::string fault_text(std::exception_ptr e);
// "task N was cancelled", "task N panicked", "task N panicked with message \"...\"".
std::string describe_task_failure(std::uint64_t task, std::exception_ptr e);
std::uint64_t next_task_number();

template <class T>
using Hop = std::expected<T, Failure>;

template <class T>
asio::awaitable<Hop<T>> run_on_engine(asio::awaitable<T> task) {
  // The outcome comes back as a value, exception included, rather than through
  // a co_await inside try/catch: g++ 12 destroyed locals of such coroutines twice.
  const auto number = next_task_number();
  if constexpr (std::is_void_v<T>) {
    auto [failure] = co_await asio::co_spawn(engine_executor(), std::move(task),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (failure) co_return std::unexpected(Failure::engine_task(describe_task_failure(number, failure)));
    co_return Hop<T>{};
  } else {
    auto [failure, value] = co_await asio::co_spawn(engine_executor(), std::move(task),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (failure) co_return std::unexpected(Failure::engine_task(describe_task_failure(number, failure)));
    co_return std::move(value);
  }
}

namespace frame {

template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
inline constexpr bool kIsHandleObject = requires { HandleTraits<T>::kTag; };

template <class Tuple>
struct Tail;
template <class H, class... R>
struct Tail<std::tuple<H, R...>> {
  using type = std::tuple<R...>;
};

template <class C>
auto take(C c) {
  if constexpr (std::is_same_v<C, zk_byte_buffer*>) {
    return OwnedBuffer(c);
  } else if constexpr (std::is_same_v<C, std::uint8_t*>) {
    return OwnedPermissions(c);
  } else {
    return c;
  }
}

template <class P, class O>
P decode(O& owned) {
  if constexpr (std::is_same_v<P, std::string>) {
    return owned.text();
  } else if constexpr (std::is_same_v<P, EventSink>) {
    return EventSink(parse_sink_port(owned.text()));
  } else if constexpr (std::is_same_v<P, net::Permissions>) {
    return owned.flags();
  } else if constexpr (std::is_same_v<P, Quality>) {
    return quality_from_index(owned);
  } else if constexpr (std::is_same_v<P, bool>) {
    return owned != 0;
  } else {
    static_assert(std::is_same_v<P, O>, "no decoding from this C type to this parameter type");
    return owned;
  }
}

// Decodes the owned C arguments from position Offset on into the body's parameters, left to right.
template <class Params, std::size_t Offset, class Owned, std::size_t... I>
Params decode_all(Owned& owned, std::index_sequence<I...>) {
  return Params{decode<std::tuple_element_t<I, Params>>(std::get<I + Offset>(owned))...};
}

// After zelkapp_shutdown nothing runs any more: a call is answered at once
// (for an asynchronous one, should a post function be installed again).
inline void refuse_after_shutdown() {
  if (runtimes_halted()) throw Fault("the library has been shut down (zelkapp_shutdown)");
}

inline void post_fault(std::int64_t port, std::exception_ptr e) noexcept {
  try {
    post(port, fault_reply(fault_text(e)));
  } catch (...) {
    // Nothing can be said any more.
  }
}

inline asio::awaitable<void> finish(std::int64_t port, asio::awaitable<Value> work) {
  Value reply = co_await std::move(work);
  post(port, std::move(reply));
}

template <class Object>
asio::awaitable<void> finish_holding(std::int64_t port, HandleRef<Object> handle, asio::awaitable<Value> work) {
  Value reply = co_await std::move(work);
  handle.reset();
  post(port, std::move(reply));
}

}  // namespace frame

template <auto Body, class... C>
zk_value* call_sync(std::uintptr_t that, C... c) noexcept {
  using Traits = frame::BodyTraits<decltype(Body)>;
  using Object = std::tuple_element_t<0, typename Traits::Params>;
  using Args = typename frame::Tail<typename Traits::Params>::type;
  try {
    auto owned = std::make_tuple(frame::take(c)...);
    frame::refuse_after_shutdown();
    auto handle = HandleRef<Object>::adopt(that);
    auto args = frame::decode_all<Args, 0>(owned, std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (on_library_thread()) throw Fault("a synchronous export cannot block a thread of the library's runtimes");
    Value reply = std::apply([&](auto&... a) { return Body(handle.object(), std::move(a)...); }, args);
    handle.reset();
    return reply.release();
  } catch (...) {
    try {
      return fault_reply(fault_text(std::current_exception())).release();
    } catch (...) {
      return nullptr;
    }
  }
}

template <auto Body, class... C>
void call_async(std::int64_t port, C... c) noexcept {
  using Traits = frame::BodyTraits<decltype(Body)>;
  using Params = typename Traits::Params;
  auto on_fault = [port](std::exception_ptr e) {
    if (e) frame::post_fault(port, e);
  };
  try {
    auto owned = std::make_tuple(frame::take(c)...);
    frame::refuse_after_shutdown();
    if constexpr (std::tuple_size_v<Params> > 0 && frame::kIsHandleObject<std::tuple_element_t<0, Params>>) {
      using Object = std::tuple_element_t<0, Params>;
      using Args = typename frame::Tail<Params>::type;
      auto handle = HandleRef<Object>::adopt(std::get<0>(owned));
      auto args = frame::decode_all<Args, 1>(owned, std::make_index_sequence<std::tuple_size_v<Args>>{});
      auto work = std::apply([&](auto&... a) { return Body(handle.object(), std::move(a)...); }, args);
      asio::co_spawn(bridge_executor(), frame::finish_holding(port, std::move(handle), std::move(work)), on_fault);
    } else {
      auto args = frame::decode_all<Params, 0>(owned, std::make_index_sequence<std::tuple_size_v<Params>>{});
      auto work = std::apply([&](auto&... a) { return Body(std::move(a)...); }, args);
      asio::co_spawn(bridge_executor(), frame::finish(port, std::move(work)), on_fault);
    }
  } catch (...) {
    frame::post_fault(port, std::current_exception());
  }
}

}  // namespace zelk::ffi
