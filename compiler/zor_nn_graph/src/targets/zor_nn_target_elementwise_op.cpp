/*
 * Lowers weighted addition and subtraction of two equally shaped tensors onto one element-wise
 * kernel. do_process reduces the coefficients to magnitudes and settles the operation,
 * config_kernel describes the tensors, and setup_hw_tensors creates and sizes the coefficient and
 * bias blocks from the kernel's layouts. Static placement must then give both blocks addresses
 * before generate_data can fill them with the values the kernel computed. The remaining methods
 * let a memory planner size and remember one block shared by both inputs.
 */
#include "zor_nn_target_elementwise_op.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "eltwise/npu_kernel_eltwise.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_tensor.h"

// Compares shapes only. config_kernel also requires matching quantization types and do_process
// restricts the coefficients, so a true result does not guarantee that lowering succeeds.
bool zor_nn_target_elementwise_op::is_supported_elementwise_op(zor_nn_node& node) {
  zor_nn_tensor* a = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  return a != nullptr && b != nullptr && a->shape() == b->shape();
}

zor_nn_target_elementwise_op::zor_nn_target_elementwise_op(npu_perf_model& perf,
                                                           zor_nn_node_base& node,
                                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_elementwise_op::~zor_nn_target_elementwise_op() {
  delete mCoeff;
  delete mBias;
}

namespace {

// Names the element-wise dumps; shared by every target of the process.
std::atomic<unsigned int> g_dump_counter{1};

}  // namespace

unsigned int zor_nn_target_elementwise_op::do_process() {
  npu_op_type op;
  if (mNode.op_type() == ZOR_NN_OP_ELEMENTWISE_ADD) {
    op = NPU_OP_ELEMENTWISE_ADD;
  } else if (mNode.op_type() == ZOR_NN_OP_ELEMENTWISE_SUB) {
    op = NPU_OP_ELEMENTWISE_SUB;
  } else {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const zor_nn_multi_scalars& coeff = mNode.prop_container().elementwise_coefficient();
  if (coeff.size() != 2) return ZOR_NN_ERR_INVALID;
  float first = coeff[0];
  float second = coeff[1];
  // The finiteness test comes first because a NaN would pass both sign comparisons as not
  // negative. A negative first coefficient cannot be folded into the choice between addition and
  // subtraction, unlike a negative second one.
  if (!std::isfinite(first) || !std::isfinite(second) || first < 0.0f) {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  // The kernel takes magnitudes only: a - (-b) is a + b.
  if (second < 0.0f) {
    // For example, an addition with coefficients 1 and -0.5 becomes a subtraction with 1 and 0.5.
    // From here on op may differ from the node's own operation type.
    op = op == NPU_OP_ELEMENTWISE_ADD ? NPU_OP_ELEMENTWISE_SUB : NPU_OP_ELEMENTWISE_ADD;
    second = -second;
  }
  std::vector<npu_kernel*> candidates;
  unsigned int s = 0;
  try {
    // Reserving before the kernel is allocated means push_back cannot throw, so the raw pointer is
    // never lost between creation and the list taking it.
    candidates.reserve(1);
    npu_kernel_eltwise* kernel = new (std::nothrow) npu_kernel_eltwise(mName, op);
    if (kernel == nullptr) return ZOR_NN_ERR_ALLOC;
    candidates.push_back(kernel);
    s = config_kernel(*kernel, first, second);
    if (s == 0) s = find_best_kernel(candidates);
    drop_candidates(candidates);
    // Needs the kernel selected by find_best_kernel, since all layouts are read from mKernel.
    if (s == 0) s = setup_hw_tensors();
  } catch (const std::bad_alloc&) {
    s = ZOR_NN_ERR_ALLOC;
  }
  // Also reached after a caught bad_alloc, so candidates are released on that path too.
  drop_candidates(candidates);
  return s;
}

unsigned int zor_nn_target_elementwise_op::config_kernel(npu_kernel_eltwise& kernel, float first,
                                                         float second) {
  zor_nn_tensor* a = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* out = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (a == nullptr || b == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // The shapes are checked again here because this method is public and does not rely on
  // is_supported_elementwise_op having been called.
  if (!zor_nn_helper::is_same_shape(*a, *b) || a->quantization().type != b->quantization().type) {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  unsigned int status = config_data(kernel, NPU_DATA_INPUT, a) |
                        config_data(kernel, NPU_DATA_INPUT2, b) |
                        config_data(kernel, NPU_DATA_OUTPUT, out);
  kernel.set_coeff(first, second);
  // setup_hw_tensors later picks the coefficient and bias types from mAccumulatorBits, so this
  // call has to come before it.
  status |= static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  status |= setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  if (!a->storage().layout.empty()) status |= setup_input_layout(kernel, 0);
  return status;
}

unsigned int zor_nn_target_elementwise_op::setup_hw_tensors() {
  zor_nn_tensor* a = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* out = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (a == nullptr || b == nullptr || out == nullptr || mKernel == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  npu_data_layout_descriptor lc, lb, lo;
  if (mKernel->get_data_layout(NPU_DATA_COEFF, lc) != 0 ||
      mKernel->get_data_layout(NPU_DATA_BIAS, lb) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, lo) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  if (mAccumulatorBits != 16 && mAccumulatorBits != 32) return ZOR_NN_ERR_INVALID;
  // A 16-bit accumulator pairs 8-bit coefficients with a 16-bit bias; a 32-bit one pairs 16-bit
  // coefficients with a 32-bit bias. generate_data recovers the choice from the coefficient's data
  // type, so the two pairs must stay in step.
  const bool narrow = mAccumulatorBits == 16;
  zor_nn_factory* factory = zor_nn_factory::get();
  // An existing tensor is reused when this runs again, keeping the type and length it was created
  // with; its storage is set up anew below.
  if (mCoeff == nullptr) {
    const zor_nn_quant q(narrow ? ZOR_NN_QUANT_TF8 : ZOR_NN_QUANT_TF16, 0.0f, 1.0f, false, 0, 0.1f,
                         false);
    mCoeff = factory->create_tensor("coeff", narrow ? ZOR_NN_DATA_UINT8 : ZOR_NN_DATA_UINT16,
                                    {1, 1, 1, static_cast<int>(lc.dims[0].size)}, q);
    if (mCoeff == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  if (mBias == nullptr) {
    const zor_nn_quant q(narrow ? ZOR_NN_QUANT_TF16 : ZOR_NN_QUANT_TF32, 0.0f, 1.0f, true, 0, 0.1f,
                         false);
    mBias = factory->create_tensor("bias", narrow ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_INT32,
                                   {1, 1, 1, static_cast<int>(lb.dims[0].size)}, q);
    if (mBias == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  unsigned int status = setup_tensor_storage(mCoeff, lc) | setup_tensor_storage(mBias, lb) |
                        setup_tensor_storage(out, lo);
  // A header on the output means both inputs need stream padding in their producers' buffers. The
  // producers' targets then recompute their dynamic sizes, and a null parent or one without a
  // target counts as an error.
  if (lo.header_size != 0) {
    status |=
        pad_stream_input(*a, *out, lo.header_size) | pad_stream_input(*b, *out, lo.header_size);
    for (zor_nn_node_base* parent : mNode.parents()) {
      zor_nn_target_base* t = parent != nullptr ? mCompiler.get_target(parent) : nullptr;
      status |= t != nullptr ? t->update_dynamic_size() : ZOR_NN_ERR_INVALID;
    }
  }
  // The sizes are published only once every step has succeeded, so a failure leaves mStaticSize
  // and mDynamicSize as they were.
  if (status != 0) return status;
  const uint64_t static_size = align(mCoeff->storage().size) + align(mBias->storage().size);
  const uint64_t dynamic_size = align(out->storage().size);
  if (static_size > 0xFFFFFFFFu || dynamic_size > 0xFFFFFFFFu) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_elementwise_op::set_static_base_addr(unsigned char* base) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if (mCoeff == nullptr || mBias == nullptr) return ZOR_NN_ERR_INVALID;
  // The coefficients start after the aligned bias, matching the two separately aligned spans
  // summed in setup_hw_tensors. With mStaticOffset 256 and a bias span of 64, the bias lies at 256
  // and the coefficients at 320.
  const uint32_t bias_span = static_cast<uint32_t>(align(mBias->storage().size));
  mBias->storage().data = base + mStaticOffset;
  mCoeff->storage().data = base + mStaticOffset + bias_span;
  return config_mem(*mKernel, NPU_DATA_BIAS, mBias, mStaticOffset, 0) |
         config_mem(*mKernel, NPU_DATA_COEFF, mCoeff, mStaticOffset + bias_span, 0);
}

unsigned int zor_nn_target_elementwise_op::set_dynamic_base_addr(unsigned char* base,
                                                                 unsigned int offset, int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  const unsigned int r = zor_nn_target_base::set_dynamic_base_addr(base, offset, mode);
  if (mode != 0 && mode != 2) return r;
  zor_nn_tensor* a = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  if (a == nullptr || b == nullptr) return ZOR_NN_ERR_INVALID;
  // Signed 64-bit arithmetic keeps the sign when the second input lies above the first; an
  // unsigned difference would wrap.
  const int64_t distance = int64_t{a->storage().offset} - int64_t{b->storage().offset};
  const int64_t reach = mCompiler.is_second_generation() ? 0x4000000 : 0x2000000;
  // The limit is inclusive and applies in both directions. Offsets 0x3000000 and 0 are too far
  // apart for the 0x2000000 reach but acceptable with the second generation's 0x4000000.
  if (distance > reach || -distance > reach) return 9;
  if (mKernel == nullptr) return r;
  return config_mem(*mKernel, NPU_DATA_INPUT2, b, b->storage().offset, 0) | r;
}

unsigned int zor_nn_target_elementwise_op::generate_data() {
  if (mNode.op_type() != ZOR_NN_OP_ELEMENTWISE_ADD &&
      mNode.op_type() != ZOR_NN_OP_ELEMENTWISE_SUB) {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (mKernel == nullptr || mCoeff == nullptr || mBias == nullptr) return ZOR_NN_ERR_INVALID;
  uint32_t c0 = 0, c1 = 0;
  int32_t bias = 0;
  {
    // The lock covers only the query; the values are copied to locals, so filling the blocks needs
    // no access to the kernel. The cast holds because do_process offers no other kernel type.
    std::lock_guard<std::mutex> lock(mKernelMutex);
    static_cast<npu_kernel_eltwise*>(mKernel)->get_coeff_bias(c0, c1, bias);
  }
  zor_nn_data_storage& cs = mCoeff->storage();
  zor_nn_data_storage& bs = mBias->storage();
  if (cs.data == nullptr || cs.size == 0 || bs.data == nullptr || bs.size == 0) {
    return ZOR_NN_ERR_INVALID;
  }
  const bool bytes = mCoeff->data_type() == ZOR_NN_DATA_UINT8;
  const uint32_t es = bytes ? 1 : 2;
  // The coefficient block is two equal halves, the first for input 0 and the second for input 1. A
  // 32-byte block gives n = 16 with 8-bit elements, or n = 8 with 16-bit ones.
  const uint32_t n = (cs.size / 2) / es;
  uint8_t* c = cs.data + cs.offset;
  uint8_t* b = bs.data + bs.offset;
  if (bytes) {
    const int16_t v = static_cast<int16_t>(bias);
    // The bias is repeated through the whole block. The bound i + 2 <= size stops before a partial
    // element, and memcpy avoids any alignment demand on the buffer.
    for (uint32_t i = 0; i + 2 <= bs.size; i += 2) std::memcpy(b + i, &v, 2);
    for (uint32_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(c0);
    for (uint32_t i = n; i < 2 * n; ++i) c[i] = static_cast<uint8_t>(c1);
  } else {
    for (uint32_t i = 0; i + 4 <= bs.size; i += 4) std::memcpy(b + i, &bias, 4);
    const uint16_t v0 = static_cast<uint16_t>(c0), v1 = static_cast<uint16_t>(c1);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(c + 2 * i, &v0, 2);
    for (uint32_t i = n; i < 2 * n; ++i) std::memcpy(c + 2 * i, &v1, 2);
  }
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0) {
    // fetch_add returns the old value, so the first dump is number 1. Both files of one target
    // share the number, and concurrent targets cannot receive the same one.
    const std::string number = std::to_string(g_dump_counter.fetch_add(1));
    dump_tensor(*mCoeff, number, "_element_coeff.bin");
    dump_tensor(*mBias, number, "_element_b.bin");
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_elementwise_op::input_allocated(unsigned int& size,
                                                           unsigned int& offset) const {
  size = mInputAllocSize;
  offset = mInputAllocOffset;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_elementwise_op::set_input_allocated(unsigned int size,
                                                               unsigned int offset) {
  mInputAllocSize = size;
  mInputAllocOffset = offset;
  return ZOR_NN_OK;
}

// Adds up in 64 bits so that the range test can detect an overflow. Only dynamic bytes count; the
// static sizes are queried because get_data_size returns both. On any error the caller's size is
// left untouched.
unsigned int zor_nn_target_elementwise_op::input_size_required(unsigned int& size) {
  uint64_t sum = 0;
  for (zor_nn_node_base* parent : mNode.parents()) {
    zor_nn_target_base* target = mCompiler.get_target(parent);
    if (target == nullptr) return ZOR_NN_ERR_INVALID;
    unsigned int static_size = 0;
    unsigned int dynamic_size = 0;
    const unsigned int r = target->get_data_size(static_size, dynamic_size);
    if (r != 0) return r;
    sum += dynamic_size;
  }
  if (sum > 0xFFFFFFFFu) return ZOR_NN_ERR_ALLOC;
  size = static_cast<unsigned int>(sum);
  return ZOR_NN_OK;
}
