/*
 * Turns a resize into a convolution whose weights depend on the output position. initialize picks
 * the window size and the number of windows, create_subkernel_tensor fills a byte table with them,
 * and config_kernel describes one window to the kernel and creates a hardware tensor shaped like
 * the table. That tensor is then laid out and placed, and generate_data converts the table into
 * it. Without edge alignment the windows repeat with the scale, so one per phase is enough; with
 * it the sampling step is not a simple fraction of the scale, so each computed position gets its
 * own. The window counts and scales set by initialize are the state the later steps rely on.
 */
#include "zor_nn_target_resize_bilinear.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tiled/npu_ti_kernel_resize.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_float_cast.h"

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

// (n - 1) * s < out < n * s with s the rounded ratio out / n.
bool fits_rounded_scale(int n, int out) {
  // For n = 4 and out = 7 the ratio 1.75 rounds to 2, and 6 < 7 < 8 holds. An output of 9 also
  // rounds to 2 but fails 9 < 8. With a rounded ratio of 3, both 10 and 11 pass. An exact multiple
  // fails the upper bound, so callers test for that separately.
  const int64_t s =
      static_cast<int64_t>(std::roundf(static_cast<float>(out) / static_cast<float>(n)));
  return (int64_t{n} - 1) * s < out && out < int64_t{n} * s;
}

}  // namespace

bool zor_nn_target_resize_bilinear::is_supported_bilinear_resize(zor_nn_node& node) {
  const bool edge_aligned = node.prop_container().resize().align_corners;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return false;
  const zor_nn_tensor_shape& in = input->shape();
  const zor_nn_tensor_shape& out = output->shape();
  if (in.size() != 4 || out.size() != 4) return false;
  const int h = in[1], w = in[2], oh = out[1], ow = out[2];
  if (h < 1 || w < 1) return false;
  if (oh % h == 0 && ow % w == 0) return true;
  if (!edge_aligned) return false;
  // Both axes must fall short of the rounded multiple. A 4 x 4 input to 8 x 7 is refused: the
  // width fits, but the height is an exact multiple and fails the strict bound.
  return fits_rounded_scale(h, oh) && fits_rounded_scale(w, ow);
}

// Compares the size the kernel would compute with the size wanted. For a width of 4 going to 7 the
// ratio rounds to 2, so 8 columns are computed and one must be cropped; for a width going to 9
// only 8 would be computed, which cannot fill the output.
unsigned int zor_nn_target_resize_bilinear::is_cropping_required(zor_nn_node_base& node,
                                                                 bool& required) {
  required = false;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  int w = 0, h = 0, ow = 0, oh = 0, c = 0, n = 0;
  const unsigned int dims = zor_nn_helper::get_tensor_dims(*input, w, h, c, n) |
                            zor_nn_helper::get_tensor_dims(*output, ow, oh, c, n);
  if (!node.prop_container().resize().align_corners) return dims;
  // The ratio divides by the input extents.
  if (w < 1 || h < 1) return ZOR_NN_ERR_INVALID;
  const int64_t wr = int64_t{w} * static_cast<int64_t>(std::roundf(static_cast<float>(ow) / w));
  const int64_t hr = int64_t{h} * static_cast<int64_t>(std::roundf(static_cast<float>(oh) / h));
  // One axis computing too much is enough to ask for cropping.
  if (wr > ow || hr > oh) {
    required = true;
    return dims;
  }
  return wr != ow || hr != oh ? ZOR_NN_ERR_INVALID : dims;
}

zor_nn_target_resize_bilinear::zor_nn_target_resize_bilinear(npu_perf_model& perf,
                                                             zor_nn_node_base& node,
                                                             zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_resize_bilinear::~zor_nn_target_resize_bilinear() {
  delete mWeights;
  delete mSubkernels;
}

bool zor_nn_target_resize_bilinear::edge_aligned() const {
  return mNode.prop_container().resize().align_corners;
}

// A 1 x 1 input has no neighbours to blend, so every output value is that one pixel and the
// edge-aligned handling can be skipped.
bool zor_nn_target_resize_bilinear::unit_input() const {
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  return input != nullptr && input->shape().size() == 4 && input->shape()[1] == 1 &&
         input->shape()[2] == 1;
}

// Must succeed before the table is built. Without edge alignment, 4 to 8 columns gives scale 2,
// two windows across and a window 2 wide. With edge alignment, 4 to 7 columns also gives scale 2,
// but 4 * 2 = 8 windows across, each 3 wide, covering one position more than the output holds.
unsigned int zor_nn_target_resize_bilinear::initialize() {
  const bool f = edge_aligned();
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  for (const zor_nn_tensor* t : {input, output}) {
    const zor_nn_quant_type q = t->quantization().type;
    if (q != ZOR_NN_QUANT_TF8 && q != ZOR_NN_QUANT_TF16) return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const zor_nn_tensor_shape& in = input->shape();
  const zor_nn_tensor_shape& out = output->shape();
  if (in.size() != 4 || out.size() != 4) return ZOR_NN_ERR_INVALID;
  const int h = in[1], w = in[2], oh = out[1], ow = out[2];
  if (h < 1 || w < 1 || oh < 1 || ow < 1) return ZOR_NN_ERR_INVALID;
  mScaleX = static_cast<int32_t>(std::roundf(static_cast<float>(ow) / static_cast<float>(w)));
  mScaleY = static_cast<int32_t>(std::roundf(static_cast<float>(oh) / static_cast<float>(h)));
  // Leaving here also skips the test for an edge-aligned output extent of 1, which is harmless for
  // this input because its table needs no sampling factors.
  if (unit_input()) {
    mSubX = mSubY = mCountX = mCountY = 1;
    return ZOR_NN_OK;
  }
  // The window walk divides by the scale, and the edge-aligned factors by output extent - 1.
  if (mScaleX < 1 || mScaleY < 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (f && (ow == 1 || oh == 1)) return ZOR_NN_ERR_NOT_SUPPORTED;
  // The edge-aligned window needs a third row and column because the sampled pair of pixels may
  // start at the window's base pixel or one before it.
  mSubX = mSubY = f ? 3 : 2;
  const uint64_t cx = f ? uint64_t(w) * uint64_t(mScaleX) : uint64_t(mScaleX);
  const uint64_t cy = f ? uint64_t(h) * uint64_t(mScaleY) : uint64_t(mScaleY);
  // The counts become int tensor dimensions later, so they must stay within the signed 32-bit
  // range.
  if (cx > 0x7FFFFFFF || cy > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  mCountX = static_cast<uint32_t>(cx);
  mCountY = static_cast<uint32_t>(cy);
  return ZOR_NN_OK;
}

// Each table row holds mCountX windows side by side, each window stored row by row. The tensor is
// kept only when every weight was written, so after a failure mSubkernels stays null and a later
// do_process builds it afresh.
unsigned int zor_nn_target_resize_bilinear::create_subkernel_tensor() {
  zor_nn_factory* factory = zor_nn_factory::get();
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (factory == nullptr || input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  if (mCountX == 0 || mCountY == 0) return ZOR_NN_ERR_INVALID;
  const bool f = edge_aligned();
  const bool unit = unit_input();
  const bool nearest = mNode.op_type() == ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR;
  if (!nearest && mNode.op_type() != ZOR_NN_OP_RESIZE_BILINEAR) return ZOR_NN_ERR_INVALID;
  float fx = 1.0f, fy = 1.0f, s = 1.0f;
  if (!unit) {
    if (f) {
      // Edge alignment maps the first and last output pixels onto the first and last input pixels,
      // hence the extents minus 1: 4 to 7 columns steps by 3/6 = 0.5.
      fx = static_cast<float>(input->shape()[2] - 1) / static_cast<float>(output->shape()[2] - 1);
      fy = static_cast<float>(input->shape()[1] - 1) / static_cast<float>(output->shape()[1] - 1);
    } else {
      fx = 1.0f / static_cast<float>(mScaleX);
      fy = 1.0f / static_cast<float>(mScaleY);
    }
    const int64_t area = int64_t{mScaleX} * mScaleY;
    // Without edge alignment every bilinear weight is a multiple of 1/area, so that step
    // represents it exactly: at scale 2 x 2 the step is 1/4 and the centre phase weighs four
    // pixels at one step each. The limit of 128 keeps a weight of 1 within a byte. Larger areas
    // and edge-aligned weights use steps of 1/128. Nearest keeps a step of 1, as its weights are
    // only 0 or 1.
    if (!nearest) s = (!f && area < 129) ? 1.0f / static_cast<float>(area) : 1.0f / 128.0f;
  }
  const uint64_t window = uint64_t{mSubX} * mSubY;
  const uint64_t width = uint64_t{mSubY} * mCountX * mSubX;
  if (width > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant q(ZOR_NN_QUANT_TF8, 0.0f, 255.0f * s, false, 0, s, false);
  // Held until the target keeps it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_tensor> held(
      factory->create_tensor("subkernels", ZOR_NN_DATA_UINT8,
                             {1, static_cast<int>(mCountY), static_cast<int>(width), 1}, q));
  zor_nn_tensor* sub = held.get();
  if (sub == nullptr) return ZOR_NN_ERR_ALLOC;
  // The pairs follow the order in which the loops below write: columns of a window, its rows,
  // windows across, then windows down.
  unsigned int r = setup_subkernel_storage(
      sub,
      {{3, 1}, {2, int(mSubX)}, {2, int(mSubY)}, {2, int(mCountX)}, {1, int(mCountY)}, {0, 1}});
  if (r != 0) return r;
  const zor_nn_quant& sq = sub->quantization();
  uint8_t q0 = 0, q1 = 0;
  r = zor_nn_helper::float_to_tf_quant(sq, 0.0f, q0) |
      zor_nn_helper::float_to_tf_quant(sq, 1.0f, q1);
  uint8_t* p = sub->storage().data + sub->storage().offset;
  for (uint32_t j = 0; j < mCountY && r == 0; ++j) {
    const float ys = fy * static_cast<float>(j);
    // ty and tx are the input pixel the kernel's window is based on for this position, while ys
    // and xs are the exact sampling point; the two can differ in edge-aligned mode.
    const int64_t ty = j / static_cast<uint32_t>(mScaleY < 1 ? 1 : mScaleY);
    const float dy = ys - std::floor(ys);
    const int64_t row = static_cast<int64_t>(std::roundf(ys)) - ty + 1;
    // Advancing p in the loop header lets each continue below still move on to the next window.
    for (uint32_t i = 0; i < mCountX && r == 0; ++i, p += window) {
      const float xs = fx * static_cast<float>(i);
      const int64_t tx = i / static_cast<uint32_t>(mScaleX < 1 ? 1 : mScaleX);
      const float dx = xs - std::floor(xs);
      if (unit) {
        p[0] = q1;
        continue;
      }
      const float w4[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
      // This default serves nearest without edge alignment: every phase takes the top-left pixel,
      // so each input pixel is repeated scale times.
      uint8_t b4[4] = {q1, q0, q0, q0};
      if (!nearest) {
        for (int k = 0; k < 4 && r == 0; ++k)
          r = zor_nn_helper::float_to_tf_quant(sq, w4[k], b4[k]);
      }
      if (!f) {
        std::memcpy(p, b4, 4);
        continue;
      }
      // Only one or four of the nine bytes are written below; the rest must hold the code for zero
      // weight.
      std::memset(p, q0, 9);
      if (nearest) {
        // Column 1 stands for the base pixel tx. For 4 to 7 columns at i = 3, xs = 1.5 rounds to 2
        // and tx = 1, so the column is 2, the pixel after the base.
        const int64_t col = static_cast<int64_t>(std::roundf(xs)) + 1 - tx;
        // Outside 0..2 the byte would land in the neighbouring window or past the table.
        if (row < 0 || row > 2 || col < 0 || col > 2) {
          r = ZOR_NN_ERR_NOT_SUPPORTED;
          break;
        }
        p[row * 3 + col] = q1;
        continue;
      }
      const int top = static_cast<float>(ty) > ys ? 0 : 1;
      // When the sampling point lies before the base pixel, the pair starts one column earlier.
      // For 4 to 8 columns, i = 2 gives xs = 6/7 and tx = 1, so columns 0 and 1 blend input pixels
      // 0 and 1. For 4 to 7 columns, i = 3 gives xs = 1.5 and tx = 1, so columns 1 and 2 blend
      // pixels 1 and 2.
      const int left = static_cast<float>(tx) > xs ? 0 : 1;
      p[top * 3 + left] = b4[0];
      p[top * 3 + left + 1] = b4[1];
      p[(top + 1) * 3 + left] = b4[2];
      p[(top + 1) * 3 + left + 1] = b4[3];
    }
  }
  if (r != 0) return r;
  mSubkernels = held.release();
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_resize_bilinear::do_process() {
  // Runs first because it sets the window counts and proves the input extents non-zero, which the
  // ratios below divide by.
  unsigned int r = initialize();
  if (r != 0) return r;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  try {
    if (mSubkernels == nullptr) {
      r = create_subkernel_tensor();
      if (r != 0) return r;
    }
    zor_nn_resize resize = mNode.prop_container().resize();
    const float rw = static_cast<float>(output->shape()[2]) / static_cast<float>(input->shape()[2]);
    const float rh = static_cast<float>(output->shape()[1]) / static_cast<float>(input->shape()[1]);
    // A model's extreme ratio saturates instead of overflowing the integer.
    resize.same_scale =
        zor_nn_float_to_int<int>(100.0f * rw) == zor_nn_float_to_int<int>(100.0f * rh);
    r = mNode.prop_container().set_resize(resize);
    if (r != 0) return r;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
  return lower_on_one_kernel(
      [&] { return new (std::nothrow) npu_ti_kernel_resize(mName, NPU_OP_SCALING); },
      [&](npu_ti_kernel_resize& kernel) { return config_kernel(kernel); },
      [&] { return setup_hw_tensors(); });
}

// Creates the hardware weights once, with the table's type, shape and quantisation, then
// configures the kernel. The table must already exist.
unsigned int zor_nn_target_resize_bilinear::config_kernel(npu_ti_kernel_resize& kernel) {
  zor_nn_factory* factory = zor_nn_factory::get();
  zor_nn_tensor* input = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (factory == nullptr || input == nullptr || output == nullptr || mSubkernels == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  if (output->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  if (mWeights == nullptr) {
    mWeights = factory->create_tensor("weights", mSubkernels->data_type(), mSubkernels->shape(),
                                      mSubkernels->quantization());
    if (mWeights == nullptr) return ZOR_NN_ERR_ALLOC;
  }
  // Held while the kernel reads it, which may run out of memory and unwind.
  std::unique_ptr<zor_nn_tensor> tmp(factory->create_tensor(
      "tmp_weights", mSubkernels->data_type(),
      {output->shape()[3], static_cast<int>(mSubY), static_cast<int>(mSubX), 1},
      mSubkernels->quantization()));
  if (tmp == nullptr) return ZOR_NN_ERR_ALLOC;
  unsigned int status = setup_in_out(kernel) | config_data(kernel, NPU_DATA_WEIGHT, tmp.get());
  tmp.reset();
  status |= static_cast<unsigned int>(kernel.accumulator_info(mAccumulatorBits, mAccumulatorScale));
  status |= setup_activation(kernel);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  kernel.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  const bool f = edge_aligned();
  kernel.configure_align_corners(f);
  kernel.configure_stride(1, 1);
  // An edge-aligned window starts one pixel before its base pixel, so the first row and column
  // would reach outside the input without a border of 1.
  const uint32_t pad = (f && !unit_input()) ? 1 : 0;
  kernel.configure_padding(pad, pad, static_cast<npu_padding_type>(0));
  if (!input->storage().layout.empty()) status |= setup_input_layout(kernel, 0);
  return status;
}

unsigned int zor_nn_target_resize_bilinear::setup_hw_tensors() {
  return setup_weight_storage(mWeights);
}

unsigned int zor_nn_target_resize_bilinear::set_static_base_addr(unsigned char* base) {
  return place_weights(base, mWeights);
}

// Both tensors must exist by now: the table from do_process and the weights from config_kernel,
// placed by set_static_base_addr.
unsigned int zor_nn_target_resize_bilinear::generate_data() {
  return convert_table(mSubkernels, mWeights);
}

unsigned int zor_nn_target_resize_bilinear::get_scaling_padding(int& pad_x, int& pad_y, int& type) {
  // unit_input answers false for a missing tensor, which would yield a padding of 1 here, so that
  // case is refused first. The padding rule must match the one in config_kernel.
  if (zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_INPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  pad_x = pad_y = (edge_aligned() && !unit_input()) ? 1 : 0;
  type = 0;
  return ZOR_NN_OK;
}

// All four values are zero until initialize has run. The casts lose nothing, because initialize
// keeps the counts within the int range.
unsigned int zor_nn_target_resize_bilinear::get_subkernel_size(int& x_count, int& y_count,
                                                               int& sub_x, int& sub_y) const {
  x_count = static_cast<int>(mCountX);
  y_count = static_cast<int>(mCountY);
  sub_x = static_cast<int>(mSubX);
  sub_y = static_cast<int>(mSubY);
  return ZOR_NN_OK;
}
