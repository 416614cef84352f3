// The checker's SHA-256 on each block path, beside OpenSSL's over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench_pairs.hpp"
#include "sha256.hpp"

namespace {

using create_particle_hook_parity::Sha256Path;

// Byte i is (131 * i + 7) mod 256, so every run has the same data: 7, 138, 13 and so on. As 131 is
// odd, each value occurs once in every 256 bytes.
std::vector<std::byte> input(std::int64_t size) {
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>((i * 131 + 7) & 0xFF);
  return out;
}

// The input is built before the loop, so only hashing and hex-encoding are timed. No Sha256Path is
// passed, which leaves the choice of block path to the callee.
void sha256_hex(benchmark::State& state) {
  const std::vector<std::byte> data = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(create_particle_hook_parity::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  tarnwick_bench::compare_with(state, {"sha256/openssl"});
}
// SHA-256 padding needs at least 9 more bytes, so the 64-byte input takes two 64-byte blocks,
// while 16 KiB takes 257.
TW_BENCH(sha256_hex, "sha256/sha256_hex")->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void sha256_portable(benchmark::State& state) {
  const std::vector<std::byte> data = input(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(create_particle_hook_parity::sha256_hex(data, Sha256Path::Portable));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  tarnwick_bench::compare_with(state, {"sha256/openssl"});
}
TW_BENCH(sha256_portable, "sha256/portable")->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

// Baseline: OpenSSL's one-shot digest, hex-encoded the same way.
void sha256_openssl(benchmark::State& state) {
  const std::vector<std::byte> data = input(state.range(0));
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Sets length to 32 for SHA-256, which bounds the loop below.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
      // High nibble first: 0xDB gives "db".
      hex += DIGITS[digest[i] >> 4];
      hex += DIGITS[digest[i] & 0xF];
    }
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
TW_BENCH(sha256_openssl, "sha256/openssl")->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
