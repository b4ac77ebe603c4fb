// Sealed-frame throughput beside the bare libsodium cipher on the same sizes,
// and the cost of one SPAKE2 exchange with key confirmation on each side.

#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/secure.hpp"
#include "zelk/crypto/session.hpp"

namespace {

using zelk::core::MessageType;

zelk::crypto::Key bench_key() {
  zelk::crypto::Key k;
  k.fill(0x42);
  return k;
}

void frame_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1 << 10, 64 << 10, 1 << 20}) b->Arg(n);
}

void BM_Seal(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  auto tx = zelk::core::new_cipher_state(bench_key());
  for (auto _ : state) {
    auto frame = zelk::core::seal_frame(*tx, MessageType::Video, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Apply(frame_sizes);

void BM_RawEncrypt(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  std::vector<std::uint8_t> out(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  const auto key = bench_key();
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  for (auto _ : state) {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, payload.data(), payload.size(), nullptr, 0,
                                              nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEncrypt)->Apply(frame_sizes);

void BM_SealOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  auto tx = zelk::core::new_cipher_state(bench_key());
  auto rx = zelk::core::new_cipher_state(bench_key());
  for (auto _ : state) {
    auto opened = zelk::core::open_frame(*rx, zelk::core::seal_frame(*tx, MessageType::Video, payload));
    if (!opened) state.SkipWithError("frame did not open");
    benchmark::DoNotOptimize(opened->payload().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpen)->Apply(frame_sizes);

void BM_RawEncryptDecrypt(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  std::vector<std::uint8_t> sealed(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<std::uint8_t> plain(payload.size());
  const auto key = bench_key();
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  for (auto _ : state) {
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, payload.data(), payload.size(), nullptr, 0,
                                              nullptr, nonce, key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                  nullptr, 0, nonce, key.data()) != 0) {
      state.SkipWithError("frame did not open");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEncryptDecrypt)->Apply(frame_sizes);

// One side's whole share of an exchange: start, finish against the peer's
// message, key schedule, its own confirmation value and the one it expects.
template <bool kHost>
void BM_Spake2Side(benchmark::State& state) {
  const auto secret = zelk::crypto::as_bytes("123456");
  const auto peer = kHost ? zelk::crypto::spake2_start_viewer(secret) : zelk::crypto::spake2_start_host(secret);
  for (auto _ : state) {
    auto own = kHost ? zelk::crypto::spake2_start_host(secret) : zelk::crypto::spake2_start_viewer(secret);
    auto shared = zelk::crypto::spake2_finish(std::move(own.state), peer.message);
    if (!shared) state.SkipWithError("exchange failed");
    const auto keys = zelk::crypto::derive_session_keys(*shared, kHost);
    auto mine = zelk::crypto::key_confirmation(keys.send, keys.recv);
    auto theirs = zelk::crypto::key_confirmation(keys.recv, keys.send);
    benchmark::DoNotOptimize(mine.data());
    benchmark::DoNotOptimize(theirs.data());
  }
}
BENCHMARK(BM_Spake2Side<true>)->Name("BM_Spake2Host")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Spake2Side<false>)->Name("BM_Spake2Viewer")->Unit(benchmark::kMicrosecond);

}  // namespace
