#pragma once
// QUIC application close codes the server and the relay send. Engines close
// their own connections with 0 and 1; the server's codes start above those so
// that a client can tell who ended its connection and why. The relay's codes
// are shared with the engines, which tell their users why the relay turned
// them away.
//
// Threading: constants.

#include <cstdint>
#include <string_view>

#include "zelk/wire/relay_close.hpp"

namespace zelk::rendezvous {

// Orderly ends: shutdown, a newer registration of the same device, silence.
inline constexpr std::uint64_t kCloseNormal = 0;
// The client broke the protocol (bad frame, undecodable message, extra stream).
inline constexpr std::uint64_t kCloseProtocolError = 2;
// A relay leg whose admission was missing, malformed or not brokered.
inline constexpr std::uint64_t kCloseRelayRefused = net::kRelayCloseRefused;
// A relay leg whose partner did not arrive in time.
inline constexpr std::uint64_t kCloseRelayNoPartner = net::kRelayCloseNoPartner;
// A relay leg whose partner vanished without an application close.
inline constexpr std::uint64_t kCloseRelayPeerLost = net::kRelayClosePeerLost;
// A relay leg for a session the relay has no room for (in all, or for one of its devices).
inline constexpr std::uint64_t kCloseRelayBusy = net::kRelayCloseBusy;

inline constexpr std::string_view kReasonShutdown = "server shutting down";
inline constexpr std::string_view kReasonReplaced = "replaced by a newer registration";
inline constexpr std::string_view kReasonSilent = "keepalive timeout";
inline constexpr std::string_view kReasonRelayRefused = "relay admission refused";
inline constexpr std::string_view kReasonRelayNoPartner = "relay partner never arrived";
inline constexpr std::string_view kReasonRelayBusy = "relay busy: too many relayed sessions";

}  // namespace zelk::rendezvous
