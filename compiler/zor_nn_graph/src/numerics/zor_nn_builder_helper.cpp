/*
 * Works out convolution and transposed convolution padding, and the output shape of a convolution.
 * Inputs, kernels, strides and dilations have four entries, with height at index 1 and width at
 * index 2, and those two are the dimensions that get computed padding. Run compute_conv_padding
 * before compute_conv_output_shape, which reads the four pad pairs and never looks at the padding
 * type.
 */
#include "zor_nn_builder_helper.h"

#include <cmath>
#include <cstdint>

#include "zor_nn_status.h"

namespace {

typedef std::pair<uint32_t, uint32_t> pad_pair;

bool four(const std::vector<int>& v) { return v.size() == 4; }

// Kinds that need no further work; false for the refused ones.
bool known_kind(zor_nn_padding_type type) {
  // Depends on the enum order: a kind placed after ZOR_NN_PADDING_CAFFE_SAME is refused until this
  // bound moves.
  return type <= ZOR_NN_PADDING_CAFFE_SAME && type != ZOR_NN_PADDING_UNKNOWN;
}

// Replaces earlier pads, so a padding object can be used again. The outer two dimensions get zero
// pads, as compute_conv_output_shape requires.
void set_pairs(zor_nn_padding& padding, pad_pair h, pad_pair w) {
  padding.custom.pads.clear();
  padding.custom.pads.push_back(pad_pair(0, 0));
  padding.custom.pads.push_back(h);
  padding.custom.pads.push_back(w);
  padding.custom.pads.push_back(pad_pair(0, 0));
}

// The odd pad goes after for SAME and before for CAFFE_SAME.
pad_pair split(int64_t total, bool caffe) {
  // A total of 3 splits into (1, 2) for SAME and (2, 1) for CAFFE_SAME; an even total splits
  // equally in both. The total must not be negative, as the pads are unsigned.
  const int64_t half = total / 2;
  const int64_t before = caffe ? total - half : half;
  return pad_pair(static_cast<uint32_t>(before), static_cast<uint32_t>(total - before));
}

// Shared head of both padding computations: ZOR_NN_OK when the pairs are filled or checked,
// ZOR_NN_ERR_INVALID when refused, and -1 when the kind needs per-dimension totals.
int simple_kinds(zor_nn_padding& padding) {
  if (!known_kind(padding.type)) return ZOR_NN_ERR_INVALID;
  if (padding.type == ZOR_NN_PADDING_NONE || padding.type == ZOR_NN_PADDING_VALID) {
    set_pairs(padding, pad_pair(0, 0), pad_pair(0, 0));
    return ZOR_NN_OK;
  }
  // Custom pads are the caller's: their number is checked, their values are kept as given.
  if (padding.type == ZOR_NN_PADDING_CUSTOM)
    return padding.custom.pads.size() == 4 ? ZOR_NN_OK : ZOR_NN_ERR_INVALID;
  return -1;
}

}  // namespace

unsigned int zor_nn_builder_helper::compute_conv_padding(const zor_nn_tensor_shape& input,
                                                         const zor_nn_tensor_shape& kernel,
                                                         const zor_nn_dims_info& stride,
                                                         const zor_nn_dims_info& dilation,
                                                         zor_nn_padding& padding) {
  if (!four(input) || !four(kernel) || !four(stride) || !four(dilation)) return ZOR_NN_ERR_INVALID;
  if (padding.type == ZOR_NN_PADDING_SAME || padding.type == ZOR_NN_PADDING_CAFFE_SAME) {
    // The output count divides by the stride.
    if (stride[1] == 0 || stride[2] == 0) return ZOR_NN_ERR_INVALID;
  }
  const int head = simple_kinds(padding);
  // Status codes are not negative here, so the sign alone tells a finished kind from one that
  // still needs totals.
  if (head >= 0) return static_cast<unsigned int>(head);
  const bool caffe = padding.type == ZOR_NN_PADDING_CAFFE_SAME;
  pad_pair pairs[2];
  for (int i = 1; i <= 2; ++i) {
    const int64_t in = input[i], k = kernel[i], s = stride[i], d = dilation[i];
    // SAME padding aims at ceil(in / s) outputs, whatever the kernel size.
    const int64_t out =
        static_cast<int64_t>(std::ceil(static_cast<float>(in) / static_cast<float>(s)));
    // The span that `out` kernel steps cover, less the input. Input 224, kernel 3, stride 2 and
    // dilation 1 give out 112 and total 3 - 224 + 222 = 1, so SAME pads (0, 1).
    int64_t total = (k - 1) * d + 1 - in + (out - 1) * s;
    // A stride longer than the kernel can leave input uncovered: kernel 1 in the same example
    // gives -1, which means no padding.
    if (total < 0) total = 0;
    pairs[i - 1] = split(total, caffe);
  }
  set_pairs(padding, pairs[0], pairs[1]);
  return ZOR_NN_OK;
}

// Here the wanted output is given and the padding follows from it. The other padding kinds return
// before `output` is used beyond its length check.
unsigned int zor_nn_builder_helper::compute_deconv_padding(const zor_nn_tensor_shape& input,
                                                           const zor_nn_tensor_shape& kernel,
                                                           const zor_nn_dims_info& stride,
                                                           const zor_nn_dims_info& dilation,
                                                           const zor_nn_tensor_shape& output,
                                                           zor_nn_padding& padding) {
  if (!four(input) || !four(kernel) || !four(stride) || !four(dilation) || !four(output))
    return ZOR_NN_ERR_INVALID;
  const int head = simple_kinds(padding);
  if (head >= 0) return static_cast<unsigned int>(head);
  const bool caffe = padding.type == ZOR_NN_PADDING_CAFFE_SAME;
  pad_pair pairs[2];
  for (int i = 1; i <= 2; ++i) {
    const int64_t in = input[i], k = kernel[i], s = stride[i], d = dilation[i];
    // No clamp at zero; an output beyond the full transposed extent has no padding that
    // unsigned pads could hold, so it is refused.
    const int64_t total = d * (k - 1) + (in - 1) * s + 1 - output[i];
    if (total < 0 || total > 0xFFFFFFFFLL) return ZOR_NN_ERR_INVALID;
    pairs[i - 1] = split(total, caffe);
  }
  set_pairs(padding, pairs[0], pairs[1]);
  return ZOR_NN_OK;
}

// Refusals before output.clear() leave `output` untouched. A height or width below 1 is found
// after filling, so `output` then holds the rejected shape.
unsigned int zor_nn_builder_helper::compute_conv_output_shape(const zor_nn_tensor_shape& input,
                                                              const zor_nn_tensor_shape& kernel,
                                                              const zor_nn_dims_info& stride,
                                                              const zor_nn_dims_info& dilation,
                                                              const zor_nn_padding& padding,
                                                              zor_nn_tensor_shape& output) {
  if (!four(input) || !four(kernel) || !four(stride) || !four(dilation)) return ZOR_NN_ERR_INVALID;
  // Pads read from a file need not have four pairs whatever their kind.
  const std::vector<pad_pair>& p = padding.custom.pads;
  if (p.size() != 4) return ZOR_NN_ERR_INVALID;
  // Batches above one, and strides, dilations or pads on the outer two dimensions, are reported as
  // unsupported, not as malformed.
  if (input[0] != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (stride[0] != 1 || stride[3] != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  // The sum is taken in 64 bits because two 32-bit pads such as 0xFFFFFFFF and 1 would wrap to 0
  // and pass.
  if (static_cast<uint64_t>(p[0].first) + p[0].second != 0 ||
      static_cast<uint64_t>(p[3].first) + p[3].second != 0) {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (dilation[0] != 1 || dilation[3] != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (stride[1] == 0 || stride[2] == 0) return ZOR_NN_ERR_INVALID;
  // Counts the kernel steps that fit the padded input, plus the first position: 224 with pads (0,
  // 1), kernel 3, stride 2 and dilation 1 gives 222 / 2 + 1 = 112.
  const int64_t out_h =
      (input[1] + int64_t(p[1].first) + p[1].second - int64_t(dilation[1]) * (kernel[1] - 1) - 1) /
          stride[1] +
      1;
  const int64_t out_w =
      (input[2] + int64_t(p[2].first) + p[2].second - int64_t(dilation[2]) * (kernel[2] - 1) - 1) /
          stride[2] +
      1;
  output.clear();
  output.push_back(1);
  output.push_back(static_cast<int>(out_h));
  output.push_back(static_cast<int>(out_w));
  // The output depth is the kernel's first entry; the input's depth is not compared with the
  // kernel.
  output.push_back(kernel[0]);
  return out_h < 1 || out_w < 1 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}
