// Sealed-frame throughput beside the bare libsodium cipher on the same sizes,
// sealing and opening against the libsodium path they replaced and the bare
// libcrypto cipher in one run, and the cost of one SPAKE2 exchange with key
// confirmation on each side.

#include <openssl/evp.h>
#include <sodium.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "interleaved_rounds.hpp"
#include "link/secure.hpp"
#include "zelk/crypto/session.hpp"

namespace {

using zelk::core::MessageType;

zelk::crypto::Key bench_key() {
  zelk::crypto::Key k;
  k.fill(0x42);
  return k;
}

// libsodium picks its vector code in sodium_init; the engine no longer calls
// it before a seal, so every benchmark of the bare cipher or the old path does.
void sodium_ready(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium could not be initialised");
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
  sodium_ready(state);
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
  sodium_ready(state);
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

// ---------------------------------------------------------------------------
// Old path, new path and the bare ciphers, timed side by side in every
// iteration so that one run gives the ratios (counters in GB/s of payload).

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCounterLen = 8;

// How sealed frames were made while libsodium ran their cipher: the same
// single buffer, filled and sealed in place.
std::vector<std::uint8_t> seal_with_libsodium(const zelk::crypto::Key& key, std::uint64_t n, MessageType type,
                                              std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> buf;
  buf.reserve(zelk::core::kSealOverhead + 1 + payload.size());
  buf.resize(kCounterLen + 1);
  for (std::size_t i = 0; i < kCounterLen; ++i) buf[i] = static_cast<std::uint8_t>(n >> (8 * i));
  buf[kCounterLen] = static_cast<std::uint8_t>(type);
  buf.insert(buf.end(), payload.begin(), payload.end());
  buf.resize(zelk::core::kSealOverhead + 1 + payload.size());
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::memcpy(nonce + 4, buf.data(), kCounterLen);
  std::uint8_t* text = buf.data() + kCounterLen;
  const std::size_t text_len = buf.size() - zelk::core::kSealOverhead;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + text_len, nullptr, text, text_len, nullptr, 0,
                                                     nullptr, nonce, key.data());
  return buf;
}

bool open_with_libsodium(const zelk::crypto::Key& key, std::vector<std::uint8_t>& frame) {
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::memcpy(nonce + 4, frame.data(), kCounterLen);
  std::uint8_t* text = frame.data() + kCounterLen;
  const std::size_t text_len = frame.size() - zelk::core::kSealOverhead;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(text, nullptr, text, text_len, text + text_len, nullptr,
                                                            0, nonce, key.data()) == 0;
}

// The bare libcrypto cipher in place, a context made and freed per call.
bool evp_in_place(const zelk::crypto::Key& key, std::uint8_t* text, std::size_t len, std::uint8_t* tag,
                  bool encrypt) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const std::uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  std::uint8_t none[16];
  bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce, encrypt ? 1 : 0, nullptr) == 1;
  if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherUpdate(ctx, text, &out, text, static_cast<int>(len)) == 1 &&
       EVP_CipherFinal_ex(ctx, none, &out) == 1;
  if (encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct Stopwatch {
  Clock::time_point start = Clock::now();
  double lap() {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - start).count();
    start = now;
    return s;
  }
};

// The same on this thread's CPU clock.
struct ThreadCpuStopwatch {
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  double start = now();
  double lap() {
    const double t = now();
    const double s = t - start;
    start = t;
    return s;
  }
};

void report(benchmark::State& state, double old_s, double new_s, double sodium_s, double libcrypto_s) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.counters["old_GBps"] = bytes / old_s / 1e9;
  state.counters["new_GBps"] = bytes / new_s / 1e9;
  state.counters["libsodium_GBps"] = bytes / sodium_s / 1e9;
  state.counters["libcrypto_GBps"] = bytes / libcrypto_s / 1e9;
  state.counters["speedup"] = old_s / new_s;
  state.counters["new_vs_libcrypto"] = libcrypto_s / new_s;
}

void BM_SealOldVsNew(benchmark::State& state) {
  sodium_ready(state);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  const auto key = bench_key();
  auto tx = zelk::core::new_cipher_state(key);
  std::vector<std::uint8_t> raw(payload.size() + zelk::crypto::kAeadTagLen);
  double old_s = 0, new_s = 0, sodium_s = 0, libcrypto_s = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    Stopwatch t;
    auto old_frame = seal_with_libsodium(key, n++, MessageType::Video, payload);
    benchmark::DoNotOptimize(old_frame.data());
    old_s += t.lap();
    auto new_frame = zelk::core::seal_frame(*tx, MessageType::Video, payload);
    benchmark::DoNotOptimize(new_frame.data());
    new_s += t.lap();
    std::uint8_t nonce[12] = {};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(raw.data(), raw.data() + payload.size(), nullptr, raw.data(),
                                                       payload.size(), nullptr, 0, nullptr, nonce, key.data());
    benchmark::ClobberMemory();
    sodium_s += t.lap();
    evp_in_place(key, raw.data(), payload.size(), raw.data() + payload.size(), true);
    benchmark::ClobberMemory();
    libcrypto_s += t.lap();
  }
  report(state, old_s, new_s, sodium_s, libcrypto_s);
}
BENCHMARK(BM_SealOldVsNew)->Apply(frame_sizes)->Unit(benchmark::kMicrosecond);

// Opening a frame that arrived in its own buffer: the frame is copied in
// before each timed step (the network hands it over, the opening keeps it).
void BM_OpenOldVsNew(benchmark::State& state) {
  sodium_ready(state);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0xab);
  const auto key = bench_key();
  const auto sealed = zelk::core::seal_frame(*zelk::core::new_cipher_state(key), MessageType::Video, payload);
  const std::size_t text_len = sealed.size() - zelk::core::kSealOverhead;
  std::vector<std::uint8_t> buf = sealed;
  double old_s = 0, new_s = 0, sodium_s = 0, libcrypto_s = 0;
  for (auto _ : state) {
    buf.assign(sealed.begin(), sealed.end());
    Stopwatch t;
    if (!open_with_libsodium(key, buf)) state.SkipWithError("old path did not open");
    old_s += t.lap();
    std::vector<std::uint8_t> frame(sealed.begin(), sealed.end());
    auto rx = zelk::core::new_cipher_state(key);  // the counter of `sealed` is fresh to it
    t.lap();
    auto opened = zelk::core::open_frame(*rx, std::move(frame));
    if (!opened) state.SkipWithError("new path did not open");
    benchmark::DoNotOptimize(opened->payload().data());
    new_s += t.lap();
    buf.assign(sealed.begin(), sealed.end());
    t.lap();
    std::uint8_t nonce[12] = {};
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data() + kCounterLen, nullptr, buf.data() + kCounterLen,
                                                           text_len, buf.data() + kCounterLen + text_len, nullptr, 0,
                                                           nonce, key.data()) != 0) {
      state.SkipWithError("libsodium did not open");
    }
    sodium_s += t.lap();
    buf.assign(sealed.begin(), sealed.end());
    t.lap();
    if (!evp_in_place(key, buf.data() + kCounterLen, text_len, buf.data() + kCounterLen + text_len, false)) {
      state.SkipWithError("libcrypto did not open");
    }
    libcrypto_s += t.lap();
  }
  report(state, old_s, new_s, sodium_s, libcrypto_s);
}
BENCHMARK(BM_OpenOldVsNew)->Apply(frame_sizes)->Unit(benchmark::kMicrosecond);

// The goal figure: sealing a frame as the engine does (seal_frame, its
// allocation included) against libsodium's bare cipher on a buffer it keeps,
// in interleaved rounds of about 4 MiB of payload per side, each side timed
// by this thread's CPU clock (a round lasts a few milliseconds, as long as
// the time slice a loaded machine hands out, so wall time would measure the
// scheduler). Counter `seal_over_libsodium`: libsodium's time over ours per
// round (above 1: ours is faster), its median and spread.
void BM_SealRoundsVsLibsodium(benchmark::State& state) {
  sodium_ready(state);
  constexpr int kRounds = 41;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t reps = std::max<std::size_t>(1, (std::size_t{4} << 20) / size);
  const std::vector<std::uint8_t> payload(size, 0xab);
  const auto key = bench_key();
  auto tx = zelk::core::new_cipher_state(key);
  std::vector<std::uint8_t> out(size + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  auto ours = [&] {
    for (std::size_t i = 0; i < reps; ++i) {
      auto frame = zelk::core::seal_frame(*tx, MessageType::Video, payload);
      benchmark::DoNotOptimize(frame.data());
    }
  };
  auto libsodium = [&] {
    for (std::size_t i = 0; i < reps; ++i) {
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, payload.data(), payload.size(), nullptr, 0,
                                                nullptr, nonce, key.data());
      benchmark::ClobberMemory();
    }
  };
  ours();  // warm: the first frames pay for their pages
  libsodium();
  std::vector<double> ratios;
  for (auto _ : state) {
    ratios.clear();
    for (int r = 0; r < kRounds; ++r) {
      ThreadCpuStopwatch t;
      double ours_s = 0, sodium_s = 0;
      if (r % 2 == 0) {
        ours();
        ours_s = t.lap();
        libsodium();
        sodium_s = t.lap();
      } else {
        libsodium();
        sodium_s = t.lap();
        ours();
        ours_s = t.lap();
      }
      ratios.push_back(sodium_s / ours_s);
    }
  }
  zelk::bench::report_ratio(state, "seal_over_libsodium", ratios);
}
BENCHMARK(BM_SealRoundsVsLibsodium)->Apply(frame_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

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
