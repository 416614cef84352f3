// The interrupt flag: the one thing a signal handler may safely touch.
#include "interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <csignal>

namespace tarnwick_cli {

namespace {

// A signal handler can reach nothing but state of static duration: this flag
// is the only such state of the tool, written by the handler alone.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int signal) { pending_signal.store(signal, std::memory_order_relaxed); }

}  // namespace

InterruptGuard::InterruptGuard() {
  struct sigaction action{};
  action.sa_handler = note_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A signal the tool was started ignoring (a background job's SIGINT, nohup)
  // stays ignored.
  ::sigaction(SIGINT, nullptr, &previous_int_);
  ::sigaction(SIGTERM, nullptr, &previous_term_);
  if (previous_int_.sa_handler != SIG_IGN) ::sigaction(SIGINT, &action, nullptr);
  if (previous_term_.sa_handler != SIG_IGN) ::sigaction(SIGTERM, &action, nullptr);
}

InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

void InterruptGuard::end_if_interrupted() {
  const int signal = interrupted();
  if (signal == 0) return;
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

int interrupted() { return pending_signal.load(std::memory_order_relaxed); }

}  // namespace tarnwick_cli
