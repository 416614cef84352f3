// The executable's own SHA-256: a byte sequence in, its digest as lower-case hex out.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace create_particle_hook_parity {

// The SHA-256 digest of `data` as exactly 64 lower-case hexadecimal characters, the most
// significant byte of the first state word first. Accepts any length, including zero;
// holds a padded copy of the input (its size plus 9 to 72 bytes) while it runs.
std::string sha256_hex(std::span<const std::byte> data);

}  // namespace create_particle_hook_parity
