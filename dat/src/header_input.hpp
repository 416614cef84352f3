// The archive header read from the archive file's own position, as opening
// reads it (DatHeader::read reads it from bytes in memory; both in records.cpp).
#pragma once

#include <expected>

#include "file.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

// Reads the header field by field at the file position, with the errors and
// frames of DatHeader::read; on failure the position goes back to the
// header's start (a failed seek back is joined to the error).
std::expected<DatHeader, BinReadError> read_header(const file::SequentialReader& in);

}  // namespace tarnwick_dat
