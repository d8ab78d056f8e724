// Buffer format conversion throughput, as a ratio to memcpy of the same destination bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "npu_conversion_utils.h"

namespace {

constexpr uint32_t kC = 16, kH = 64, kW = 64;

_npu_buffer_v2_t make(std::vector<uint8_t>& bytes, uint32_t type, uint32_t block) {
  _npu_buffer_v2_t b;
  std::memset(&b, 0, sizeof(b));
  b.mem.size = static_cast<uint32_t>(bytes.size());
  b.mem.cpu_address = bytes.data();
  b.desc.num_dims = 3;
  const uint32_t x_stride = block > 1 ? block : 1;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {kC, kH, kW};
  const uint32_t strides[3] = {kH * kW * x_stride, kW * x_stride, x_stride};
  for (int k = 0; k < 3; ++k) {
    b.desc.dims[k].dimtype = kinds[k];
    b.desc.dims[k].length = lengths[k];
    b.desc.dims[k].stride = strides[k];
    b.desc.dims[k].blockSize = 1;
  }
  b.desc.dims[2].blockSize = block;
  b.desc.quant.type = type;
  b.desc.quant.delta = 1.0f / 32.0f;
  b.desc.quant.offset = -128.0f;
  b.desc.quant.min = -4.0f;
  b.desc.quant.max = 4.0f - 1.0f / 32.0f;
  return b;
}

// Times the conversion and a memcpy of the destination's bytes in the same run.
void run(benchmark::State& state, bool float_to_tf8, uint32_t block) {
  const size_t n = static_cast<size_t>(kC) * kH * kW;
  std::vector<uint8_t> f(n * 4), q(n);
  for (size_t k = 0; k < n; ++k) {
    const float v = -4.5f + 9.0f * static_cast<float>(k % 997) / 997.0f;
    std::memcpy(f.data() + 4 * k, &v, 4);
    q[k] = static_cast<uint8_t>(k * 7);
  }
  _npu_buffer_v2_t fb = make(f, NPU_QUANT_FLOAT, float_to_tf8 ? 1 : block);
  _npu_buffer_v2_t qb = make(q, NPU_QUANT_TF8, float_to_tf8 ? block : 1);
  const _npu_buffer_v2_t& src = float_to_tf8 ? fb : qb;
  _npu_buffer_v2_t& dst = float_to_tf8 ? qb : fb;
  std::vector<uint8_t> copy(dst.mem.size);
  using clock = std::chrono::steady_clock;
  double convert_s = 0, memcpy_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (ConvertBufferFormat(&src, &dst) != 0) state.SkipWithError("conversion refused");
    benchmark::DoNotOptimize(dst.mem.cpu_address);
    const auto t1 = clock::now();
    std::memcpy(copy.data(), dst.mem.cpu_address, copy.size());
    benchmark::DoNotOptimize(copy.data());
    const auto t2 = clock::now();
    convert_s += std::chrono::duration<double>(t1 - t0).count();
    memcpy_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * dst.mem.size);
  state.counters["ratio_to_memcpy"] = convert_s > 0 ? memcpy_s / convert_s : 0;
}

void BM_FloatToTF8_Plain(benchmark::State& s) { run(s, true, 1); }
void BM_TF8ToFloat_Plain(benchmark::State& s) { run(s, false, 1); }
void BM_FloatToTF8_Blocked4(benchmark::State& s) { run(s, true, 4); }
void BM_TF8ToFloat_Blocked4(benchmark::State& s) { run(s, false, 4); }

BENCHMARK(BM_FloatToTF8_Plain);
BENCHMARK(BM_TF8ToFloat_Plain);
BENCHMARK(BM_FloatToTF8_Blocked4);
BENCHMARK(BM_TF8ToFloat_Blocked4);

}  // namespace

BENCHMARK_MAIN();
