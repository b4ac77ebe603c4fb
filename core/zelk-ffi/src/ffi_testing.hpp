#pragma once
// For tests: a post function that keeps a text form of every message per
// port (show()), adopting external byte lists the way the application does,
// and waits for messages to arrive (PostRecorder); text arguments and
// synchronous replies the way the application makes and frees them.
//
// THREADING: the post function runs on the library's threads; take() waits
// on the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "args.hpp"
#include "post.hpp"
#include "zelk_ffi.h"

namespace zelk::ffi::testing {

// The test process's state folder ($XDG_STATE_HOME), where the library's log
// file goes: made fresh for each process, so that tests never write into the
// user's own folder nor into another run's, and removed when the process ends.
// The library opens its log once per process, under the first state folder it
// sees, so every suite of the process uses and looks in this one.
class StateHome {
 public:
  StateHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-ffi-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    ::setenv("XDG_STATE_HOME", path_.c_str(), 1);
  }
  StateHome(const StateHome&) = delete;
  StateHome& operator=(const StateHome&) = delete;
  ~StateHome() {
    if (::getpid() != owner_) return;  // a forked child that exits leaves its parent's folder alone
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t owner_ = ::getpid();
  std::filesystem::path path_;
};

inline const StateHome& state_home() {
  static const StateHome home;
  return home;
}

// Set before main, ahead of anything that could start the library's runtime.
inline const bool kStateHomeSet = (state_home(), true);

// [0, "text", null, true, 7, bytes(3), ext(4)]: a compact form of a value.
inline std::string show(const zk_value* v) {
  if (v == nullptr) return "NULL";
  switch (v->kind) {
    case ZK_NULL: return "null";
    case ZK_BOOL: return v->v.b ? "true" : "false";
    case ZK_I32: return fmt::format("{}", v->v.i32);
    case ZK_I64: return fmt::format("{}L", v->v.i64);
    case ZK_F64: return fmt::format("{}d", v->v.f64);
    case ZK_TEXT: return fmt::format("\"{}\"", v->v.text);
    case ZK_BYTES: return fmt::format("bytes({})", v->v.bytes.len);
    case ZK_EXT_BYTES: return fmt::format("ext({})", v->v.ext.len);
    case ZK_LIST: {
      std::string out = "[";
      for (intptr_t i = 0; i < v->v.list.len; ++i) out += (i ? ", " : "") + show(v->v.list.items[i]);
      return out + "]";
    }
    default: return "?";
  }
}

// A byte buffer holding `s`, as the application passes a text.
inline zk_byte_buffer* text_arg(std::string_view s) {
  auto* b = new_byte_buffer(static_cast<std::int32_t>(s.size()));
  if (!s.empty()) std::memcpy(b->ptr, s.data(), s.size());
  return b;
}

// The text form of a synchronous reply, which is then freed.
inline std::string sync_text(zk_value* reply) {
  auto text = show(reply);
  free_value(reply, ExternalBytes::Release);
  return text;
}

class PostRecorder {
 public:
  PostRecorder() {
    instance() = this;
    install_post_function(&PostRecorder::post);
  }
  ~PostRecorder() {
    install_post_function(nullptr);
    instance() = nullptr;
  }

  // The next message posted to `port`, or nullopt after `limit`.
  std::optional<std::string> take(std::int64_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !messages_[port].empty(); })) return std::nullopt;
    auto m = std::move(messages_[port].front());
    messages_[port].pop_front();
    return m;
  }

  // Refuse every message from now on (an application that stopped listening).
  void refuse() {
    std::lock_guard lock(mu_);
    refusing_ = true;
  }

 private:
  static PostRecorder*& instance() {
    static PostRecorder* current = nullptr;
    return current;
  }

  static bool post(std::int64_t port, const zk_value* message) {
    auto* self = instance();
    if (self == nullptr) return false;
    std::lock_guard lock(self->mu_);
    if (self->refusing_) return false;
    self->messages_[port].push_back(show(message));
    self->cv_.notify_all();
    release_external(message);
    return true;
  }

  // Adopted external bytes are released once, as the application would when done with them.
  static void release_external(const zk_value* v) {
    if (v->kind == ZK_EXT_BYTES) v->v.ext.release(v->v.ext.peer);
    if (v->kind == ZK_LIST) {
      for (intptr_t i = 0; i < v->v.list.len; ++i) release_external(v->v.list.items[i]);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::deque<std::string>> messages_;
  bool refusing_ = false;
};

}  // namespace zelk::ffi::testing
