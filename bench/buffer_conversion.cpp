// Buffer format conversion throughput, as ratios to memcpy of the destination's bytes and of the
// source's bytes measured in the same run, and its time per element.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "npu_conversion_utils.h"

namespace {

// Times ConvertBufferFormat between float and TF8 buffers for several shapes and layouts. Each BM_
// function picks a direction, a shape and the two layouts and calls run, which fills two vectors,
// wraps them in descriptors through make and clocks the conversion beside two plain copies in
// every iteration. The descriptors only point into vectors that run owns, so they are valid no
// longer than that call. The ratios are copy time over conversion time: 1 means as fast as memcpy,
// 0.5 means twice as slow.
enum class Layout { Planar, Interleaved, Blocked4 };

struct Shape {
  uint32_t c, h, w;
};

// The cast widens the first factor, so the whole product is computed in 64 bits.
uint64_t elements(const Shape& s) { return static_cast<uint64_t>(s.c) * s.h * s.w; }

// Element strides of I, Y and X: planar is C,H,W; interleaved is H,W,C; blocked interleaves blocks
// of four channels along X (the shapes here have whole blocks, so every layout holds C x H x W
// elements).
void strides(const Shape& s, Layout l, uint32_t out[3]) {
  const uint32_t block = l == Layout::Blocked4 ? 4 : 1;
  if (l == Layout::Interleaved) {
    out[0] = 1, out[1] = s.w * s.c, out[2] = s.c;
  } else {
    out[0] = s.h * s.w * block, out[1] = s.w * block, out[2] = block;
  }
}

// The descriptor borrows the vector's storage, so the vector must outlive it and must not be
// resized meanwhile. mem.size counts bytes, which for a float buffer is four times the element
// count.
_npu_buffer_v2_t make(std::vector<uint8_t>& bytes, const Shape& s, Layout l, uint32_t type,
                      float delta) {
  _npu_buffer_v2_t b;
  std::memset(&b, 0, sizeof(b));
  b.mem.size = static_cast<uint32_t>(bytes.size());
  b.mem.cpu_address = bytes.data();
  b.desc.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {s.c, s.h, s.w};
  uint32_t st[3];
  strides(s, l, st);
  for (int k = 0; k < 3; ++k) {
    b.desc.dims[k].dimtype = kinds[k];
    b.desc.dims[k].length = lengths[k];
    b.desc.dims[k].stride = st[k];
    b.desc.dims[k].blockSize = 1;
  }
  // Only X carries a block size above 1, matching the X stride of 4 that strides gives for this
  // layout.
  b.desc.dims[2].blockSize = l == Layout::Blocked4 ? 4 : 1;
  b.desc.quant.type = type;
  b.desc.quant.delta = delta;
  // The range is 256 steps of delta: with delta 1/32 it runs from -4 to 3.96875. Float and TF8
  // buffers of one run get the same figures.
  b.desc.quant.min = -128.0f * delta;
  b.desc.quant.offset = -128.0f;
  b.desc.quant.max = 127.0f * delta;
  return b;
}

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Times the conversion, a memcpy of the destination's bytes and one of the source's bytes in the
// same run; small buffers repeat each inside one reading of the clock.
void run(benchmark::State& state, bool float_to_tf8, const Shape& shape, Layout from, Layout to,
         float delta = 1.0f / 32.0f) {
  const uint64_t n = elements(shape);
  std::vector<uint8_t> f(n * 4), q(n);
  // Floats sweep from -144 to about +143.7 deltas, beyond the -128 to 127 that make describes, so
  // clamping is part of the work timed. The bytes step by 7, which is odd, so they pass through
  // all 256 values before repeating.
  for (uint64_t k = 0; k < n; ++k) {
    // Values reach a little past both ends of the range.
    const float v = 144.0f * delta * (static_cast<float>(k % 997) / 498.5f - 1.0f);
    std::memcpy(f.data() + 4 * k, &v, 4);
    q[k] = static_cast<uint8_t>(k * 7);
  }
  _npu_buffer_v2_t fb = make(f, shape, float_to_tf8 ? from : to, NPU_QUANT_FLOAT, delta);
  _npu_buffer_v2_t qb = make(q, shape, float_to_tf8 ? to : from, NPU_QUANT_TF8, delta);
  // Both buffers exist in either direction; the flag only decides which one is read and which is
  // overwritten.
  const _npu_buffer_v2_t& src = float_to_tf8 ? fb : qb;
  _npu_buffer_v2_t& dst = float_to_tf8 ? qb : fb;
  const size_t src_bytes = static_cast<size_t>(n * (float_to_tf8 ? 4 : 1));
  const size_t dst_bytes = static_cast<size_t>(n * (float_to_tf8 ? 1 : 4));
  // The vectors are zero-filled on construction, so their pages have been written before the clock
  // first starts.
  std::vector<uint8_t> dst_copy(dst_bytes), src_copy(src_bytes);
  // Small shapes repeat until about 65536 elements are handled per reading: the 1000-element
  // classifier runs 65 times, while 16 x 64 x 64 is exactly 65536 and runs once.
  const int reps = n >= 65536 ? 1 : static_cast<int>(65536 / n);
  double convert_s = 0, dst_s = 0, src_s = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (int r = 0; r < reps; ++r) {
      if (ConvertBufferFormat(&src, &dst) != 0) state.SkipWithError("conversion refused");
      // These two calls make the compiler assume the output is read, so it cannot drop or merge
      // the repeated conversions. The copy loops need them for the same reason.
      benchmark::DoNotOptimize(dst.mem.cpu_address);
      benchmark::ClobberMemory();
    }
    const auto t1 = clock_type::now();
    for (int r = 0; r < reps; ++r) {
      std::memcpy(dst_copy.data(), dst.mem.cpu_address, dst_bytes);
      benchmark::DoNotOptimize(dst_copy.data());
      benchmark::ClobberMemory();
    }
    const auto t2 = clock_type::now();
    for (int r = 0; r < reps; ++r) {
      std::memcpy(src_copy.data(), src.mem.cpu_address, src_bytes);
      benchmark::DoNotOptimize(src_copy.data());
      benchmark::ClobberMemory();
    }
    const auto t3 = clock_type::now();
    convert_s += seconds(t0, t1);
    dst_s += seconds(t1, t2);
    src_s += seconds(t2, t3);
  }
  // The number of conversions done, since each iteration holds reps of them; per-element time
  // divides by this and by n.
  const double count = static_cast<double>(state.iterations()) * reps;
  state.SetBytesProcessed(static_cast<int64_t>(count * static_cast<double>(dst_bytes)));
  state.counters["ns_per_element"] =
      convert_s > 0 ? convert_s * 1e9 / (count * static_cast<double>(n)) : 0;
  state.counters["ratio_to_memcpy_dst"] = convert_s > 0 ? dst_s / convert_s : 0;
  state.counters["ratio_to_memcpy_src"] = convert_s > 0 ? src_s / convert_s : 0;
}

// Blocked4 needs a channel count divisible by four. 16 and 64 qualify, while the image's 3 does
// not, so the image is run only planar and interleaved.
const Shape kSmall = {16, 64, 64};
const Shape kImage = {3, 224, 224};
const Shape kActivation = {64, 56, 56};
const Shape kClassifier = {1000, 1, 1};
constexpr float kOddDelta = 8.0f / 255.0f;  // not a power of two: the lanes cannot just multiply

void BM_FloatToTF8_Plain(benchmark::State& s) {
  run(s, true, kSmall, Layout::Planar, Layout::Planar);
}
void BM_TF8ToFloat_Plain(benchmark::State& s) {
  run(s, false, kSmall, Layout::Planar, Layout::Planar);
}
void BM_FloatToTF8_Blocked4(benchmark::State& s) {
  run(s, true, kSmall, Layout::Planar, Layout::Blocked4);
}
// With the flag false, the first layout belongs to the TF8 source and the second to the float
// destination. Blocked4 therefore sits on the TF8 side in both directions.
void BM_TF8ToFloat_Blocked4(benchmark::State& s) {
  run(s, false, kSmall, Layout::Blocked4, Layout::Planar);
}

void BM_FloatToTF8_Image_Planar(benchmark::State& s) {
  run(s, true, kImage, Layout::Planar, Layout::Planar);
}
void BM_FloatToTF8_Image_Planar_OddDelta(benchmark::State& s) {
  run(s, true, kImage, Layout::Planar, Layout::Planar, kOddDelta);
}
void BM_FloatToTF8_Image_Interleaved(benchmark::State& s) {
  run(s, true, kImage, Layout::Interleaved, Layout::Planar);
}
void BM_FloatToTF8_Image_Interleaved_OddDelta(benchmark::State& s) {
  run(s, true, kImage, Layout::Interleaved, Layout::Planar, kOddDelta);
}
void BM_FloatToTF8_Activation_Planar(benchmark::State& s) {
  run(s, true, kActivation, Layout::Planar, Layout::Planar);
}
void BM_FloatToTF8_Activation_Blocked4(benchmark::State& s) {
  run(s, true, kActivation, Layout::Planar, Layout::Blocked4);
}
// With height and width 1, all three planar strides are 1 and the elements lie contiguously along
// I, while X has length 1.
void BM_FloatToTF8_Classifier(benchmark::State& s) {
  run(s, true, kClassifier, Layout::Planar, Layout::Planar);
}

void BM_TF8ToFloat_Image_Planar(benchmark::State& s) {
  run(s, false, kImage, Layout::Planar, Layout::Planar);
}
// Mirrors the float-to-TF8 image case: the interleaved buffer is the float one here too, now as
// the destination.
void BM_TF8ToFloat_Image_Interleaved(benchmark::State& s) {
  run(s, false, kImage, Layout::Planar, Layout::Interleaved);
}
void BM_TF8ToFloat_Activation_Planar(benchmark::State& s) {
  run(s, false, kActivation, Layout::Planar, Layout::Planar);
}
void BM_TF8ToFloat_Activation_Blocked4(benchmark::State& s) {
  run(s, false, kActivation, Layout::Blocked4, Layout::Planar);
}
void BM_TF8ToFloat_Classifier(benchmark::State& s) {
  run(s, false, kClassifier, Layout::Planar, Layout::Planar);
}

// Registration happens during static initialisation, and a BM_ function missing from this list
// would not run.
BENCHMARK(BM_FloatToTF8_Plain);
BENCHMARK(BM_TF8ToFloat_Plain);
BENCHMARK(BM_FloatToTF8_Blocked4);
BENCHMARK(BM_TF8ToFloat_Blocked4);
BENCHMARK(BM_FloatToTF8_Image_Planar);
BENCHMARK(BM_FloatToTF8_Image_Planar_OddDelta);
BENCHMARK(BM_FloatToTF8_Image_Interleaved);
BENCHMARK(BM_FloatToTF8_Image_Interleaved_OddDelta);
BENCHMARK(BM_FloatToTF8_Activation_Planar);
BENCHMARK(BM_FloatToTF8_Activation_Blocked4);
BENCHMARK(BM_FloatToTF8_Classifier);
BENCHMARK(BM_TF8ToFloat_Image_Planar);
BENCHMARK(BM_TF8ToFloat_Image_Interleaved);
BENCHMARK(BM_TF8ToFloat_Activation_Planar);
BENCHMARK(BM_TF8ToFloat_Activation_Blocked4);
BENCHMARK(BM_TF8ToFloat_Classifier);

}  // namespace

BENCHMARK_MAIN();
