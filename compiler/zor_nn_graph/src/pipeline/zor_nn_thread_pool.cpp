#include "zor_nn_thread_pool.h"

#include <exception>
#include <system_error>

#include "zor_nn_status.h"

zor_nn_thread_pool::zor_nn_thread_pool(unsigned int count) : mThreadCount(count) {}

zor_nn_thread_pool::~zor_nn_thread_pool() { join(); }

void zor_nn_thread_pool::add_new_task(zor_nn_task& task) { mTasks.push_back(task); }

unsigned int zor_nn_thread_pool::start() {
  const unsigned int n = mThreadCount != 0 ? mThreadCount : std::thread::hardware_concurrency();
  if (n == 0) return ZOR_NN_ERR_INVALID;
  try {
    mResults.assign(n, 0);
    mThreads.reserve(n);
  } catch (const std::exception&) {
    return ZOR_NN_ERR_ALLOC;
  }
  mNextTask = 0;
  mStartStatus = ZOR_NN_OK;
  for (unsigned int i = 0; i < n; ++i) {
    try {
      unsigned int& result = mResults[i];
      mThreads.emplace_back([this, &result] { thread_func(result); });
    } catch (const std::exception&) {
      // The workers already running take the remaining tasks.
      mStartStatus = ZOR_NN_ERR_ALLOC;
      break;
    }
  }
  return mThreads.empty() ? ZOR_NN_ERR_ALLOC : ZOR_NN_OK;
}

unsigned int zor_nn_thread_pool::join() {
  unsigned int r = mStartStatus;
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
