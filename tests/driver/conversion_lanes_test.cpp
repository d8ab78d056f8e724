// The sixteen-lane rows of buffer conversion give exactly what the scalar converters give, on
// plain and strided rows, for power-of-two deltas (multiplied by the reciprocal) and others.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "npu_conversion_utils.h"
#include "npu_img_cvt.h"

namespace {

constexpr uint32_t kW = 37;  // two whole blocks of sixteen and a tail

_npu_buffer_v2_t row(void* data, uint32_t bytes, uint32_t type, uint32_t x_stride, float delta) {
  _npu_buffer_v2_t b;
  std::memset(&b, 0, sizeof b);
  b.mem.cpu_address = data;
  b.mem.size = bytes;
  b.desc.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {1, 1, kW};
  for (int k = 0; k < 3; ++k) {
    b.desc.dims[k].dimtype = kinds[k];
    b.desc.dims[k].length = lengths[k];
    b.desc.dims[k].stride = 1;
    b.desc.dims[k].blockSize = 1;
  }
  b.desc.dims[2].stride = x_stride;
  b.desc.quant.type = type;
  b.desc.quant.delta = delta;
  b.desc.quant.min = -1.0f;
  b.desc.quant.max = -1.0f + 254.5f * delta;
  b.desc.quant.offset = -1.0f / delta;
  return b;
}

TEST(ConversionLanesTest, RowsMatchTheScalarConverters) {
  const float deltas[] = {1.0f / 32.0f, 0.1f, 3.0f};
  const uint32_t strides[] = {1, 4};
  for (float delta : deltas) {
    std::vector<float> in(kW);
    for (uint32_t k = 0; k < kW; ++k) in[k] = -1.0f + delta * (static_cast<float>(k * 7) + 0.5f);
    in[1] = std::nextafter(-1.0f + 0.5f * delta, 0.0f);  // just below a rounding boundary
    in[2] = std::numeric_limits<float>::quiet_NaN();
    in[3] = std::numeric_limits<float>::infinity();
    in[4] = -std::numeric_limits<float>::infinity();
    in[5] = -1.0f - delta;            // below the minimum
    in[20] = -1.0f + 300.0f * delta;  // above the maximum
    for (uint32_t stride : strides) {
      std::vector<uint8_t> q(kW * stride, 0xAB);
      _npu_buffer_v2_t src = row(in.data(), kW * 4, NPU_QUANT_FLOAT, 1, delta);
      _npu_buffer_v2_t dst =
          row(q.data(), static_cast<uint32_t>(q.size()), NPU_QUANT_TF8, stride, delta);
      ASSERT_EQ(ConvertBufferFormat(&src, &dst), NPU_STS_SUCCESS);
      for (uint32_t k = 0; k < kW; ++k)
        EXPECT_EQ(q[k * stride], floatToTF8(in[k], dst.desc.quant))
            << delta << " " << stride << " " << k;
      if (stride > 1) {
        EXPECT_EQ(q[1], 0xAB);  // positions between elements untouched
      }

      std::vector<float> back(kW * stride, 0.0f);
      _npu_buffer_v2_t fdst =
          row(back.data(), static_cast<uint32_t>(back.size() * 4), NPU_QUANT_FLOAT, stride, delta);
      _npu_buffer_v2_t qsrc =
          row(q.data(), static_cast<uint32_t>(q.size()), NPU_QUANT_TF8, stride, delta);
      ASSERT_EQ(ConvertBufferFormat(&qsrc, &fdst), NPU_STS_SUCCESS);
      for (uint32_t k = 0; k < kW; ++k)
        EXPECT_EQ(back[k * stride], TF8ToFloat(q[k * stride], qsrc.desc.quant))
            << delta << " " << k;
    }
  }
}

}  // namespace
