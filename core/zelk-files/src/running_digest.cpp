#include "zelk/files/running_digest.hpp"

#include <cstdio>
#include <cstdlib>

#include <gnutls/crypto.h>

namespace zelk::files {

// GnuTLS rather than libsodium for whole files: it uses the CPU's SHA
// instructions, several times faster on gigabyte files.
struct RunningDigest::State {
  gnutls_hash_hd_t hd = nullptr;
  State() {
    if (gnutls_hash_init(&hd, GNUTLS_DIG_SHA256) < 0) {
      // Only an allocation failure gets here.
      std::fputs("fatal: cannot start a SHA-256 digest\n", stderr);
      std::abort();
    }
  }
  ~State() { gnutls_hash_deinit(hd, nullptr); }
};

RunningDigest::RunningDigest() : state_(std::make_unique<State>()) {}
RunningDigest::~RunningDigest() = default;
RunningDigest::RunningDigest(RunningDigest&&) noexcept = default;
RunningDigest& RunningDigest::operator=(RunningDigest&&) noexcept = default;

void RunningDigest::update(std::span<const std::uint8_t> bytes) {
  if (!state_) state_ = std::make_unique<State>();  // moved from: start over
  if (!bytes.empty()) gnutls_hash(state_->hd, bytes.data(), bytes.size());
  size_ += bytes.size();
}

Sha256 RunningDigest::finish() {
  if (!state_) state_ = std::make_unique<State>();
  Sha256 out{};
  gnutls_hash_output(state_->hd, out.data());  // also resets the state
  size_ = 0;
  return out;
}

}  // namespace zelk::files
