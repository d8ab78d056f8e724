#ifndef ZOR_NN_THREAD_POOL_H
#define ZOR_NN_THREAD_POOL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zor_nn_status.h"

// One unit of work: a function over one pointer, returning a status.
struct zor_nn_task {
  unsigned int (*function)(void*) = nullptr;
  void* argument = nullptr;
};

// Up to `count` workers that take the queued tasks strictly in the order they were added; the
// thread that calls join() is one of them, so start() starts one thread fewer than the workers
// and never more than the tasks can use, nor more workers than the cores the calling thread may
// run on (with one core every task runs on the joining thread). Calling order: add_new_task for
// every task, start(), join().
class zor_nn_thread_pool {
 public:
  // 0 workers means the hardware's concurrency.
  explicit zor_nn_thread_pool(unsigned int count);
  virtual ~zor_nn_thread_pool();
  zor_nn_thread_pool(const zor_nn_thread_pool&) = delete;
  zor_nn_thread_pool& operator=(const zor_nn_thread_pool&) = delete;

  void add_new_task(zor_nn_task& task);
  // ZOR_NN_OK; ZOR_NN_ERR_INVALID when no worker count can be determined; ZOR_NN_ERR_ALLOC when no
  // thread could be started (those that did start still run and are joined; the joining thread
  // takes no task after any thread failed to start).
  unsigned int start();
  // Works through the tasks left, then joins every started worker; the OR of their results.
  unsigned int join();
  // 1 and the next task, or 0 once every task is handed out.
  int get_next_task(zor_nn_task*& task);
  void thread_func(unsigned int& result);
  // The cores the calling thread may run on (its affinity, which the threads it starts inherit),
  // 0 when unknown. Workers beyond them only wait for a core, and each one costs a thread's
  // creation.
  static size_t usable_cores();

 private:
  std::vector<unsigned int> mResults;
  std::vector<std::thread> mThreads;
  uint32_t mThreadCount;
  std::vector<zor_nn_task> mTasks;
  std::mutex mLock;
  uint32_t mNextTask = 0;
  // Set when a worker could not be started.
  unsigned int mStartStatus = ZOR_NN_OK;
  // Whether join() still has to work as the last worker.
  bool mJoinerWorks = false;
};

#endif
