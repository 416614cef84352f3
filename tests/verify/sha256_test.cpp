// The executable's own SHA-256 against the published FIPS 180 examples, the padding
// boundaries, and an independent implementation over many lengths, on each block path
// the CPU running the test has.
#include "sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"

namespace {

using create_particle_hook_parity::Sha256Path;
using create_particle_hook_parity::sha256_extensions_available;
using create_particle_hook_parity::sha256_hex;
using tarnwick_test::Bytes;
using tarnwick_test::bytes_of;

// n bytes where byte i is (7 * i + 1) mod 256: no two neighbours alike, so a word read
// in the wrong byte order or a block started at the wrong offset changes the digest.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((7 * i + 1) & 0xFF);
  return out;
}

// OpenSSL's SHA-256 of `data` in lower-case hex, the reference the own digest must match.
std::string openssl_sha256_hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return "EVP_Digest failed";
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0xF];
  }
  return hex;
}

TEST(Sha256Hex, MatchesThePublishedExamples) {
  struct Case {
    std::string_view name;
    Bytes input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"empty: one block of 0x80, zeros and a zero length",
       {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits: the padding needs a second block",
       bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million 'a'", Bytes(1'000'000, std::byte{'a'}),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.digest);
  }
}

TEST(Sha256Hex, PadsAcrossTheBlockBoundaries) {
  // Digests of pattern(n), taken from an independent SHA-256.
  struct Case {
    std::size_t length;
    std::string_view digest;
  };
  for (const Case c : {
           // 55 bytes + 0x80 + the 8-byte length fill exactly one block.
           Case{55, "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
           // 56: no room left for the length, so a second block of zeros and length.
           Case{56, "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
           // 63: 0x80 ends the first block.
           Case{63, "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
           // 64: a whole block of input, 0x80 opens the second.
           Case{64, "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
           // 119 = 64 + 55: the last length that still fits two blocks.
           Case{119, "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
       }) {
    SCOPED_TRACE(testing::Message() << "length=" << c.length);
    EXPECT_EQ(sha256_hex(pattern(c.length)), c.digest);
  }
}

// The block paths this CPU can run: the portable one always, the SHA extensions where present.
std::vector<Sha256Path> paths() {
  std::vector<Sha256Path> out{Sha256Path::Portable};
  if (sha256_extensions_available()) out.push_back(Sha256Path::ShaExtensions);
  return out;
}

const char* path_name(Sha256Path path) {
  return path == Sha256Path::Portable ? "portable" : "SHA extensions";
}

TEST(Sha256Hex, AgreesWithOpenSslOnEveryLengthUpToOneThousand) {
  const Bytes all = pattern(1000);
  for (const Sha256Path path : paths()) {
    SCOPED_TRACE(path_name(path));
    for (std::size_t n = 0; n <= all.size(); ++n) {
      const std::span<const std::byte> input = std::span(all).first(n);
      ASSERT_EQ(sha256_hex(input, path), openssl_sha256_hex(Bytes(input.begin(), input.end())))
          << "length=" << n;
    }
  }
}

TEST(Sha256Hex, AgreesWithOpenSslOnLargeRandomInputs) {
  std::mt19937 random(20240611);
  for (const std::size_t n :
       {std::size_t{4096}, std::size_t{65'537}, std::size_t{1'048'575}, std::size_t{3'000'017}}) {
    Bytes input(n);
    for (std::byte& b : input) b = static_cast<std::byte>(random() & 0xFF);
    const std::string expected = openssl_sha256_hex(input);
    for (const Sha256Path path : paths()) {
      SCOPED_TRACE(testing::Message() << "length=" << n << " path=" << path_name(path));
      EXPECT_EQ(sha256_hex(input, path), expected);
    }
    EXPECT_EQ(sha256_hex(input), expected) << "length=" << n;
  }
}

TEST(Sha256Hex, PathsAgreeOnTheExamplesAndAtUnalignedStarts) {
  // A view that starts one byte into its buffer: the blocks are read unaligned.
  const Bytes buffer = pattern(1 + 64 * 5 + 9);
  const std::span<const std::byte> unaligned = std::span(buffer).subspan(1);
  const std::string expected = openssl_sha256_hex(Bytes(unaligned.begin(), unaligned.end()));
  for (const Sha256Path path : paths()) {
    SCOPED_TRACE(path_name(path));
    EXPECT_EQ(sha256_hex(unaligned, path), expected);
    EXPECT_EQ(sha256_hex(Bytes(1'000'000, std::byte{'a'}), path),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

TEST(Sha256Hex, ExtensionsOnACpuWithoutThemFallBackToThePortablePath) {
  if (sha256_extensions_available()) GTEST_SKIP() << "this CPU has the SHA extensions";
  EXPECT_EQ(sha256_hex(bytes_of("abc"), Sha256Path::ShaExtensions),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
