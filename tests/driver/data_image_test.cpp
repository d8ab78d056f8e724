/*
 * Checks how a layer's constants (weights, biases, slopes, resize tables and scales) are converted
 * and placed in a network's memory image. Each test describes the client's data in a layer
 * descriptor and the wanted layout in a metadata blob, then hands both to the fixture's build().
 * That parses the blob into a context and, if this succeeds, writes the layers from the context
 * into a 64-byte image. The tests then compare image bytes at the offsets the blob named, or, for
 * refused layers, the returned status and the logged message. Context and image belong to the
 * fixture, so tests that build several times release the one or clear the other in between.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy_builder.h"
#include "npu_metadata_parser.h"
#include "npu_storage_utils.h"
#include "sim_fixture.h"

namespace {

using legacy_test::blob;
using legacy_test::desc;
using legacy_test::quant;

// A stored value q stands for delta * (q + offset), and min and max are the values of 0 and 255.
// With delta 0.5 and offset -1 the range is -0.5 to 127, and the bytes 0, 1, 2 mean -0.5, 0 and
// 0.5. Float settings pass a delta of 0, which leaves the range empty.
_quantize_cfg_t cfg_of(uint32_t type, float delta, float offset) {
  _quantize_cfg_t c;
  std::memset(&c, 0, sizeof(c));
  c.type = type;
  c.delta = delta;
  c.offset = offset;
  c.min = delta * offset;
  c.max = delta * (offset + 255);
  return c;
}

// The blob declares this size for the network and image_ has it too, so the bounds the parser
// works with are those of the real vector.
constexpr uint32_t kImage = 64;

class DataImageTest : public sim_test {
 protected:
  void SetUp() override {
    sim_test::SetUp();
    // TearDown releases the context even when a test never parsed anything, so it must start out
    // zeroed.
    std::memset(&ctx_, 0, sizeof(ctx_));
    image_.assign(kImage, 0);
  }
  void TearDown() override {
    npu_legacy_meta_release(&ctx_);
    sim_test::TearDown();
  }
  // One layer named "l" of the client's type, with the given descriptors after it.
  npu_sts_t build(_npu_layer_descriptor_t& client, desc layer, const std::vector<desc>& subs) {
    blob b;
    b.add(legacy_test::network(1, kImage)).add(layer);
    for (const desc& d : subs) b.add(d);
    // Kept in a member so that the blob lives on after this call, as does the context parsed from
    // it.
    bytes_ = b.build();
    npu_load_network_param_t req;
    std::memset(&req, 0, sizeof(req));
    req.layer_descriptors = &client;
    req.num_layer_descriptors = 1;
    uint32_t map = 0;
    const npu_sts_t s = ParseMetaDataParams(&req, bytes_.data(), &ctx_, &map);
    // A blob refused here leaves the image untouched. Callers get one status for both stages and
    // cannot tell from it alone which stage failed.
    if (s != NPU_STS_SUCCESS) return s;
    return ParseLayersToDDRImg(image_.data(), &ctx_);
  }
  static _npu_layer_descriptor_t client(uint32_t type) {
    _npu_layer_descriptor_t d;
    std::memset(&d, 0, sizeof(d));
    std::strcpy(d.name, "l");
    d.layer_type = type;
    return d;
  }
  // Copies the bytes because the offset need not be aligned; at + 4 must not pass the end of the
  // image.
  int32_t word(uint32_t at) const {
    int32_t v;
    std::memcpy(&v, image_.data() + at, 4);
    return v;
  }
  npu_network_context_t ctx_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> image_;
};

// Bias of TF8 0, 1, 2 (delta 0.5, offset -1) into TF32 (delta 0.25): -2, 0, 2, times 32 under
// tiling formats 7 and 12; weights of format 12 (4 dims, one weight per position) at 48.
TEST_F(DataImageTest, ConvolutionBiasUnderTilingFormats) {
  const uint8_t bias[3] = {0, 1, 2};
  const uint8_t weights[4] = {9, 8, 7, 6};
  for (uint32_t format : {0u, 12u}) {
    image_.assign(kImage, 0);
    _npu_layer_descriptor_t c = client(8);
    c.u.a.bias.quant = cfg_of(NPU_QUANT_TF8, 0.5f, -1);
    c.u.a.bias.size = 3;
    c.u.a.bias.data = bias;
    c.u.a.weights.quant = cfg_of(NPU_QUANT_TF8, 1, 0);
    // The number of weights is field 164 times field 168 of the layer below: 1 * 2 for format 0
    // and 4 * 1 for format 12.
    c.u.a.weights.size = format == 0 ? 2 : 4;
    c.u.a.weights.data = weights;
    const std::vector<uint32_t> dims =
        format == 0 ? std::vector<uint32_t>{2, 1, 1, 1, 1, 1} : std::vector<uint32_t>{2, 1, 1, 2};
    // The blob spells the layer's name "L" while the client's descriptor says "l"; the build has
    // to succeed all the same.
    desc layer =
        legacy_test::layer("L").u32(164, format == 0 ? 1 : 4).u32(168, format == 0 ? 2 : 1);
    ASSERT_EQ(NPU_STS_SUCCESS,
              build(c, layer,
                    {legacy_test::kernel(16, 48, legacy_test::make_quant(1025, 1, 0), format, dims),
                     legacy_test::bias(12, 0, legacy_test::make_quant(1028, 0.25f, 0))}))
        << format;
    // Only format 12 scales the bias here. The first byte stands for -0.5, which is -2 in steps of
    // 0.25, so word 0 holds -2 under format 0 and -64 under format 12.
    const int32_t m = format == 12 ? 32 : 1;
    EXPECT_EQ(-2 * m, word(0));
    EXPECT_EQ(0, word(4));
    EXPECT_EQ(2 * m, word(8));
    EXPECT_EQ(9, image_[48]);
    EXPECT_EQ(8, image_[49]);
  }
}

TEST_F(DataImageTest, BiasNarrowedToTheStoredWidth) {
  const float bias[2] = {1.0f, -2.0f};
  // Layers of type 5 take their blocks from u.b, where those of type 8 use u.a.
  _npu_layer_descriptor_t c = client(5);
  c.u.b.bias.quant = cfg_of(NPU_QUANT_FLOAT, 0, 0);
  // Block sizes count bytes, not values: two floats make 8.
  c.u.b.bias.size = sizeof(bias);
  c.u.b.bias.data = bias;
  const uint8_t w[2] = {1, 2};
  c.u.b.weights.quant = cfg_of(NPU_QUANT_TF8, 1, 0);
  c.u.b.weights.size = 2;
  c.u.b.weights.data = w;
  ASSERT_EQ(
      NPU_STS_SUCCESS,
      build(c, legacy_test::layer("l").u32(164, 1).u32(168, 2),
            {legacy_test::kernel(2, 48, legacy_test::make_quant(1025, 1, 0), 0, {2, 1, 1, 1, 1, 1}),
             legacy_test::bias(8, 0, legacy_test::make_quant(0x20000 | 1028, 0.5f, 0))}));
  // 2 and -4 as 16-bit values, packed from the start
  EXPECT_EQ(0x02, image_[0]);
  EXPECT_EQ(0x00, image_[1]);
  // -2.0 in steps of 0.5 is -4, or 0xFFFC in 16 bits, stored low byte first. It follows the first
  // value directly, although the area has 8 bytes, enough for two 32-bit values.
  EXPECT_EQ(0xFC, image_[2]);
  EXPECT_EQ(0xFF, image_[3]);
}

// Format 0 with dims {2, 3, 1, 1, 1, 1}: two output channels (Q) under three input-channel
// positions (F); the destination is output-major, so the weights are transposed.
TEST_F(DataImageTest, WeightTilesPaddingPairsAndFill) {
  struct row {
    const char* what;
    // The pair {1, 1} keeps input position 1 of both outputs free. Source bytes 12 and 13 then
    // land at position 2, and only two of the three positions are valid input channels.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // In every row out_c + out_pad is 2, the first of the dims, and valid_in plus the padded input
    // positions is 3, the second.
    uint32_t valid_in, out_c, out_pad;
    // Padding is filled with the byte that stands for zero, the negated offset: -5 gives 5, since
    // 5 + -5 = 0.
    int32_t target_offset;
    std::vector<uint8_t> src;
    std::vector<uint8_t> expected;  // 6 destination bytes
  } rows[] = {
      {"transpose", {}, 3, 2, 0, 0, {0, 1, 2, 3, 4, 5}, {0, 2, 4, 1, 3, 5}},
      {"padding pair keeps the fill",
       {{1, 1}},
       2,
       2,
       0,
       -5,
       {10, 11, 12, 13},
       {10, 5, 12, 11, 5, 13}},
      {"output channel padding", {}, 3, 1, 1, -5, {20, 21, 22}, {20, 21, 22, 5, 5, 5}},
  };
  for (const row& r : rows) {
    image_.assign(kImage, 0);
    // The context still holds the previous row's metadata, so it is released before build() parses
    // into it again. On the first row it is merely zeroed.
    npu_legacy_meta_release(&ctx_);
    _npu_layer_descriptor_t c = client(8);
    const uint8_t zero_bias[1] = {0};
    c.u.a.bias.quant = cfg_of(NPU_QUANT_TF8, 1, 0);
    c.u.a.bias.size = 1;
    c.u.a.bias.data = zero_bias;
    // Source and destination share delta and offset, so weights keep their byte values and only
    // their positions change. Source weight f * 2 + q goes to q * 3 + f: in the first row, byte 1
    // (f 0, q 1) moves to index 3.
    c.u.a.weights.quant = cfg_of(NPU_QUANT_TF8, 1, static_cast<float>(r.target_offset));
    c.u.a.weights.size = static_cast<uint32_t>(r.src.size());
    c.u.a.weights.data = r.src.data();
    desc layer = legacy_test::layer("l").u32(164, r.valid_in).u32(168, r.out_c).u32(152, r.out_pad);
    ASSERT_EQ(NPU_STS_SUCCESS,
              build(c, layer,
                    {legacy_test::kernel(6, 16, legacy_test::make_quant(1025, 1, r.target_offset),
                                         0, {2, 3, 1, 1, 1, 1}, r.pairs),
                     legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0))}))
        << r.what;
    EXPECT_EQ(r.expected, std::vector<uint8_t>(image_.begin() + 16, image_.begin() + 22)) << r.what;
  }
}

TEST_F(DataImageTest, FloatWeightsBecomeTF8) {
  const float w[2] = {0.0f, 2.0f};
  const float b[1] = {0};
  _npu_layer_descriptor_t c = client(8);
  c.u.a.bias.quant = cfg_of(NPU_QUANT_FLOAT, 0, 0);
  c.u.a.bias.size = 4;
  c.u.a.bias.data = b;
  c.u.a.weights.quant = cfg_of(NPU_QUANT_FLOAT, 0, 0);
  c.u.a.weights.size = sizeof(w);
  c.u.a.weights.data = w;
  ASSERT_EQ(NPU_STS_SUCCESS,
            build(c, legacy_test::layer("l").u32(164, 1).u32(168, 2),
                  {legacy_test::kernel(2, 16, legacy_test::make_quant(1025, 0.5f, 0), 0,
                                       {2, 1, 1, 1, 1, 1}),
                   legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0))}));
  EXPECT_EQ(0, image_[16]);
  // 2.0 divided by the target's delta of 0.5, with offset 0.
  EXPECT_EQ(4, image_[17]);
}

TEST_F(DataImageTest, PreluResizeAndBiasScaleLayers) {
  // PReLU: TF8 slopes 2, 4, 7 with delta 0.5 -> 1, 2, 3.5; times 2 plus 0.5 -> 2, 4, 7 as 16-bit.
  const uint8_t slopes[3] = {2, 4, 7};
  _npu_layer_descriptor_t p = client(11);
  p.u.slope.slope.quant = cfg_of(NPU_QUANT_TF8, 0.5f, 0);
  p.u.slope.slope.size = 3;
  p.u.slope.slope.data = slopes;
  ASSERT_EQ(NPU_STS_SUCCESS,
            build(p, legacy_test::layer("l", 0, 0x20), {legacy_test::slope(6, 8, 3, 2.0f, 2)}));
  // The products with the half added are 2.5, 4.5 and 7.5, and dropping the fraction gives 2, 4
  // and 7. Each takes two bytes, low byte first, which fills the 6-byte area at offset 8 exactly.
  EXPECT_EQ((std::vector<uint8_t>{2, 0, 4, 0, 7, 0}),
            std::vector<uint8_t>(image_.begin() + 8, image_.begin() + 14));

  // Resize: a table of 4 bytes into an area of 16 bytes stores each byte four times.
  npu_legacy_meta_release(&ctx_);
  image_.assign(kImage, 0);
  // The table comes from the blob, so the client's descriptor gives no data, only its name and
  // type.
  _npu_layer_descriptor_t r = client(16);
  ASSERT_EQ(NPU_STS_SUCCESS, build(r, legacy_test::layer("l", 0, 0x40),
                                   {legacy_test::resize(16, 32, {1, 2, 3, 4})}));
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4}),
            std::vector<uint8_t>(image_.begin() + 32, image_.begin() + 48));

  // Bias and scale of a type-128 descriptor: n = (6 >> 1) = 3 scale bytes of each kind, and the
  // 8-byte bias area holds two values narrowed to 16 bits.
  npu_legacy_meta_release(&ctx_);
  image_.assign(kImage, 0);
  _npu_layer_descriptor_t bs = client(14);
  desc d = legacy_test::bias_scale(
      0x01020304u, 0xAA, 0xBB,
      legacy_test::bias(8, 0, legacy_test::make_quant(0x20000 | 1028, 1, 0)),
      legacy_test::scale(6, 16, 6, 0));
  ASSERT_EQ(NPU_STS_SUCCESS, build(bs, legacy_test::layer("l", 0, 0x10), {d}));
  // The bias word 0x01020304 keeps its low half, 0x0304, stored as 4, 3 and repeated for the
  // second value.
  EXPECT_EQ((std::vector<uint8_t>{4, 3, 4, 3}),
            std::vector<uint8_t>(image_.begin(), image_.begin() + 4));
  // One byte more than the 6-byte area is compared: the zero after it shows that the fill stops at
  // the area's end.
  EXPECT_EQ((std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0}),
            std::vector<uint8_t>(image_.begin() + 16, image_.begin() + 23));
}

TEST_F(DataImageTest, RefusedLayers) {
  const uint8_t data[8] = {};
  // The areas are chosen to be just wrong or plainly too small: a 4-byte bias at 62 would end at
  // 66 in a 64-byte image, eight one-byte slopes do not fit 2 bytes, and 0x1FE >> 1 asks for 255
  // scale bytes of each kind in an area of 4.
  struct row {
    const char* what;
    uint32_t type;
    uint16_t low;
    std::vector<desc> subs;
    npu_sts_t status;
    // Several rows share a status, so the message is what shows that the layer was refused for the
    // intended reason.
    const char* logged;
  } rows[] = {
      {"tiling format 9",
       8,
       0,
       {legacy_test::kernel(8, 16, legacy_test::make_quant(1025, 1, 0), 9, {1, 1, 1, 1}),
        legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0))},
       NPU_STS_INVALID_PARAM,
       "ConvertWeightsToTileFormat: Unknown tiling format"},
      {"weights area too small",
       8,
       0,
       {legacy_test::kernel(1, 16, legacy_test::make_quant(1025, 1, 0), 0, {2, 1, 1, 1, 1, 1}),
        legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0))},
       NPU_STS_INVALID_PARAM,
       "ConvertWeightsToTileFormat: Allocated buffer too small"},
      {"wrong geometry",
       8,
       0,
       {legacy_test::kernel(8, 16, legacy_test::make_quant(1025, 1, 0), 0, {4, 1, 1, 1, 1, 1}),
        legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0))},
       NPU_STS_INVALID_PARAM,
       "ConvertWeightsToTileFormat: Provided wrong array and padding parameters"},
      {"bias area beyond the image",
       8,
       0,
       {legacy_test::kernel(2, 16, legacy_test::make_quant(1025, 1, 0), 0, {2, 1, 1, 1, 1, 1}),
        legacy_test::bias(4, 62, legacy_test::make_quant(1028, 1, 0))},
       NPU_STS_FAILURE,
       "beyond the 64-byte image"},
      {"bias area too small for its values",
       8,
       0,
       {legacy_test::kernel(2, 16, legacy_test::make_quant(1025, 1, 0), 0, {2, 1, 1, 1, 1, 1}),
        legacy_test::bias(2, 0, legacy_test::make_quant(1028, 1, 0))},
       NPU_STS_FAILURE,
       "does not fit its 2-byte area"},
      {"layer type 9",
       9,
       0,
       {},
       NPU_STS_NOT_SUPPORTED,
       "ParseLayersToDDRImg: Failed parsing on Layer Type 9 - Index 0"},
      {"resize table of no bytes",
       16,
       0x40,
       {legacy_test::resize(16, 0, {})},
       NPU_STS_FAILURE,
       "Resize table without entries"},
      {"resize without its flags",
       16,
       0,
       {legacy_test::resize(16, 0, {1})},
       NPU_STS_FAILURE,
       "Failed parsing on Layer Type 16"},
      {"prelu without slopes", 11, 0x20, {}, NPU_STS_FAILURE, "Wrong PreLU parameters provided"},
      {"prelu beyond its area",
       11,
       0x20,
       {legacy_test::slope(2, 0, 8, 1.0f, 1)},
       NPU_STS_FAILURE,
       "Slopes do not fit"},
      {"scale bytes beyond their area",
       14,
       0x10,
       {legacy_test::bias_scale(0, 1, 2,
                                legacy_test::bias(4, 0, legacy_test::make_quant(1028, 1, 0)),
                                legacy_test::scale(4, 8, 0x1FE, 0))},
       NPU_STS_FAILURE,
       "does not fit its 4-byte area"},
  };
  for (const row& r : rows) {
    // Without this, a message left by an earlier row could satisfy the check of a later one.
    npu_sim_clear_log();
    npu_legacy_meta_release(&ctx_);
    _npu_layer_descriptor_t c = client(r.type);
    for (npu_layer_data_block_t* b : {&c.u.a.weights, &c.u.a.bias}) {
      b->quant = cfg_of(NPU_QUANT_TF8, 1, 0);
      b->size = sizeof(data);
      b->data = data;
    }
    // One TF8 bias value becomes one 32-bit value, so a 4-byte area is enough and the row with a
    // 2-byte area must fail.
    c.u.a.bias.size = 1;
    // One input and two output channels need two weights: the row with a 1-byte area is too small
    // for them, and the one with 4 as its first dim does not match the two outputs.
    desc layer = legacy_test::layer("l", 0, r.low).u32(164, 1).u32(168, 2);
    EXPECT_EQ(r.status, build(c, layer, r.subs)) << r.what;
    EXPECT_TRUE(sim_logged(r.logged)) << r.what;
  }
}

}  // namespace
