#include "zor_nn_compiler_data.h"

#include <cstring>

#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_profiling.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_tensor.h"
#include "zor_nn_thread_pool.h"

namespace {

unsigned int run_generate_data_task(void* argument) {
  zor_nn_target_base* target = static_cast<zor_nn_target_base*>(argument);
  unsigned int r = ZOR_NN_ERR_ALLOC;
  try {
    r = target->generate_data();
  } catch (...) {
    // Kept ZOR_NN_ERR_ALLOC, as the pool gives a task that throws.
  }
  if (r == ZOR_NN_OK) return r;
  // Memory planning left these bytes to the conversion: a failed one must not leave them as the
  // allocator's memory held them. Only this task writes this target's tensors.
  for (int k = 0; k < 2; ++k) {
    const zor_nn_tensor* t = target->converted_tensor(k);
    if (t == nullptr || t->storage().data == nullptr) continue;
    const zor_nn_data_storage& st = t->storage();
    std::memset(st.data + st.offset, 0, st.size);
  }
  return r;
}

}  // namespace

zor_nn_compiler_data::zor_nn_compiler_data(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "data conversion") {}

zor_nn_compiler_data::~zor_nn_compiler_data() {}

unsigned int zor_nn_compiler_data::compile(zor_nn_graph_base&) {
  zor_nn_profiling scope(mName + ", paralleled");
  zor_nn_thread_pool pool(WORKERS);
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  for (zor_nn_node_base* node : *order) {
    if (node == nullptr || node->op_type() == ZOR_NN_OP_NOP) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) continue;
    zor_nn_task task;
    task.function = run_generate_data_task;
    task.argument = target;
    pool.add_new_task(task);
  }
  const unsigned int r = pool.start();
  if (r != 0) return r | pool.join();
  return pool.join();
}
