#pragma once
// The bodies of the operation exports, one per line of exports.txt and named
// after it. Synchronous bodies return their reply; asynchronous ones return
// the work that yields it (see call_frame.hpp for where each part runs).
//
// THREADING: see call_frame.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "args.hpp"
#include "event_sink.hpp"
#include "handle.hpp"
#include "value.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/core/viewer.hpp"

namespace zelk::ffi {

// The object behind a ZelkSession handle.
struct ZelkSession {
  std::shared_ptr<core::ViewerSession> session;
};

template <>
struct HandleTraits<ZelkApp> {
  static constexpr std::uint32_t kTag = 0x5a41'5050;  // "ZAPP"
  static constexpr const char* kName = "ZelkApp";
};
template <>
struct HandleTraits<ZelkSession> {
  static constexpr std::uint32_t kTag = 0x5a53'4553;  // "ZSES"
  static constexpr const char* kName = "ZelkSession";
};

namespace ops {

using Work = asio::awaitable<Value>;

Value ZelkApp_my_id(ZelkApp& app);
Value ZelkApp_fingerprint(ZelkApp& app);
Value ZelkApp_is_host(ZelkApp& app);
Value ZelkApp_is_personal(ZelkApp& app);
Value ZelkApp_session_password(ZelkApp& app);
Value ZelkApp_set_session_password(ZelkApp& app, std::string password);
Value ZelkApp_set_consent(ZelkApp& app, bool allow, net::Permissions permissions);
Value ZelkApp_end_hosting_session(ZelkApp& app);
Value ZelkApp_start_pairing(ZelkApp& app);
Value ZelkApp_cancel_pairing(ZelkApp& app);
Value ZelkApp_active_pairing(ZelkApp& app);
Value ZelkApp_paired_devices(ZelkApp& app);
Value ZelkApp_unpair_device(ZelkApp& app, std::string key);
Value ZelkApp_pinned_hosts(ZelkApp& app);
Value ZelkApp_forget_host(ZelkApp& app, std::string peer_id);
Work ZelkApp_connect(ZelkApp& app, std::string peer_id, std::string password);
Work ZelkApp_pair(ZelkApp& app, std::string peer_id, std::string code, std::string name);
Work ZelkApp_host_send_chat(ZelkApp& app, std::string text);
Work ZelkApp_host_send_file(ZelkApp& app, std::string path);
Work ZelkApp_start_hosting(ZelkApp& app, EventSink sink);

Work ZelkSession_events(ZelkSession& s, EventSink sink);
Work ZelkSession_link_path(ZelkSession& s);
Work ZelkSession_permissions(ZelkSession& s);
Work ZelkSession_remote_addr(ZelkSession& s);
Work ZelkSession_send_pointer(ZelkSession& s, double x, double y, std::int32_t button, bool down);
Work ZelkSession_send_scroll(ZelkSession& s, double dx, double dy);
Work ZelkSession_send_key(ZelkSession& s, std::uint32_t usage, bool down, std::uint32_t modifiers);
Work ZelkSession_set_monitor(ZelkSession& s, std::uint32_t index);
Work ZelkSession_set_quality(ZelkSession& s, Quality quality);
Work ZelkSession_reboot(ZelkSession& s, bool safe_mode);
Work ZelkSession_send_chat(ZelkSession& s, std::string text);
Work ZelkSession_send_file(ZelkSession& s, std::string path);
Work ZelkSession_disconnect(ZelkSession& s);

// For tests: every zelk_app_new from now on passes its engine's timings
// through `tune` first (an empty function: the product's timings).
void tune_new_engines(std::function<void(core::EngineTuning&)> tune);

Work zelk_app_new(std::string rendezvous, std::string display_name, std::string role, std::string data_dir,
                  bool personal);
Work agent_request(std::string request);

}  // namespace ops
}  // namespace zelk::ffi
