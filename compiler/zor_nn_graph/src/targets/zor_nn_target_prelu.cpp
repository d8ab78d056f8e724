/*
 * Runs PReLU as a 1 x 1, stride 1 max pool, which passes each value through unchanged, so the real
 * work is left to the kernel's fused activation and its per-channel coefficients. do_process
 * creates the kernel, config_kernel derives one shared shift from the slopes and creates the
 * coefficient tensor, and setup_hw_tensors gives that tensor the layout the kernel asks for and
 * records the buffer sizes. Once the target is done, set_static_base_addr points the tensor into
 * the network buffer, and generate_data then writes the quantised slopes there. The coefficient
 * tensor and its shift are the state these steps share.
 */
#include "zor_nn_target_prelu.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "pool/npu_kernel_pool.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

// The stored data is required because the slopes are quantised at compile time. The channel count
// is not compared here: generate_data later refuses a last dimension that is neither 1 nor the
// input's channel count.
bool zor_nn_target_prelu::is_supported_prelu(zor_nn_node& node) {
  zor_nn_tensor* slopes = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (slopes == nullptr || slopes->storage().data == nullptr) return false;
  const zor_nn_tensor_shape& shape = slopes->shape();
  return shape.size() == 4 && shape[0] == 1;
}

zor_nn_target_prelu::zor_nn_target_prelu(npu_perf_model& perf, zor_nn_node_base& node,
                                         zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_prelu::~zor_nn_target_prelu() { delete mCoeff; }

unsigned int zor_nn_target_prelu::do_process() {
  if (zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  // The order matters: setup_hw_tensors reads the coefficient tensor that config_kernel creates
  // and asks the configured kernel for its layout.
  return lower_on_one_kernel(
      [&] { return new (std::nothrow) npu_kernel_pool(mName, NPU_OP_MAX_POOL); },
      [&](npu_kernel_pool& kernel) { return config_kernel(kernel); },
      [&] { return setup_hw_tensors(); });
}

// Takes e, the power of two that covers the largest magnitude, never below 0, and leaves 15 - e
// fraction bits. A largest slope of 0.25 gives e = 0, shift 15 and a stored 8192; a largest slope
// of 3 gives e = 2, shift 13, scale 1/8192 and a stored 24576. All-zero slopes also end at shift
// 15, since the logarithm's minus infinity is raised to 0.
unsigned int zor_nn_target_prelu::calc_coeff_delta(const zor_nn_tensor& slope, float& scale,
                                                   int& shift) {
  float hi = 0.0f, lo = 0.0f;
  bool nan = false;
  // Quantised slopes need no scan: the range recorded with the tensor already bounds them.
  if (slope.quantization().type != ZOR_NN_QUANT_NONE) {
    hi = slope.quantization().max;
    lo = slope.quantization().min;
    nan = std::isnan(hi) || std::isnan(lo);
  } else {
    // Raw slopes are read as stored floats only; any other element type has no real value here.
    if (slope.data_type() != ZOR_NN_DATA_FLOAT32) return ZOR_NN_ERR_NOT_SUPPORTED;
    const zor_nn_data_storage& st = slope.storage();
    uint64_t count = 1;
    for (int d : slope.shape()) {
      if (d < 0) return ZOR_NN_ERR_INVALID;
      count *= static_cast<uint64_t>(d);
      // Checking after each factor stops a huge shape early, before the product can grow through
      // the remaining dimensions.
      if (count > st.size) return ZOR_NN_ERR_INVALID;
    }
    if (st.data == nullptr || count * sizeof(float) > st.size) return ZOR_NN_ERR_INVALID;
    const uint8_t* bytes = st.data + st.offset;
    for (uint64_t i = 0; i < count; ++i) {
      float v;
      // The byte offset need not be a multiple of four, so the float is copied out instead of read
      // through a cast pointer.
      std::memcpy(&v, bytes + i * sizeof(float), sizeof v);
      // fmax and fmin drop a NaN when the other operand is a number, so hi and lo alone would hide
      // it; the flag keeps it.
      if (std::isnan(v)) nan = true;
      hi = i == 0 ? v : std::fmax(hi, v);
      lo = i == 0 ? v : std::fmin(lo, v);
    }
  }
  const float m = std::fmax(std::fabs(hi), std::fabs(lo));
  // A NaN or infinite magnitude must not reach the int conversion: it takes the overflow path.
  const double e = std::isfinite(m) ? std::fmax(std::ceil(std::log2(double(m))), 0.0) : 1e9;
  // A magnitude of 40000 gives e = 16, which would need a negative shift, so it ends here with
  // shift 0 and scale 1.
  if (nan || !(e <= 15.0)) {
    zor_nn_logging::warn("warning: prelu coefficient overflow detected");
    shift = 0;
    scale = 1.0f;
    return ZOR_NN_OK;
  }
  shift = 15 - static_cast<int>(e);
  scale = static_cast<float>(1.0 / double(int64_t{1} << shift));
  return ZOR_NN_OK;
}

// Sets up the kernel and, on the first call, creates the coefficient tensor with one entry per
// input channel. A later call reuses that tensor.
unsigned int zor_nn_target_prelu::config_kernel(npu_kernel_pool& kernel) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* slope = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || slope == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  if (input->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  unsigned int r = setup_in_out(kernel);
  if (r != 0) return r;
  kernel.configure_stride(1, 1);
  zor_nn_factory* factory = zor_nn_factory::get();
  if (factory == nullptr) return ZOR_NN_ERR_ALLOC;
  const int channels = input->shape()[3];
  // Only its shape matters: the kernel takes window and channels from it, and op type 1
  // transfers no weights.
  const zor_nn_quant wq(ZOR_NN_QUANT_TF8, 0.0f, 255.0f, false, 0, 1.0f, false);
  // Held while the kernel reads it, which may run out of memory and unwind.
  std::unique_ptr<zor_nn_tensor> weight(
      factory->create_tensor("", ZOR_NN_DATA_UINT8, {1, 1, 1, channels}, wq));
  if (weight == nullptr) return ZOR_NN_ERR_ALLOC;
  r = config_data(kernel, NPU_DATA_WEIGHT, weight.get());
  weight.reset();
  if (r != 0) return ZOR_NN_ERR_INVALID;
  float scale = 1.0f;
  int shift = 0;
  r = calc_coeff_delta(*slope, scale, shift);
  if (r != 0) return r;
  // Kept for get_m_p_k, which reports it as p; the same shift underlies the scale given to the
  // coefficient tensor.
  mCoeffShift = shift;
  if (mCoeff == nullptr) {
    const zor_nn_quant cq(ZOR_NN_QUANT_TF16, scale, scale, true, 0, scale, false);
    mCoeff = factory->create_tensor("", ZOR_NN_DATA_INT16, {1, 1, 1, channels}, cq);
    if (mCoeff == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  // From here the statuses are OR-ed: zero still means that every step succeeded, but a non-zero
  // result may mix several codes.
  unsigned int status = config_data(kernel, NPU_DATA_COEFF, mCoeff);
  kernel.configure_padding(0, 0, static_cast<npu_padding_type>(0));
  status |= static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  status |= setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  if (!input->storage().layout.empty()) status |= setup_input_layout(kernel, 0);
  return status;
}

unsigned int zor_nn_target_prelu::setup_hw_tensors() {
  if (mCoeff == nullptr || mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int r = setup_output_tensor(*mKernel, 0);
  npu_data_layout_descriptor layout;
  // Defined only when the kernel's activation is the fused PReLU.
  if (mKernel->get_data_layout(NPU_DATA_COEFF, layout) != 0) return ZOR_NN_ERR_INVALID;
  r |= setup_tensor_storage(mCoeff, layout);
  if (r != 0) return r;
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  // The aligned sizes are held in 64 bits so that one too large for the 32-bit members is refused
  // instead of cut short.
  const uint64_t static_size = align(mCoeff->storage().size);
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > 0xFFFFFFFFu || dynamic_size > 0xFFFFFFFFu) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

// Works only after lowering is done and an offset has been assigned. The tensor's data then points
// into the caller's buffer, so that buffer must outlive its use by generate_data.
unsigned int zor_nn_target_prelu::set_static_base_addr(unsigned char* base) {
  if (mKernel == nullptr) return ZOR_NN_ERR_INVALID;
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if (mCoeff == nullptr) return ZOR_NN_OK;
  if (mStaticOffset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  mCoeff->storage().data = base + mStaticOffset;
  return config_mem(*mKernel, NPU_DATA_COEFF, mCoeff, mStaticOffset, 0);
}

// Needs the coefficient storage placed first, because the conversion writes straight into it. The
// slopes' last dimension must match the channel count or be 1.
unsigned int zor_nn_target_prelu::generate_data() {
  zor_nn_tensor* slope = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  if (slope == nullptr || mCoeff == nullptr) return ZOR_NN_ERR_INVALID;
  if (slope->shape().size() != 4 || mCoeff->shape().size() != 4) return ZOR_NN_ERR_NOT_SUPPORTED;
  const int slope_channels = slope->shape()[3];
  if (slope_channels != mCoeff->shape()[3] && slope_channels != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  const unsigned int r = static_cast<unsigned int>(zor_nn_tensor_util::convert(*slope, *mCoeff));
  if (slope_channels == mCoeff->shape()[3] || r != 0) return r;
  // One shared slope: the converter wrote the first entry; every channel gets it.
  zor_nn_data_storage& st = mCoeff->storage();
  if (st.data == nullptr) return ZOR_NN_ERR_INVALID;
  // The count comes from the storage size, not the channel count, so any padding entries in the
  // layout are filled too. With one slope of 0.25 at shift 15, every entry becomes 8192.
  const uint32_t count = st.size / sizeof(int16_t);
  uint8_t* entries = st.data + st.offset;
  for (uint32_t i = 1; i < count; ++i) {
    std::memcpy(entries + i * sizeof(int16_t), entries, sizeof(int16_t));
  }
  return ZOR_NN_OK;
}

// The shift is meaningful only once config_kernel has run; until then p is 0, the same value the
// overflow path gives.
unsigned int zor_nn_target_prelu::get_m_p_k(int& m, int& p, int& k, int& bits, float& scale) {
  m = 0;
  p = mCoeffShift;
  k = 0;
  bits = mAccumulatorBits;
  scale = mAccumulatorScale;
  return ZOR_NN_OK;
}
