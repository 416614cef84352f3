// The whole public API of the archive library in one include: opening an archive and
// fetching its files, the error values, the binary readers and writers, decompression,
// the geometry records, animation hooks and PhysicsScripts, the math types they use,
// the version, writing archives and mapping where their bytes go, and the export
// marks. Including only the headers a program uses builds faster; this one is for
// programs that would rather not choose.
#pragma once

#include "tarnwick_common/math.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/block_claims.hpp"
#include "tarnwick_dat/block_map.hpp"
#include "tarnwick_dat/compact.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tarnwick_dat/graphics.hpp"
#include "tarnwick_dat/integrity.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"
#include "tarnwick_dat/version.hpp"
#include "tarnwick_dat/writer.hpp"
