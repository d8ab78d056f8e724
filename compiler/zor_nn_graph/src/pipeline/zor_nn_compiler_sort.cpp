#include "zor_nn_compiler_sort.h"

#include <memory>
#include <new>

#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_status.h"

zor_nn_compiler_sort::zor_nn_compiler_sort(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "graph sorting") {}

zor_nn_compiler_sort::~zor_nn_compiler_sort() {}

unsigned int zor_nn_compiler_sort::compile(zor_nn_graph_base& graph) {
  // Held until the compiler owns it: the walk may run out of memory and unwind.
  std::unique_ptr<zor_nn_graph_traverser_dftop> order(
      new (std::nothrow)
          zor_nn_graph_traverser_dftop(graph, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT));
  if (!order) return ZOR_NN_ERR_ALLOC;
  // The constructor walked the graph.
  const unsigned int r = order->init_status();
  if (r != 0) return r;
  return mCompiler.set_graph_traverser(order.release());
}
