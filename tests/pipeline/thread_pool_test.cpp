#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "zor_nn_status.h"
#include "one_core.h"
#include "zor_nn_thread_pool.h"

namespace {

struct task_record {
  std::thread::id thread;
  int runs = 0;
  unsigned int status = ZOR_NN_OK;
};

unsigned int record_task(void* argument) {
  task_record* r = static_cast<task_record*>(argument);
  r->thread = std::this_thread::get_id();
  ++r->runs;
  return r->status;
}

// The thread that joins is one of the pool's workers: a thread is started only for each task
// beyond the first, up to the count, so a single task runs on the joining thread. Every task runs
// once and the statuses are ORed.
TEST(ThreadPool, JoiningThreadWorksAndNoWorkerWaitsIdle) {
  struct {
    unsigned int count, tasks;
    size_t most_threads;
  } cases[] = {{3, 0, 0}, {3, 1, 1}, {3, 2, 2}, {3, 7, 3}, {1, 4, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.count << " workers, " << k.tasks << " tasks");
    std::vector<task_record> records(k.tasks);
    if (k.tasks > 1) records[1].status = ZOR_NN_ERR_GENERATION;
    zor_nn_thread_pool pool(k.count);
    for (task_record& r : records) {
      zor_nn_task task;
      task.function = record_task;
      task.argument = &r;
      pool.add_new_task(task);
    }
    ASSERT_EQ(ZOR_NN_OK, pool.start());
    EXPECT_EQ(k.tasks > 1 ? ZOR_NN_ERR_GENERATION : ZOR_NN_OK, pool.join());
    std::set<std::thread::id> threads;
    for (const task_record& r : records) {
      EXPECT_EQ(1, r.runs);
      threads.insert(r.thread);
    }
    EXPECT_LE(threads.size(), k.most_threads);
    if (k.tasks == 1 || k.count == 1) {
      for (const task_record& r : records) EXPECT_EQ(std::this_thread::get_id(), r.thread);
    }
  }
}

#if defined(__linux__)
// A task that gives up its core for a while, so that any other worker would get to take tasks.
unsigned int waiting_task(void* argument) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return record_task(argument);
}

// Workers beyond the cores the calling thread may run on only add thread start-ups: on one core
// the pool starts no thread and the joining thread runs every task.
TEST(ThreadPool, OneUsableCoreRunsEveryTaskOnTheJoiningThread) {
  std::vector<task_record> records(5);
  records[3].status = ZOR_NN_ERR_GENERATION;
  unsigned int started = ZOR_NN_ERR_INVALID, joined = ZOR_NN_ERR_INVALID;
  {
    const one_core pin;
    ASSERT_TRUE(pin.pinned);
    zor_nn_thread_pool pool(3);
    for (task_record& r : records) {
      zor_nn_task task;
      task.function = waiting_task;
      task.argument = &r;
      pool.add_new_task(task);
    }
    started = pool.start();
    joined = pool.join();
  }
  EXPECT_EQ(ZOR_NN_OK, started);
  EXPECT_EQ(ZOR_NN_ERR_GENERATION, joined);
  for (const task_record& r : records) {
    EXPECT_EQ(1, r.runs);
    EXPECT_EQ(std::this_thread::get_id(), r.thread);
  }
}
#endif

}  // namespace
