// Object assembly of synthetic layers (three DMA sections and a CPC section each, two buffer
// symbols shared by every layer). The time per layer at 1,000 layers is reported as a ratio to
// the time per layer at 100, measured in the same run: closing a chunk must not cost more as the
// object grows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "npu_cpc_section.h"
#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "zor_nn_assembler_file.h"

namespace {

struct layer {
  npu_dma_section_input input{"l_input_read_dma_cfg"};
  npu_dma_section_input weight{"l_weight_read_dma_cfg"};
  npu_dma_section_output output{"l_output_write_dma_cfg"};
  npu_cpc_section cpc{"l_cpc", false};

  explicit layer(uint32_t i) {
    const std::string in = "$_4294967294+" + std::to_string(i * 4096);
    const std::string w = "$_4294967295+" + std::to_string(i * 512);
    const std::string out = "$_4294967294+" + std::to_string(i * 4096 + 2048);
    npu_dma_ddr_info ddr;
    npu_dma_block_movement block;
    block.dim[0] = {64, 64, 4};
    block.stride[0] = 64;
    npu_dma_general general;
    general.num_cmd_it = 2;
    for (npu_dma_section* s :
         {static_cast<npu_dma_section*>(&input), static_cast<npu_dma_section*>(&weight),
          static_cast<npu_dma_section*>(&output)}) {
      s->configure(NPU_DMA_BLOCK, &block);
      s->configure(NPU_DMA_GENERAL, &general);
    }
    ddr.addr_symbol = in.c_str();
    input.configure(NPU_DMA_DDR_INFO, &ddr);
    ddr.addr_symbol = w.c_str();
    weight.configure(NPU_DMA_DDR_INFO, &ddr);
    ddr.addr_symbol = out.c_str();
    output.configure(NPU_DMA_DDR_INFO, &ddr);
    npu_cpc_config_data c;
    c.valid = true;
    c.name = "dma";
    cpc.configure(NPU_CPC_DMA_INPUT, c);
    c.tcm = 1;
    c.no_sync = 1;
    cpc.configure(NPU_CPC_DMA_WEIGHT, c);
    c.tcm = 0;
    c.no_sync = 0;
    cpc.configure(NPU_CPC_DMA_OUTPUT, c);
  }

  npu_bin_obj obj() {
    npu_bin_obj o;
    o.dma_section[NPU_DATA_INPUT] = &input;
    o.dma_section[NPU_DATA_WEIGHT] = &weight;
    o.dma_section[NPU_DATA_OUTPUT] = &output;
    o.cpc_section = &cpc;
    return o;
  }
};

std::vector<std::unique_ptr<layer>> make_layers(uint32_t n) {
  std::vector<std::unique_ptr<layer>> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(new layer(i));
  return out;
}

// Seconds to assemble and write the layers once; a failure stops the benchmark.
double assemble(benchmark::State& state, std::vector<std::unique_ptr<layer>>& layers) {
  const auto t0 = std::chrono::steady_clock::now();
  zor_nn_assembler_file file(32);
  for (auto& l : layers) {
    npu_bin_obj o = l->obj();
    if (file.add_npu_bin_obj(o) != 0) state.SkipWithError("layer refused");
  }
  std::ostringstream os;
  if (file.initialize() != 0 || file.generate_ubo(os) != 0)
    state.SkipWithError("object not written");
  benchmark::DoNotOptimize(os.str().data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AssembleLayers(benchmark::State& state) {
  auto small = make_layers(100);
  auto large = make_layers(1000);
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    small_s += assemble(state, small);
    large_s += assemble(state, large);
  }
  const double per_small = small_s / 100, per_large = large_s / 1000;
  state.counters["us_per_layer_100"] = per_small * 1e6 / static_cast<double>(state.iterations());
  state.counters["us_per_layer_1000"] = per_large * 1e6 / static_cast<double>(state.iterations());
  state.counters["per_layer_ratio_1000_to_100"] = per_small > 0 ? per_large / per_small : 0;
}

BENCHMARK(BM_AssembleLayers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
