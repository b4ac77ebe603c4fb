#pragma once
// The engine's diagnostic switches, read from the environment at each use
// through a lookup that each engine (and each test) can have its own. This is
// the one reader of the ZELK_* switches: the peer path's two are here, and
// the media choices (media_selection.hpp) ask switch_is.
//
// ZELK_PEER_PATH=relay forces the relay (when one is offered), and
// ZELK_E2E_BREAK_PUBLIC=1 (or true) replaces the host's public endpoint by an
// address nobody answers, so that hole punching fails.
//
// THREADING: pure apart from the lookup; safe from any thread.

#include <optional>
#include <string_view>

#include "trust/data_dir.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::core {

// True when the variable `name` is the whole word `word` (lower case) in any
// ASCII letter case; no trimming, so "noop " is not "noop".
bool switch_is(const EnvLookup& env, std::string_view name, std::string_view word);

// True when ZELK_PEER_PATH is exactly "relay" in any ASCII letter case.
bool relay_forced(const EnvLookup& env = process_env);

// The endpoint unchanged, or, with ZELK_E2E_BREAK_PUBLIC set to "1" or "true"
// (any case), 203.0.113.1 with the same port, after a warning.
std::optional<net::Endpoint> public_endpoint_broken(const std::optional<net::Endpoint>& endpoint,
                                                    const EnvLookup& env = process_env);

}  // namespace zelk::core
