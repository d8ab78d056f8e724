/*
 * Computes a deconvolution as stride-1 convolutions, one for each pair of x and y stride phases.
 * do_process makes three candidate kernels, config_kernel gives them the same tensors, and
 * find_best_kernel chooses before storage is set up. create_subkernel_tensor sorts the weight taps
 * by phase, and get_subkernel_geomertry derives the padding, the enlarged output and the window
 * cut from it; both depend on mSinglePixel, which config_kernel sets first. The rearranged table,
 * not the node's weights, is what generate_data later converts.
 */
#include "zor_nn_target_deconv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "conv/npu_kernel_deconv_loopb_tnti.h"
#include "conv/npu_kernel_deconv_loopb_tnti_numkxky.h"
#include "conv/npu_kernel_deconv_loopc_tnti.h"
#include "conv/npu_kernel_deconv_tnti.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

// `count` elements of `es` bytes (1 or 2), each `v` (little-endian when two bytes).
void fill_elements(uint8_t* to, uint64_t count, int es, uint16_t v) {
  // The early return matters: the two-byte path writes its first pair before it looks at the
  // length.
  if (count == 0) return;
  if (es == 1) {
    std::memset(to, static_cast<uint8_t>(v), static_cast<size_t>(count));
    return;
  }
  const uint64_t bytes = count * 2;
  const uint8_t pair[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  // For a count of 5 the filled length grows through 2, 4, 8 and 10 bytes. Each copy is at most as
  // long as the part already written, so the two ranges given to memcpy do not overlap.
  std::memcpy(to, pair, 2);
  // Doubling copies of what is already written.
  for (uint64_t done = 2; done < bytes;) {
    const uint64_t n = done < bytes - done ? done : bytes - done;
    std::memcpy(to + done, to, static_cast<size_t>(n));
    done += n;
  }
}

}  // namespace

bool zor_nn_target_deconv::is_supported_deconv(zor_nn_node& node) {
  return node.prop_container().group() < 2;
}

// Works from shapes and properties alone and repeats the arithmetic of get_subkernel_geomertry, so
// the two have to change together. With kernel 3, stride 2, output 8 and a padding of 1, ex is 1,
// ax is 0 and the expected width 2 * ceil(8 / 2) = 8 needs no crop. With a padding of 0, ex is 2,
// ax is 1 and 2 * ceil(9 / 2) = 10 does.
unsigned int zor_nn_target_deconv::is_cropping_required(zor_nn_node_base& node, bool& required) {
  required = false;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || weights == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_prop_container& props = node.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  if (stride.size() < 3 || stride[1] < 1 || stride[2] < 1) return ZOR_NN_ERR_INVALID;
  const int sx = stride[2];
  const int sy = stride[1];

  int in_x = 0, in_y = 0, in_c = 0, in_n = 0;
  int kx = 0, ky = 0, k_c = 0, k_n = 0;
  int out_x = 0, out_y = 0, out_c = 0, out_n = 0;
  const unsigned int dims = zor_nn_helper::get_tensor_dims(*input, in_x, in_y, in_c, in_n) |
                            zor_nn_helper::get_tensor_dims(*weights, kx, ky, k_c, k_n) |
                            zor_nn_helper::get_tensor_dims(*output, out_x, out_y, out_c, out_n);
  if (dims != 0) return dims;

  // A deconvolution is the convolution relation read backwards: output and input swap places.
  int pad_x = 0, pad_y = 0, padding_type = 0;
  const unsigned int r = get_npu_padding(output->shape(), weights->shape(), input->shape(), props,
                                         sx, sy, pad_x, pad_y, padding_type);
  if (r != 0) return r;

  const bool single_pixel = in_x == 1 && in_y == 1 && kx == 1 && ky == 1;
  // 64 bits: extents, windows and padding come from a model file and their sums may pass int.
  const int64_t ex = int64_t{kx} - 1 - pad_x;
  const int64_t ey = int64_t{ky} - 1 - pad_y;
  const int64_t ax = single_pixel ? 0 : sx - 1 - (ex % sx);
  const int64_t ay = single_pixel ? 0 : sy - 1 - (ey % sy);
  const float cx = std::ceil(static_cast<float>(out_x + ax) / static_cast<float>(sx));
  const float cy = std::ceil(static_cast<float>(out_y + ay) / static_cast<float>(sy));
  const double expected_x = static_cast<double>(sx) * cx;
  const double expected_y = static_cast<double>(sy) * cy;
  // One axis that is too large is enough to ask for cropping; the other axis is then not examined.
  if (expected_x > out_x || expected_y > out_y) {
    required = true;
    return ZOR_NN_OK;
  }
  // In exact arithmetic, rounding up cannot fall below the output extent, so the error after this
  // line is reached only where float drops digits of very large extents.
  if (expected_x == out_x && expected_y == out_y) return ZOR_NN_OK;
  return ZOR_NN_ERR_INVALID;
}

zor_nn_target_deconv::zor_nn_target_deconv(npu_perf_model& perf, zor_nn_node_base& node,
                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

// Each pointer stays null until config_kernel makes its tensor, so a target destroyed after a
// partial configuration deletes only what exists.
zor_nn_target_deconv::~zor_nn_target_deconv() {
  delete mHwWeights;
  delete mHwBias;
  delete mSubkernels;
  delete mExpected;
}

unsigned int zor_nn_target_deconv::do_process() {
  const unsigned int g = check_conv_geometry(false);
  if (g != 0) return g;
  std::vector<npu_kernel*> candidates;
  unsigned int r = 0;
  try {
    // Room first: a kernel made but not yet listed would be lost when memory runs out.
    candidates.reserve(3);
    // The first entry has a part of its own: config_kernel asks candidates[0] alone for the
    // accumulator's width and scale. A failed allocation is listed as null and noticed in the loop
    // below, and the cleanup can delete it like the others.
    candidates.push_back(new (std::nothrow) npu_kernel_deconv_loopb_tnti(mName));
    candidates.push_back(new (std::nothrow) npu_kernel_deconv_loopc_tnti(mName));
    candidates.push_back(new (std::nothrow) npu_kernel_deconv_loopb_tnti_numkxky(mName));
    for (npu_kernel* k : candidates) {
      if (k == nullptr) r = ZOR_NN_ERR_ALLOC;
    }
    if (r == 0) r = config_kernel(candidates);
    if (r == 0) r = find_best_kernel(candidates);
    if (r == 0) r = setup_hw_tensors();
    if (r == 0) return ZOR_NN_OK;
  } catch (const std::bad_alloc&) {
    r = ZOR_NN_ERR_ALLOC;
  }
  // A kernel the selection already kept is dropped too, and forgotten: a failed target has none.
  for (npu_kernel* k : candidates) {
    if (k != mKernel) delete k;
  }
  delete mKernel;
  mKernel = nullptr;
  return r;
}

// For kernel 4, stride 2, padding 1 and output 8, the lead is 2, the alignment 1, the expected
// extent 2 * ceil(9 / 2) = 10 and the sub-convolution padding 2 / 2 = 1. The real output is then
// columns 1 to 8 of the 10 computed.
unsigned int zor_nn_target_deconv::get_subkernel_geomertry(const zor_nn_tensor_shape& weights,
                                                           const zor_nn_tensor_shape& output,
                                                           int sx, int sy, int pad_x, int pad_y,
                                                           geometry& g) const {
  if (weights.size() != 4 || output.size() != 4 || sx < 1 || sy < 1) return ZOR_NN_ERR_INVALID;
  g.lead_x = weights[2] - 1 - pad_x;
  g.lead_y = weights[1] - 1 - pad_y;
  // A padding beyond the kernel leaves no phase a first tap.
  if (g.lead_x < 0 || g.lead_y < 0) return ZOR_NN_ERR_NOT_SUPPORTED;
  g.align_x = mSinglePixel ? 0 : sx - 1 - (g.lead_x % sx);
  g.align_y = mSinglePixel ? 0 : sy - 1 - (g.lead_y % sy);
  const float cx = std::ceil(static_cast<float>(output[2] + g.align_x) / static_cast<float>(sx));
  const float cy = std::ceil(static_cast<float>(output[1] + g.align_y) / static_cast<float>(sy));
  const double ex = static_cast<double>(sx) * cx;
  const double ey = static_cast<double>(sy) * cy;
  // Tested while still double, because converting a value beyond the range of int is undefined.
  if (ex > 0x7FFFFFFF || ey > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  g.expected_x = static_cast<int>(ex);
  g.expected_y = static_cast<int>(ey);
  g.sub_pad_x = g.lead_x / sx;
  g.sub_pad_y = g.lead_y / sy;
  return ZOR_NN_OK;
}

// Looks at the order of the first four entries, not at their sizes or at further entries.
// create_subkernel_tensor chooses its source strides by the answer.
bool zor_nn_target_deconv::is_velka_weights(const zor_nn_tensor& tensor) {
  const zor_nn_data_layout& l = tensor.storage().layout;
  return l.size() >= 4 && l[0].dim_index == ZOR_NN_DIM_C && l[1].dim_index == ZOR_NN_DIM_W &&
         l[2].dim_index == ZOR_NN_DIM_H && l[3].dim_index == ZOR_NN_DIM_N;
}

unsigned int zor_nn_target_deconv::setup_subkernel_storage(
    zor_nn_tensor* tensor, const std::vector<std::pair<uint32_t, uint32_t>>& dims) {
  if (tensor == nullptr || tensor->element_size() < 1) return ZOR_NN_ERR_INVALID;
  uint64_t size = static_cast<uint64_t>(tensor->element_size());
  zor_nn_data_layout layout;
  // Entries run innermost first, and valid size equals stride, so the table has no gaps. Testing
  // the limit after each factor keeps both operands within 32 bits, and so the 64-bit product
  // cannot wrap.
  for (const auto& d : dims) {
    layout.push_back({d.first, 0, d.second, d.second});
    size *= d.second;
    if (size > 0xFFFFFFFFu) return ZOR_NN_ERR_INVALID;
  }
  // A dimension of 0 still gets one byte, so data is not null after success. The layout was built
  // before this allocation, so running out of memory while growing it cannot lose the buffer.
  uint8_t* data = new (std::nothrow) uint8_t[size != 0 ? size : 1]();
  if (data == nullptr) return ZOR_NN_ERR_ALLOC;
  zor_nn_data_storage& s = tensor->storage();
  s.layout.swap(layout);
  s.offset = 0;
  s.size = static_cast<uint32_t>(size);
  s.data = data;
  tensor->set_data_ownership(true);
  return ZOR_NN_OK;
}

// Splits the taps of each filter by stride phase. In x, with kernel 3 and stride 2, sub_kx is 2:
// tap 0 goes to phase 1, place 1; tap 1 to phase 0, place 0; tap 2 to phase 1, place 0. Phase 1
// thus holds taps 2 and 0, in reverse order, while place 1 of phase 0 receives no tap and keeps
// the stored zero.
unsigned int zor_nn_target_deconv::create_subkernel_tensor() {
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  if (weights == nullptr || weights->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  const zor_nn_dims_info& stride = mNode.prop_container().stride();
  if (stride.size() < 3 || stride[1] < 1 || stride[2] < 1) return ZOR_NN_ERR_INVALID;
  const int sx = stride[2], sy = stride[1];
  const zor_nn_tensor_shape& ws = weights->shape();
  const int w0 = ws[0], ky = ws[1], kx = ws[2], w3 = ws[3];
  if (w0 < 1 || ky < 1 || kx < 1 || w3 < 1) return ZOR_NN_ERR_INVALID;
  const int es = weights->element_size();
  // The fill and the 16-bit stored zero below cover one-byte and two-byte elements only.
  if (es != 1 && es != 2) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_data_storage& src = weights->storage();
  if (src.layout.size() < 3) return ZOR_NN_ERR_INVALID;
  if (src.data == nullptr) return ZOR_NN_ERR_ALLOC;
  const int sub_kx = zor_nn_helper::ge_num_divisible_by_k(kx, sx) / sx;
  const int sub_ky = zor_nn_helper::ge_num_divisible_by_k(ky, sy) / sy;
  // Rounding a kernel extent up to a multiple of the stride can pass the range of int, so the
  // products are formed and tested in 64 bits before the casts.
  const int64_t shape_y = int64_t{sub_ky} * sy, shape_x = int64_t{sub_kx} * sx;
  if (shape_y > 0x7FFFFFFF || shape_x > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* t = zor_nn_factory::get()->create_tensor(
      "subkernels", weights->data_type(),
      {w0, static_cast<int>(shape_y), static_cast<int>(shape_x), w3}, weights->quantization());
  if (t == nullptr) return ZOR_NN_ERR_ALLOC;
  // Kept in the member before anything is filled in, so the destructor frees the tensor even when
  // a later step fails.
  mSubkernels = t;
  // Width and height take two entries each, the place within a sub-kernel inside the phase, so the
  // taps of one phase lie side by side. This order has to match the index formula at the end of
  // the method.
  const unsigned int r = setup_subkernel_storage(t, {{ZOR_NN_DIM_C, static_cast<uint32_t>(w3)},
                                                     {ZOR_NN_DIM_W, static_cast<uint32_t>(sub_kx)},
                                                     {ZOR_NN_DIM_W, static_cast<uint32_t>(sx)},
                                                     {ZOR_NN_DIM_H, static_cast<uint32_t>(sub_ky)},
                                                     {ZOR_NN_DIM_H, static_cast<uint32_t>(sy)},
                                                     {ZOR_NN_DIM_N, static_cast<uint32_t>(w0)}});
  if (r != 0) return r;
  // Element strides of the source; the entries' allocated extents, not their valid sizes.
  const uint64_t e0 = src.layout[0].stride, e1 = src.layout[1].stride, e2 = src.layout[2].stride;
  uint64_t step_c, step_x, step_y, step_n;
  // With strides 8, 3 and 3, innermost first, this branch steps 1 for a channel, 8 for x, 24 for y
  // and 72 for n. Any other layout is read as n, channels, x, y from the innermost outwards,
  // without a look at its dimension indices.
  if (is_velka_weights(*weights)) {
    step_c = 1, step_x = e0, step_y = e0 * e1, step_n = e0 * e1 * e2;
  } else {
    step_n = 1, step_c = e0, step_x = e0 * e1, step_y = e0 * e1 * e2;
  }
  const uint64_t elements = src.size / static_cast<uint64_t>(es);
  // The negation in unsigned arithmetic: a model's most negative offset cannot overflow.
  const uint16_t zero =
      static_cast<uint16_t>(0u - static_cast<uint32_t>(weights->quantization().tf.offset));
  const uint8_t* from = src.data + src.offset;
  uint8_t* to = t->storage().data;
  // Every place no tap reaches holds the stored zero. A stride far above the kernel leaves
  // almost the whole table so, so it is filled at once and only the taps are visited.
  fill_elements(to, t->storage().size / static_cast<uint64_t>(es), es, zero);
  // The w3 channels of weight (n, r, q) to destination element `at`; false past the source.
  const uint64_t channels = static_cast<uint64_t>(w3);
  // Only the source index needs a test. The destination stays inside the table because py and px
  // are below the strides, and jy and jx below the sub-kernel extents.
  auto copy = [&](uint64_t n, uint64_t r, uint64_t q, uint64_t at) -> bool {
    for (uint64_t c = 0; c < channels; ++c, ++at) {
      const uint64_t i = n * step_n + r * step_y + q * step_x + c * step_c;
      if (i >= elements) return false;
      std::memcpy(to + at * es, from + i * es, static_cast<size_t>(es));
    }
    return true;
  };
  for (int64_t n = 0; n < w0; ++n) {
    // The general formula would put a 1x1 tap in the last phase, (sy - 1, sx - 1). The window
    // offsets of 0 that get_subkernel_geomertry uses for this case count on phase (0, 0), so the
    // two choices belong together.
    if (mSinglePixel) {
      // Phase (0, 0) takes the one tap; the destination runs n, py, px, channels.
      if (!copy(n, 0, 0, uint64_t(n) * sy * sx * channels)) return ZOR_NN_ERR_INVALID;
      continue;
    }
    // Tap row r lands in phase py of sub-kernel row jy, where (jy + 1) sy - py = ky - r; the
    // destination runs n, py, jy, px, jx, channels.
    for (int64_t r = 0; r < ky; ++r) {
      // Rounds (ky - r) / sy up and takes one off. With ky 5 and sy 3, row 0 gives jy 1 and py 1,
      // row 1 gives jy 1 and py 2, and row 2 gives jy 0 and py 0.
      const int64_t jy = (ky - r + sy - 1) / sy - 1;
      const int64_t py = (jy + 1) * sy - (ky - r);
      for (int64_t q = 0; q < kx; ++q) {
        const int64_t jx = (kx - q + sx - 1) / sx - 1;
        const int64_t px = (jx + 1) * sx - (kx - q);
        // With one filter, one channel, kernel 3 and stride 2 both ways, tap (0, 0) has py, jy, px
        // and jx all 1 and lands at (((1 * 2 + 1) * 2 + 1) * 2 + 1) = 15, the last of 16 elements.
        const uint64_t at =
            ((((uint64_t(n) * sy + py) * sub_ky + jy) * sx + px) * sub_kx + jx) * channels;
        if (!copy(n, r, q, at)) return ZOR_NN_ERR_INVALID;
      }
    }
  }
  return ZOR_NN_OK;
}

// Makes each tensor once and shares it among the candidates; pointers already set are reused when
// this runs again.
unsigned int zor_nn_target_deconv::config_kernel(std::vector<npu_kernel*>& candidates) {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* bias = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 2);
  if (candidates.empty() || candidates[0] == nullptr || input == nullptr || output == nullptr ||
      weights == nullptr || bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  int in_x = 0, in_y = 0, c = 0, n = 0, kx = 0, ky = 0, out_x = 0, out_y = 0;
  const unsigned int dims = zor_nn_helper::get_tensor_dims(*input, in_x, in_y, c, n) |
                            zor_nn_helper::get_tensor_dims(*weights, kx, ky, c, n) |
                            zor_nn_helper::get_tensor_dims(*output, out_x, out_y, c, n);
  if (dims != 0) return dims;
  mSinglePixel = in_x == 1 && in_y == 1 && kx == 1 && ky == 1;
  if (mSubkernels == nullptr) {
    const unsigned int r = create_subkernel_tensor();
    if (r != 0) return r;
    mSubkernels->set_dlbc_status(weights->dlbc_status());
  }
  unsigned int status = 0;
  if (mHwWeights == nullptr) {
    const unsigned int r = make_hw_weights(*mSubkernels, weights->name(), mHwWeights, status);
    if (r != 0) return r;
  }
  for (npu_kernel* k : candidates) {
    status |= setup_input(*k) | config_data(*k, NPU_DATA_WEIGHT, mHwWeights);
  }
  if (status != 0) return status;
  // One bias tensor serves all candidates, so one answer has to hold for them all. A failure is
  // held in acc until the bias has been configured, and then becomes ZOR_NN_ERR_INVALID whatever
  // the code was.
  unsigned int acc = static_cast<unsigned int>(
      candidates[0]->accumulator_info(mAccumulatorBits, mAccumulatorScale));
  if (mHwBias == nullptr) {
    const unsigned int r = make_hw_bias(*bias, mHwBias);
    if (r != 0) return r;
  }
  for (npu_kernel* k : candidates) acc |= config_data(*k, NPU_DATA_BIAS, mHwBias);
  if (acc != 0) return ZOR_NN_ERR_INVALID;
  zor_nn_prop_container& props = mNode.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  // Indexing needs no test here: create_subkernel_tensor makes the table only after finding at
  // least three entries and strides of 1 or more. The casts below require every candidate to
  // derive from npu_kernel_deconv_tnti.
  const int sx = stride[2], sy = stride[1];
  for (npu_kernel* k : candidates)
    static_cast<npu_kernel_deconv_tnti*>(k)->configure_stride(sx, sy);
  int pad_x = 0, pad_y = 0, padding_type = 0;
  const unsigned int p = get_npu_padding(output->shape(), weights->shape(), input->shape(), props,
                                         sx, sy, pad_x, pad_y, padding_type);
  if (p != 0) return p;
  geometry g;
  const unsigned int gs =
      get_subkernel_geomertry(weights->shape(), output->shape(), sx, sy, pad_x, pad_y, g);
  if (gs != 0) return gs;
  // The candidates are given this larger tensor as their output, and the cropping window then
  // picks the node's own extent out of it, starting at the alignment. Batch and channel counts
  // stay those of the node's output.
  if (mExpected == nullptr) {
    const zor_nn_tensor_shape& os = output->shape();
    mExpected = zor_nn_factory::get()->create_tensor("expected output", output->data_type(),
                                                     {os[0], g.expected_y, g.expected_x, os[3]},
                                                     output->quantization());
    if (mExpected == nullptr) return ZOR_NN_ERR_ALLOC;
    mExpected->set_dlbc_status(output->dlbc_status());
  }
  for (npu_kernel* k : candidates) {
    npu_kernel_deconv_tnti* d = static_cast<npu_kernel_deconv_tnti*>(k);
    status |= config_data(*k, NPU_DATA_OUTPUT, mExpected);
    status |=
        static_cast<unsigned int>(d->config_cropping_window(g.align_x, out_x, g.align_y, out_y));
    d->configure_padding(static_cast<uint32_t>(g.sub_pad_x), static_cast<uint32_t>(g.sub_pad_y),
                         static_cast<uint32_t>(padding_type));
  }
  return status | setup_activation_and_layout(candidates);
}

// Works on the shared tensors rather than on a kernel, so config_kernel must have made both before
// this is called.
unsigned int zor_nn_target_deconv::setup_hw_tensors() {
  return setup_weighted_storage(mHwWeights, mHwBias);
}

unsigned int zor_nn_target_deconv::set_static_base_addr(unsigned char* base) {
  return place_bias_and_weights(base, mHwBias, mHwWeights);
}

unsigned int zor_nn_target_deconv::generate_data() {
  // The weights are read from the rearranged table, which is why it outlives the configuration.
  // The dump below does not affect the returned status.
  const unsigned int r = convert_bias_and_weights(mSubkernels, mHwWeights, mHwBias);
  if (mSubkernels != nullptr && mCompiler.get_compiling_option(ZOR_NN_COMPILE_DUMP_DATA) != 0) {
    dump_tensor(*mSubkernels, mName, "_subk.bin");
  }
  return r;
}
