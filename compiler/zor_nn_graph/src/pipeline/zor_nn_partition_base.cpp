/*
 * Splits a graph into runs of nodes that the accelerator can or cannot execute and builds a
 * sub-graph for each run. init clones the source and transforms the clone, supported judges the
 * clone's nodes and stores verdicts by node id, and partition walks the source order, groups
 * neighbours with equal verdicts and copies each group through build_graph. The calls must come in
 * that order. Ids tie clone and source together: a source id without a verdict counts as
 * supported. Copied tensors share the source's data, so the source must outlive the sub-graphs.
 */
#include "zor_nn_partition_base.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "npu_hw.h"
#include "zor_nn_compiler_graph.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_check.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_graph_traverser_ruvo.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_concat.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_deconv.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_elementwise_op.h"
#include "zor_nn_target_prelu.h"
#include "zor_nn_target_resize_bilinear.h"
#include "zor_nn_tensor_base.h"

namespace {

// The one traverser kind whose order visits input nodes as well as operations, and hence the one
// for which supported and partition examine inputs.
constexpr uint32_t KIND_BY_ID = 2;
// The pass that init_transformer takes off the stage's list when reshapes are disabled.
constexpr zor_nn_graph_transform FOLD_RESHAPE = 4;

// Op types the accelerator lowers (2) or that the transformations fold away (1); all others 0.
constexpr zor_nn_op_type LOWERED[] = {
    ZOR_NN_OP_CONV2D,
    ZOR_NN_OP_DEPTHWISE_CONV2D,
    ZOR_NN_OP_DECONV,
    ZOR_NN_OP_DEPTHWISE_DECONV,
    ZOR_NN_OP_AVGPOOL,
    ZOR_NN_OP_MAXPOOL,
    ZOR_NN_OP_CONCAT,
    ZOR_NN_OP_ELEMENTWISE_ADD,
    ZOR_NN_OP_ELEMENTWISE_SUB,
    ZOR_NN_OP_ELEMENTWISE_MUL,
    ZOR_NN_OP_FULLY_CONNECTED,
    ZOR_NN_OP_RESIZE_BILINEAR,
    ZOR_NN_OP_RELU,
    ZOR_NN_OP_PRELU,
    ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR,
    ZOR_NN_OP_RELUX,
    ZOR_NN_OP_SIGMOID,
    ZOR_NN_OP_TANH,
    ZOR_NN_OP_SWISH,
    ZOR_NN_OP_HSWISH,
    ZOR_NN_OP_LEAKYRELU,
};
// Being listed here only keeps a type from counting as disabled. A PAD that is still in the
// transformed clone has no supporting row in row_of and is refused unless its custom flag is set.
constexpr zor_nn_op_type FOLDED[] = {
    ZOR_NN_OP_NOP,        ZOR_NN_OP_RESHAPE,   ZOR_NN_OP_QUANTIZE, ZOR_NN_OP_REQUANTIZE,
    ZOR_NN_OP_DEQUANTIZE, ZOR_NN_OP_BIAS_ADD,  ZOR_NN_OP_PAD,      ZOR_NN_OP_DEPTH2SPACE,
    ZOR_NN_OP_CLAMP,      ZOR_NN_OP_BATCHNORM, ZOR_NN_OP_REDUCE,
};

// What the op type's row gives by itself, before the custom flag.
enum row_result { ROW_SUPPORTED, ROW_PREDICATE, ROW_UNSUPPORTED, ROW_UNEXPECTED };

// Each type given ROW_PREDICATE here needs a case in predicate_of, whose default answers false and
// would refuse the type without a word about the gap.
row_result row_of(zor_nn_op_type op) {
  switch (op) {
    case ZOR_NN_OP_NOP:
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
    case ZOR_NN_OP_RELU:
    case ZOR_NN_OP_RELUX:
    case ZOR_NN_OP_SIGMOID:
    case ZOR_NN_OP_TANH:
    case ZOR_NN_OP_SWISH:
    case ZOR_NN_OP_HSWISH:
    case ZOR_NN_OP_LEAKYRELU:
      return ROW_SUPPORTED;
    case ZOR_NN_OP_CONV2D:
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
    case ZOR_NN_OP_DECONV:
    case ZOR_NN_OP_CONCAT:
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
    case ZOR_NN_OP_FULLY_CONNECTED:
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
    case ZOR_NN_OP_PRELU:
      return ROW_PREDICATE;
    case ZOR_NN_OP_LAYOUT_CONVERT:
    case ZOR_NN_OP_MATMUL:
    case ZOR_NN_OP_GEMM:
      return ROW_UNEXPECTED;
    default:
      // This leans on the numeric order of the op types. Both results end as not supported; the
      // unexpected ones are logged as an error in addition.
      return op >= ZOR_NN_OP_LOGSOFTMAX ? ROW_UNEXPECTED : ROW_UNSUPPORTED;
  }
}

bool predicate_of(zor_nn_node& node) {
  switch (node.op_type()) {
    case ZOR_NN_OP_CONV2D:
      return zor_nn_target_conv2d::is_supported_conv(node);
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
      return zor_nn_target_depthwise_conv::is_supported_depthwise_conv(node);
    case ZOR_NN_OP_DECONV:
      return zor_nn_target_deconv::is_supported_deconv(node);
    case ZOR_NN_OP_CONCAT:
      return zor_nn_target_concat::is_supported_concat(node);
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      return zor_nn_target_elementwise_op::is_supported_elementwise_op(node);
    case ZOR_NN_OP_FULLY_CONNECTED:
      return zor_nn_target_conv2d::is_supported_fully_connected(node);
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
      return zor_nn_target_resize_bilinear::is_supported_bilinear_resize(node);
    case ZOR_NN_OP_PRELU:
      return zor_nn_target_prelu::is_supported_prelu(node);
    default:
      return false;
  }
}

// Values from ZOR_NN_OP_INVALID upwards share that entry, so an out-of-range type still gets a
// name for the log.
const char* op_name(zor_nn_op_type op) {
  return zor_op_type_table[op < ZOR_NN_OP_INVALID ? op : ZOR_NN_OP_INVALID];
}

// Lets build_graph_edges recognise an edge that add_node has already made, so that it is not added
// twice.
bool joined(zor_nn_port_base& out, zor_nn_port_base* in) {
  for (int i = 0; i < out.pair_count(); ++i) {
    if (out.pair_port(i) == in) return true;
  }
  return false;
}

}  // namespace

zor_nn_partition_base::zor_nn_partition_base(zor_nn_factory& factory) : mFactory(factory) {
  init_custom_op_status();
}

zor_nn_partition_base::~zor_nn_partition_base() { deinit(); }

unsigned int zor_nn_partition_base::init_custom_op_status() {
  // Cleared first, so that a type in neither list stays at 0, which is_disabled_op reads as
  // disabled.
  std::fill(std::begin(mOpStatus), std::end(mOpStatus), 0u);
  for (zor_nn_op_type op : LOWERED) mOpStatus[op] = 2;
  for (zor_nn_op_type op : FOLDED) mOpStatus[op] = 1;
  return ZOR_NN_OK;
}

// ---- Configuration ----

unsigned int zor_nn_partition_base::set_property(zor_nn_partition_prop prop, unsigned int value) {
  switch (prop) {
    case ZOR_NN_PARTITION_DISABLE_OP:
      if (value >= OP_TYPES) return ZOR_NN_ERR_INVALID;
      // Clears the custom flag along with the rest. Setting that flag again later makes the entry
      // non-zero and so enables the type once more.
      mOpStatus[value] = 0;
      return ZOR_NN_OK;
    case ZOR_NN_PARTITION_TRAVERSER:
      // Takes effect at the next init, which copies it to mInitKind. The value is not checked
      // here; an unknown kind makes that init fail.
      mTraverserKind = value;
      return ZOR_NN_OK;
    case ZOR_NN_PARTITION_PLATFORM:
      mPlatform = value;
      return ZOR_NN_OK;
    case ZOR_NN_PARTITION_BROADCAST:
      mBroadcast = value != 0;
      return ZOR_NN_OK;
    default:
      return ZOR_NN_ERR_INVALID;
  }
}

unsigned int zor_nn_partition_base::set_custom_op(zor_nn_op_type op, bool enable) {
  if (enable) {
    // This lookup also stands in for a bounds test on mOpStatus, so each type in custom_ops must
    // be below OP_TYPES.
    if (std::find(custom_ops.begin(), custom_ops.end(), op) == custom_ops.end())
      return ZOR_NN_ERR_NOT_SUPPORTED;
    mOpStatus[op] |= CUSTOM_FLAG;
    return ZOR_NN_OK;
  }
  if (op >= OP_TYPES) return ZOR_NN_ERR_INVALID;
  // The other bits stay, so a type from the tables falls back to its ordinary rule instead of
  // becoming disabled.
  mOpStatus[op] &= ~CUSTOM_FLAG;
  return ZOR_NN_OK;
}

bool zor_nn_partition_base::get_custom_op_status(zor_nn_op_type op) const {
  return op < OP_TYPES && (mOpStatus[op] & CUSTOM_FLAG) != 0;
}

// The transformation stage is built over this object rather than over a compiler; options not
// handled here read as 0.
unsigned int zor_nn_partition_base::get_compiling_option(zor_nn_compile_prop id) const {
  if (id == ZOR_NN_COMPILE_HW_GENERATION) return mPlatform;
  if (id == ZOR_NN_COMPILE_DYNAMIC_BROADCAST) return mBroadcast ? 1 : 0;
  return 0;
}

// The transformation stage reads these records only; one empty set serves every partitioner.
zor_nn_bin_info& zor_nn_partition_base::get_bin_info() {
  static zor_nn_bin_info empty;
  return empty;
}

zor_nn_io_info& zor_nn_partition_base::get_io_info() {
  static zor_nn_io_info empty;
  return empty;
}

zor_nn_intermediate_info& zor_nn_partition_base::get_intermediate_info() {
  static zor_nn_intermediate_info empty;
  return empty;
}

zor_nn_exe_sequence_info& zor_nn_partition_base::get_exe_sequence_info() {
  static zor_nn_exe_sequence_info empty;
  return empty;
}

zor_nn_macc_info& zor_nn_partition_base::get_macc_info() {
  static zor_nn_macc_info empty;
  return empty;
}

// ---- Preparation ----

unsigned int zor_nn_partition_base::deinit() {
  // Graphs are left here only when partition stopped part-way; a successful one hands them to its
  // caller and empties the list.
  for (zor_nn_partition_item& item : mItems) delete item.graph;
  mItems.clear();
  mSupport.clear();
  mCopies.clear();
  mBorders.clear();
  mSourceOrder.reset();
  // The stage's matcher and the clone order look at the clone: both go first.
  mStage.reset();
  mCloneOrder.reset();
  mClone.reset();
  mSource = nullptr;
  return ZOR_NN_OK;
}

// The caller owns the result. Null stands alike for an unknown kind, a failed allocation and an
// order whose own init failed.
zor_nn_graph_traverser_base* zor_nn_partition_base::init_graph_traverser(zor_nn_graph& graph,
                                                                         unsigned int kind) {
  zor_nn_graph_traverser_base* order = nullptr;
  switch (kind) {
    case 0:
      order = new (std::nothrow) zor_nn_graph_traverser_top(graph, TRAVERSE_OP);
      break;
    case 1:
      order = new (std::nothrow) zor_nn_graph_traverser_dftop(graph, TRAVERSE_OP);
      break;
    case KIND_BY_ID:
      order = new (std::nothrow) zor_nn_graph_traverser_ruvo(graph, TRAVERSE_OP | TRAVERSE_INPUT);
      break;
    default:
      return nullptr;
  }
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_graph_traverser_base> held(order);
  if (held != nullptr && held->init() != 0) return nullptr;
  return held.release();
}

unsigned int zor_nn_partition_base::init_transformer() {
  mStage.reset(new zor_nn_compiler_graph(*this));
  std::vector<zor_nn_graph_transform> passes;
  mStage->get_transform_passes(passes);
  // Reshapes that may not run on the accelerator are not folded away either.
  if (mOpStatus[ZOR_NN_OP_RESHAPE] == 0) {
    // If the pass stayed, a disabled reshape would vanish from the clone and get no verdict of its
    // own, and a missing verdict counts as supported.
    passes.erase(std::remove(passes.begin(), passes.end(), FOLD_RESHAPE), passes.end());
  }
  return mStage->init(passes);
}

unsigned int zor_nn_partition_base::init(zor_nn_graph& graph) {
  // Its transformation stage is the compiler's: it runs under the same lock as a compile.
  const npu_hw_lock lock;
  // Drops everything tied to an earlier graph, so init can be called again on the same object.
  deinit();
  try {
    auto* source = dynamic_cast<zor_nn_graph_base*>(&graph);
    if (source == nullptr) return ZOR_NN_ERR_ALLOC;
    // The transformations would work on shapes no buffer can hold; outputs still to be
    // inferred pass.
    const unsigned int refused = zor_nn_graph_check::buildable(*source, true);
    if (refused != 0) return refused;
    // Kept without ownership: the caller's graph must stay alive until partition has read it.
    mSource = &graph;
    // Both orders are made for this kind; supported and partition read them with it.
    mInitKind = mTraverserKind;
    mSourceOrder.reset(init_graph_traverser(graph, mInitKind));
    if (!mSourceOrder) return ZOR_NN_ERR_ALLOC;
    // The transformations rewrite the graph they are given. Working on a clone leaves the source
    // with the nodes and edges that the sub-graphs are copied from.
    mClone.reset(source->clone());
    if (!mClone) return ZOR_NN_ERR_ALLOC;
    unsigned int status = init_transformer();
    if (status != 0) return status;
    status = mStage->compile(*mClone);
    if (status != 0) return status;
    // The clone is always walked in this order and over operations only, whatever kind was chosen
    // for the source.
    std::unique_ptr<zor_nn_graph_traverser_base> order(
        new zor_nn_graph_traverser_top(*mClone, TRAVERSE_OP));
    if (order->init() != 0) return ZOR_NN_ERR_ALLOC;
    // Set as the last step, because supported takes a non-null clone order as the sign that init
    // succeeded.
    mCloneOrder = std::move(order);
    return ZOR_NN_OK;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
}

// ---- Support ----

bool zor_nn_partition_base::is_disabled_op(zor_nn_op_type op) const {
  // A type beyond the table is not called disabled; it goes on to row_of for its verdict.
  return op < OP_TYPES && mOpStatus[op] == 0;
}

bool zor_nn_partition_base::is_supported(zor_nn_node& node) {
  const zor_nn_op_type op = node.op_type();
  // Disabling comes before everything else, so neither the row nor the predicate is consulted for
  // such a type.
  if (is_disabled_op(op)) return false;
  bool supported = false;
  switch (row_of(op)) {
    case ROW_SUPPORTED:
      supported = true;
      break;
    case ROW_PREDICATE:
      supported = predicate_of(node);
      break;
    case ROW_UNEXPECTED:
      zor_nn_logging::error("Partition error: unexpected op type\n");
      break;
    case ROW_UNSUPPORTED:
      break;
  }
  // The custom flag can turn a refusal by row or predicate into support, never the reverse.
  supported = supported || get_custom_op_status(op);
  if (!supported) {
    zor_nn_logging::info("zor_nn_partition_base::is_supported: %s OP (%u) is not supported",
                         op_name(op), static_cast<unsigned int>(op));
  }
  return supported;
}

bool zor_nn_partition_base::is_supported_input(zor_nn_node& input, unsigned int last_id) {
  std::vector<zor_nn_node*> children;
  // An input needs at least one child, and each child must be of a known type with an id no higher
  // than last_id. With last_id 7, children 3 and 7 pass, while 3 and 9 fail.
  if (input.get_children(children) != 0 || children.empty()) return false;
  for (zor_nn_node* child : children) {
    if (child == nullptr || child->op_type() == ZOR_NN_OP_UNKNOWN || child->id() > last_id) {
      return false;
    }
  }
  return true;
}

bool zor_nn_partition_base::is_supported_original_node(unsigned int id) const {
  // No verdict means that the node is not among the clone's operations and was not combined into a
  // refused one. Input nodes end up here too, since the clone order visits operations only.
  auto it = mSupport.find(id);
  return it == mSupport.end() || it->second;
}

bool zor_nn_partition_base::is_folded_node(unsigned int id) const {
  return mSupport.find(id) == mSupport.end();
}

unsigned int zor_nn_partition_base::supported() {
  // Nothing to judge before a successful init.
  if (!mCloneOrder) return 0;
  try {
    bool all = true;
    for (zor_nn_node_base* node : *mCloneOrder) {
      if (node == nullptr) continue;
      // Every node is judged, so that each unsupported one is reported.
      const bool s = is_supported(*node);
      // Stored under the clone's id and later looked up with the source's, so the transformations
      // must keep the ids of the nodes that remain.
      mSupport[node->id()] = s;
      if (!s) {
        // One transformed node can stand for several source nodes, and a refusal must reach them
        // all. A supported one needs no such entries, because a missing id already reads as
        // supported.
        for (unsigned int id : node->combined_ids()) mSupport[id] = false;
      }
      all = all && s;
    }
    if (!all) return 0;
    // The verdicts are complete at this point; what follows affects the return value alone.
    if (mInitKind != KIND_BY_ID) return 1;

    std::vector<zor_nn_node*> inputs;
    if (mSource->get_input_nodes(inputs) != 0) return 0;
    // The cast relies on mInitKind, the kind this order was made with. mTraverserKind may have
    // been changed by set_property since then.
    const std::vector<zor_nn_node_base*>& order =
        static_cast<zor_nn_graph_traverser_ruvo&>(*mSourceOrder).get_traversed_nodes();
    // Without a last node there is nothing to hold the inputs against.
    if (order.empty() || order.back() == nullptr) return 1;
    const unsigned int last_id = order.back()->id();
    for (zor_nn_node* input : inputs) {
      if (input == nullptr || !is_supported_input(*input, last_id)) return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// ---- Partition ----

unsigned int zor_nn_partition_base::check_input_layer(std::vector<zor_nn_node_base*>& group) {
  if (group.empty()) return ZOR_NN_ERR_INVALID;
  // Read before the removal, since the last node may itself be an input that gets dropped.
  const unsigned int last_id = group.back()->id();
  // A dropped input is not lost to the group's nodes that read it: border_node makes an input for
  // them when they are copied.
  group.erase(std::remove_if(group.begin(), group.end(),
                             [&](zor_nn_node_base* n) {
                               return n->type() == ZOR_NN_NODE_INPUT &&
                                      !is_supported_input(*n, last_id);
                             }),
              group.end());
  return ZOR_NN_OK;
}

bool zor_nn_partition_base::close_group(std::vector<zor_nn_node_base*>& group, bool supported) {
  // Room first, growing by doubling as push_back would, so the new graph always finds its place.
  if (mItems.size() == mItems.capacity()) mItems.reserve(2 * mItems.size() + 1);
  // build_graph takes the flag by reference and may clear it, so the item must be pushed with the
  // value it has after this call.
  zor_nn_graph* graph = build_graph(group, supported);
  if (graph == nullptr) return false;
  mItems.push_back({supported, graph});
  return true;
}

unsigned int zor_nn_partition_base::partition(std::vector<zor_nn_partition_item>& items) {
  // Verdicts come from supported, which must have run first; its answer may have been 0, as that
  // is the case partition exists for.
  if (mSupport.empty() || !mSourceOrder) return ZOR_NN_ERR_NOT_READY;
  try {
    const int count = mSourceOrder->count();
    // Verdicts yes, yes, no, no, yes give three groups of two, two and one nodes. A group is
    // closed when a node with the other verdict turns up.
    std::vector<zor_nn_node_base*> group;
    bool flag = false;
    for (int i = 0; i < count; ++i) {
      zor_nn_node_base* node = (*mSourceOrder)[i];
      if (node == nullptr) continue;
      const unsigned int id = node->id();
      bool current = is_supported_original_node(id);
      if (group.empty()) {
        flag = current;
        group.push_back(node);
        continue;
      }
      // A trailing node the transformations removed stays with an unsupported group.
      if (is_folded_node(id) && !flag && i == count - 1) current = false;
      if (current == flag) {
        group.push_back(node);
        continue;
      }
      if (mInitKind == KIND_BY_ID) check_input_layer(group);
      // The input check may have emptied the group, and then there is nothing to build.
      if (!group.empty() && !close_group(group, flag)) return ZOR_NN_ERR_ALLOC;
      group.assign(1, node);
      flag = current;
    }
    // The trailing group too: a partition missing its last run is no success.
    if (!group.empty() && !close_group(group, flag)) return ZOR_NN_ERR_ALLOC;
    // Copied out before the list is cleared: if the insertion runs out of memory, mItems still
    // holds the graphs and deinit deletes them. After success they belong to the caller.
    items.insert(items.end(), mItems.begin(), mItems.end());
    mItems.clear();
    return ZOR_NN_OK;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
}

zor_nn_graph* zor_nn_partition_base::build_graph(std::vector<zor_nn_node_base*>& group,
                                                 bool& supported) {
  // Both maps serve a single sub-graph. Entries left from the previous group would make new edges
  // lead into another graph.
  mCopies.clear();
  mBorders.clear();
  // mItems has not grown yet, so its size is this group's index: a source called net yields
  // net_sub0, net_sub1 and so on.
  const std::string name = mSource->name() + "_sub" + std::to_string(mItems.size());
  zor_nn_graph* graph = mFactory.create_graph(name);
  if (graph == nullptr) return nullptr;
  // All nodes must be copied before the edges are built, because build_graph_edges takes a
  // consumer without a copy to be outside the group.
  if (build_graph_nodes(*graph, group) != 0 || build_graph_edges(*graph, group) != 0) {
    delete graph;
    return nullptr;
  }
  if (!supported) return graph;
  // Alone, these leave nothing for the accelerator to do.
  const bool trivial = (group.size() == 1 && (group[0]->op_type() == ZOR_NN_OP_RESHAPE ||
                                              group[0]->op_type() == ZOR_NN_OP_NOP)) ||
                       (group.size() == 2 && group[0]->op_type() == ZOR_NN_OP_DEQUANTIZE &&
                        group[1]->op_type() == ZOR_NN_OP_QUANTIZE);
  if (trivial) {
    // The graph is kept and only the verdict changes; close_group sees the new value through the
    // reference.
    supported = false;
    return graph;
  }
  zor_nn_lut_base* lut = static_cast<zor_nn_graph_base*>(mSource)->zor_lut(ZOR_NN_PLATFORM_GEN2);
  // A table that cannot be set is logged and does not fail the partition. Unsupported groups
  // returned earlier and get none.
  if (lut != nullptr && lut->lut() != nullptr && graph->set_zor_lut(*lut) != 0) {
    zor_nn_logging::error("Partition error: Failed to set lut\n");
  }
  return graph;
}

unsigned int zor_nn_partition_base::build_graph_nodes(zor_nn_graph& graph,
                                                      std::vector<zor_nn_node_base*>& group) {
  for (zor_nn_node_base* node : group) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_node_base* copy = add_node(graph, *node);
    if (copy == nullptr) return ZOR_NN_ERR_ALLOC;
    mCopies[node] = copy;
    // A copied input serves as its own border, so consumers added after it are joined to this copy
    // instead of to a second input.
    if (copy->type() == ZOR_NN_NODE_INPUT) mBorders[node] = copy;
  }
  return ZOR_NN_OK;
}

zor_nn_tensor* zor_nn_partition_base::create_tensor(zor_nn_tensor& tensor, unsigned int flag) {
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_tensor> copy(mFactory.create_tensor(
      tensor.name(), tensor.data_type(), tensor.shape(), tensor.quantization()));
  if (copy == nullptr) return nullptr;
  // The sub-graph reads the source graph's bytes and never frees them.
  copy->storage() = tensor.storage();
  copy->set_data_ownership(false);
  auto* base = static_cast<zor_nn_tensor_base*>(copy.get());
  base->set_flag(flag);
  // Copies of one source tensor keep its id, so both sides of a cut between two sub-graphs still
  // carry the same one.
  base->set_id(tensor.id());
  return copy.release();
}

zor_nn_node_base* zor_nn_partition_base::create_node(zor_nn_graph& graph, zor_nn_node_base& node) {
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(
      static_cast<zor_nn_node_base*>(mFactory.create_node(node.type(), node.op_type())));
  zor_nn_node_base* copy = held.get();
  if (copy == nullptr) return nullptr;
  copy->set_id(node.id());
  copy->set_name(node.name());
  copy->set_unique_id(node.unique_id());
  copy->prop_container().clone(node.prop_container());
  if (graph.add_node(copy) != 0) return nullptr;
  // From here on the graph owns the node, so the null returns below leave it attached, and
  // build_graph deletes it together with the graph.
  held.release();
  for (int k = 0; k < node.port_count(ZOR_NN_PORT_OUTPUT); ++k) {
    zor_nn_port_base* from = node.port(ZOR_NN_PORT_OUTPUT, k);
    // The factory must give the copy at least as many output ports as the source node has; a
    // missing one fails the whole sub-graph.
    zor_nn_port_base* to = copy->port(ZOR_NN_PORT_OUTPUT, k);
    if (from == nullptr || to == nullptr || from->tensor() == nullptr) return nullptr;
    zor_nn_tensor* tensor = create_tensor(*from->tensor(), ZOR_NN_TENSOR_NONE);
    if (tensor == nullptr) return nullptr;
    to->set_tensor(tensor);
  }
  return copy;
}

// Gives the group something to read the tensor from when its producer is not joined directly: a
// constant node for a constant, a graph input for anything else.
unsigned int zor_nn_partition_base::border_node(zor_nn_graph& graph, zor_nn_node_base& producer,
                                                zor_nn_tensor& tensor, zor_nn_node_base*& border) {
  // A producer already recorded is reused, so several readers of one constant share a single copy.
  auto it = mBorders.find(&producer);
  if (it != mBorders.end()) {
    border = it->second;
    return ZOR_NN_OK;
  }
  const bool constant = producer.type() == ZOR_NN_NODE_CONSTANT_DATA;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(mFactory.create_node(
      constant ? ZOR_NN_NODE_CONSTANT_DATA : ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP)));
  zor_nn_node_base* node = held.get();
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  // A constant keeps its source id, whereas an input made here carries NO_ID even if the producer
  // is itself an input.
  node->set_id(constant ? producer.id() : zor_nn_node_base::NO_ID);
  node->set_name(producer.name());
  if (producer.type() == ZOR_NN_NODE_INPUT) node->prop_container().clone(producer.prop_container());
  if (graph.add_node(node) != 0) return ZOR_NN_ERR_INVALID;
  held.release();
  // Ordered by id, every use of a graph input gets an input of its own.
  if (constant || mInitKind != KIND_BY_ID) mBorders[&producer] = node;
  zor_nn_port_base* out = node->port(ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* copy =
      create_tensor(tensor, constant ? ZOR_NN_TENSOR_CONSTANT : ZOR_NN_TENSOR_GRAPH_INPUT);
  if (copy == nullptr) return ZOR_NN_ERR_INVALID;
  out->set_tensor(copy);
  border = node;
  return ZOR_NN_OK;
}

// Copies one node and joins it at once to its inputs and constants and to producers outside the
// group. Edges between copied operations wait for build_graph_edges.
zor_nn_node_base* zor_nn_partition_base::add_node(zor_nn_graph& graph, zor_nn_node_base& node) {
  zor_nn_node_base* copy = create_node(graph, node);
  if (copy == nullptr) return nullptr;
  for (int k = 0; k < node.port_count(ZOR_NN_PORT_INPUT); ++k) {
    zor_nn_port_base* in = node.port(ZOR_NN_PORT_INPUT, k);
    if (in == nullptr) return nullptr;
    // The port is skipped but not closed up: k indexes source and copy alike, so later inputs keep
    // their positions.
    if (in->tensor() == nullptr) continue;
    for (int i = 0; i < in->pair_count(); ++i) {
      zor_nn_port_base* peer = in->pair_port(i);
      zor_nn_node_base* producer = peer == nullptr ? nullptr : peer->owner();
      if (producer == nullptr) return nullptr;
      // An op producer inside the group is joined by build_graph_edges.
      const bool border_kind =
          producer->type() == ZOR_NN_NODE_INPUT || producer->type() == ZOR_NN_NODE_CONSTANT_DATA;
      // This works only if a producer is copied before its consumers, so the group must list
      // producers first. Otherwise the producer would be taken for an outside one and get a border
      // input.
      if (!border_kind && mCopies.count(producer) != 0) continue;
      zor_nn_node_base* border = nullptr;
      if (border_node(graph, *producer, *in->tensor(), border) != 0) return nullptr;
      zor_nn_port_base* from = border->port(ZOR_NN_PORT_OUTPUT, 0);
      zor_nn_port_base* to = copy->port(ZOR_NN_PORT_INPUT, k);
      if (from == nullptr || to == nullptr || graph.add_edge(from, to) != 0) return nullptr;
    }
  }
  return copy;
}

// Goes over the outputs of the group's nodes: a consumer with a copy is joined to that copy, and a
// port read from outside gets an output node.
unsigned int zor_nn_partition_base::build_graph_edges(zor_nn_graph& graph,
                                                      std::vector<zor_nn_node_base*>& group) {
  for (zor_nn_node_base* node : group) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    auto copy_of = mCopies.find(node);
    if (copy_of == mCopies.end()) return ZOR_NN_ERR_INVALID;
    zor_nn_node_base* copy = copy_of->second;
    for (int k = 0; k < node->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
      zor_nn_port_base* out = node->port(ZOR_NN_PORT_OUTPUT, k);
      if (out == nullptr) return ZOR_NN_ERR_INVALID;
      // Reset for each port, so a node with two outputs that both leave the group gets two output
      // nodes.
      bool leaves_group = false;
      for (int i = 0; i < out->pair_count(); ++i) {
        zor_nn_port_base* peer = out->pair_port(i);
        zor_nn_node_base* consumer = peer == nullptr ? nullptr : peer->owner();
        if (consumer == nullptr) return ZOR_NN_ERR_INVALID;
        zor_nn_port_base* target = nullptr;
        unsigned int flag = ZOR_NN_TENSOR_NONE;
        // mCopies holds exactly this group's nodes, so a consumer missing from it belongs to
        // another group or is an output node of the source.
        auto inside = mCopies.find(consumer);
        if (inside != mCopies.end()) {
          // The peer's own position, so that a consumer reading one tensor twice gets both.
          const int index = consumer->get_port_index(*peer, ZOR_NN_PORT_INPUT);
          // A negative index means that the consumer does not list the peer among its inputs, so
          // the two sides of the source edge disagree.
          if (index < 0) return ZOR_NN_ERR_INVALID;
          target = inside->second->port(ZOR_NN_PORT_INPUT, index);
        } else {
          // One graph output per port, however many outside nodes read it.
          if (leaves_group) continue;
          leaves_group = true;
          // Held until the graph owns it, so that unwinding frees it too.
          std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(
              mFactory.create_node(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP)));
          zor_nn_node_base* output = held.get();
          if (output == nullptr) return ZOR_NN_ERR_ALLOC;
          output->set_id(zor_nn_node_base::NO_ID);
          if (graph.add_node(output) != 0) return ZOR_NN_ERR_ALLOC;
          held.release();
          target = output->port(ZOR_NN_PORT_INPUT, 0);
          flag = ZOR_NN_TENSOR_GRAPH_OUTPUT;
        }
        zor_nn_port_base* from = copy->port(ZOR_NN_PORT_OUTPUT, k);
        if (target == nullptr || from == nullptr) return ZOR_NN_ERR_INVALID;
        // A copied graph input was joined to its consumers while they were added.
        if (copy->type() != ZOR_NN_NODE_INPUT || !joined(*from, target))
          graph.add_edge(from, target);
        zor_nn_tensor* tensor = from->tensor();
        if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
        static_cast<zor_nn_tensor_base*>(tensor)->set_flag(flag);
      }
    }
  }
  return ZOR_NN_OK;
}

// Finds the consumer's input by comparing tensor pointers, so both ports must hold the same tensor
// object, not equal copies. The first match wins: a consumer reading the tensor at inputs 0 and 2
// gives 0. Missing nodes, a missing tensor and no match all give -1.
int zor_nn_partition_base::find_port_index(zor_nn_node* producer, int output,
                                           zor_nn_node* consumer) {
  if (producer == nullptr || consumer == nullptr) return -1;
  const zor_nn_tensor* tensor = zor_nn_helper::get_tensor(*producer, ZOR_NN_PORT_OUTPUT, output);
  if (tensor == nullptr) return -1;
  for (int j = 0; j < consumer->port_count(ZOR_NN_PORT_INPUT); ++j) {
    if (zor_nn_helper::get_tensor(*consumer, ZOR_NN_PORT_INPUT, j) == tensor) return j;
  }
  return -1;
}
