/*
 * Turns an activation function into a table of packed cubic segments for the NPU, with the shifts,
 * multipliers and offsets that go with it. set_input_info() and set_output_info() have to come
 * first; generate() then derives the normalisation and the approximated input span, has
 * zor_nn_cubic_lut1_gen fit one cubic per table entry through get_target_val(), and packs the
 * result. The descriptor getters copy out what generate() left in the members. Table sizes are
 * static and follow the hardware version, so all instances share them.
 */
#include "zor_nn_cubic_base.h"

#include <algorithm>
#include <cmath>

#include "npu_hw.h"
#include "zor_nn_cubic_lut1_gen.h"
#include "zor_nn_float_cast.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"

// Shared by every instance and rewritten by each constructor; until the first one runs they hold
// the SAVO values.
int zor_nn_cubic_base::APPROXIMATION_INPUT_BITLEN =
    zor_nn_cubic_base::APPROXIMATION_INPUT_BITLEN_SAVO;
int zor_nn_cubic_base::LUT0_ITEM_NUM = zor_nn_cubic_base::LUT0_ITEM_NUM_SAVO;
int zor_nn_cubic_base::LUT1_ITEM_NUM = zor_nn_cubic_base::LUT1_ITEM_NUM_SAVO;
int zor_nn_cubic_base::LUT0_BYTESIZE = zor_nn_cubic_base::LUT0_BYTESIZE_SAVO;
int zor_nn_cubic_base::LUT1_BYTESIZE = zor_nn_cubic_base::LUT1_BYTESIZE_SAVO;

namespace {

constexpr unsigned kSetupFailed = 6;

// A coefficient in fixed point: scaled in double, truncated toward zero, then held to the field.
int64_t fixed_field(float coeff, double scale, int64_t lo, int64_t hi) {
  int64_t v = zor_nn_float_to_int<int64_t>(static_cast<double>(coeff) * scale);
  return std::min(std::max(v, lo), hi);
}

}  // namespace

zor_nn_cubic_base::zor_nn_cubic_base(zor_nn_cubic_type type)
    : mFuncType(type),
      mGen2(npu_hw::VERSION != NPU_VERSION_1_1),
      mGen1(npu_hw::VERSION == NPU_VERSION_1_1) {
  APPROXIMATION_INPUT_BITLEN =
      mGen1 ? APPROXIMATION_INPUT_BITLEN_SAVO : APPROXIMATION_INPUT_BITLEN_LUMO;
  LUT0_ITEM_NUM = mGen1 ? LUT0_ITEM_NUM_SAVO : LUT0_ITEM_NUM_LUMO;
  LUT1_ITEM_NUM = mGen1 ? LUT1_ITEM_NUM_SAVO : LUT1_ITEM_NUM_LUMO;
  LUT0_BYTESIZE = mGen1 ? LUT0_BYTESIZE_SAVO : LUT0_BYTESIZE_LUMO;
  LUT1_BYTESIZE = mGen1 ? LUT1_BYTESIZE_SAVO : LUT1_BYTESIZE_LUMO;
}

zor_nn_cubic_base::~zor_nn_cubic_base() {}

// Inverts the two output ends separately, so the result is an ordered range only for a rising
// function; other shapes need their own override.
unsigned zor_nn_cubic_base::speculate_input_range(float* min, float* max) {
  if (min == nullptr || max == nullptr) return ZOR_NN_ERR_INVALID;
  *min = inverse_func(mOutputMin);
  *max = inverse_func(mOutputMax);
  return ZOR_NN_OK;
}

zor_nn_cubic_type zor_nn_cubic_base::get_func_type() const {
  return static_cast<zor_nn_cubic_type>(mFuncType);
}

void zor_nn_cubic_base::set_output_info(float min, float max, float scale, int offset, int bits,
                                        bool is_signed) {
  mOutputMin = min;
  mOutputMax = max;
  mOutputScale = scale;
  mOutputOffset = offset;
  mOutputBits = bits;
  mOutputSigned = is_signed;
}

void zor_nn_cubic_base::set_input_info(float min, float max, float scale, int bits) {
  mInputMin = min;
  mInputMax = max;
  mInputScale = scale;
  mInputBits = bits;
}

// Only ever tightens: a bound already inside lo..hi stays as it is, and a null pointer skips its
// side.
void zor_nn_cubic_base::narrow_range(float lo, float hi, float* min, float* max) {
  if (min != nullptr && *min < lo) *min = lo;
  if (max != nullptr && hi < *max) *max = hi;
}

// Maps the output range onto -1..1 to suit the fixed-point fields. With a 16-bit output of 0 to 1,
// mCenter is 0.5 and mNorm 2, so a function value of 0.75 becomes 0.5.
float zor_nn_cubic_base::get_target_val(float x) const {
  return (original_func(x) - mCenter) * mNorm;
}

unsigned zor_nn_cubic_base::init_func() {
  float lo = mOutputMin;
  float hi = mOutputMax;
  // An 8-bit output is widened by one 256th so that the table's top step is still reachable.
  if (mOutputBits == 8) hi = hi + (hi - lo) * 255.0f / 65280.0f;
  mCenter = (lo + hi) * 0.5f;
  mNorm = 2.0f / (hi - lo);
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_base::preprocess_input_info() {
  float q = 0.0f;
  int32_t k = 0;
  int32_t multiplier = 0;
  if (mInputBits == 16) {
    multiplier = 32767;
    q = mInputScale / 32767.0f;
  } else if (mInputBits == 32) {
    // b is the number of signed bits the largest input magnitude needs, and k the excess by which
    // the step is scaled up. For 100000 input steps log2 is about 16.6, so b is 18; on mGen2 k
    // becomes 3 and the span reaches 2^14 * 2^3 = 131072 steps, enough to hold them.
    const float m = std::max(std::fabs(mInputMin), std::fabs(mInputMax));
    const float n = std::roundf(m / mInputScale);
    int32_t b = zor_nn_float_to_int<int32_t>(std::ceil(std::log2(static_cast<double>(n))) + 1.0);
    b = std::min(b, std::min<int32_t>(32, mInputBits));
    if (mGen2) {
      k = b >= 16 ? b - 15 : 0;
      multiplier = 0;
      q = static_cast<float>(std::ldexp(1.0, k) * static_cast<double>(mInputScale)) *
          std::ldexp(1.0f, -16);
    } else {
      k = b >= 17 ? b - 16 : 0;
      multiplier = 32767;
      q = static_cast<float>(std::ldexp(1.0, k) * static_cast<double>(mInputScale)) / 32767.0f;
    }
  } else {
    zor_nn_logging::error("cubic input quantization cannot be done.");
    return kSetupFailed;
  }
  mInputShift = k;
  mInputMultiplier = multiplier;
  mReserved = 0;
  const int l = APPROXIMATION_INPUT_BITLEN;
  // The bit length l cancels out of the span: mApproxMin is -2^30 * q whatever l is. For 16-bit
  // input that is about 32769 input steps, just covering the signed range. The maximum ends one
  // approximation step short, as in two's complement.
  mApproxStep = static_cast<float>(std::ldexp(1.0, 31 - l) * static_cast<double>(q));
  mApproxMin = -static_cast<float>(std::ldexp(1.0, l - 1) * static_cast<double>(mApproxStep));
  mApproxMax =
      static_cast<float>((std::ldexp(1.0, l - 1) - 1.0) * static_cast<double>(mApproxStep));
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_base::preprocess_output_info() {
  mOutputMultiplier = 1;
  const bool out8 = mOutputBits == 8;
  mOutputShift = out8 ? 8 : 0;
  if (!out8) {
    // The table is centred on zero, so a signed output needs no offset here, while an unsigned one
    // carries half its range as a negative offset.
    mOutputHwOffset = mOutputSigned ? 0 : -32768;
  } else if (mGen2) {
    if (mInputBits == 32) {
      mOutputHwOffset = mOutputSigned ? 0 : -128;
    } else {
      // Expressed before the final 8-bit shift, with the rounding half of 128 included.
      mOutputHwOffset = mOutputSigned ? -128 : -32896;
    }
  } else {
    if (mInputBits == 16) mOutputShift = 16;
    mOutputHwOffset = mOutputSigned ? 0 : -128;
  }
  return ZOR_NN_OK;
}

// pack_lut1() appends to mLut1, so entries left from an earlier generate() would make the table
// too long.
unsigned zor_nn_cubic_base::reset_luts() {
  mCoeff0.clear();
  mCoeff1.clear();
  mCoeff2.clear();
  mCoeff3.clear();
  mLut0.clear();
  mLut1.clear();
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_base::generate() {
  init_func();
  const unsigned r = preprocess_input_info();
  preprocess_output_info();
  // Returning before reset_luts() means that unusable input settings leave the tables of an
  // earlier run in place.
  if (r != ZOR_NN_OK) return r;
  reset_luts();
  unsigned st;
  {
    // The fit reads mApproxMin and mApproxMax directly, and mCenter and mNorm through
    // get_target_val(), so the steps above must be complete by now.
    zor_nn_cubic_lut1_gen gen(this);
    st = gen.generate();
    st |= gen.get_coeffs(&mCoeff0, &mCoeff1, &mCoeff2, &mCoeff3);
  }
  // Stopping here leaves mLut1 empty, so the descriptors report a null lut1 rather than a partial
  // table.
  if (st != ZOR_NN_OK) return st;
  return pack_lut1();
}

// Entry layout, two's complement fields: c0 bits 0-17, c1 18-33, c2 34-48, c3 49-63; stored
// least significant byte first.
unsigned zor_nn_cubic_base::pack_lut1() {
  const size_t n = static_cast<size_t>(LUT1_ITEM_NUM);
  if (mCoeff0.size() != n || mCoeff1.size() != n || mCoeff2.size() != n || mCoeff3.size() != n)
    return ZOR_NN_ERR_INVALID;
  mLut1.reserve(n * 8);
  for (size_t i = 0; i < n; ++i) {
    // The scales give c0 and c1 a range of -1 up to just below 1, and c2 and c3 only -0.5 up to
    // just below 0.5. A c2 of -0.25 becomes -8192, stored in its 15 bits as 24576.
    const uint64_t c0 = static_cast<uint64_t>(fixed_field(mCoeff0[i], 131072.0, -131072, 131071));
    const uint64_t c1 = static_cast<uint64_t>(fixed_field(mCoeff1[i], 32768.0, -32768, 32767));
    const uint64_t c2 = static_cast<uint64_t>(fixed_field(mCoeff2[i], 32768.0, -16384, 16383));
    const uint64_t c3 = static_cast<uint64_t>(fixed_field(mCoeff3[i], 32768.0, -16384, 16383));
    // Without the masks the sign extension of a negative coefficient would overwrite the fields
    // above it.
    const uint64_t entry =
        (c0 & 0x3FFFFu) | ((c1 & 0xFFFFu) << 18) | ((c2 & 0x7FFFu) << 34) | ((c3 & 0x7FFFu) << 49);
    for (int b = 0; b < 8; ++b) mLut1.push_back(static_cast<uint8_t>(entry >> (8 * b)));
  }
  return ZOR_NN_OK;
}

// Both descriptor kinds carry the same eight fields.
template <typename D>
void zor_nn_cubic_base::fill_descriptor(D* out) const {
  out->input_shift = mInputShift;
  out->input_multiplier = mInputMultiplier;
  out->reserved = mReserved;
  out->output_multiplier = mOutputMultiplier;
  out->output_shift = mOutputShift;
  out->output_offset = mOutputHwOffset;
  // The descriptor borrows these tables: it must not outlive this object, and a later generate()
  // changes what it points to.
  out->lut0 = mLut0.empty() ? nullptr : &mLut0;
  out->lut1 = mLut1.empty() ? nullptr : &mLut1;
}

unsigned zor_nn_cubic_base::get_npu_cubic_descriptor(npu_cubic_descriptor* out) const {
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  fill_descriptor(out);
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_base::get_cref_cubic_descriptor(cref_cubic_descriptor* out) const {
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  fill_descriptor(out);
  if (mGen2) {
    // Brings the pre-shift offset back to 8-bit units. Integer division drops the rounding half:
    // -32896 / 256 gives -128 and -128 / 256 gives 0.
    if (mInputBits == 16 && mOutputBits == 8) out->output_offset = mOutputHwOffset / 256;
  } else if (mInputBits == 16) {
    out->output_shift = mOutputShift - 8;
  }
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_base::get_m_p_k(int* m, int* p, int* k) const {
  if (m == nullptr || p == nullptr || k == nullptr) return ZOR_NN_ERR_INVALID;
  *m = mOutputMultiplier;
  *p = mOutputShift;
  *k = mInputShift;
  return ZOR_NN_OK;
}
