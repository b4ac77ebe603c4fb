#pragma once
// This device's permanent identity: an Ed25519 key pair whose 32-byte seed is
// the only thing stored (the file identity.seed), plus the text forms of
// device keys that users and the trust store see.
//
// load_or_create_identity runs once per engine start: it loads the seed, or
// adopts one left in the shared temp folder by older versions, or draws a new
// one, and persists it (temporary sibling renamed over the file, mode 0600 in
// a 0700 directory). It never fails: when nothing can be written the identity
// lives in memory only and a WARN line says so.
//
// Threading: a DeviceIdentity never changes after creation; share it as
// std::shared_ptr<const DeviceIdentity> and sign from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/core/engine_config.hpp"

namespace zelk::core {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using IdentitySeed = std::array<std::uint8_t, 32>;

// 64 lowercase hex digits, two per byte, high nibble first: the key's form in
// trust.json and in everything shown to the application.
std::string key_hex(const PublicKey& key);

// The key for exactly 64 hex digits of either case; nothing otherwise (no
// trimming).
std::optional<PublicKey> parse_key_hex(std::string_view text);

// The fingerprint users compare: the first 16 hex digits of the key in four
// groups of four, e.g. "3f2a 9c01 77be 0d4e".
std::string display_fingerprint(const PublicKey& key);

class DeviceIdentity {
 public:
  static DeviceIdentity from_seed(const IdentitySeed& seed);
  static DeviceIdentity generate();

  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  DeviceIdentity(DeviceIdentity&& other) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  ~DeviceIdentity();

  const PublicKey& public_key() const { return public_key_; }
  std::string key_hex() const { return core::key_hex(public_key_); }
  std::string display_fingerprint() const { return core::display_fingerprint(public_key_); }

  // Ed25519 signature (RFC 8032) over `message`.
  Signature sign(std::span<const std::uint8_t> message) const;

  // The stored secret; only persistence needs it.
  const IdentitySeed& seed() const { return seed_; }

 private:
  DeviceIdentity() = default;
  void wipe() noexcept;

  IdentitySeed seed_{};
  std::array<std::uint8_t, 64> secret_key_{};  // libsodium's expanded form: seed || public key
  PublicKey public_key_{};
};

// Loads, migrates or creates the identity for `data_dir` (see the header
// comment). The environment decides the file's place (ZELKAPP_IDENTITY_PATH)
// and the temp folder searched for an older copy.
std::shared_ptr<const DeviceIdentity> load_or_create_identity(const std::filesystem::path& data_dir,
                                                              const EnvLookup& env = process_env);

}  // namespace zelk::core
