#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_log_match.h"
#include "npu_conversion_utils.h"
#include "npu_img_cvt.h"

namespace {

struct Geometry {
  uint32_t ci, cy, cx;  // lengths of I, Y, X
  uint32_t si, sy, sx;  // element strides
  uint32_t block = 1;   // X blockSize
};

// A buffer record over `bytes` with dimension records I, Y, X (outermost first).
_npu_buffer_v2_t buffer(std::vector<uint8_t>& bytes, const Geometry& g, uint32_t type,
                        float delta = 0.5f, float offset = -4.0f) {
  _npu_buffer_v2_t b;
  std::memset(&b, 0, sizeof(b));
  b.mem.size = static_cast<uint32_t>(bytes.size());
  b.mem.cpu_address = bytes.data();
  b.mem.fd = -1;
  b.desc.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {g.ci, g.cy, g.cx};
  const uint32_t strides[3] = {g.si, g.sy, g.sx};
  for (int k = 0; k < 3; ++k) {
    b.desc.dims[k].dimtype = kinds[k];
    b.desc.dims[k].length = lengths[k];
    b.desc.dims[k].num_elements = lengths[k];
    b.desc.dims[k].stride = strides[k];
    b.desc.dims[k].blockSize = 1;
  }
  b.desc.dims[2].blockSize = g.block;
  b.desc.quant.type = type;
  b.desc.quant.delta = delta;
  b.desc.quant.offset = offset;
  b.desc.quant.min = delta * offset;
  b.desc.quant.max = delta * (offset + 255.0f);
  b.desc.BufferID = 0x2a;
  return b;
}

std::vector<uint8_t> floats(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

class BufferConversion : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim_clear_log(); }
};

TEST_F(BufferConversion, EqualTF8SettingsCopyIntoTheDestinationLayout) {
  std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};  // 2 x 2 x 3, dense
  std::vector<uint8_t> dst(16, 0xEE);
  _npu_buffer_v2_t u = buffer(src, {2, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {2, 2, 3, 8, 4, 1}, NPU_QUANT_TF8);  // one spare column
  ASSERT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_SUCCESS);
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 3, 0xEE, 4, 5, 6, 0xEE, 11, 12, 13, 0xEE, 14, 15, 16,
                                       0xEE}));
}

TEST_F(BufferConversion, BlockedChannelsInterleave) {
  std::vector<uint8_t> src = {10, 11, 12, 13, 14, 15};  // six channels of one position
  std::vector<uint8_t> dst(16, 0);
  _npu_buffer_v2_t u = buffer(src, {6, 1, 1, 1, 1, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {6, 1, 1, 8, 8, 4, 4}, NPU_QUANT_TF8);
  ASSERT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_SUCCESS);
  // Channels 0-3 fill the first block, 4 and 5 start the next one at 1 x I stride.
  EXPECT_EQ(dst[8], 14);
  EXPECT_EQ(dst[1 + 8], 15);
  EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 4),
            (std::vector<uint8_t>{10, 11, 12, 13}));
}

TEST_F(BufferConversion, ConvertsLikeTheScalarConverters) {
  // 37 elements in one row: the blocked inner loop and its tail.
  std::vector<float> in(37);
  for (size_t k = 0; k < in.size(); ++k) in[k] = -2.3f + 0.77f * static_cast<float>(k);
  in[5] = 1e30f, in[6] = -1e30f;
  std::vector<uint8_t> src = floats(in);
  std::vector<uint8_t> tf(37);
  _npu_buffer_v2_t u = buffer(src, {1, 1, 37, 37, 37, 1}, NPU_QUANT_FLOAT);
  _npu_buffer_v2_t d = buffer(tf, {1, 1, 37, 37, 37, 1}, NPU_QUANT_TF8, 0.125f, -20.0f);
  ASSERT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(tf[k], floatToTF8(in[k], d.desc.quant)) << k;

  std::vector<uint8_t> back(37 * 4);
  _npu_buffer_v2_t f = buffer(back, {1, 1, 37, 37, 37, 1}, NPU_QUANT_FLOAT);
  ASSERT_EQ(ConvertBufferFormat(&d, &f), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k) {
    float v;
    std::memcpy(&v, back.data() + 4 * k, 4);
    EXPECT_EQ(v, TF8ToFloat(tf[k], d.desc.quant)) << k;
  }

  std::vector<uint8_t> re(37);
  _npu_buffer_v2_t r = buffer(re, {1, 1, 37, 37, 37, 1}, NPU_QUANT_TF8, 0.25f, -10.0f);
  ASSERT_EQ(ConvertBufferFormat(&d, &r), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k)
    EXPECT_EQ(re[k], TF8ToTF8(tf[k], d.desc.quant, r.desc.quant));
}

TEST_F(BufferConversion, RefusedPairs) {
  std::vector<uint8_t> a(64), b(64);
  _npu_buffer_v2_t fu = buffer(a, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FLOAT);
  _npu_buffer_v2_t fd = buffer(b, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FLOAT);
  EXPECT_EQ(ConvertBufferFormat(&fu, &fd), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Unsupported output buffer format"));
  _npu_buffer_v2_t q16 = buffer(a, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FXP16);
  EXPECT_EQ(ConvertBufferFormat(&q16, &fd), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Unsupported input buffer format"));
}

TEST_F(BufferConversion, DestinationOneByteShort) {
  std::vector<uint8_t> src(12), dst(11);
  _npu_buffer_v2_t u = buffer(src, {2, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {2, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Allocated output buffer is too small for results [0x2a] !"));
}

TEST_F(BufferConversion, MalformedDescriptionsAreRefused) {
  struct Case {
    const char* what;
    Geometry src, dst;
    size_t src_bytes, dst_bytes;
    uint32_t src_dims;
    const char* log;
  } cases[] = {
      {"seventeen source dimensions",
       {1, 1, 4, 4, 4, 1},
       {1, 1, 4, 4, 4, 1},
       4,
       4,
       17,
       "Detected wrong input buffer type"},
      {"no source dimensions",
       {1, 1, 4, 4, 4, 1},
       {1, 1, 4, 4, 4, 1},
       4,
       4,
       0,
       "Detected wrong input buffer type"},
      // Counts fit the destination but its strides reach far beyond it.
      {"destination strides",
       {2, 2, 2, 4, 2, 1},
       {2, 2, 2, 4, 2, 1000},
       8,
       8,
       3,
       "Allocated output buffer is too small for results"},
      // Block interleave reaches past the destination although the element count fits.
      {"destination blocks",
       {4, 1, 1, 1, 1, 1},
       {4, 1, 1, 1000, 1, 1, 2},
       4,
       4,
       3,
       "Allocated output buffer is too small for results"},
      {"source strides",
       {2, 2, 2, 100, 2, 1},
       {2, 2, 2, 4, 2, 1},
       8,
       8,
       3,
       "Input buffer of 8 bytes is too small"},
  };
  for (const Case& c : cases) {
    npu_sim_clear_log();
    std::vector<uint8_t> src(c.src_bytes), dst(c.dst_bytes);
    _npu_buffer_v2_t u = buffer(src, c.src, NPU_QUANT_TF8);
    _npu_buffer_v2_t d = buffer(dst, c.dst, NPU_QUANT_TF8);
    u.desc.num_dims = c.src_dims;
    EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM) << c.what;
    EXPECT_TRUE(driver_logged(c.log)) << c.what;
  }
  std::vector<uint8_t> src(4), dst(4);
  _npu_buffer_v2_t u = buffer(src, {1, 1, 4, 4, 4, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {1, 1, 4, 4, 4, 1}, NPU_QUANT_TF8);
  d.desc.dims[0].dimtype = 7;
  EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Detected wrong output buffer type"));
  d.mem.cpu_address = nullptr;
  EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM);
}

TEST_F(BufferConversion, PlainFloatImageIsQuantisedRowByRow) {
  std::vector<uint8_t> src = floats({1.0f, 2.0f, 3.5f, 4.0f, 5.0f, 6.0f});
  std::vector<uint8_t> dst(6);
  _npu_buffer_v2_t u = buffer(src, {1, 2, 3, 6, 3, 1}, NPU_QUANT_FLOAT);
  u.desc.format = 0;
  _npu_buffer_v2_t d = buffer(dst, {1, 2, 3, 6, 3, 1}, NPU_QUANT_TF8, 0.5f, 0.0f);
  d.desc.quant.min = 1.0f;
  ASSERT_EQ(npu_convert_image_v2(&u, &d), NPU_STS_SUCCESS);
  EXPECT_EQ(dst, (std::vector<uint8_t>{0, 2, 5, 6, 8, 10}));
  std::vector<uint8_t> short_dst(5);
  _npu_buffer_v2_t s = buffer(short_dst, {1, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  EXPECT_EQ(npu_convert_image_v2(&u, &s), NPU_STS_INVALID_PARAM);
}

}  // namespace
