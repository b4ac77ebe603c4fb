#include "zelk/agent/control_requests.hpp"

#include <algorithm>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "text_utf8.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/trust_store.hpp"

namespace zelk::agent {
namespace {

constexpr std::string_view kTarget = "zelk_agent::ctl";

core::TrustStore trust_store(std::chrono::milliseconds lock_wait = kTrustLockWait) {
  core::TrustStore::Options options;
  options.lock_wait = lock_wait;
  return core::TrustStore(agent_data_dir(), std::move(options));
}

control::Reply error_reply(std::string message) { return control::ErrorReply{std::move(message)}; }

control::Reply status(HostContext& context) {
  auto engine = context.engine();
  auto store = trust_store();
  auto paired = store.list_paired_devices();
  control::Status s;
  s.version = std::string(kAgentVersion);
  s.online = engine != nullptr;
  if (engine) {
    s.device_id = engine->device_id();
    s.public_key = engine->public_key_hex();
  }
  context.with_status([&](const AgentStatus& st) {
    if (st.connected) {
      s.connected = *st.connected;
      for (const auto& d : paired) {
        if (core::key_hex(d.key).starts_with(*st.connected)) {
          s.connected = d.name;
          break;
        }
      }
    }
    if (auto code = store.current_pairing()) {
      s.pairing = control::Code{code->code, static_cast<std::int64_t>(code->expires_at)};
    }
    for (const auto& d : paired) {
      std::optional<std::int64_t> last_seen;
      if (d.last_seen) last_seen = static_cast<std::int64_t>(*d.last_seen);
      s.paired.push_back(control::Device{core::key_hex(d.key), d.name, static_cast<std::int64_t>(d.paired_at), last_seen});
    }
    for (const auto& e : st.events) {
      s.events.push_back(control::Event{
          e.seq, e.kind == EventKind::Paired ? control::EventKind::Paired : control::EventKind::Alert, e.text});
    }
  });
  return s;
}

control::Reply start_pairing(std::chrono::milliseconds lock_wait) {
  auto store = trust_store(lock_wait);
  auto code = store.begin_pairing();
  if (!code) return error_reply(AgentError("could not save the pairing code", code.error().message()).full());
  log::info(kTarget, "pairing code issued from Brevane");
  return control::Code{code->code, static_cast<std::int64_t>(code->expires_at)};
}

control::Reply cancel_pairing(std::chrono::milliseconds lock_wait) {
  auto store = trust_store(lock_wait);
  if (auto r = store.clear_pairing(); !r) return error_reply(r.error().message());
  return control::Done{true};
}

control::Reply unpair(std::string_view key_text, std::chrono::milliseconds lock_wait) {
  auto key = core::parse_key_hex(trim_unicode_space(key_text));
  if (!key) return error_reply("not a device key");
  auto store = trust_store(lock_wait);
  auto removed = store.remove_paired_device(*key);
  if (!removed) return error_reply(removed.error().message());
  log::info(kTarget, "device removed from Brevane", {log::kv("changed", *removed)});
  return control::Done{*removed};
}

// One password change at a time, from the file to the context: the
// password stored, the engine's and the context's are then always the same
// one, that of the last request answered "done".
std::mutex& password_change_mutex() {
  static std::mutex mu;
  return mu;
}

control::Reply set_password(HostContext& context, const std::string& password) {
  if (!valid_utf8(password)) return error_reply("the access password is not valid UTF-8");
  if (trim_unicode_space(password).empty()) return error_reply("the access password must not be empty");
  std::lock_guard serial(password_change_mutex());
  auto config = load_config();
  if (!config) return error_reply(config.error().full());
  if (auto p = protect_password(*config, password); !p) return error_reply(p.error().full());
  if (auto saved = save_config(*config); !saved) return error_reply(saved.error().full());
  context.with_engine([&](HostedEngine* engine) {
    if (engine != nullptr) engine->set_session_password(password);
  });
  context.set_password(password);
  log::info(kTarget, "access password changed from Brevane");
  return control::Done{true};
}

control::Reply disconnect(HostContext& context) {
  bool ended = context.with_engine([](HostedEngine* engine) { return engine != nullptr && engine->end_hosting_session(); });
  return control::Done{ended};
}

// Where requests that wait on a file lock or write files run, so that no
// such wait holds up a thread of the session host's runtime. Changes of
// trust.json take turns on one thread (they would take turns on its lock
// anyway); password changes have their own, so a held trust lock never holds
// them up. Built on first use, never shut down.
asio::thread_pool& trust_lane() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

asio::thread_pool& password_lane() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

bool changes_trust(const control::Request& request) {
  return std::holds_alternative<control::StartPairingRequest>(request) ||
         std::holds_alternative<control::CancelPairingRequest>(request) ||
         std::holds_alternative<control::UnpairRequest>(request);
}

// The lock wait counts from when the request came, not from its turn on the
// lane: a request behind others still has its answer within the wait. A
// request whose client was dropped meanwhile is skipped.
asio::awaitable<control::Reply> handle_on_lane(control::Request request, std::shared_ptr<HostContext> context,
                                               std::stop_token dropped,
                                               std::chrono::steady_clock::time_point lock_deadline) {
  if (dropped.stop_requested()) co_return error_reply("the client was dropped");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lock_deadline - std::chrono::steady_clock::now());
  co_return handle_request(request, *context, std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace

asio::awaitable<control::Reply> reply_off_runtime(std::string line, std::shared_ptr<HostContext> context,
                                                  std::stop_token dropped,
                                                  std::chrono::milliseconds trust_lock_wait) {
  auto request = control::read_request(line);
  if (!request) co_return error_reply("bad request: " + request.error().message());
  bool trust = changes_trust(*request);
  if (!trust && !std::holds_alternative<control::SetPasswordRequest>(*request)) {
    co_return handle_request(*request, *context);
  }
  auto deadline = std::chrono::steady_clock::now() + trust_lock_wait;
  co_return co_await asio::co_spawn(trust ? trust_lane() : password_lane(),
                                    handle_on_lane(std::move(*request), std::move(context), std::move(dropped), deadline),
                                    asio::use_awaitable);
}

void settle_request_threads() {
  // Each lane is one thread taking its work in order: once a marker posted
  // now has run, everything posted before it has finished.
  for (asio::thread_pool* lane : {&trust_lane(), &password_lane()}) {
    std::promise<void> reached;
    asio::post(*lane, [&reached] { reached.set_value(); });
    reached.get_future().wait();
  }
}

control::Reply handle_request(const control::Request& request, HostContext& context,
                              std::chrono::milliseconds trust_lock_wait) {
  return std::visit(
      [&](const auto& r) -> control::Reply {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, control::StatusRequest>) {
          return status(context);
        } else if constexpr (std::is_same_v<T, control::StartPairingRequest>) {
          return start_pairing(trust_lock_wait);
        } else if constexpr (std::is_same_v<T, control::CancelPairingRequest>) {
          return cancel_pairing(trust_lock_wait);
        } else if constexpr (std::is_same_v<T, control::UnpairRequest>) {
          return unpair(r.key, trust_lock_wait);
        } else if constexpr (std::is_same_v<T, control::SetPasswordRequest>) {
          return set_password(context, r.password);
        } else {
          return disconnect(context);
        }
      },
      request);
}

}  // namespace zelk::agent
