// Runs one task per item on a few threads, taking items in a given order.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace corvanta::pack {

// The default number of worker threads, and the most that run_parallel
// starts: every core. The work is bound by the processor, so a thread past
// the cores gains nothing and costs its memory (an encoder at quality 11
// holds 50-75 MiB).
inline unsigned default_jobs() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Thrown by a task that saw `cancelled` set: it stops early and its item
// is not reported.
struct Cancelled {};

// Calls task(i, cancelled) for every i in `order`, a permutation of 0..n-1,
// on up to `jobs` threads, and never more than default_jobs().
// After the first exception no new item starts and `cancelled` is set for
// long tasks to poll; the exception rethrown is that of the item first in
// index order, so the report does not depend on timing when several fail.
template <typename Task>
void run_parallel(const std::vector<std::size_t>& order, unsigned jobs, Task task) {
  std::vector<std::exception_ptr> errors(order.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (std::size_t k; !failed && (k = next++) < order.size();) {
      try {
        task(order[k], static_cast<const std::atomic<bool>&>(failed));
      } catch (const Cancelled&) {
      } catch (...) {
        errors[order[k]] = std::current_exception();
        failed = true;
      }
    }
  };
  const std::size_t most = jobs < default_jobs() ? jobs : default_jobs();
  const std::size_t threads = most < order.size() ? most : order.size();
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: go on with those running
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
  for (std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace corvanta::pack
