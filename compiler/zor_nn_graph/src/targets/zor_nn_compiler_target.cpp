/*
 * Gives every node in the compiler's traversal order a target object for its kind of operation and
 * lets that object work out its candidates. init() has to succeed first, because it settles the
 * hardware version and builds the models the targets are constructed with. compile() then walks
 * the order three times: handle_node() creates the targets, run_xtiling_config() tells each
 * whether it may tile along x, and process() runs last. mTargetNumbers turns a node into its index
 * in mTargets, which owns the targets until cleanup(). The largest candidate count goes back to
 * the compiler as an internal value.
 */
#include "zor_nn_compiler_target.h"

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "npu_hw.h"
#include "npu_lut_param.h"
#include "npu_mem_model.h"
#include "npu_perf_model_lut.h"
#include "zor_nn_builder_helper.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_avgpool.h"
#include "zor_nn_target_base.h"
#include "zor_nn_target_concat.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_custom.h"
#include "zor_nn_target_deconv.h"
#include "zor_nn_target_elementwise_mul.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_elementwise_op.h"
#include "zor_nn_target_io.h"
#include "zor_nn_target_pool.h"
#include "zor_nn_target_prelu.h"
#include "zor_nn_target_resize_bilinear.h"
#include "zor_nn_tensor.h"

namespace {

// Consumers that read their input in whole rows, so their producer cannot tile along x.
bool blocks_xtiling(zor_nn_op_type op) {
  // An op type missing from the map does not block.
  static const std::map<zor_nn_op_type, bool> blockers = {
      {ZOR_NN_OP_CONCAT, true},
      {ZOR_NN_OP_ELEMENTWISE_ADD, true},
      {ZOR_NN_OP_ELEMENTWISE_SUB, true},
      {ZOR_NN_OP_ELEMENTWISE_MUL, true},
  };
  auto it = blockers.find(op);
  return it != blockers.end() && it->second;
}

}  // namespace

zor_nn_compiler_target::zor_nn_compiler_target(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "target optimization") {}

zor_nn_compiler_target::~zor_nn_compiler_target() {
  delete mMemModel;
  delete mPerfModel;
  cleanup();
}

// These settings are not held in this object but in npu_hw, so compile() applies them again from
// the version and flag that init() stored.
void zor_nn_compiler_target::apply_hardware() {
  npu_hw::DATA_MEM_ALIGNMENT = 256;
  npu_hw::init(static_cast<npu_version>(mHwVersion), mDlbc);
}

// Reads the hardware version and options once; compile() reuses the stored version and flag, so a
// change to either takes effect at the next init(). A repeated call keeps the existing model
// objects and only initialises them again. After a failure the models already allocated stay with
// this object until the destructor.
unsigned int zor_nn_compiler_target::init() {
  mHwVersion = mCompiler.is_second_generation() ? NPU_VERSION_2_0 : NPU_VERSION_1_1;
  mDlbc = mCompiler.get_compiling_option(ZOR_NN_COMPILE_DLBC) != 0;
  const unsigned int lut_mode = mCompiler.get_compiling_option(ZOR_NN_COMPILE_LUT_MODE);
  npu_hw::init(static_cast<npu_version>(mHwVersion), mDlbc);
  if (mMemModel == nullptr) mMemModel = new (std::nothrow) npu_mem_model();
  if (mMemModel == nullptr) return ZOR_NN_ERR_ALLOC;
  // The performance model is constructed on top of this one, so its configuration is loaded first.
  if (mMemModel->init_model("savo_v2_nominal.cfg") != 0) return ZOR_NN_ERR_INVALID;
  if (mPerfModel == nullptr) mPerfModel = new (std::nothrow) npu_perf_model_lut(*mMemModel);
  if (mPerfModel == nullptr) return ZOR_NN_ERR_ALLOC;
  if (mPerfModel->init() != 0) return ZOR_NN_ERR_INVALID;
  if (mPerfModel->enable_lut(lut_mode) != 0) return ZOR_NN_ERR_INVALID;
  return ZOR_NN_OK;
}

// Targets and node numbers are dropped together: a number that outlived its slot would later point
// at another node's target.
unsigned int zor_nn_compiler_target::cleanup() {
  for (zor_nn_target_base* target : mTargets) delete target;
  mTargets.clear();
  mTargetNumbers.clear();  // also run by the destructor: nothing here may throw
  return ZOR_NN_OK;
}

zor_nn_target_base* zor_nn_compiler_target::get_target(zor_nn_node_base* node) const {
  const uint32_t k = mTargetNumbers.find(node);
  // The range check turns any number without a slot into null, which run_xtiling_config() and
  // compile() report as ZOR_NN_ERR_INVALID.
  return k < mTargets.size() ? mTargets[k] : nullptr;
}

// Returns a new array that the caller must release with delete[]. Null stands for missing or empty
// input as well as for a failed allocation.
npu_lut_param* zor_nn_compiler_target::convert_to_npu_lut(const zor_lut_param* entries,
                                                          uint32_t count) {
  if (entries == nullptr || count == 0) return nullptr;
  npu_lut_param* records = new (std::nothrow) npu_lut_param[count];
  if (records == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const zor_lut_param& e = entries[i];
    npu_lut_param& r = records[i];
    // Starts from a default record, so whatever the copies below do not set has a defined value.
    r = npu_lut_param();
    r.info.op = static_cast<npu_op_type>(e.op_type);
    for (int j = 0; j < 3; ++j) r.info.input[j] = e.input[j];
    for (int j = 0; j < 3; ++j) r.info.output[j] = e.output[j];
    for (int j = 0; j < 4; ++j) r.info.weight[j] = e.weight[j];
    for (int j = 0; j < 2; ++j) r.info.stride[j] = e.stride[j];
    for (int j = 0; j < 3; ++j) r.info.padding[j] = e.padding[j];
    r.info.quant_bits = e.quant_bits;
    r.impl_id = e.impl_id;
    for (int j = 0; j < 17; ++j) r.params[j] = e.values[j];
  }
  return records;
}

// Only classifies the node and creates nothing. On every error return kind is still
// ZOR_NN_TARGET_KIND_NONE, so a caller can't pick up a stale value.
unsigned int zor_nn_compiler_target::select_target(zor_nn_node_base& node,
                                                   const zor_nn_compiler_internal& compiler,
                                                   zor_nn_target_kind& kind) {
  kind = ZOR_NN_TARGET_KIND_NONE;
  const zor_nn_op_type op = node.op_type();
  switch (op) {
    case ZOR_NN_OP_NOP:
      // A NOP is accepted only as a graph input or output; anywhere else in the graph it has no
      // target.
      if (node.type() != ZOR_NN_NODE_INPUT && node.type() != ZOR_NN_NODE_OUTPUT) {
        return ZOR_NN_ERR_NOT_SUPPORTED;
      }
      kind = ZOR_NN_TARGET_KIND_IO;
      return ZOR_NN_OK;
    case ZOR_NN_OP_CONV2D:
    case ZOR_NN_OP_FULLY_CONNECTED:
      kind = ZOR_NN_TARGET_KIND_CONV2D;
      return ZOR_NN_OK;
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
      kind = ZOR_NN_TARGET_KIND_DEPTHWISE_CONV;
      return ZOR_NN_OK;
    case ZOR_NN_OP_DECONV:
    case ZOR_NN_OP_DEPTHWISE_DECONV:
      kind = ZOR_NN_TARGET_KIND_DECONV;
      return ZOR_NN_OK;
    case ZOR_NN_OP_MAXPOOL:
      kind = ZOR_NN_TARGET_KIND_POOL;
      return ZOR_NN_OK;
    case ZOR_NN_OP_AVGPOOL: {
      zor_nn_prop_container& props = node.prop_container();
      // When padded cells count towards the average, the divisor is the same for every window, so
      // the plain pool will do and the pads need not be computed.
      if (props.include_padding()) {
        kind = ZOR_NN_TARGET_KIND_POOL;
        return ZOR_NN_OK;
      }
      zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
      if (input == nullptr) return ZOR_NN_ERR_INVALID;
      // This is a local copy, so resolving the pads for this input shape leaves the node's own
      // property unchanged.
      zor_nn_padding padding = props.padding();
      const unsigned int r = zor_nn_builder_helper::compute_conv_padding(
          input->shape(), props.pooling(), props.stride(), {1, 1, 1, 1}, padding);
      if (r != 0) return r;
      // Without padded edges every window is full, so the plain pool's divisor is right.
      bool padded = false;
      const auto& pads = padding.custom.pads;
      // Only entries 1 and 2 are looked at, and a shorter list counts as unpadded there. Pads of
      // (0,0), (0,1), (0,1), (0,0) select the average pool target; all zeros select the plain
      // pool.
      for (size_t d = 1; d <= 2; ++d) {
        if (d < pads.size() && (pads[d].first != 0 || pads[d].second != 0)) padded = true;
      }
      kind = padded ? ZOR_NN_TARGET_KIND_AVGPOOL : ZOR_NN_TARGET_KIND_POOL;
      return ZOR_NN_OK;
    }
    case ZOR_NN_OP_CONCAT:
      kind = ZOR_NN_TARGET_KIND_CONCAT;
      return ZOR_NN_OK;
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
      kind = ZOR_NN_TARGET_KIND_ELEMENTWISE_OP;
      return ZOR_NN_OK;
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      kind = ZOR_NN_TARGET_KIND_ELEMENTWISE_MUL;
      return ZOR_NN_OK;
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
      kind = ZOR_NN_TARGET_KIND_RESIZE;
      return ZOR_NN_OK;
    case ZOR_NN_OP_PRELU:
      kind = ZOR_NN_TARGET_KIND_PRELU;
      return ZOR_NN_OK;
    default:
      // Only op types without a case above get here, so declaring a built-in type custom does not
      // change its target: a CONV2D still gets the convolution kind.
      if (!compiler.get_custom_op_status(op)) return ZOR_NN_ERR_NOT_SUPPORTED;
      kind = ZOR_NN_TARGET_KIND_CUSTOM;
      return ZOR_NN_OK;
  }
}

// Creates the node's target and stores it under the node's number. It needs the performance model
// from init(), and handling the same node again replaces its earlier target.
unsigned int zor_nn_compiler_target::handle_node(zor_nn_node_base* node) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  if (mPerfModel == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_target_kind kind = ZOR_NN_TARGET_KIND_NONE;
  const unsigned int r = select_target(*node, mCompiler, kind);
  if (r != 0) return r;
  zor_nn_target_base* target = nullptr;
  switch (kind) {
    case ZOR_NN_TARGET_KIND_IO:
      target = new (std::nothrow) zor_nn_target_io(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_CONCAT:
      target = new (std::nothrow) zor_nn_target_concat(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_CONV2D:
      target = new (std::nothrow) zor_nn_target_conv2d(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_DEPTHWISE_CONV:
      target = new (std::nothrow) zor_nn_target_depthwise_conv(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_POOL:
      target = new (std::nothrow) zor_nn_target_pool(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_ELEMENTWISE_OP:
      target = new (std::nothrow) zor_nn_target_elementwise_op(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_DECONV:
      target = new (std::nothrow) zor_nn_target_deconv(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_ELEMENTWISE_MUL:
      target = new (std::nothrow) zor_nn_target_elementwise_mul(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_AVGPOOL:
      target = new (std::nothrow) zor_nn_target_avgpool(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_RESIZE:
      target = new (std::nothrow) zor_nn_target_resize_bilinear(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_PRELU:
      target = new (std::nothrow) zor_nn_target_prelu(*mPerfModel, *node, mCompiler);
      break;
    case ZOR_NN_TARGET_KIND_CUSTOM:
      target = new (std::nothrow) zor_nn_target_custom(*mPerfModel, *node, mCompiler);
      // For the rest of this compilation: compile() starts it at 256 again.
      if (target != nullptr) ZOR_NN_HW_MEM_ALIGNMENT = 4096;
      break;
    default:
      // The kernels of this op kind are not in the library yet.
      return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (target == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until the table owns it: room for the slot comes first, then the number, either of
  // which may run out of memory and unwind, so a number never lacks its slot.
  std::unique_ptr<zor_nn_target_base> held(target);
  // Growing before the number is handed out means the push_back below cannot reallocate. A full
  // table of 16 grows to at least 48 slots.
  if (mTargets.size() == mTargets.capacity()) mTargets.reserve(2 * mTargets.size() + 16);
  const uint32_t k = mTargetNumbers.add(node);
  // A new node is expected to get the next free number, which equals the table size, so a slot is
  // appended. A known node gets its old number back, and its previous target is deleted before the
  // new one takes the slot.
  if (k == mTargets.size()) mTargets.push_back(nullptr);
  delete mTargets[k];
  mTargets[k] = held.release();
  return ZOR_NN_OK;
}

// One blocking child is enough to refuse: a node feeding a pool and a concat gets false at the
// concat. A graph output blocks as well, while a node with no children is allowed.
bool zor_nn_compiler_target::is_xtiling_possible(zor_nn_node_base* node) {
  if (node == nullptr) return false;
  for (zor_nn_node_base* child : node->children()) {
    if (child == nullptr) continue;
    if (blocks_xtiling(child->op_type())) return false;
    if (child->type() == ZOR_NN_NODE_OUTPUT) return false;
  }
  return true;
}

// Runs after every node has been handled, since a node without a target is an error here. The
// first failing target ends the walk.
unsigned int zor_nn_compiler_target::run_xtiling_config(zor_nn_graph_traverser_base* traverser) {
  if (traverser == nullptr) return ZOR_NN_ERR_INVALID;
  for (zor_nn_node_base* node : *traverser) {
    zor_nn_target_base* target = node != nullptr ? get_target(node) : nullptr;
    if (target == nullptr) return ZOR_NN_ERR_INVALID;
    const unsigned int r = target->enable_xtiling(is_xtiling_possible(node));
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}

// Statuses are combined with OR, so the result is zero only if every part succeeded. Returns
// before the walk over the order leave the compiler's candidate count untouched; all later ones
// set it. Targets created before a failure remain until cleanup().
unsigned int zor_nn_compiler_target::compile(zor_nn_graph_base& graph) {
  // Nothing an earlier compilation raised stays in force.
  ZOR_NN_HW_MEM_ALIGNMENT = 256;
  apply_hardware();

  // The measured table of the previous graph must not choose this graph's tilings.
  if (mPerfModel != nullptr) mPerfModel->clear_local_lut();
  const unsigned int lut_mode = mCompiler.get_compiling_option(ZOR_NN_COMPILE_LUT_MODE);
  // Only modes 0 and 2 load the graph's own table; in any other mode the local table just stays
  // cleared.
  if ((lut_mode == 0 || lut_mode == 2) && mPerfModel != nullptr) {
    const zor_nn_platform platform =
        mHwVersion == NPU_VERSION_2_0 ? ZOR_NN_PLATFORM_GEN2 : ZOR_NN_PLATFORM_GEN1;
    const zor_nn_lut_base* lut = graph.zor_lut(platform);
    // The graph treats code 2 as any platform; a table measured on the other one is no help.
    if (lut != nullptr && lut->lut() != nullptr && lut->platform() == platform) {
      npu_lut_param* records = convert_to_npu_lut(lut->lut(), lut->lut_size());
      if (records == nullptr) return ZOR_NN_ERR_ALLOC;
      const int32_t r = mPerfModel->update_local_lut(records, lut->lut_size());
      // Released before the result is checked, so a rejected table does not leak the array.
      delete[] records;
      if (r != 0) return ZOR_NN_ERR_INVALID;
    }
  }

  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  // After cleanup(), room for a target per node of the order at once.
  if (mTargets.empty() && order->count() > 0) {
    mTargetNumbers.reset(static_cast<size_t>(order->count()));
    mTargets.reserve(static_cast<size_t>(order->count()));
  }
  unsigned int status = 0;
  for (zor_nn_node_base* node : *order) {
    status = handle_node(node);
    if (status != 0) {
      zor_nn_logging::error("handling Target Error: %s", node != nullptr ? node->name() : "");
      break;
    }
  }
  if (status == 0) status = run_xtiling_config(order);
  // A failure or an empty order reports a count of 0, so no count from an earlier graph remains.
  // An empty order is not an error in itself.
  if (status != 0 || order->count() == 0) {
    return mCompiler.set_internal_value(ZOR_NN_COMPILE_CANDIDATE_COUNT, 0) | status;
  }

  int32_t most = 0;
  // A separate walk, because any custom node has raised the memory alignment by now. Processing
  // targets as they are created would let those ahead of the custom node work with the lower
  // value.
  for (zor_nn_node_base* node : *order) {
    zor_nn_target_base* target = get_target(node);
    if (target == nullptr) {
      status = ZOR_NN_ERR_INVALID;
      break;
    }
    status = target->process();
    const int32_t count = static_cast<int32_t>(target->get_candidate_count());
    // Taken before the status check, so a failing target's count is included too. Counts of 3, 7
    // and 5 report 7, even if the third target fails; the error is then returned along with it.
    if (count > most) most = count;
    if (status != 0) {
      if (!node->name().empty()) {
        zor_nn_logging::error("Process Target Error: %s", node->name());
      } else {
        zor_nn_logging::error("Process Target Error: %x", node->id());
      }
      break;
    }
  }
  return mCompiler.set_internal_value(ZOR_NN_COMPILE_CANDIDATE_COUNT,
                                      static_cast<unsigned int>(most)) |
         status;
}
