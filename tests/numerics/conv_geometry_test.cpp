/*
 * Checks the padding and output-shape arithmetic of convolutions and deconvolutions against values
 * worked out by hand. Tables of cases feed small square shapes to the geometry helpers, and each
 * result is compared as a status together with the pads or shape written. Padding comes first in
 * the chain: the output-shape call reads the explicit pairs in the padding object, even for a type
 * such as VALID. Refused calls are also checked for what they leave in their output argument.
 */
#include <gtest/gtest.h>

#include "zor_nn_builder_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_builder_helper geo;
typedef std::vector<std::pair<uint32_t, uint32_t>> pairs;

// Pairs follow the N, H, W, C order of the shapes, each as (before, after); the batch and channel
// pairs stay zero.
pairs hw(uint32_t hb, uint32_t ha, uint32_t wb, uint32_t wa) {
  return {{0, 0}, {hb, ha}, {wb, wa}, {0, 0}};
}

// SAME keeps ceil(in / stride) outputs. Input 6, kernel 3, stride 2 gives 3 outputs, which need (3
// - 1) * 2 + 3 - 6 = 1 padding element. SAME puts the odd one after the data, CAFFE_SAME before
// it.
TEST(ConvGeometry, PaddingOfEveryKind) {
  struct Case {
    zor_nn_padding_type type;
    int in, k, s, d;
    unsigned int status;
    pairs want;
  } cases[] = {
      {ZOR_NN_PADDING_SAME, 7, 3, 2, 1, ZOR_NN_OK, hw(1, 1, 1, 1)},
      {ZOR_NN_PADDING_SAME, 6, 3, 2, 1, ZOR_NN_OK, hw(0, 1, 0, 1)},
      {ZOR_NN_PADDING_CAFFE_SAME, 6, 3, 2, 1, ZOR_NN_OK, hw(1, 0, 1, 0)},
      {ZOR_NN_PADDING_SAME, 5, 1, 2, 1, ZOR_NN_OK, hw(0, 0, 0, 0)},
      {ZOR_NN_PADDING_SAME, 6, 1, 2, 1, ZOR_NN_OK, hw(0, 0, 0, 0)},  // -1 clamped
      {ZOR_NN_PADDING_SAME, 5, 3, 1, 2, 0, hw(2, 2, 2, 2)},          // effective kernel 5
      {ZOR_NN_PADDING_VALID, 7, 3, 2, 1, 0, hw(0, 0, 0, 0)},
      {ZOR_NN_PADDING_NONE, 7, 3, 2, 1, ZOR_NN_OK, hw(0, 0, 0, 0)},
      {ZOR_NN_PADDING_UNKNOWN, 7, 3, 2, 1, ZOR_NN_ERR_INVALID, {}},
      {ZOR_NN_PADDING_INVALID, 7, 3, 2, 1, ZOR_NN_ERR_INVALID, {}},
      {ZOR_NN_PADDING_SAME, 7, 3, 0, 1, ZOR_NN_ERR_INVALID, {}},  // a zero stride divides
  };
  for (const Case& c : cases) {
    zor_nn_padding p;
    p.type = c.type;
    // An arbitrary marker: computing the pads must leave the mode and the type as they were.
    p.custom.mode = 9;
    const unsigned int st = geo::compute_conv_padding({1, c.in, c.in, 8}, {16, c.k, c.k, 8},
                                                      {1, c.s, c.s, 1}, {1, c.d, c.d, 1}, p);
    EXPECT_EQ(c.status, st) << c.type << " " << c.in;
    EXPECT_EQ(c.want, p.custom.pads) << c.type << " " << c.in;
    EXPECT_EQ(9u, p.custom.mode);
    EXPECT_EQ(c.type, p.type);
  }
  // Custom pads are taken as given, but there must be one pair per dimension: three are refused
  // and left alone, and adding the fourth makes the same call succeed.
  zor_nn_padding custom;
  custom.type = ZOR_NN_PADDING_CUSTOM;
  custom.custom.pads = {{0, 0}, {1, 2}, {3, 4}};
  EXPECT_EQ(ZOR_NN_ERR_INVALID, geo::compute_conv_padding({1, 7, 7, 8}, {16, 3, 3, 8}, {1, 1, 1, 1},
                                                          {1, 1, 1, 1}, custom));
  EXPECT_EQ(3u, custom.custom.pads.size());
  custom.custom.pads.push_back({0, 0});
  EXPECT_EQ(ZOR_NN_OK, geo::compute_conv_padding({1, 7, 7, 8}, {16, 3, 3, 8}, {1, 1, 1, 1},
                                                 {1, 1, 1, 1}, custom));
  zor_nn_padding p;
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            geo::compute_conv_padding({1, 7, 7}, {16, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, p));
}

// Input 4, kernel 4 and stride 2 reach (4 - 1) * 2 + 4 = 10 elements in full, and the padding is
// what must be cut off to get the wanted size. Output 9 cuts one element, on the side the type
// selects; output 11 would need a negative cut.
TEST(ConvGeometry, DeconvolutionPadding) {
  struct Case {
    zor_nn_padding_type type;
    int out;
    unsigned int status;
    pairs want;
  } cases[] = {
      {ZOR_NN_PADDING_SAME, 8, ZOR_NN_OK, hw(1, 1, 1, 1)},
      {ZOR_NN_PADDING_SAME, 9, ZOR_NN_OK, hw(0, 1, 0, 1)},
      {ZOR_NN_PADDING_CAFFE_SAME, 9, ZOR_NN_OK, hw(1, 0, 1, 0)},
      {ZOR_NN_PADDING_SAME, 10, ZOR_NN_OK, hw(0, 0, 0, 0)},
      {ZOR_NN_PADDING_SAME, 11, ZOR_NN_ERR_INVALID, {}},  // beyond the full transposed extent
  };
  for (const Case& c : cases) {
    zor_nn_padding p;
    p.type = c.type;
    EXPECT_EQ(c.status, geo::compute_deconv_padding({1, 4, 4, 8}, {8, 4, 4, 8}, {1, 2, 2, 1},
                                                    {1, 1, 1, 1}, {1, c.out, c.out, 8}, p))
        << c.out;
    EXPECT_EQ(c.want, p.custom.pads) << c.out;
  }
}

TEST(ConvGeometry, OutputShape) {
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  valid.custom.pads = hw(0, 0, 0, 0);
  zor_nn_tensor_shape out;
  EXPECT_EQ(ZOR_NN_OK, geo::compute_conv_output_shape({1, 5, 5, 8}, {16, 3, 3, 8}, {1, 1, 1, 1},
                                                      {1, 1, 1, 1}, valid, out));
  EXPECT_EQ((zor_nn_tensor_shape{1, 3, 3, 16}), out);
  // Height 2 under kernel 3 and stride 2 still yields one row, as (2 - 3) / 2 truncates to 0
  // before the 1 is added. Height 1 gives -2 / 2 + 1 = 0 rows and is refused below.
  EXPECT_EQ(ZOR_NN_OK, geo::compute_conv_output_shape({1, 2, 5, 8}, {16, 3, 3, 8}, {1, 2, 1, 1},
                                                      {1, 1, 1, 1}, valid, out));
  EXPECT_EQ((zor_nn_tensor_shape{1, 1, 3, 16}), out);
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            geo::compute_conv_output_shape({1, 1, 5, 8}, {16, 3, 3, 8}, {1, 2, 1, 1}, {1, 1, 1, 1},
                                           valid, out));
  EXPECT_EQ(1, out[0]);

  // The first three rows are a batch of 2, a batch stride of 2 and padding on the batch dimension,
  // which are unsupported rather than invalid.
  struct Refusal {
    zor_nn_tensor_shape in;
    zor_nn_dims_info stride;
    pairs pads;
    unsigned int status;
  } refusals[] = {
      {{2, 5, 5, 8}, {1, 1, 1, 1}, hw(0, 0, 0, 0), ZOR_NN_ERR_NOT_SUPPORTED},
      {{1, 5, 5, 8}, {2, 1, 1, 1}, hw(0, 0, 0, 0), ZOR_NN_ERR_NOT_SUPPORTED},
      {{1, 5, 5, 8}, {1, 1, 1, 1}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, ZOR_NN_ERR_NOT_SUPPORTED},
      {{1, 5, 5, 8},
       {1, 1, 1, 1},
       {},
       ZOR_NN_ERR_INVALID},                             // a non-custom padding read without pairs
      {{1, 5, 5, 8}, {1, 0, 1, 1}, hw(0, 0, 0, 0), 5},  // zero stride
  };
  for (const Refusal& r : refusals) {
    zor_nn_padding p;
    p.type = ZOR_NN_PADDING_SAME;
    p.custom.pads = r.pads;
    // A one-element shape no successful call would produce, so a write before the refusal shows
    // up.
    zor_nn_tensor_shape untouched = {7};
    EXPECT_EQ(r.status, geo::compute_conv_output_shape(r.in, {16, 3, 3, 8}, r.stride, {1, 1, 1, 1},
                                                       p, untouched));
    EXPECT_EQ((zor_nn_tensor_shape{7}), untouched);
  }
  // The first argument is the output size: 3 outputs need (3 - 1) * 2 + 3 - 6 = 1, while 1 output
  // gives -3, which is clamped to 0.
  EXPECT_EQ(1, zor_nn_helper::calculate_same_padding(3, 6, 3, 2, 1));
  EXPECT_EQ(0, zor_nn_helper::calculate_same_padding(1, 6, 3, 2, 1));
}

}  // namespace
