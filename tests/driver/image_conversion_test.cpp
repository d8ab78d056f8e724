/*
 * Drives the image converter with tiny images whose output bytes can be worked out by hand. A call
 * describes an input and an output image, each with its type, quantisation, layout, padding and
 * buffer size; the tests cover refusals as well as rounding, layout changes and the plain copy.
 * The last test goes through the meta descriptor, which needs its parameters loaded before it can
 * be fetched and supplies the output buffer itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "driver_log_match.h"
#include "npu_img_cvt.h"
#include "os_api.h"

namespace {

class ImageConversion : public driver_state_test {
 protected:
  void SetUp() override {
    driver_state_test::SetUp();
    os_log_set_mask(0xFF);
  }
};

// Float input (format, pads) into a TF8 output of range 0..255, delta 1, offset 0.
int32_t float_to_tf8(uint32_t w, uint32_t h, uint32_t in_format, std::vector<float>& in,
                     uint32_t out_format, uint32_t pad_x, uint32_t pad_y,
                     std::vector<uint8_t>& out) {
  // Sizes are passed in bytes and taken from the vectors, so a test provokes a size error just by
  // handing in a shorter vector. The input has no padding.
  return npu_img_cvt(w, h, NPU_IMG_FLOAT, 0, 0, 0, 0, 0, 0, 0, in_format, 0, 0, in.data(),
                     static_cast<uint32_t>(in.size() * 4), NPU_IMG_TF8, 0.0f, 255.0f, 0.0f, 1.0f, 0,
                     0, 0, out_format, pad_x, pad_y, out.data(), static_cast<uint32_t>(out.size()));
}

TEST_F(ImageConversion, TF8OffsetOutsideRangeIsRefused) {
  uint8_t buf[16];
  npu_img_t img;
  EXPECT_EQ(img_init(&img, NPU_IMG_LAYOUT_PLANAR, 2, 2, 1, NPU_IMG_TF8, 0, 1, 1.0f, 0.1f, 0, 0, 0,
                     sizeof(buf), buf, 0, 0),
            NPU_STS_FAILURE);
  EXPECT_TRUE(driver_logged("offset data 1.000000 is incorrect"));
  // A real value is (code + offset) x delta, so at offset -3 the code for 0.0 is 3, and that
  // becomes the fill byte. With padding the image takes 3 x 4 = 12 of the 16 bytes.
  EXPECT_EQ(img_init(&img, NPU_IMG_LAYOUT_PLANAR, 2, 2, 1, NPU_IMG_TF8, 0, 1, -3.0f, 0.1f, 0, 0, 0,
                     sizeof(buf), buf, 1, 2),
            NPU_STS_SUCCESS);
  EXPECT_EQ(img.fill, 3u);
  // A 4 x 4 image needs 16 bytes and 15 are offered.
  EXPECT_EQ(img_init(&img, NPU_IMG_LAYOUT_PLANAR, 4, 4, 1, NPU_IMG_TF8, 0, 1, 0, 0.1f, 0, 0, 0,
                     sizeof(buf) - 1, buf, 0, 0),
            NPU_STS_INVALID_PARAM);
  EXPECT_EQ(img_init(&img, NPU_IMG_LAYOUT_PLANAR, 2, 2, 1, 9, 0, 1, 0, 0.1f, 0, 0, 0, sizeof(buf),
                     buf, 0, 0),
            NPU_STS_FAILURE);
}

TEST_F(ImageConversion, FloatToTF8RefusesWideImages) {
  std::vector<float> in(8, 1.0f);
  std::vector<uint8_t> out(8);
  // Eight pixels laid 4 wide by 2 high are refused, while 2 wide by 4 high converts.
  EXPECT_EQ(float_to_tf8(4, 2, 0, in, 0, 0, 0, out), NPU_STS_FAILURE);
  in = {0.2f, 1.6f, 2.5f, 3.0f, 4.0f, 300.0f, -1.0f, 7.4f};
  EXPECT_EQ(float_to_tf8(2, 4, 0, in, 0, 0, 0, out), NPU_STS_SUCCESS);
  // 2.5 rounds up to 3, and values outside the range are clamped: 300 to 255 and -1 to 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 2, 3, 3, 4, 255, 0, 7}));
}

TEST_F(ImageConversion, FloatToTF8InterleavedToPlanarWithPadding) {
  // 1 x 2 pixels of 3 channels, interleaved; planar output with one padding column.
  std::vector<float> in = {1, 2, 3, 4, 5, 6};
  // The 0xEE prefill would show up in the comparison if the converter skipped a padding byte.
  std::vector<uint8_t> out(12, 0xEE);
  ASSERT_EQ(float_to_tf8(1, 2, 5, in, 6, 1, 0, out), NPU_STS_SUCCESS);
  // plane = 2 x 2; channel c at c x 4; padding carries the fill byte (offset 0 -> 0).
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 4, 0, 2, 0, 5, 0, 3, 0, 6, 0}));
}

TEST_F(ImageConversion, TF8ToTF8WithEqualSettingsRearranges) {
  // Both sides share the same quantisation, so the codes move unchanged: 10 and 11 form the first
  // plane, then 20, 21 and 30, 31.
  std::vector<uint8_t> in = {10, 20, 30, 11, 21, 31};  // 1 x 2, interleaved
  std::vector<uint8_t> out(6);
  ASSERT_EQ(npu_img_cvt(1, 2, NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 5, 0, 0, in.data(), 6,
                        NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 6, 0, 0, out.data(), 6),
            NPU_STS_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 11, 20, 21, 30, 31}));
  EXPECT_TRUE(driver_logged("is_input_output_format_same return 0"));
}

TEST_F(ImageConversion, SameImageIsCopied) {
  std::vector<uint8_t> in = {1, 2, 3, 4};
  std::vector<uint8_t> out(4);
  // One channel in format 0 and the output in format 5 are both interleaved.
  ASSERT_EQ(npu_img_cvt(2, 2, NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 0, 0, 0, in.data(), 4,
                        NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 5, 0, 0, out.data(), 4),
            NPU_STS_SUCCESS);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(driver_logged("npu_img_cvt, image is same"));
  // Three pixels fit both buffers, yet a 4-byte input with a 3-byte output fails: the copy depends
  // on the declared buffer sizes, not just on the pixel count.
  std::vector<uint8_t> small(3);
  EXPECT_EQ(npu_img_cvt(1, 3, NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 0, 0, 0, in.data(), 4,
                        NPU_IMG_TF8, 0, 1, -5, 0.1f, 0, 0, 0, 5, 0, 0, small.data(), 3),
            NPU_STS_FAILURE);
}

TEST_F(ImageConversion, QuantisedToFloat) {
  // (0 - 10) x 0.5 = -5 and (255 - 10) x 0.5 = 122.5. The results are exact in a float, so plain
  // equality works.
  std::vector<uint8_t> tf = {0, 10, 20, 255};
  std::vector<float> out(4);
  ASSERT_EQ(npu_img_cvt(2, 2, NPU_IMG_TF8, 0, 1, -10, 0.5f, 0, 0, 0, 0, 0, 0, tf.data(), 4,
                        NPU_IMG_FLOAT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, out.data(), 16),
            NPU_STS_SUCCESS);
  EXPECT_EQ(out, (std::vector<float>{-5.0f, 0.0f, 5.0f, 122.5f}));
  // Values are divided by 2^8: 256 gives 1 and -32768 gives -128. The array is const and the cast
  // merely fits the parameter type, so the converter must not write to its input.
  const int16_t q16[4] = {256, -128, 64, -32768};  // 8 fraction bits
  ASSERT_EQ(
      npu_img_cvt(2, 2, NPU_IMG_QMN16, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, const_cast<int16_t*>(q16), 8,
                  NPU_IMG_FLOAT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, out.data(), 16),
      NPU_STS_SUCCESS);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -0.5f, 0.25f, -128.0f}));
}

TEST_F(ImageConversion, SanityCheckRefusesShortBuffers) {
  std::vector<float> in(4, 1.0f);
  std::vector<uint8_t> out(6);
  // The output plane with one padding row needs 2 x 3 bytes per channel: 6 fits, 5 does not.
  EXPECT_EQ(float_to_tf8(2, 2, 0, in, 0, 0, 1, out), NPU_STS_SUCCESS);
  std::vector<uint8_t> shorter(5);
  EXPECT_EQ(float_to_tf8(2, 2, 0, in, 0, 0, 1, shorter), NPU_STS_INVALID_PARAM);
  std::vector<float> three(3, 1.0f);  // 3 floats for a 1 x 4 image
  std::vector<uint8_t> four(4);
  // The image is taller than wide, so its shape is accepted and the 12 bytes offered instead of 16
  // cause the refusal.
  EXPECT_EQ(float_to_tf8(1, 4, 0, three, 0, 0, 0, four), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(parameter_sanity_check(nullptr, nullptr), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("parameter_sanity_check failed, in_img or out_img NULL"));
}

TEST_F(ImageConversion, FormatsAndTypesOutsideTheTables) {
  std::vector<float> in(4);
  std::vector<uint8_t> out(4);
  // The status differs from the NPU_STS_INVALID_PARAM of a short buffer: here input format 1 and
  // then output format 7 are refused.
  EXPECT_EQ(float_to_tf8(2, 2, 1, in, 0, 0, 0, out), NPU_STS_FAILURE);
  EXPECT_EQ(float_to_tf8(2, 2, 0, in, 7, 0, 0, out), NPU_STS_FAILURE);
  // Fixed point 8-bit into fixed point 16-bit has no converter.
  std::vector<uint8_t> in8(4);
  std::vector<uint8_t> out16(8);
  EXPECT_EQ(npu_img_cvt(2, 2, NPU_IMG_QMN8, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, in8.data(), 4,
                        NPU_IMG_QMN16, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, out16.data(), 8),
            NPU_STS_FAILURE);
}

TEST_F(ImageConversion, MetaDescriptorDrivesConversion) {
  npu_img_meta_desc_t* desc = nullptr;
  // Before parameters are loaded the fetch succeeds but gives a null pointer, so a caller must
  // test the pointer as well as the status.
  EXPECT_EQ(npu_img_cvt_meta_load(&desc), NPU_STS_SUCCESS);
  EXPECT_EQ(desc, nullptr);
  _quantize_cfg_t tf{};
  tf.type = NPU_QUANT_TF8, tf.min = 0, tf.max = 255, tf.delta = 1, tf.offset = 0;
  EXPECT_EQ(npu_img_cvt_meta_load_param(&tf, 2, 2, 3, 0, 0, 4), NPU_STS_FAILURE);
  ASSERT_EQ(npu_img_cvt_meta_load_param(&tf, 2, 2, 3, 0, 0, 5), NPU_STS_SUCCESS);
  ASSERT_TRUE(npu_img_cvt_meta_is_valid());
  ASSERT_EQ(npu_img_cvt_meta_load(&desc), NPU_STS_SUCCESS);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->quant_code, NPU_IMG_CODE_TF8);
  EXPECT_EQ(desc->buffer_size, 12u);

  // A planar float source of 2 x 2 x 3 becomes interleaved TF8.
  std::vector<float> pixels = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  npu_buffer_v1_t src{};
  src.dims = 2, src.width = 2, src.height = 2, src.format = 6;
  src.quant.type = NPU_QUANT_FLOAT;
  src.size = 48, src.data = pixels.data();
  ASSERT_EQ(npu_img_conversion(&src, desc), NPU_STS_SUCCESS);
  // This points into the descriptor's own buffer, so it is read before the unload below.
  const uint8_t* got = static_cast<const uint8_t*>(desc->data);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 12),
            (std::vector<uint8_t>{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24}));

  src.dims = 1;
  EXPECT_EQ(npu_img_conversion(&src, desc), NPU_STS_FAILURE);
  EXPECT_EQ(npu_img_conversion(nullptr, desc), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_img_conversion_exec_test(&src, nullptr), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_img_cvt_meta_unload(), NPU_STS_SUCCESS);
  EXPECT_FALSE(npu_img_cvt_meta_is_valid());
}

}  // namespace
