/*
 * Turns caught exceptions into the texts of fault replies and of engine-task failures, and hands
 * out the task numbers those texts name.
 */
#include "call_frame.hpp"

#include <atomic>
#include <system_error>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

namespace zelk::ffi {

std::string fault_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "fault of an unknown kind";
  }
}

std::string describe_task_failure(std::uint64_t task, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& ex) {
    // operation_aborted is the only error read as a cancellation; every other system error is
    // reported as a panic with its message.
    if (ex.code() == asio::error::operation_aborted) return fmt::format("task {} was cancelled", task);
    return fmt::format("task {} panicked with message {:?}", task, std::string(ex.what()));
  } catch (const std::exception& ex) {
    return fmt::format("task {} panicked with message {:?}", task, std::string(ex.what()));
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> counter{0};
  // Pre-increment, so numbering starts at 1; the atomic keeps numbers unique across threads.
  return ++counter;
}

}  // namespace zelk::ffi
