// SIGINT and SIGTERM during a run that writes files: the handler only notes
// the signal; the work checks it, stops taking more, removes what it had not
// finished, and the process then ends by the same signal (status 130 or 143
// in a shell), as it would have without the handler.
#pragma once

#include <signal.h>

namespace tarnwick_cli {

class InterruptGuard {
 public:
  // Installs the handlers; the destructor puts back the ones before.
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Ends the process by the signal that arrived, if one did.
  void end_if_interrupted();

 private:
  struct sigaction previous_int_{};
  struct sigaction previous_term_{};
};

// The signal that arrived while a guard was installed, or 0.
int interrupted();

}  // namespace tarnwick_cli
