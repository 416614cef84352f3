// create_particle_hook_parity: runs the checker's five checks under the check
// harness, which reports each result and sets the exit status (0 or 101).
#include "checks.hpp"
#include "check_harness/harness.hpp"
#include "portal.hpp"

int main(int argc, char** argv) {
  return tarnwick_harness::run_main(create_particle_hook_parity::check_table(), argc, argv,
                                   create_particle_hook_parity::archive_help());
}
