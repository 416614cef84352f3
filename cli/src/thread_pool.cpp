// The reading subcommands' thread pool: threads with small stacks taking
// the next index until none is left.
#include "thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick_cli {

unsigned thread_count(std::optional<unsigned> requested, std::size_t work_items) {
  unsigned n = requested.value_or(std::thread::hardware_concurrency());
  if (n == 0) n = 1;
  if (work_items < n) n = static_cast<unsigned>(work_items == 0 ? 1 : work_items);
  return n;
}

namespace {

// Takes indexes until none are left, or until work on any thread threw; the
// first exception is kept for the caller's thread.
struct IndexPool {
  IndexPool(std::size_t count_, const std::function<void(std::size_t)>& work_) : count(count_), work(work_) {}

  std::size_t count;
  const std::function<void(std::size_t)>& work;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr first_failure;

  void drain() noexcept {
    try {
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count && !failed.load();
           i = next.fetch_add(1, std::memory_order_relaxed))
        work(i);
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!first_failure) first_failure = std::current_exception();
      failed = true;
    }
  }

  static void* run(void* pool) {
    static_cast<IndexPool*>(pool)->drain();
    return nullptr;
  }
};

}  // namespace

void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  IndexPool pool(count, work);
  std::vector<pthread_t> helpers;
  pthread_attr_t attributes;
  const bool sized = ::pthread_attr_init(&attributes) == 0;
  if (sized) (void)::pthread_attr_setstacksize(&attributes, WORKER_STACK);
  try {
    helpers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
      pthread_t helper{};
      // No more threads to be had: the ones running and this one finish the work.
      if (::pthread_create(&helper, sized ? &attributes : nullptr, &IndexPool::run, &pool) != 0) break;
      helpers.push_back(helper);
    }
  } catch (...) {
    // The list of helpers could not grow: the ones started and this thread do the work.
  }
  if (sized) ::pthread_attr_destroy(&attributes);
  pool.drain();
  for (const pthread_t helper : helpers) ::pthread_join(helper, nullptr);
  if (pool.first_failure) std::rethrow_exception(pool.first_failure);
}

tarnwick_dat::IndexRunner runner_on(unsigned threads) {
  return [threads](std::size_t count, const std::function<void(std::size_t)>& work) {
    for_each_index(count, threads, work);
  };
}

}  // namespace tarnwick_cli
