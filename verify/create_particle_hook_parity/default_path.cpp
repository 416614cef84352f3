// The checker's built-in default archive path, chosen when the executable is built
// (DEFAULT_PORTAL_DAT_PATH_VALUE): one small file, so that a second checker build
// can carry another default without re-listing the checker's sources.
#include "portal.hpp"

namespace create_particle_hook_parity {

std::string_view default_portal_dat_path() { return DEFAULT_PORTAL_DAT_PATH_VALUE; }

}  // namespace create_particle_hook_parity
