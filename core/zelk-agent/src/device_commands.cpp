// `zelk-agent pair`, `devices` and `unpair`: the agent's trust store worked
// on directly, beside a running session host (the store locks its file).
#include <cstdio>
#include <string>

#include "zelk/agent/agent_commands.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/trust_store.hpp"

namespace zelk::agent {
namespace {

// Runs three command-line actions on the trust store in the agent data directory: starting a
// pairing and printing its code, listing paired devices in padded columns, and revoking a device
// by its hex key. Each action opens its own TrustStore, and a failed store write becomes an
// AgentError carrying this message plus the store's error detail.
constexpr std::string_view kStoreNotWritable = "could not write the trust store (run this from an elevated prompt)";

// UTF-8 characters, not bytes, so a name pads to the same column.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (0xC3 0xA9) counts
  // as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kBlanks);
  // Empty or all-blank input gives an empty view, which is still passed to parse_key_hex.
  if (first == std::string_view::npos) return {};
  // The length spans the first to the last non-blank inclusive: for "  ab " first is 2, last is 3,
  // length 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

AgentResult<void> pair_new_device() {
  core::TrustStore store(agent_data_dir());
  auto pairing = store.begin_pairing();
  if (!pairing) return agent_fail(AgentError(std::string(kStoreNotWritable), pairing.error().message()));
  std::printf("Pairing code:  %s\n", core::format_pairing_code(pairing->code).c_str());
  std::printf("Valid for 5 minutes, 3 attempts.\n");
  std::printf("On your phone or other PC: Brevane > Add PC > enter this PC's ID and the code.\n");
  std::printf("(`zelk-agent status` shows this PC's ID.)\n");
  std::fflush(stdout);
  return {};
}

void list_devices() {
  core::TrustStore store(agent_data_dir());
  auto devices = store.list_paired_devices();
  if (devices.empty()) {
    std::printf("No paired devices. Run `zelk-agent pair` to add one.\n");
  }
  for (const auto& d : devices) {
    std::string name = d.name;
    // Names of 24 characters or more get no padding, so later columns shift on those rows.
    if (auto n = char_count(name); n < 24) name.append(24 - n, ' ');
    std::string seen = d.last_seen ? std::to_string(*d.last_seen) : std::string("never");
    std::printf("%s  %s  paired %llu  last seen %s\n", core::key_hex(d.key).c_str(), name.c_str(),
                static_cast<unsigned long long>(d.paired_at), seen.c_str());
  }
  std::fflush(stdout);
}

AgentResult<void> revoke_device(std::string_view key) {
  auto parsed = core::parse_key_hex(trim_blanks(key));
  if (!parsed) return agent_fail(AgentError("not a device key; copy it from `zelk-agent devices`"));
  core::TrustStore store(agent_data_dir());
  auto removed = store.remove_paired_device(*parsed);
  if (!removed) return agent_fail(AgentError(std::string(kStoreNotWritable), removed.error().message()));
  // A false result means no device matched; it still returns success.
  std::printf(*removed ? "Device revoked.\n" : "No paired device has that key.\n");
  std::fflush(stdout);
  return {};
}

}  // namespace zelk::agent
