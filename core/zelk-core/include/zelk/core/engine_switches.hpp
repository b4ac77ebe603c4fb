#pragma once
// The two diagnostic switches of the peer path, read from the environment at
// each use: ZELK_PEER_PATH=relay forces the relay (when one is offered), and
// ZELK_E2E_BREAK_PUBLIC=1 (or true) replaces the host's public endpoint by an
// address nobody answers, so that hole punching fails. The lookup is a
// parameter so that each engine (and each test) can have its own.
//
// THREADING: pure apart from the lookup; safe from any thread.

#include <optional>

#include "zelk/core/data_dir.hpp"
#include "zelk/net/rendezvous_msg.hpp"

namespace zelk::core {

// True when ZELK_PEER_PATH is exactly "relay" in any ASCII letter case.
bool relay_forced(const EnvLookup& env = process_env);

// The endpoint unchanged, or, with ZELK_E2E_BREAK_PUBLIC set to "1" or "true"
// (any case), 203.0.113.1 with the same port, after a warning.
std::optional<net::Endpoint> public_endpoint_broken(const std::optional<net::Endpoint>& endpoint,
                                                    const EnvLookup& env = process_env);

}  // namespace zelk::core
