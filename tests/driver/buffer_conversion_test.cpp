/*
 * Checks buffer conversion between float and TF8 layouts by comparing destination bytes with fixed
 * values or with the scalar converters. A test describes its memory with a Geometry, buffer()
 * turns that into a driver record, and ConvertBufferFormat runs on a source and a destination
 * record. For the broad sweeps, geometry() derives strides from a layout form, and
 * expect_like_scalar() builds the expected bytes one element at a time. The remaining tests cover
 * refused input, where the status and mostly the logged message are checked, and the separate
 * image conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver_log_match.h"
#include "npu_conversion_utils.h"
#include "npu_img_cvt.h"

namespace {

// Strides count elements, not bytes, so one Geometry serves both TF8 and float buffers. A block of
// 2 or more splits the channels into groups stored side by side at each X position; si is then the
// distance between groups rather than between channels.
struct Geometry {
  uint32_t ci, cy, cx;  // lengths of I, Y, X
  uint32_t si, sy, sx;  // element strides
  uint32_t block = 1;   // X blockSize
};

// A buffer record over `bytes` with dimension records I, Y, X (outermost first).
_npu_buffer_v2_t buffer(std::vector<uint8_t>& bytes, const Geometry& g, uint32_t type,
                        float delta = 0.5f, float offset = -4.0f) {
  // The record only borrows the vector's memory: the vector must outlive it and must not be
  // resized while the record is in use.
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
  // The range follows from code 0 and code 255. With the defaults 0.5 and -4, min is -2 and max is
  // 0.5 * 251 = 125.5. Tests that change delta or offset afterwards must adjust these themselves
  // where they matter.
  b.desc.quant.min = delta * offset;
  b.desc.quant.max = delta * (offset + 255.0f);
  // This ID shows up as [0x2a] in the message that DestinationOneByteShort looks for.
  b.desc.BufferID = 0x2a;
  return b;
}

// Copies the raw float bytes, since the records take byte vectors whatever the element type.
std::vector<uint8_t> floats(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

class BufferConversion : public ::testing::Test {
 protected:
  // Messages left by an earlier test would otherwise satisfy driver_logged().
  void SetUp() override { npu_sim_clear_log(); }
};

// Equal quantisation on both sides means the codes must arrive unchanged, only moved. The
// destination row stride is 4 for 3 columns, so bytes 3, 7, 11 and 15 belong to no element and
// must keep their 0xEE.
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
  // The other inputs run from -2.3 to about 25.4, inside the destination range of -2.5 to 29.375.
  // These two lie far outside it and exercise the limits at both ends.
  in[5] = 1e30f, in[6] = -1e30f;
  std::vector<uint8_t> src = floats(in);
  std::vector<uint8_t> tf(37);
  _npu_buffer_v2_t u = buffer(src, {1, 1, 37, 37, 37, 1}, NPU_QUANT_FLOAT);
  _npu_buffer_v2_t d = buffer(tf, {1, 1, 37, 37, 37, 1}, NPU_QUANT_TF8, 0.125f, -20.0f);
  ASSERT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(tf[k], floatToTF8(in[k], d.desc.quant)) << k;

  // The TF8 result now serves as the source, so its record d supplies the delta and offset for the
  // way back. The comparison is with TF8ToFloat rather than with the input, because quantising has
  // already lost precision.
  std::vector<uint8_t> back(37 * 4);
  _npu_buffer_v2_t f = buffer(back, {1, 1, 37, 37, 37, 1}, NPU_QUANT_FLOAT);
  ASSERT_EQ(ConvertBufferFormat(&d, &f), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k) {
    float v;
    std::memcpy(&v, back.data() + 4 * k, 4);
    EXPECT_EQ(v, TF8ToFloat(tf[k], d.desc.quant)) << k;
  }

  std::vector<uint8_t> re(37);
  // Both ranges start at -2.5, but the step doubles from 0.125 to 0.25, so the codes have to be
  // recomputed and cannot just be copied.
  _npu_buffer_v2_t r = buffer(re, {1, 1, 37, 37, 37, 1}, NPU_QUANT_TF8, 0.25f, -10.0f);
  ASSERT_EQ(ConvertBufferFormat(&d, &r), NPU_STS_SUCCESS);
  for (size_t k = 0; k < in.size(); ++k)
    EXPECT_EQ(re[k], TF8ToTF8(tf[k], d.desc.quant, r.desc.quant));
}

// ---- every loop form, element by element against the scalar converters ----

enum class Form { Planar, Interleaved, Blocked, PaddedPlanar, PaddedInterleaved };

// block matters only for Form::Blocked; geometry() ignores it for the other forms.
struct Layout {
  Form form;
  uint32_t block = 1;
};

Geometry geometry(const Layout& l, uint32_t ci, uint32_t cy, uint32_t cx) {
  switch (l.form) {
    case Form::Interleaved:
      return {ci, cy, cx, 1, cx * ci, ci};
    case Form::Blocked:
      return {ci, cy, cx, cy * cx * l.block, cx * l.block, l.block, l.block};
    case Form::PaddedPlanar:
      return {ci, cy, cx, (cy + 1) * (cx + 3), cx + 3, 1};
    case Form::PaddedInterleaved:
      return {ci, cy, cx, 1, cx * (ci + 1) + 2, ci + 1};
    case Form::Planar:
      // Planar leaves the switch for the return below, so the function also returns a value for an
      // enumerator without a case.
      break;
  }
  return {ci, cy, cx, cy * cx, cx, 1};
}

uint64_t channel_at(const Geometry& g, uint64_t i) {
  return g.block >= 2 ? i % g.block + (i / g.block) * g.si : i * g.si;
}

uint64_t element_at(const Geometry& g, uint64_t i, uint64_t y, uint64_t x) {
  return channel_at(g, i) + y * g.sy + x * g.sx;
}

// Elements from offset 0 to the furthest one the geometry reaches.
uint64_t span(const Geometry& g) {
  uint64_t far = 0;
  for (uint64_t i = 0; i < g.ci; ++i) far = std::max(far, element_at(g, i, g.cy - 1, g.cx - 1));
  return far + 1;
}

// The odd variants use a delta or offset without an exact binary form, so rounding differences
// between a fast loop and the scalar converter can show. Copy keeps the equal default quantisation
// on both records.
enum class Direction {
  FloatToTF8,
  FloatToTF8OddDelta,
  TF8ToFloat,
  TF8ToFloatOddOffset,
  TF8ToTF8,
  Copy
};

const char* name(Direction d) {
  switch (d) {
    case Direction::FloatToTF8:
      return "float to TF8";
    case Direction::FloatToTF8OddDelta:
      return "float to TF8, delta not a power of two";
    case Direction::TF8ToFloat:
      return "TF8 to float";
    case Direction::TF8ToFloatOddOffset:
      return "TF8 to float, offset not a whole number";
    case Direction::TF8ToTF8:
      return "TF8 to TF8";
    case Direction::Copy:
      return "copy";
  }
  return "";
}

// Comparing this text with "none" makes a failure print the position of the first wrong byte
// instead of two long vectors.
std::string where(uint64_t index, size_t size) {
  return index == size ? "none" : "byte " + std::to_string(index);
}

// Converts src into dst (both pre-filled) and compares every destination byte with what the scalar
// converter gives element by element, in channel, row, column order.
void expect_like_scalar(Direction dir, const Geometry& gs, const Geometry& gd,
                        const std::string& what) {
  const bool from_float = dir == Direction::FloatToTF8 || dir == Direction::FloatToTF8OddDelta;
  const bool to_float = dir == Direction::TF8ToFloat || dir == Direction::TF8ToFloatOddOffset;
  const size_t ses = from_float ? 4 : 1, des = to_float ? 4 : 1;
  // The destination holds at least one element per source element, as conversion requires.
  const uint64_t count = static_cast<uint64_t>(gs.ci) * gs.cy * gs.cx;
  // Repeated offsets can make the span smaller than the element count: 2 x 3 x 20 with an X stride
  // of 0 spans 6 elements but counts 120. The 7 extra bytes lie beyond every element, so a write
  // past the end shows up as a changed 0xA5.
  std::vector<uint8_t> src(span(gs) * ses), dst(std::max(span(gd), count) * des + 7, 0xA5);
  for (size_t k = 0; k < src.size() / ses; ++k) {
    if (from_float) {
      // The range and a little past both ends, with the odd non-number.
      float v = -9.0f + 0.0713f * static_cast<float>(k % 331);
      // The periods 97 and 89 move the special values across positions, so they reach different
      // places in the rows and in any group of elements handled together.
      if (k % 97 == 5) v = std::numeric_limits<float>::quiet_NaN();
      if (k % 89 == 7) v = -std::numeric_limits<float>::infinity();
      std::memcpy(src.data() + 4 * k, &v, 4);
    } else {
      // 37 is odd, so 256 successive elements take every byte value once.
      src[k] = static_cast<uint8_t>(k * 37 + 11);
    }
  }
  _npu_buffer_v2_t u = buffer(src, gs, from_float ? NPU_QUANT_FLOAT : NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, gd, to_float ? NPU_QUANT_FLOAT : NPU_QUANT_TF8);
  // Here the offset belongs to the source, since TF8 is decoded with the source's quantisation;
  // the settings below belong to the destination.
  if (dir == Direction::TF8ToFloatOddOffset) u.desc.quant.offset = -4.3f;
  _quantize_cfg_t& q = d.desc.quant;
  if (dir == Direction::FloatToTF8) q.delta = 1.0f / 16.0f, q.min = -8.0f;
  if (dir == Direction::FloatToTF8OddDelta) q.delta = 0.0372f, q.min = -3.7f;
  // Keeps max in step with the changed min and delta: -8 + 255 / 16 = 7.9375, and -3.7 + 255 *
  // 0.0372 = 5.786. The inputs reach about 14.5, so both ranges are exceeded.
  if (from_float) q.max = q.min + 255.0f * q.delta;
  // The destination now tops out at 0.25 * 245 = 61.25, while the source reaches 125.5, so high
  // source codes fall past its end.
  if (dir == Direction::TF8ToTF8) q.delta = 0.25f, q.offset = -10.0f;
  // Starting from the pre-filled destination makes gaps and trailing bytes part of the comparison:
  // they must still hold 0xA5 afterwards.
  std::vector<uint8_t> want = dst;
  for (uint64_t i = 0; i < gs.ci; ++i) {
    for (uint64_t y = 0; y < gs.cy; ++y) {
      for (uint64_t x = 0; x < gs.cx; ++x) {
        const uint8_t* from = src.data() + element_at(gs, i, y, x) * ses;
        uint8_t* to = want.data() + element_at(gd, i, y, x) * des;
        if (from_float) {
          float v;
          std::memcpy(&v, from, 4);
          *to = floatToTF8(v, q);
        } else if (to_float) {
          const float v = TF8ToFloat(*from, u.desc.quant);
          std::memcpy(to, &v, 4);
        } else {
          *to = dir == Direction::Copy ? *from : TF8ToTF8(*from, u.desc.quant, q);
        }
      }
    }
  }
  // A failed assertion leaves only this helper; the calling test goes on with its next case, so
  // the message has to name the case.
  ASSERT_EQ(ConvertBufferFormat(&u, &d), 0) << what;
  // When all bytes agree, mismatch returns the end and first equals dst.size(), which where()
  // turns into "none".
  const size_t first =
      static_cast<size_t>(std::mismatch(dst.begin(), dst.end(), want.begin()).first - dst.begin());
  EXPECT_EQ(where(first, dst.size()), "none") << what;
}

// Runs each pair of layouts in all six directions. Source and destination share the same sizes and
// differ only in strides and blocking, so each element has a counterpart.
TEST_F(BufferConversion, EveryLayoutConvertsLikeTheScalarConverters) {
  const Layout planar{Form::Planar}, hwc{Form::Interleaved}, padded{Form::PaddedPlanar};
  const Layout padded_hwc{Form::PaddedInterleaved};
  const Layout b4{Form::Blocked, 4}, b8{Form::Blocked, 8}, b16{Form::Blocked, 16},
      b32{Form::Blocked, 32};
  struct Case {
    const char* what;
    uint32_t ci, cy, cx;
    Layout from, to;
  } cases[] = {
      // Sizes leave tails shorter than a vector.
      {"planar", 3, 7, 29, planar, planar},
      {"one row", 1, 1, 45, planar, planar},
      {"three interleaved channels to planes", 3, 5, 37, hwc, planar},
      {"planes to three interleaved channels", 3, 5, 37, planar, hwc},
      {"three interleaved channels to planes, whole vectors", 3, 2, 32, hwc, planar},
      {"planes to three interleaved channels, whole vectors", 3, 2, 32, planar, hwc},
      {"two interleaved channels to planes", 2, 3, 41, hwc, planar},
      {"planes to two interleaved channels", 2, 3, 41, planar, hwc},
      {"planes to two interleaved channels, whole vectors", 2, 2, 32, planar, hwc},
      {"five interleaved channels to planes", 5, 2, 23, hwc, planar},
      {"planes to seven interleaved channels", 7, 2, 23, planar, hwc},
      {"padded interleaved to planes", 3, 4, 19, padded_hwc, planar},
      {"padded planes to padded interleaved", 5, 4, 23, padded, padded_hwc},
      // Ten channels: two whole blocks of four and a part block of two.
      {"planes into blocks of four", 10, 3, 19, planar, b4},
      {"blocks of four to planes", 10, 3, 19, b4, planar},
      {"blocks of four to interleaved", 6, 2, 21, b4, hwc},
      {"interleaved into blocks of four", 3, 4, 17, hwc, b4},
      {"blocks of eight to blocks of eight", 16, 2, 5, b8, b8},
      {"planes into blocks of sixteen", 19, 2, 7, planar, b16},
      {"blocks of sixteen to planes", 19, 2, 7, b16, planar},
      {"padded planes into blocks of eight", 12, 3, 6, padded, b8},
      {"1x1xC", 1000, 1, 1, planar, planar},
      {"1x1xC from blocks of thirty-two", 1000, 1, 1, b32, planar},
      {"1x1xC into blocks of four", 1001, 1, 1, planar, b4},
  };
  const Direction directions[] = {Direction::FloatToTF8, Direction::FloatToTF8OddDelta,
                                  Direction::TF8ToFloat, Direction::TF8ToFloatOddOffset,
                                  Direction::TF8ToTF8,   Direction::Copy};
  for (const Case& c : cases) {
    for (Direction dir : directions) {
      // The combined text names both the layout pair and the direction in a failure.
      expect_like_scalar(dir, geometry(c.from, c.ci, c.cy, c.cx), geometry(c.to, c.ci, c.cy, c.cx),
                         std::string(c.what) + ", " + name(dir));
    }
  }
}

// Where destination offsets repeat, the element that comes last in channel, row, column order
// stays.
TEST_F(BufferConversion, RepeatedDestinationOffsetsKeepTheLastElement) {
  struct Case {
    const char* what;
    Form from;
    Geometry to;
  } cases[] = {
      {"every column onto one", Form::Planar, {2, 3, 20, 3, 1, 0}},
      {"channels overlap columns", Form::Planar, {4, 2, 18, 1, 21, 1}},
      {"channels overlap columns, from interleaved", Form::Interleaved, {4, 2, 18, 1, 21, 1}},
      {"blocks overlap", Form::Planar, {8, 1, 17, 2, 40, 4, 4}},
      {"rows overlap", Form::Interleaved, {3, 6, 16, 100, 8, 1}},
  };
  for (const Case& c : cases) {
    // The source takes the same sizes in a regular layout, so its own elements never overlap and
    // only the destination order is tested.
    const Geometry from = geometry(Layout{c.from}, c.to.ci, c.to.cy, c.to.cx);
    for (Direction dir : {Direction::FloatToTF8OddDelta, Direction::TF8ToFloat, Direction::Copy})
      expect_like_scalar(dir, from, c.to, std::string(c.what) + ", " + name(dir));
  }
}

TEST_F(BufferConversion, RefusedPairs) {
  // 64 bytes are ample for four elements of each type used here, so the refusals come from the
  // format pairing and not from a size check.
  std::vector<uint8_t> a(64), b(64);
  _npu_buffer_v2_t fu = buffer(a, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FLOAT);
  _npu_buffer_v2_t fd = buffer(b, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FLOAT);
  EXPECT_EQ(ConvertBufferFormat(&fu, &fd), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Unsupported output buffer format"));
  // The destination is the float record again, but the logged message now blames the input, so the
  // source format is what gets reported.
  _npu_buffer_v2_t q16 = buffer(a, {1, 2, 2, 4, 2, 1}, NPU_QUANT_FXP16);
  EXPECT_EQ(ConvertBufferFormat(&q16, &fd), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Unsupported input buffer format"));
}

TEST_F(BufferConversion, DestinationOneByteShort) {
  // 2 x 2 x 3 dense TF8 elements need 12 bytes; the destination has 11.
  std::vector<uint8_t> src(12), dst(11);
  _npu_buffer_v2_t u = buffer(src, {2, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {2, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Allocated output buffer is too small for results [0x2a] !"));
}

TEST_F(BufferConversion, MalformedDescriptionsAreRefused) {
  // The byte counts and the number of source dimensions are given apart from the geometry, so a
  // record can claim more than its memory holds.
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
  // The furthest elements show why the last three cases fail: 4 + 2 + 1000 = 1006 in 8 bytes, 1 +
  // 1000 = 1001 in 4 bytes, and 100 + 2 + 1 = 103 in 8 bytes.
  for (const Case& c : cases) {
    // The first two cases expect the same message, so without clearing, the second could pass on
    // the first one's log.
    npu_sim_clear_log();
    std::vector<uint8_t> src(c.src_bytes), dst(c.dst_bytes);
    _npu_buffer_v2_t u = buffer(src, c.src, NPU_QUANT_TF8);
    _npu_buffer_v2_t d = buffer(dst, c.dst, NPU_QUANT_TF8);
    // Set after buffer(), which writes 3 dimensions; only the count changes, the records stay as
    // they were.
    u.desc.num_dims = c.src_dims;
    EXPECT_EQ(ConvertBufferFormat(&u, &d), NPU_STS_INVALID_PARAM) << c.what;
    EXPECT_TRUE(driver_logged(c.log)) << c.what;
  }
  std::vector<uint8_t> src(4), dst(4);
  _npu_buffer_v2_t u = buffer(src, {1, 1, 4, 4, 4, 1}, NPU_QUANT_TF8);
  _npu_buffer_v2_t d = buffer(dst, {1, 1, 4, 4, 4, 1}, NPU_QUANT_TF8);
  // The source is well formed here, so the message must name the output side.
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
  // min is raised to 1 while offset stays 0, so the expected codes show which one counts: (3.5 -
  // 1) / 0.5 = 5, where an offset of 0 would give 7.
  d.desc.quant.min = 1.0f;
  ASSERT_EQ(npu_convert_image_v2(&u, &d), NPU_STS_SUCCESS);
  EXPECT_EQ(dst, (std::vector<uint8_t>{0, 2, 5, 6, 8, 10}));
  // Six elements into five bytes: one too few.
  std::vector<uint8_t> short_dst(5);
  _npu_buffer_v2_t s = buffer(short_dst, {1, 2, 3, 6, 3, 1}, NPU_QUANT_TF8);
  EXPECT_EQ(npu_convert_image_v2(&u, &s), NPU_STS_INVALID_PARAM);
}

}  // namespace
