/*
 * Workers draw tasks from one shared index under a lock, so each index goes to exactly one worker
 * in a run. start() sizes the pool and starts the threads; join() runs the same loop on the
 * calling thread, then waits for the others and merges the results. Only the index is locked, so
 * the queue must not change between the two calls.
 */
#include "zor_nn_thread_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "zor_nn_status.h"

#if defined(__linux__)
#include <sched.h>
#endif

size_t zor_nn_thread_pool::usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return 0;
}

zor_nn_thread_pool::zor_nn_thread_pool(unsigned int count) : mThreadCount(count) {}

zor_nn_thread_pool::~zor_nn_thread_pool() { join(); }

void zor_nn_thread_pool::add_new_task(zor_nn_task& task) { mTasks.push_back(task); }

unsigned int zor_nn_thread_pool::start() {
  const unsigned int n = mThreadCount != 0 ? mThreadCount : std::thread::hardware_concurrency();
  if (n == 0) return ZOR_NN_ERR_INVALID;
  // The thread that joins is the last worker: a thread of its own only for each task beyond.
  size_t workers = std::max<size_t>(1, std::min<size_t>(n, mTasks.size()));
  const size_t cores = usable_cores();
  // With a count of 4, 10 queued tasks and 2 cores this gives 2 workers: one started thread and
  // the joining one.
  if (cores != 0) workers = std::min(workers, cores);
  try {
    // Threads keep references to these slots, so the vector must not be resized while they run.
    mResults.assign(workers, 0);
    mThreads.reserve(workers - 1);
  } catch (const std::exception&) {
    return ZOR_NN_ERR_ALLOC;
  }
  mNextTask = 0;
  mStartStatus = ZOR_NN_OK;
  for (size_t i = 0; i + 1 < workers; ++i) {
    try {
      unsigned int& result = mResults[i];
      mThreads.emplace_back([this, &result] { thread_func(result); });
    } catch (const std::exception&) {
      // The workers already running take the remaining tasks.
      mStartStatus = ZOR_NN_ERR_ALLOC;
      break;
    }
  }
  mJoinerWorks = mStartStatus == ZOR_NN_OK;
  return workers > 1 && mThreads.empty() ? ZOR_NN_ERR_ALLOC : ZOR_NN_OK;
}

unsigned int zor_nn_thread_pool::join() {
  unsigned int r = mStartStatus;
  if (mJoinerWorks) {
    // Cleared first, so a repeated join(), such as the destructor's, takes no further task. The
    // last slot is the one no thread was given.
    mJoinerWorks = false;
    thread_func(mResults.back());
  }
  for (std::thread& t : mThreads) {
    if (t.joinable()) t.join();
  }
  mThreads.clear();
  for (unsigned int v : mResults) r |= v;
  return r;
}

int zor_nn_thread_pool::get_next_task(zor_nn_task*& task) {
  std::lock_guard<std::mutex> lock(mLock);
  if (mNextTask >= mTasks.size()) return 0;
  task = &mTasks[mNextTask++];
  return 1;
}

void zor_nn_thread_pool::thread_func(unsigned int& result) {
  result = ZOR_NN_OK;
  zor_nn_task* task = nullptr;
  while (get_next_task(task) != 0) {
    try {
      result |= task->function(task->argument);
    } catch (...) {
      // A task must not end the process (an uncaught exception on a thread would).
      result |= ZOR_NN_ERR_ALLOC;
    }
  }
}
