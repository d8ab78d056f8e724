/*
 * Lowers an average pool to a pooling kernel in scaling mode whose weights hold 1/k, where k is
 * the number of real input elements under the window at that output position. do_process reads the
 * node's geometry, builds the coefficient table, repeats each coefficient over a whole window,
 * then configures a single kernel and hands it to the base class's search. The hardware weight
 * tensor is created while the kernel is configured, gets its storage once the search has succeeded
 * and is filled from the sub-kernels when data is generated. initialize has to run first, because
 * table building and kernel configuration read the geometry it stores.
 */
#include "zor_nn_target_avgpool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "pool/npu_kernel_pool.h"
#include "zor_nn_builder_helper.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

// When a is smaller than b the first round just swaps them: 12, 18 becomes 18, 12, then 12, 6,
// then 6, 0, which gives 6.
int64_t gcd64(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool is_tf8_or_tf16(const zor_nn_tensor& t) {
  const zor_nn_quant_type q = t.quantization().type;
  return q == ZOR_NN_QUANT_TF8 || q == ZOR_NN_QUANT_TF16;
}

}  // namespace

// Going through 64 bits keeps INT_MIN % -1 defined; in int that division overflows.
int find_gcd(int a, int b) { return static_cast<int>(gcd64(a, b)); }

zor_nn_target_avgpool::zor_nn_target_avgpool(npu_perf_model& perf, zor_nn_node_base& node,
                                             zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_avgpool::~zor_nn_target_avgpool() {
  delete mSubkernels;
  delete mWeights;
}

unsigned int zor_nn_target_avgpool::initialize() {
  // Both tensors are borrowed from the node; the destructor leaves them alone.
  mInput = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  mOutput = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (mInput == nullptr || mOutput == nullptr) return ZOR_NN_ERR_INVALID;
  if (!is_tf8_or_tf16(*mInput) || !is_tf8_or_tf16(*mOutput)) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_dims_info& window = props.pooling();
  const zor_nn_dims_info& stride = props.stride();
  const zor_nn_tensor_shape& in = mInput->shape();
  const zor_nn_tensor_shape& out = mOutput->shape();
  // Index 1 holds y and index 2 holds x in all four lists, so three entries are enough for the
  // window and the stride, while the shapes must be 4-D.
  if (window.size() < 3 || stride.size() < 3 || in.size() != 4 || out.size() != 4) {
    return ZOR_NN_ERR_INVALID;
  }
  mPoolX = window[2];
  mPoolY = window[1];
  mStrideX = stride[2];
  mStrideY = stride[1];
  mOutX = out[2];
  mOutY = out[1];
  mInX = in[2];
  mInY = in[1];
  // Below 1 these reach divisions and loop steps (a zero stride never ends the window walk).
  for (int v : {mPoolX, mPoolY, mStrideX, mStrideY, mOutX, mOutY, mInX, mInY}) {
    if (v < 1) return ZOR_NN_ERR_INVALID;
  }
  // Worked on as a copy, so the pads resolved for this lowering are not written back into the
  // node's property.
  zor_nn_padding padding = props.padding();
  const unsigned int r = zor_nn_builder_helper::compute_conv_padding(
      {1, mInY, mInX, 1}, {1, mPoolY, mPoolX, 1}, {1, mStrideY, mStrideX, 1}, {1, 1, 1, 1},
      padding);
  if (r != 0) return r;
  const auto& pads = padding.custom.pads;
  if (pads.size() < 3) return ZOR_NN_ERR_INVALID;
  mPadLeft = static_cast<int>(pads[2].first);
  mPadRight = static_cast<int>(pads[2].second);
  mPadTop = static_cast<int>(pads[1].first);
  mPadBottom = static_cast<int>(pads[1].second);
  if (mPadLeft < 0 || mPadRight < 0 || mPadTop < 0 || mPadBottom < 0) return ZOR_NN_ERR_INVALID;
  // config_kernel passes this on as the kernel's padding type; a mode other than 1 becomes 0.
  mCustomPadding = padding.custom.mode == 1 ? 1 : 0;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_avgpool::do_process() {
  unsigned int r = initialize();
  if (r != 0) return r;
  std::vector<npu_kernel*> candidates;
  try {
    unsigned int s = 0;
    // A table left by an earlier run is reused. A failure here is kept in s and returned after the
    // candidate has been cleaned up.
    if (mSubkernels == nullptr) s = create_subkernel_tensor();
    // Reserved before the kernel exists, so that push_back cannot throw and leak it.
    candidates.reserve(1);
    npu_kernel_pool* kernel = new (std::nothrow) npu_kernel_pool(mName, NPU_OP_SCALING);
    if (kernel == nullptr) return s != 0 ? s : ZOR_NN_ERR_ALLOC;
    candidates.push_back(kernel);
    if (s != 0) {
      r = s;
    } else {
      const unsigned int c = config_kernel(*kernel);
      // The search runs even when the configuration failed; the weight storage is set up only if
      // both succeeded.
      const unsigned int f = find_best_kernel(candidates);
      r = (c == 0 && f == 0) ? setup_hw_tensors() : (c | f);
    }
  } catch (const std::bad_alloc&) {
    r = ZOR_NN_ERR_ALLOC;
  }
  // Frees the kernel on the paths where the search did not take it over, such as a failed table or
  // an allocation that threw.
  drop_candidates(candidates);
  return r;
}

// Example with a 3x3 window, stride 1, padding 1 and a 3x3 input: the corners cover 4 elements,
// the edges 6 and the centre 9. Their lcm is 36, so with scale 1/36 the stored values are 9, 6 and
// 4, which stand for exactly 1/4, 1/6 and 1/9.
unsigned int zor_nn_target_avgpool::create_coefficients(zor_nn_tensor& tensor) {
  unsigned int r = zor_nn_helper::alloc_tensor(
      tensor, zor_nn_tensor_util::get_tensor_layout(ZOR_NN_LAYOUT_NCHW));
  if (r != 0) return r;
  const int e = tensor.element_size();
  const int64_t positions = int64_t{mOutX} * mOutY;
  // The storage size is in bytes, so it is divided by the element size. The max avoids dividing by
  // a size of 0, which is refused further down.
  if (positions > tensor.storage().size / std::max(e, 1)) return ZOR_NN_ERR_INVALID;
  // The counts are kept at full width: a large window's k would not fit an 8-bit element.
  std::vector<int64_t> counts(static_cast<size_t>(positions), 0);
  std::set<int64_t> distinct;
  int64_t row = 0;
  // y0 and x0 are the window's top left corner in input coordinates, negative while it still lies
  // in the padding.
  for (int64_t y0 = -mPadTop; y0 < mInY; y0 += mStrideY, ++row) {
    int64_t column = 0;
    for (int64_t x0 = -mPadLeft; x0 < mInX; x0 += mStrideX) {
      // A window reaching past the padded input gives no output and takes no column. With width 5,
      // window 2, stride 2 and no padding the starts are 0, 2 and 4; the last would end at 6, so
      // two columns remain.
      if (x0 + mPoolX > int64_t{mInX} + mPadRight || y0 + mPoolY > int64_t{mInY} + mPadBottom) {
        continue;
      }
      const int64_t i = column++ + int64_t{mOutX} * row;
      // Keeps the write to counts in bounds when the walk finds more windows than the output has
      // positions.
      if (i >= positions) return ZOR_NN_ERR_INVALID;
      // The window is clipped to the input on each axis: 3 wide at x0 = -1 over an input of width
      // 3 it covers min(2, 3) - max(-1, 0) = 2 columns.
      const int64_t k = (std::min<int64_t>(y0 + mPoolY, mInY) - std::max<int64_t>(y0, 0)) *
                        (std::min<int64_t>(x0 + mPoolX, mInX) - std::max<int64_t>(x0, 0));
      // A window over padding only has nothing to average.
      if (k < 1) return ZOR_NN_ERR_INVALID;
      distinct.insert(k);
      counts[static_cast<size_t>(i)] = k;
    }
  }
  // begin and rbegin below need at least one entry.
  if (distinct.empty()) return ZOR_NN_ERR_INVALID;
  zor_nn_quant q = tensor.quantization();
  // Upper bound for the largest stored value, lcm / mn, which belongs to the positions covering
  // the fewest elements.
  int64_t limit = 0;
  if (e == 1) {
    q.type = ZOR_NN_QUANT_TF8;
    limit = 254;
  } else if (e == 2) {
    q.type = ZOR_NN_QUANT_TF16;
    limit = 65534;
  } else {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const int64_t mn = *distinct.begin();
  const int64_t mx = *distinct.rbegin();
  // 64 bits, and the multiple stops growing once it leaves the exact range.
  int64_t lcm = 1;
  bool exact = true;
  for (int64_t k : distinct) {
    lcm = lcm / gcd64(lcm, k) * k;
    // A 9x1 window with padding 4 over 9 elements gives counts 5 to 9. Up to 8 the lcm is 840 and
    // 840 / 5 = 168 fits 8 bits; adding 9 makes it 2520, and 504 exceeds 254, so the rounded form
    // is used.
    if (lcm / mn > limit) {
      exact = false;
      break;
    }
  }
  r = exact
          ? zor_nn_helper::re_quantization_delta_offset(q, static_cast<float>(1.0 / lcm), 0, false)
          : zor_nn_helper::re_quantization(q, static_cast<float>(1.0 / mx),
                                           static_cast<float>(1.0 / mn), false);
  if (r != 0) return r;
  r = tensor.set_quantization(q);
  if (r != 0) return r;
  uint8_t* data = tensor.storage().data + tensor.storage().offset;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Positions without a kept window have count 0, which the divisions below could not take.
    if (counts[i] == 0) continue;
    const float value = static_cast<float>(1.0 / counts[i]);
    if (e == 1) {
      uint8_t v = static_cast<uint8_t>(exact ? lcm / counts[i] : 0);
      if (!exact && (r = zor_nn_helper::float_to_tf_quant(q, value, v)) != 0) return r;
      data[i] = v;
    } else {
      uint16_t v = static_cast<uint16_t>(exact ? lcm / counts[i] : 0);
      if (!exact && (r = zor_nn_helper::float_to_tf_quant(q, value, v)) != 0) return r;
      // The storage is addressed as bytes, so memcpy avoids assuming that the element is aligned
      // for 16 bits.
      std::memcpy(data + 2 * i, &v, sizeof v);
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_avgpool::create_subkernel_tensor() {
  zor_nn_factory* factory = zor_nn_factory::get();
  if (factory == nullptr) return ZOR_NN_ERR_ALLOC;
  const zor_nn_quant q(ZOR_NN_QUANT_TF8, 0.0f, 0.0f, false, 0, 0.0f, false);
  const int64_t wide = int64_t{mPoolY} * mOutX * mPoolX;
  // The product becomes one int extent of the shape.
  if (wide > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  // Both held until the target keeps the first, so that unwinding frees them too.
  std::unique_ptr<zor_nn_tensor> sub(factory->create_tensor(
      "subkernels", ZOR_NN_DATA_UINT8, {1, mOutY, static_cast<int>(wide), 1}, q));
  if (sub == nullptr) return ZOR_NN_ERR_ALLOC;
  // The pairs follow the order in which the fill below walks the bytes: across a window, down it,
  // then over the output columns and rows.
  unsigned int r = setup_subkernel_storage(
      sub.get(), {{3, 1}, {2, mPoolX}, {2, mPoolY}, {2, mOutX}, {1, mOutY}, {0, 1}});
  std::unique_ptr<zor_nn_tensor> coeff(
      r == 0
          ? factory->create_tensor("coeff_subkernels", ZOR_NN_DATA_UINT8, {1, mOutY, mOutX, 1}, q)
          : nullptr);
  if (r == 0 && coeff == nullptr) r = ZOR_NN_ERR_ALLOC;
  if (r == 0) r = create_coefficients(*coeff);
  const zor_nn_dims_info& window = mNode.prop_container().pooling();
  const uint64_t area = uint64_t(window[1]) * uint64_t(window[2]);
  // The fill writes windows back to back, so storage of another size, for instance with gaps
  // between rows, cannot be used.
  if (r == 0 && area * coeff->storage().size != sub->storage().size) r = ZOR_NN_ERR_NOT_SUPPORTED;
  if (r == 0) {
    const uint8_t* from = coeff->storage().data + coeff->storage().offset;
    uint8_t* to = sub->storage().data + sub->storage().offset;
    const uint32_t n = coeff->storage().size / static_cast<uint32_t>(coeff->element_size());
    // Elements are one byte, so memset can repeat them. With a 3x3 window coefficient 0 fills
    // bytes 0 to 8 and coefficient 1 bytes 9 to 17.
    for (uint32_t i = 0; i < n; ++i) std::memset(to + area * i, from[i], area);
    sub->set_data_type(coeff->data_type());
    // The shape now describes one coefficient per output position while the storage still holds
    // whole windows; config_kernel gives the hardware weights this shape.
    sub->shape() = coeff->shape();
    sub->quantization() = coeff->quantization();
  }
  if (r != 0) return r;
  mSubkernels = sub.release();
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_avgpool::config_kernel(npu_kernel_pool& kernel) {
  if (mSubkernels == nullptr || mOutput == nullptr || mInput == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_factory* factory = zor_nn_factory::get();
  if (factory == nullptr) return ZOR_NN_ERR_ALLOC;
  if (mWeights == nullptr) {
    mWeights = factory->create_tensor("weights", mSubkernels->data_type(), mSubkernels->shape(),
                                      mSubkernels->quantization());
    if (mWeights == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  const unsigned int a = setup_in_out(kernel);
  // Held while the kernel reads it, which may run out of memory and unwind.
  std::unique_ptr<zor_nn_tensor> tmp(factory->create_tensor(
      "tmp_weights", mSubkernels->data_type(), {mOutput->shape()[3], mPoolY, mPoolX, 1},
      mSubkernels->quantization()));
  if (tmp == nullptr) return ZOR_NN_ERR_ALLOC;
  // The kernel gets the weights described as one window per output channel, a shape neither kept
  // tensor has, so a temporary tensor carries it for this call.
  const unsigned int b = config_data(kernel, NPU_DATA_WEIGHT, tmp.get());
  tmp.reset();
  // Has to come before setup_activation, which works from the accumulator width and scale obtained
  // here.
  const unsigned int d =
      static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  const unsigned int g = setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  kernel.set_custom_weights(true);
  kernel.configure_stride(static_cast<uint32_t>(mStrideX), static_cast<uint32_t>(mStrideY));
  kernel.configure_padding(static_cast<uint32_t>(mPadLeft), static_cast<uint32_t>(mPadTop),
                           static_cast<npu_padding_type>(mCustomPadding));
  unsigned int status = a | b | d | g;
  if (!mInput->storage().layout.empty()) status |= setup_input_layout(kernel, 0);
  return status;
}

unsigned int zor_nn_target_avgpool::setup_hw_tensors() { return setup_weight_storage(mWeights); }

unsigned int zor_nn_target_avgpool::set_static_base_addr(unsigned char* base) {
  return place_weights(base, mWeights);
}

unsigned int zor_nn_target_avgpool::generate_data() { return convert_table(mSubkernels, mWeights); }

// These are 0 before initialize has stored the node's geometry.
void zor_nn_target_avgpool::get_subkernel_size(int& out_x, int& out_y, int& pool_x,
                                               int& pool_y) const {
  out_x = mOutX;
  out_y = mOutY;
  pool_x = mPoolX;
  pool_y = mPoolY;
}

// The same left, top and custom values that config_kernel passes to the kernel.
void zor_nn_target_avgpool::get_scaling_padding(int& left, int& top, int& custom) const {
  left = mPadLeft;
  top = mPadTop;
  custom = mCustomPadding;
}

void zor_nn_target_avgpool::get_scaling_padding(int& left, int& right, int& top, int& bottom,
                                                int& custom) const {
  get_scaling_padding(left, top, custom);
  right = mPadRight;
  bottom = mPadBottom;
}
