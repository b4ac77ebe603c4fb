#pragma once
// Pairing as a viewer: proves the pairing code that the host shows through
// the handshake in pairing mode and, on success, pins the host's device key
// in the trust store under its PC ID, so that later connects expect exactly
// that key. A pairing never becomes a session: the link is closed ("pairing
// done") as soon as the handshake is over, whatever its outcome.
//
// Only the code's ASCII digits are sent (groups separated by blanks or
// dashes are fine); the host judges the code. Pairing neither looks at the
// pinned hosts nor at the personal mode, and pairing again replaces the
// stored key and name.
//
// Errors: the link's (NoPeerLink, Rendezvous, RelayRefused), the
// handshake's (Rejected "no_pairing" or "bad_signature", AuthFailed for a
// wrong code ...), HostKeyMismatch when the host proved no key, the trust
// store's TrustError; like connect, the whole pairing is bounded (NoPeerLink
// when the bound passes, HostBusy when it passes at the host's door).
//
// THREADING: may be awaited from any executor; it runs on the engine's strand.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/trust_store.hpp"
#include "zelk/core/viewer.hpp"

namespace zelk::core {

asio::awaitable<zelk::Result<PinnedHost>> pair(std::shared_ptr<Engine> engine, std::string peer_id, std::string code,
                                               std::string name, ViewerOptions options = {});

}  // namespace zelk::core
