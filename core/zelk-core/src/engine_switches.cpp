/*
 * Reads environment switches through an injected lookup and matches their values against fixed
 * words without regard to ASCII case; one switch forces relay paths, another replaces a known
 * public endpoint with a fixed host while keeping its port.
 */
#include "engine_switches.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "zelk/base/log.hpp"
#include "zelk/net/candidates.hpp"

namespace zelk::core {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Each char is cast to unsigned char before tolower, since passing a negative char value is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// An unset variable yields false, never a match.
bool switch_is(const EnvLookup& env, std::string_view name, std::string_view word) {
  auto v = env(name);
  return v && equals_ignoring_ascii_case(*v, word);
}

bool relay_forced(const EnvLookup& env) { return switch_is(env, "ZELK_PEER_PATH", "relay"); }

std::optional<net::Endpoint> public_endpoint_broken(const std::optional<net::Endpoint>& endpoint, const EnvLookup& env) {
  if (!endpoint) return std::nullopt;
  constexpr std::string_view kSwitch = "ZELK_E2E_BREAK_PUBLIC";
  // Only "1" or "true", in any case, trigger the override; anything else returns the endpoint
  // unchanged.
  if (!switch_is(env, kSwitch, "1") && !switch_is(env, kSwitch, "true")) return endpoint;
  log::warn("zelk_core::engine", "ZELK_E2E_BREAK_PUBLIC=1: treating the public endpoint as unreachable",
            {log::kv("original", net::endpoint_text(*endpoint))});
  // The port is copied from the input endpoint.
  return net::Endpoint{"203.0.113.1", endpoint->port};
}

}  // namespace zelk::core
