/*
 * Runs a list of graph passes, in order, over one graph. init checks the order of the list against
 * the prerequisite table and creates the passes, which this stage owns until tear_down. compile
 * stores the buffer ids of the graph's inputs and outputs, then gives each pass the graph and one
 * shared matcher, stopping at the first failure. A flag on the graph records a completed run, so
 * later compiles skip the passes unless forced.
 */
#include "zor_nn_compiler_graph.h"

#include <algorithm>
#include <new>

#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_graph_transform_base.h"
#include "zor_nn_graph_transform_order.h"
#include "zor_nn_graph_transform_registry.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_io.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// The buffer id of a graph input or output node: its tensor's id.
unsigned int give_buffer_id(zor_nn_node* node, zor_nn_port_type side) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  // A graph output takes its id from the tensor it consumes, so it must have exactly one input for
  // the choice to be unambiguous.
  if (side == ZOR_NN_PORT_INPUT && node->port_count(ZOR_NN_PORT_INPUT) != 1)
    return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* t = zor_nn_helper::get_tensor(*node, side, 0);
  if (t == nullptr) return ZOR_NN_ERR_INVALID;
  // The cast is unchecked: callers must pass only the graph's own input and output nodes.
  return static_cast<zor_nn_node_io*>(node)->set_buffer_id(t->id());
}

// The passes 0 .. n-1 in the order the prerequisite table gives them.
struct pass_order {
  explicit pass_order(uint32_t n)
      : status(order_transform_passes(transform_dependencies, n, passes)) {}
  std::vector<zor_nn_graph_transform> passes;  // first: the status is computed into it
  int status;
};

}  // namespace

zor_nn_compiler_graph::zor_nn_compiler_graph(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "graph transformation") {}

zor_nn_compiler_graph::~zor_nn_compiler_graph() { tear_down(); }

unsigned int zor_nn_compiler_graph::get_transform_passes(
    std::vector<zor_nn_graph_transform>& passes) {
  // Pass 31 exists only on the second-generation platform.
  const bool second = mCompiler.is_second_generation();
  const uint32_t n = second ? 32 : 31;
  // The table is fixed, so each platform's order is worked out once; a failed one is worked out
  // (and logged) again at every call.
  static const pass_order first_order(31);
  static const pass_order second_order(32);
  const pass_order& order = second ? second_order : first_order;
  if (order.status != ZOR_NN_OK) {
    return static_cast<unsigned int>(order_transform_passes(transform_dependencies, n, passes));
  }
  passes = order.passes;
  return ZOR_NN_OK;
}

// On success the pass belongs to mTransformations. If the list cannot grow, the pass has no owner
// yet and is deleted here.
unsigned int zor_nn_compiler_graph::add_transformation(zor_nn_graph_transform t) {
  if (!zor_nn_graph_transform_registry::is_built(t)) return ZOR_NN_ERR_ALLOC;
  const bool dynamic = mCompiler.get_compiling_option(ZOR_NN_COMPILE_DYNAMIC_BROADCAST) != 0;
  zor_nn_graph_transform_base* pass =
      zor_nn_graph_transform_registry::create(t, *zor_nn_factory::get(), dynamic);
  if (pass == nullptr) return ZOR_NN_ERR_ALLOC;
  try {
    mTransformations.push_back(pass);
  } catch (const std::bad_alloc&) {
    delete pass;
    return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_graph::init() {
  std::vector<zor_nn_graph_transform> passes;
  const unsigned int st = get_transform_passes(passes);
  if (st != 0) return st;
  return init(passes);
}

// Checks the whole list before creating anything. A prerequisite counts only when it is listed
// itself: if pass 5 needed pass 3, the list 5, 3 would fail, while 3, 5 and 5 alone would be
// accepted. Passes are appended to those already held, and when a creation fails the earlier ones
// stay until tear_down.
unsigned int zor_nn_compiler_graph::init(const std::vector<zor_nn_graph_transform>& list) {
  // The prerequisite table and the seen record cover 0 to 31; a larger number indexes nothing
  // here and is refused when it is added.
  uint32_t seen = 0;
  for (zor_nn_graph_transform t : list) {
    if (t >= ZOR_NN_TRANSFORM_COUNT) continue;
    // One bit per pass; the range test above keeps the shift below the width of the word.
    seen |= 1u << t;
    for (zor_nn_graph_transform d : transform_dependencies[t]) {
      const bool listed = std::find(list.begin(), list.end(), d) != list.end();
      if (listed && (seen & (1u << d)) == 0) {
        zor_nn_logging::error(
            "Transformation dependency requirement not met: [transform, dep] %u %u", t, d);
        return ZOR_NN_ERR_INVALID;
      }
    }
  }
  for (zor_nn_graph_transform t : list) {
    const unsigned int st = add_transformation(t);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// An input node's tensor hangs on its output port and an output node's tensor on its input port,
// hence the crossed sides in the two loops.
unsigned int zor_nn_compiler_graph::store_io_buffer_ids(zor_nn_graph_base& graph) {
  std::vector<zor_nn_node*> inputs;
  const unsigned int in_st = graph.get_input_nodes(inputs);
  for (zor_nn_node* node : inputs) {
    if (give_buffer_id(node, ZOR_NN_PORT_OUTPUT) != 0) return ZOR_NN_ERR_INVALID;
  }
  std::vector<zor_nn_node*> outputs;
  const unsigned int out_st = graph.get_output_nodes(outputs);
  for (zor_nn_node* node : outputs) {
    if (give_buffer_id(node, ZOR_NN_PORT_INPUT) != 0) return ZOR_NN_ERR_INVALID;
  }
  return in_st | out_st;
}

unsigned int zor_nn_compiler_graph::compile(zor_nn_graph_base& graph) {
  const bool force = mCompiler.get_compiling_option(ZOR_NN_COMPILE_FORCE_TRANSFORM) != 0;
  // Done before the skip test, so a graph that is already transformed still gets its buffer ids.
  const unsigned int s = store_io_buffer_ids(graph);
  if (!force && graph.get_transfomed_flag()) {
    zor_nn_logging::info("Skipping stage: %s", mName.c_str());
    return ZOR_NN_OK;
  }
  // The old matcher was built for an earlier graph or run, so each run replaces it.
  delete mMatcher;
  mMatcher = new (std::nothrow) zor_nn_graph_matcher(graph);
  if (mMatcher == nullptr) return ZOR_NN_ERR_ALLOC;
  if (s != 0) return s;
  int st = ZOR_NN_OK;
  for (zor_nn_graph_transform_base* pass : mTransformations) {
    bool changed = false;
    st = pass->transform(graph, *mMatcher, changed);
    // Logged before the status is tested, so a pass that changed the graph and then failed still
    // leaves a trace.
    if (changed) zor_nn_logging::info("%s activated!\n", pass->name().c_str());
    if (st != 0) {
      zor_nn_logging::error("graph transformation %s ret = %d\n", pass->name().c_str(), st);
      return static_cast<unsigned int>(st);
    }
  }
  // Reached only when every pass succeeded; after a failure the flag is left as it was.
  graph.set_transformed_flag(true);
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_graph::cleanup() {
  // Clearing the pointer lets cleanup, tear_down and the next compile delete it again without
  // harm.
  delete mMatcher;
  mMatcher = nullptr;
  return ZOR_NN_OK;
}

// Clearing the list after the deletes makes a second call harmless, which matters because the
// destructor calls this too.
unsigned int zor_nn_compiler_graph::tear_down() {
  for (zor_nn_graph_transform_base* pass : mTransformations) delete pass;
  mTransformations.clear();
  return cleanup();
}
