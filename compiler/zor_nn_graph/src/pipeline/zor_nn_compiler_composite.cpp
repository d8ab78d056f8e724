#include "zor_nn_compiler_composite.h"

#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "zor_nn_compiler_code.h"
#include "zor_nn_compiler_data.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_thread_pool.h"

namespace {

void run_stage_thread(zor_nn_compiler_stage* stage, zor_nn_graph_base* graph,
                      unsigned int* result) {
  try {
    *result = stage->compile(*graph);
  } catch (...) {
    // An exception leaving a thread would end the process.
    *result = ZOR_NN_ERR_ALLOC;
  }
}

}  // namespace

zor_nn_compiler_composite::zor_nn_compiler_composite(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "data & code combined") {}

zor_nn_compiler_composite::~zor_nn_compiler_composite() {
  for (zor_nn_compiler_stage* stage : mStages) delete stage;
}

unsigned int zor_nn_compiler_composite::init() {
  try {
    std::unique_ptr<zor_nn_compiler_stage> data(new zor_nn_compiler_data(mCompiler));
    std::unique_ptr<zor_nn_compiler_stage> code(new zor_nn_compiler_code(mCompiler));
    mStages.reserve(mStages.size() + 2);
    mStages.push_back(data.release());
    mStages.push_back(code.release());
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
  for (zor_nn_compiler_stage* stage : mStages) {
    const unsigned int r = stage->init();
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_composite::cleanup() {
  unsigned int r = 0;
  for (zor_nn_compiler_stage* stage : mStages) r |= stage->cleanup();
  return r;
}

unsigned int zor_nn_compiler_composite::compile(zor_nn_graph_base& graph) {
  std::vector<unsigned int> results(mStages.size(), 0u);
  std::vector<std::thread> threads(mStages.size());
  // On one usable core a thread could only take turns with this one: the sub-stages run here, in
  // their order, which is one of the orders they may run in side by side.
  const bool one_core = zor_nn_thread_pool::usable_cores() == 1;
  for (size_t i = 0; i + 1 < mStages.size(); ++i) {
    if (one_core) {
      run_stage_thread(mStages[i], &graph, &results[i]);
      continue;
    }
    try {
      threads[i] = std::thread(run_stage_thread, mStages[i], &graph, &results[i]);
    } catch (const std::exception&) {
      // A sub-stage whose thread cannot start has failed; the threads started are joined.
      results[i] = ZOR_NN_ERR_ALLOC;
    }
  }
  // The last sub-stage runs on this thread, which would otherwise only wait.
  if (!mStages.empty()) run_stage_thread(mStages.back(), &graph, &results.back());
  unsigned int status = 0;
  for (size_t i = 0; i < mStages.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
    status |= results[i];
    if (status != 0) {
      zor_nn_logging::error("Stage %s ret = %d\n", mStages[i]->name().c_str(),
                            static_cast<int>(status));
    }
  }
  return status;
}
