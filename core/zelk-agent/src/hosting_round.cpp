/*
 * Runs one hosting round: it resolves the rendezvous address, starts an engine in the agent role,
 * records its device id, starts a hosting run with the context's current password, and publishes
 * the run in the context so control connections can reach it. It then consumes the run's events,
 * answering consent from the allow list for the label of the latest incoming connect and mirroring
 * peers, pairings and alerts into the status. It returns the link-closed text once the event
 * stream ends, failing early only if resolution or engine start fails.
 */
#include "zelk/agent/hosting_round.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "text_utf8.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/agent_state.hpp"
#include "zelk/agent/allow_list.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::agent {
namespace {

constexpr std::string_view kTarget = "zelk_agent::host";
constexpr std::string_view kLinkClosed = "rendezvous link closed";

// Only ASCII digits, so signs and spaces fail; leading zeros pass ("021116" is 21116), and
// anything over 65535 fails, as does a from_chars overflow.
std::optional<std::uint16_t> strict_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The engine of the run as the control socket sees it. The hosting handle is
// used by the run (consent) and by control connections (password, end) at
// once: these operations of a handle may be called from any thread, and
// the handle is never moved or replaced while the run lasts, so no lock of
// ours is held while they start or wake the run's coroutines.
class HostedRun final : public HostedEngine {
 public:
  HostedRun(std::shared_ptr<core::Engine> engine, core::HostingHandle handle)
      : engine_(std::move(engine)), handle_(std::move(handle)) {}

  std::string device_id() const override { return engine_->device_id(); }
  std::string public_key_hex() const override { return engine_->identity()->key_hex(); }
  void set_session_password(const std::string& password) override { handle_.set_session_password(password); }
  bool end_hosting_session() override { return handle_.end_hosting_session(); }
  // Not part of HostedEngine: the event loop answers consent through it.
  bool answer_consent(core::ConsentDecision decision) { return handle_.answer_consent(decision); }

 private:
  const std::shared_ptr<core::Engine> engine_;
  core::HostingHandle handle_;
};

}  // namespace

// Doubled braces print literal braces, giving a struct-like debug line.
std::string permissions_debug(const net::Permissions& p) {
  return fmt::format("Permissions {{ view: {}, control: {}, clipboard: {}, files: {}, audio: {} }}", p.view, p.control,
                     p.clipboard, p.files, p.audio);
}

std::optional<RendezvousTarget> literal_rendezvous(std::string_view text) {
  // The last colon splits off the port, so the colons of a bracketed IPv6 address stay in the
  // host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = strict_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  asio::error_code ec;
  // Only a bracketed host is tried as IPv6; an unbracketed one such as ::1:80 fails the IPv4 parse
  // and is no literal, nor is any name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    // The host is the address's canonical text, not the input as written.
    return RendezvousTarget{v6.to_string(), asio::ip::udp::endpoint(v6, *port)};
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return RendezvousTarget{v4.to_string(), asio::ip::udp::endpoint(v4, *port)};
}

asio::awaitable<AgentResult<RendezvousTarget>> resolve_rendezvous(std::string_view address) {
  std::string text(trim_unicode_space(address));
  // Literals skip the lookup; everything below handles names.
  if (auto literal = literal_rendezvous(text)) co_return *literal;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    co_return agent_fail(AgentError("rendezvous address must be host:port, got " + text));
  }
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  // One leading plus on the port is accepted here but not in literals, so a literal written with a
  // plus falls through to the lookup.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  auto port = strict_port(port_text);
  if (!port) co_return agent_fail(AgentError("invalid port in rendezvous address: " + text));
  // Every leading and trailing bracket is stripped, so "[localhost]" resolves as localhost.
  std::string host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(host.begin());
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();

  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(*port), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return agent_fail(AgentError("cannot resolve " + host + ": " + ec.message()));
  std::vector<asio::ip::udp::endpoint> found;
  for (const auto& entry : results) found.push_back(entry.endpoint());
  std::stable_partition(found.begin(), found.end(), [](const auto& e) { return e.address().is_v4(); });
  if (found.empty()) co_return agent_fail(AgentError("no addresses for " + host));
  // The target keeps the name as typed, not the chosen address.
  co_return RendezvousTarget{host, found.front()};
}

asio::awaitable<AgentResult<std::string>> run_hosting_round(const AgentConfig& config, HostContext& context,
                                                            const RoundOptions& options) {
  auto target = co_await resolve_rendezvous(config.rendezvous);
  if (!target) co_return agent_fail(target.error());

  core::EngineConfig engine_config;
  engine_config.rendezvous_host = target->host;
  engine_config.display_name = config.display_name;
  engine_config.data_dir = agent_data_dir();
  engine_config.rendezvous_socket_addr = target->address;
  engine_config.role = core::Role::Agent;
  engine_config.personal = options.personal;
  engine_config.env = options.env;
  engine_config.tuning = options.tuning;
  auto started = co_await core::start_engine(std::move(engine_config));
  // Only the engine error's message is kept.
  if (!started) co_return agent_fail(AgentError(started.error().message()));
  std::shared_ptr<core::Engine> engine = std::move(*started);

  std::string device_id = engine->device_id();
  log::info(kTarget, "agent registered", {log::text("device_id", device_id), log::text("rendezvous", config.rendezvous)});
  // The device id is written to the agent state once the engine is registered.
  write_agent_state(device_id);

  core::mark_hosting(*engine, true);
  // The password is read once for the run; later changes reach it through set_session_password.
  std::string password = context.password();
  core::HostOptions host_options;
  host_options.permissions = kAgentGrant;
  host_options.timings = options.host_timings;
  host_options.media = options.media;
  auto handle = core::start_hosting_run(engine, std::move(password), std::move(host_options));
  // The event stream is taken before the handle moves into HostedRun.
  auto events = handle.take_events();
  auto run = std::make_shared<HostedRun>(engine, std::move(handle));
  // From here control connections can reach the run through the context.
  context.set_engine(run);

  std::string kept_label;
  // The loop ends when there is no stream or recv yields nothing, after which the round reports
  // the link closed.
  while (events) {
    auto next = co_await events->recv();
    if (!next) break;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, core::event::IncomingConnect>) {
            log::info(kTarget, "incoming connect", {log::text("peer", ev.from)});
            // kept_label holds the connecting peer's label for later consent and authentication
            // events.
            kept_label = ev.from;
          } else if constexpr (std::is_same_v<T, core::event::Authenticated>) {
            log::info(kTarget, "device authenticated",
                      {log::display("perms", permissions_debug(ev.perms)), log::text("peer", kept_label)});
            // Authentication moves the label into the status and leaves kept_label empty for the
            // next connect.
            context.set_connected_peer(std::exchange(kept_label, std::string()));
          } else if constexpr (std::is_same_v<T, core::event::ConsentRequested>) {
            // Consent is decided unattended from the allow list; a refused decision stays
            // default-constructed.
            bool allowed = admits(config, kept_label);
            log::info(kTarget, "unattended consent decision",
                      {log::text("label", kept_label), log::text("name", ev.from), log::kv("allowed", allowed)});
            core::ConsentDecision decision;
            if (allowed) decision = kAgentGrant;
            // False means the run no longer waits for this answer.
            if (!run->answer_consent(decision)) {
              log::warn(kTarget, "consent decision arrived too late (already timed out)");
            }
          } else if constexpr (std::is_same_v<T, core::event::Paired>) {
            log::info(kTarget, "device paired", {log::text("name", ev.name)});
            context.push_event(EventKind::Paired, ev.name);
          } else if constexpr (std::is_same_v<T, core::event::SecurityAlert>) {
            log::warn(kTarget, "security alert", {log::text("message", ev.message)});
            context.push_event(EventKind::Alert, ev.message);
          } else if constexpr (std::is_same_v<T, core::event::Ended>) {
            log::info(kTarget, "session ended", {log::text("reason", ev.reason)});
            context.set_connected_peer(std::nullopt);
          } else if constexpr (std::is_same_v<T, core::event::Error>) {
            log::warn(kTarget, "session error", {log::text("error", ev.text)});
          } else {
            log::debug(kTarget, "agent event", {log::display("other", core::debug_string(*next))});
          }
        },
        *next);
  }
  co_return std::string(kLinkClosed);
}

}  // namespace zelk::agent
