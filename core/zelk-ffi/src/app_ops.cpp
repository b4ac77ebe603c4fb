// The bodies of zelk_app_new and of the ZelkApp exports.
#include <mutex>
#include <utility>

#include "app_inputs.hpp"
#include "call_frame.hpp"
#include "event_pump.hpp"
#include "ops.hpp"
#include "rendezvous_address.hpp"
#include "records.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/viewer_pairing.hpp"

namespace zelk::ffi::ops {
namespace {

// The list follows the header's handle form: the address, then kHandleSizeHint.
Value handle_result(std::uintptr_t address) {
  std::vector<Value> items;
  items.push_back(Value::i64(static_cast<std::int64_t>(address)));
  items.push_back(Value::i64(kHandleSizeHint));
  return Value::list(std::move(items));
}

// The error reply of an inner task that ran (its own error) or did not (the hop's failure).
template <class T>
Value failed(const Hop<zelk::Result<T>>& outcome) {
  // When the hop ran, outcome holds the inner Result, and its error is reported; otherwise the
  // hop's own Failure is reported.
  return error_reply(report(outcome ? Failure::of(outcome->error()) : outcome.error()));
}

template <class T>
Value failed_coded(const Hop<zelk::Result<T>>& outcome) {
  // Like failed, but the error reply carries classify's text for whichever level failed.
  return error_reply(outcome ? classify(outcome->error()) : classify(outcome.error()));
}

template <class T>
Value trust_failure(const core::TrustResult<T>& result) {
  // A trust error yields only its message, with no chain of causes.
  return error_reply(result.error().message());
}

FfiPairingCode pairing_record(const core::ActivePairing& pairing) {
  // The code is sent twice, raw and in display form, and the expiry is cast to i64.
  return FfiPairingCode{pairing.code, core::format_pairing_code(pairing.code),
                        static_cast<std::int64_t>(pairing.expires_at)};
}

FfiPinnedHost pinned_host_record(core::PinnedHost host) {
  // The fingerprint is the first 16 characters of the key's hex text, in groups of four.
  return FfiPinnedHost{std::move(host.device_id), std::move(host.name), group_fingerprint(core::key_hex(host.key)),
                       static_cast<std::int64_t>(host.paired_at)};
}

// The inner tasks hold their own references for as long as they run.
asio::awaitable<zelk::Result<std::shared_ptr<core::HostingHandle>>> hosting_task(
    std::shared_ptr<core::Engine> engine, std::string password, net::Permissions flags) {
  // Only the permissions are set; every other host option keeps its default.
  core::HostOptions options;
  options.permissions = flags;
  // The run goes into a shared_ptr so that later exports and the chat and file tasks can share it.
  co_return std::make_shared<core::HostingHandle>(
      core::start_hosting_run(std::move(engine), std::move(password), std::move(options)));
}

asio::awaitable<zelk::Result<core::ChatMessage>> host_chat_task(std::shared_ptr<core::HostingHandle> run,
                                                                std::string text) {
  co_return co_await run->host_send_chat(std::move(text));
}

asio::awaitable<zelk::Result<void>> host_file_task(std::shared_ptr<core::HostingHandle> run, std::string path) {
  co_return co_await run->host_send_file(std::move(path));
}

// This is the reply of the host exports when no hosting run exists.
Value stream_closed() { return error_reply(core::EngineError::stream_closed().message()); }

std::mutex tuning_mu;
// The mutex guards the hook, because tests set it while engines may be starting on other threads.
std::function<void(core::EngineTuning&)> tuning_for_tests;

core::EngineTuning engine_tuning() {
  core::EngineTuning tuning;
  std::lock_guard lock(tuning_mu);
  // Engines started afterwards get the hook's changes; with no hook, every field keeps its
  // default.
  if (tuning_for_tests) tuning_for_tests(tuning);
  return tuning;
}

}  // namespace

void tune_new_engines(std::function<void(core::EngineTuning&)> tune) {
  std::lock_guard lock(tuning_mu);
  tuning_for_tests = std::move(tune);
}

Work zelk_app_new(std::string rendezvous, std::string display_name, std::string role, std::string data_dir,
                  bool personal) {
  // An address that fails to resolve ends the call before any engine starts, and its text becomes
  // the error reply.
  auto address = co_await resolve_rendezvous(std::move(rendezvous));
  if (!address) co_return error_reply(address.error());
  auto parsed = parse_role(role);
  core::EngineConfig config;
  config.rendezvous_host = std::move(address->host);
  config.display_name = std::move(display_name);
  config.data_dir = data_dir_argument(data_dir);
  config.rendezvous_socket_addr = address->endpoint;
  config.role = parsed.role;
  config.personal = personal;
  config.tuning = engine_tuning();
  auto started = co_await run_on_engine(core::start_engine(std::move(config)));
  // This covers both levels: the hop failing and start_engine failing.
  if (!started || !*started) co_return failed(started);
  auto keeper = core::EngineKeeper::keep(std::move(**started), engine_executor());
  // Each new handle gets its own random six-digit password, and the role decides whether it counts
  // as a viewer.
  auto state = std::make_shared<ZelkAppState>(std::move(keeper), random_session_password(), parsed.is_viewer);
  co_return success(handle_result(new_handle<ZelkApp>(ZelkApp{std::move(state)})));
}

Value ZelkApp_my_id(ZelkApp& app) { return success(Value::text(app.state->engine()->device_id())); }

Value ZelkApp_fingerprint(ZelkApp& app) {
  return success(Value::text(group_fingerprint(app.state->engine()->identity()->key_hex())));
}

// Anything that is not a viewer counts as host, the agent role included.
Value ZelkApp_is_host(ZelkApp& app) { return success(Value::boolean(!app.state->is_viewer())); }

Value ZelkApp_is_personal(ZelkApp& app) { return success(Value::boolean(app.state->engine()->config().personal)); }

Value ZelkApp_session_password(ZelkApp& app) { return success(Value::text(app.state->session_password())); }

Value ZelkApp_set_session_password(ZelkApp& app, std::string password) {
  // An empty password would let anyone in who knows the PC ID.
  if (password.empty()) return error_reply("the session password must not be empty");
  // A running host takes the new password at once; the stored copy is what later start_hosting
  // calls use.
  if (auto run = app.state->hosting()) run->set_session_password(password);
  app.state->set_session_password(std::move(password));
  return success(Value::null());
}

Value ZelkApp_set_consent(ZelkApp& app, bool allow, net::Permissions permissions) {
  // A refusal stores no permissions, so a later start_hosting hosts with none.
  auto flags = allow ? permissions : net::Permissions{};
  app.state->set_host_permissions(flags);
  bool answered = false;
  if (auto run = app.state->hosting()) {
    // nullopt tells the run to refuse. answered only goes to the log; the reply is success either
    // way.
    answered = run->answer_consent(allow ? core::ConsentDecision(flags) : std::nullopt);
  }
  log::info("zelk_ffi::api", "consent decision", {log::kv("allow", allow), log::kv("answered", answered)});
  return success(Value::null());
}

Value ZelkApp_end_hosting_session(ZelkApp& app) {
  auto run = app.state->hosting();
  // The reply is false when there is no hosting run.
  return success(Value::boolean(run && run->end_hosting_session()));
}

Value ZelkApp_start_pairing(ZelkApp& app) {
  auto started = app.state->engine()->trust()->begin_pairing();
  if (!started) return trust_failure(started);
  return success(encode_pairing_code(pairing_record(*started)));
}

Value ZelkApp_cancel_pairing(ZelkApp& app) {
  auto cleared = app.state->engine()->trust()->clear_pairing();
  if (!cleared) return trust_failure(cleared);
  return success(Value::null());
}

Value ZelkApp_active_pairing(ZelkApp& app) {
  auto pairing = app.state->engine()->trust()->current_pairing();
  // The reply is null when no pairing is active.
  return success(pairing ? encode_pairing_code(pairing_record(*pairing)) : Value::null());
}

Value ZelkApp_paired_devices(ZelkApp& app) {
  std::vector<Value> items;
  for (auto& device : app.state->engine()->trust()->list_paired_devices()) {
    auto key = core::key_hex(device.key);
    auto fingerprint = group_fingerprint(key);
    std::optional<std::int64_t> last_seen;
    // An unknown last_seen stays absent and is encoded as a missing optional field.
    if (device.last_seen) last_seen = static_cast<std::int64_t>(*device.last_seen);
    items.push_back(encode_paired_device(FfiPairedDevice{std::move(key), std::move(fingerprint),
                                                         std::move(device.name),
                                                         static_cast<std::int64_t>(device.paired_at), last_seen}));
  }
  return success(Value::list(std::move(items)));
}

Value ZelkApp_unpair_device(ZelkApp& app, std::string key) {
  // The bool tells whether a device with that key was removed.
  auto removed = app.state->engine()->trust()->unpair_device(key);
  if (!removed) return trust_failure(removed);
  return success(Value::boolean(*removed));
}

Value ZelkApp_pinned_hosts(ZelkApp& app) {
  std::vector<Value> items;
  for (auto& host : app.state->engine()->trust()->list_pinned_hosts()) {
    items.push_back(encode_pinned_host(pinned_host_record(std::move(host))));
  }
  return success(Value::list(std::move(items)));
}

Value ZelkApp_forget_host(ZelkApp& app, std::string peer_id) {
  auto removed = app.state->engine()->trust()->remove_pinned_host(peer_id);
  if (!removed) return trust_failure(removed);
  return success(Value::boolean(*removed));
}

Work ZelkApp_connect(ZelkApp& app, std::string peer_id, std::string password) {
  auto keeper = app.state->keeper();
  // This waits for the keeper's registered engine, so a connect after a lost rendezvous link uses
  // the engine that registered again.
  auto engine = co_await run_on_engine(keeper->registered());
  if (!engine || !*engine) co_return failed_coded(engine);
  auto connected = co_await run_on_engine(core::connect(std::move(**engine), std::move(peer_id), std::move(password)));
  if (!connected || !*connected) co_return failed_coded(connected);
  co_return success(handle_result(new_handle<ZelkSession>(ZelkSession{std::move(**connected)})));
}

Work ZelkApp_pair(ZelkApp& app, std::string peer_id, std::string code, std::string name) {
  auto keeper = app.state->keeper();
  auto engine = co_await run_on_engine(keeper->registered());
  if (!engine || !*engine) co_return failed_coded(engine);
  auto paired = co_await run_on_engine(
      core::pair(std::move(**engine), pc_id_digits(peer_id), std::move(code), std::move(name)));
  if (!paired || !*paired) co_return failed_coded(paired);
  co_return success(encode_pinned_host(pinned_host_record(std::move(**paired))));
}

Work ZelkApp_start_hosting(ZelkApp& app, EventSink sink) {
  // The local shared_ptr keeps the state alive across every suspension below.
  auto state = app.state;
  // One start at a time: each replaces the run that was current when it began.
  auto turn = co_await state->hosting_turn().lock();
  // After a lost rendezvous link, the fresh engine that registered again.
  auto registered = co_await run_on_engine(state->keeper()->registered());
  if (!registered || !*registered) co_return failed(registered);
  auto engine = std::move(**registered);
  auto password = state->session_password();
  auto flags = state->host_permissions();
  core::mark_hosting(*engine, true);
  // The password and permissions are read once, when the start begins; later changes reach the run
  // through set_session_password and set_consent.
  auto started = co_await run_on_engine(hosting_task(engine, std::move(password), flags));
  if (!started || !*started) co_return failed(started);
  auto run = std::move(**started);
  auto events = run->take_events();
  // The sink is stored along with the run, so host_send_chat can echo into the same stream the
  // pump feeds.
  state->replace_hosting(run, sink);
  // From here on the pump forwards the run's events to the sink.
  spawn_event_pump(std::move(*events), std::move(sink));
  co_return success(Value::null());
}

Work ZelkApp_host_send_chat(ZelkApp& app, std::string text) {
  auto state = app.state;
  auto run = state->hosting();
  // With no hosting run, the reply is the stream-closed error, and nothing is sent.
  if (!run) co_return stream_closed();
  auto sent = co_await run_on_engine(host_chat_task(std::move(run), std::move(text)));
  if (!sent || !*sent) co_return failed(sent);
  // The host's own line goes straight to its stream, with the id and time it was sent with.
  if (auto sink = state->host_event_sink()) {
    auto line = std::move(**sent);
    FfiSessionEvent echo;
    echo.kind = FfiEventKind::Chat;
    echo.chat = FfiChat{std::move(line.id), std::move(line.text), line.ts, true};
    sink->add(std::move(echo));
  }
  co_return success(Value::null());
}

Work ZelkApp_host_send_file(ZelkApp& app, std::string path) {
  auto run = app.state->hosting();
  // As with chat, no run means the stream-closed error.
  if (!run) co_return stream_closed();
  auto sent = co_await run_on_engine(host_file_task(std::move(run), std::move(path)));
  // A failure to send the file, or a failed hop, becomes an error reply; success carries no
  // payload.
  if (!sent || !*sent) co_return failed(sent);
  co_return success(Value::null());
}

}  // namespace zelk::ffi::ops
