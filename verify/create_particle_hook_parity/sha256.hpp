// The executable's own SHA-256: a byte sequence in, its digest as lower-case hex out.
// Blocks are compressed with the CPU's SHA extensions where it has them, with portable
// code otherwise; both give the same digest.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace create_particle_hook_parity {

// The SHA-256 digest of `data` as exactly 64 lower-case hexadecimal characters, the most
// significant byte of the first state word first. Accepts any length, including zero;
// reads the input in place and copies only its last partial block. Uses the SHA
// extensions when the CPU running it has them.
std::string sha256_hex(std::span<const std::byte> data);

// How the 64-byte blocks are compressed.
enum class Sha256Path {
  Portable,       // plain C++, any CPU
  ShaExtensions,  // x86 SHA-NI instructions
};

// Whether the CPU running this has the SHA extensions (and the SSE levels they need).
bool sha256_extensions_available();

// sha256_hex on the given path, so that both paths can be compared on one machine.
// ShaExtensions on a CPU without them computes the digest on the portable path.
std::string sha256_hex(std::span<const std::byte> data, Sha256Path path);

}  // namespace create_particle_hook_parity
