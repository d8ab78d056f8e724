// Tensor data conversion into the accelerator's weight and channel-blocked layouts, as ratios to
// memcpy of the destination's bytes and of the source's bytes measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "zor_nn_helper.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_util.h"

namespace {

// Times zor_nn_tensor_util::convert on weights and activations. Each benchmark builds a densely
// stored source and a destination in a blocked layout with make, then hands both to run, which
// times the conversion and two plain copies in the same iteration. Layout records are listed from
// the fastest-varying to the slowest, and their strides multiply to the buffer size, so a layout
// has to cover all elements of its shape.
typedef std::unique_ptr<zor_nn_tensor_base> tensor_ptr;

tensor_ptr make(zor_nn_data_type dt, const zor_nn_tensor_shape& shape, const zor_nn_quant& q,
                const zor_nn_data_layout& records) {
  tensor_ptr t(new zor_nn_tensor_base("b", dt, shape, q));
  // Multiplied in 64 bits, then narrowed for storage().size, so a tensor must stay below 4 GiB.
  // NINE with one-byte elements gives 32 * 16 * 3 * 3 * 8 * 16 = 589824 bytes.
  uint64_t bytes = static_cast<uint64_t>(zor_nn_tensor_base::element_size_of(dt));
  for (const zor_nn_layout_per_dim& r : records) bytes *= r.stride;
  t->storage().layout = records;
  t->storage().data = new uint8_t[bytes]();
  t->storage().size = static_cast<uint32_t>(bytes);
  // Hands the array to the tensor, since nothing else keeps a pointer to free it by.
  t->set_data_ownership(true);
  // The pattern wraps at 256 and, as 7 is odd, goes through all byte values before it repeats:
  // byte 37 holds 259 - 256 = 3.
  for (uint64_t i = 0; i < bytes; ++i) t->storage().data[i] = static_cast<uint8_t>(i * 7);
  return t;
}

// order names the dimensions from the fastest: {3, 2, 1, 0} on a 1 x 56 x 56 x 64 shape gives
// records of 64, 56, 56 and 1, without padding.
zor_nn_data_layout dense(const zor_nn_tensor_shape& s, const std::vector<uint32_t>& order) {
  zor_nn_data_layout l;
  for (uint32_t d : order) l.push_back({d, 0, uint32_t(s[d]), uint32_t(s[d])});
  return l;
}

// The shapes here have dimensions 0 to 3, so a 4 ties the record to none of them, and sizes and
// their order alone describe the layout.
zor_nn_data_layout flat(const std::vector<uint32_t>& sizes) {
  zor_nn_data_layout l;
  for (uint32_t n : sizes) l.push_back({4, 0, n, n});
  return l;
}

zor_nn_quant tf(zor_nn_quant_type type, bool is_signed, bool symmetric, float scale, int offset) {
  zor_nn_quant q;
  q.type = type;
  q.is_signed = is_signed;
  q.min = -1.0f;
  q.max = 1.0f;
  q.tf.scale = scale;
  q.tf.offset = offset;
  zor_nn_helper::set_quantized_range(q.tf, type, is_signed, symmetric);
  return q;
}

// Both copy targets are allocated before the loop, which keeps allocation out of the timings. The
// conversion writes into the same dst each time.
void run(benchmark::State& state, const zor_nn_tensor& src, zor_nn_tensor& dst) {
  const size_t bytes = dst.storage().size, src_bytes = src.storage().size;
  std::vector<uint8_t> to(bytes), to_src(src_bytes);
  using clock = std::chrono::steady_clock;
  double convert_s = 0, memcpy_s = 0, src_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (zor_nn_tensor_util::convert(src, dst) != 0) state.SkipWithError("conversion refused");
    benchmark::DoNotOptimize(dst.storage().data);
    const auto t1 = clock::now();
    std::memcpy(to.data(), dst.storage().data, bytes);
    // Nothing reads the copies, so without this the compiler could drop the memcpy and leave an
    // empty interval.
    benchmark::DoNotOptimize(to.data());
    const auto t2 = clock::now();
    std::memcpy(to_src.data(), src.storage().data, src_bytes);
    benchmark::DoNotOptimize(to_src.data());
    const auto t3 = clock::now();
    convert_s += std::chrono::duration<double>(t1 - t0).count();
    memcpy_s += std::chrono::duration<double>(t2 - t1).count();
    src_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  // Copy time over conversion time, so higher is better: a 4 ms conversion against a 1 ms copy
  // gives 0.25, and 1 means copy speed.
  state.counters["ratio_to_memcpy_dst"] = convert_s > 0 ? memcpy_s / convert_s : 0;
  state.counters["ratio_to_memcpy_src"] = convert_s > 0 ? src_s / convert_s : 0;
}

const zor_nn_tensor_shape WEIGHTS = {256, 3, 3, 256};
// 32 input x 16 output channels per group, a 3 x 3 kernel, 8 input groups, 16 output groups.
// Consecutive runs of the layout lie a whole filter apart in the source: none join.
const std::vector<uint32_t> NINE = {32, 16, 3, 3, 8, 1, 1, 1, 16};

// TF8 weights stored C, W, H, N copied raw into nine records.
void raw_weights(benchmark::State& state, const zor_nn_tensor_shape& shape,
                 const std::vector<uint32_t>& nine) {
  // Source and destination share one quantization, so values need no rescaling and the benchmark
  // measures reordering.
  const zor_nn_quant q = tf(ZOR_NN_QUANT_TF8, false, false, 1.0f / 128, -128);
  tensor_ptr src = make(ZOR_NN_DATA_UINT8, shape, q, dense(shape, {3, 2, 1, 0}));
  tensor_ptr dst = make(ZOR_NN_DATA_UINT8, shape, q, flat(nine));
  run(state, *src, *dst);
}

void BM_WeightsTF8_Raw(benchmark::State& state) { raw_weights(state, WEIGHTS, NINE); }

// ResNet-50's 1 x 1 convolutions from 64 channels: one group holds every input channel, so the
// output channels' runs follow each other in the source and in the layout.
const zor_nn_tensor_shape POINTWISE = {256, 1, 1, 64};
// 64 input channels by 128 output channels in 2 groups make 16384 elements, the same as 256 * 64
// in POINTWISE.
const std::vector<uint32_t> NINE_POINTWISE = {64, 128, 1, 1, 1, 1, 1, 1, 2};

void BM_WeightsTF8_Raw1x1(benchmark::State& state) {
  raw_weights(state, POINTWISE, NINE_POINTWISE);
}

void BM_WeightsPerChannel_To16(benchmark::State& state) {
  zor_nn_quant pc;
  pc.type = ZOR_NN_QUANT_TF8_PerChan;
  pc.is_signed = true;
  // Both vectors need one entry per output channel. The scales run from 0.01 to 0.0355, so against
  // the destination's 0.0001 one source step is worth 100 steps in channel 0 and 355 in channel
  // 255.
  for (int o = 0; o < WEIGHTS[0]; ++o) {
    zor_nn_quant_tf t;
    t.scale = 0.01f + 0.0001f * static_cast<float>(o);
    t.qmin = -128;
    t.qmax = 127;
    pc.pc.channel_tf.push_back(t);
    pc.pc.channel_range.push_back({-1.0f, 1.0f});
  }
  tensor_ptr src = make(ZOR_NN_DATA_INT8, WEIGHTS, pc, dense(WEIGHTS, {3, 2, 1, 0}));
  tensor_ptr dst =
      make(ZOR_NN_DATA_INT16, WEIGHTS, tf(ZOR_NN_QUANT_TF16, true, true, 0.0001f, 0), flat(NINE));
  run(state, *src, *dst);
}

const zor_nn_tensor_shape ACTIVATION = {1, 56, 56, 64};

void BM_ActivationFloat_ToBlockedTF8(benchmark::State& state) {
  zor_nn_quant none;
  tensor_ptr src = make(ZOR_NN_DATA_FLOAT32, ACTIVATION, none, dense(ACTIVATION, {3, 2, 1, 0}));
  float* f = reinterpret_cast<float*>(src->storage().data);
  // Replaces the byte pattern from make, which would read as arbitrary floats. The values i % 255
  // / 64 span 0 to 3.96875, and at the destination's scale of 1/64 they land exactly on 0 to 254,
  // inside the range of a byte.
  for (uint32_t i = 0; i < src->storage().size / 4; ++i) f[i] = static_cast<float>(i % 255) / 64;
  // Dimension 3 appears twice: 32 channels inside a block, then 2 blocks per row. Channel 40 at
  // column 5 is lane 8 of block 1, at byte 56 * 32 + 5 * 32 + 8 = 1960 of its row. Dimension 0 has
  // size 1 and needs no record.
  const zor_nn_data_layout blocked = {{3, 0, 32, 32}, {2, 0, 56, 56}, {3, 0, 2, 2}, {1, 0, 56, 56}};
  tensor_ptr dst = make(ZOR_NN_DATA_UINT8, ACTIVATION,
                        tf(ZOR_NN_QUANT_TF8, false, false, 1.0f / 64, 0), blocked);
  run(state, *src, *dst);
}

void BM_ActivationTF8_ToBlocked(benchmark::State& state) {
  const zor_nn_quant q = tf(ZOR_NN_QUANT_TF8, false, false, 1.0f / 64, 0);
  tensor_ptr src = make(ZOR_NN_DATA_UINT8, ACTIVATION, q, dense(ACTIVATION, {3, 2, 1, 0}));
  const zor_nn_data_layout blocked = {{3, 0, 32, 32}, {2, 0, 56, 56}, {3, 0, 2, 2}, {1, 0, 56, 56}};
  tensor_ptr dst = make(ZOR_NN_DATA_UINT8, ACTIVATION, q, blocked);
  run(state, *src, *dst);
}

// MobileNet's widest depthwise layer: 1024 filters of 3 x 3 gathered from the graph's C,W,H,N
// order into groups of 32 filters.
void BM_DepthwiseTF8_ToKernelGroups(benchmark::State& state) {
  // With one channel per filter, the source holds each filter in 9 consecutive bytes, while the
  // destination interleaves 32 filters. The first value of filter 40 moves from byte 360 to 296:
  // group 1 starts at 288, plus lane 8.
  const zor_nn_tensor_shape filters = {1024, 3, 3, 1};
  const zor_nn_quant q = tf(ZOR_NN_QUANT_TF8, false, false, 1.0f / 128, -128);
  tensor_ptr src = make(ZOR_NN_DATA_UINT8, filters, q, dense(filters, {3, 2, 1, 0}));
  const zor_nn_data_layout groups = {{0, 0, 32, 32}, {2, 0, 3, 3}, {1, 0, 3, 3}, {0, 0, 32, 32}};
  tensor_ptr dst = make(ZOR_NN_DATA_UINT8, filters, q, groups);
  run(state, *src, *dst);
}

BENCHMARK(BM_WeightsTF8_Raw);
BENCHMARK(BM_WeightsTF8_Raw1x1);
BENCHMARK(BM_DepthwiseTF8_ToKernelGroups);
BENCHMARK(BM_WeightsPerChannel_To16);
BENCHMARK(BM_ActivationFloat_ToBlockedTF8);
BENCHMARK(BM_ActivationTF8_ToBlocked);

}  // namespace

BENCHMARK_MAIN();
