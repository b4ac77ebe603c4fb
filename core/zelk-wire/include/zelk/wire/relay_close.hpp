#pragma once
// The QUIC application close codes with which the relay ends a leg it will not
// carry. Engines close their own connections with 0 and 1, so a client can
// tell the relay's close from its peer's and say why it was turned away.
//
// Threading: constants.

#include <cstdint>

namespace zelk::net {

// A leg whose admission was missing, malformed or not brokered.
inline constexpr std::uint64_t kRelayCloseRefused = 3;
// A leg whose partner did not arrive in time.
inline constexpr std::uint64_t kRelayCloseNoPartner = 4;
// A leg whose partner vanished without an application close.
inline constexpr std::uint64_t kRelayClosePeerLost = 5;
// A leg for a session the relay has no room for.
inline constexpr std::uint64_t kRelayCloseBusy = 6;

}  // namespace zelk::net
