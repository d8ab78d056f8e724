#ifndef TESTS_KERNELS_CONV_LAYER_FIXTURE_H
#define TESTS_KERNELS_CONV_LAYER_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "conv/npu_kernel_conv.h"
#include "conv/npu_kernel_deconv_tnti.h"
#include "npu_cal_section.h"
#include "npu_hw.h"
#include "npu_mem_model.h"

// Test double of the conv2d and deconv targets: configures convolution kernels as those targets
// do (ports, placements with memory symbols, stride, padding, activation, algorithm settings,
// x tiling; for deconvolution the sub-kernel tensor, expected output and crop window).

struct conv_layer {
  uint32_t in_x, in_y, in_c;
  uint32_t out_x, out_y, out_c;
  uint32_t kx, ky;
  uint32_t sx = 1, sy = 1;
  uint32_t px = 0, py = 0;
  npu_quantization_type quant = NPU_QUANT_TF8;
  bool xtiling = false;
};

inline npu_tensor_descriptor conv_port(uint32_t x, uint32_t y, uint32_t ni, uint32_t no,
                                       npu_quantization_type q, int32_t offset = 0) {
  npu_tensor_descriptor d;
  d.x = x;
  d.y = y;
  d.ni = ni;
  d.no = no;
  d.quant = q;
  d.offset = offset;
  d.delta = 0.5;
  d.is_signed = q != NPU_QUANT_TF8;
  return d;
}

// Input and output in the intermediate buffer, bias then weights in the network buffer.
inline void place_ports(npu_kernel& k) {
  const struct {
    npu_data_type port;
    uint32_t addr;
    const char* symbol;
  } places[] = {{NPU_DATA_INPUT, 0, "$_4294967294+0"},
                {NPU_DATA_OUTPUT, 131072, "$_4294967294+131072"},
                {NPU_DATA_BIAS, 0, "$_4294967295+0"},
                {NPU_DATA_WEIGHT, 4096, "$_4294967295+4096"}};
  for (const auto& p : places) {
    npu_mem_info m;
    m.addr = p.addr;
    m.addr_symbol = p.symbol;
    k.config_data_mem_info(p.port, m);
  }
}

inline void configure_conv(npu_kernel_conv& k, const conv_layer& l) {
  const npu_quantization_type acc = NPU_QUANT_TF32;
  k.config_data(NPU_DATA_INPUT, conv_port(l.in_x, l.in_y, l.in_c, 1, l.quant, 3));
  k.config_data(NPU_DATA_OUTPUT, conv_port(l.out_x, l.out_y, l.out_c, 1, l.quant, 5));
  k.config_data(NPU_DATA_WEIGHT, conv_port(l.kx, l.ky, l.in_c, l.out_c, l.quant));
  k.config_data(NPU_DATA_BIAS, conv_port(1, 1, l.out_c, 1, acc));
  k.configure_stride(l.sx, l.sy);
  k.configure_padding(l.px, l.py, NPU_PADDING_ZERO);
  npu_activation_descriptor act;
  act.type = NPU_ACTIVATION_RELU;
  act.m = 1000;
  act.p = 9;
  act.k = 2;
  k.configure_activation_data(act);
  k.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  k.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
  k.enable_xtiling(l.xtiling);
  place_ports(k);
}

// A deconvolution as the deconv target hands it over: the weight port is the sub-kernel tensor
// (sub_k * stride wide), the output the expected output, the crop window the real output.
struct deconv_layer {
  uint32_t in_x, in_y, in_c;
  uint32_t out_x, out_y, out_c;  // expected output
  uint32_t sub_kx, sub_ky;
  uint32_t sx, sy;
  uint32_t px = 0, py = 0;
  int32_t crop[4] = {0, 0, 0, 0};  // x, width, y, height; width 0 takes the whole output
};

inline void configure_deconv(npu_kernel_deconv_tnti& k, const deconv_layer& l) {
  conv_layer c{l.in_x, l.in_y, l.in_c, l.out_x, l.out_y, l.out_c, l.sub_kx * l.sx, l.sub_ky * l.sy};
  c.px = l.px;
  c.py = l.py;
  configure_conv(k, c);
  k.configure_stride(l.sx, l.sy);
  if (l.crop[1] == 0)
    k.config_cropping_window(0, static_cast<int32_t>(l.out_x), 0, static_cast<int32_t>(l.out_y));
  else
    k.config_cropping_window(l.crop[0], l.crop[1], l.crop[2], l.crop[3]);
}

// Selects a hardware version for one test and restores the previous one.
class hw_version_scope {
 public:
  explicit hw_version_scope(uint32_t version) : saved_(npu_hw::VERSION) {
    npu_hw::init(version == NPU_VERSION_1_1 ? NPU_VERSION_1_1 : NPU_VERSION_2_0, false);
  }
  ~hw_version_scope() { npu_hw::init(static_cast<npu_version>(saved_), false); }

 private:
  uint32_t saved_;
};

// The CAL section with its records readable.
class cal_probe : public npu_cal_section {
 public:
  using npu_cal_section::npu_cal_section;
  using npu_cal_section_1_1::activation;
  using npu_cal_section_1_1::data_loader;
  using npu_cal_section_1_1::data_operator;
  using npu_cal_section_1_1::data_source;
  using npu_cal_section_1_1::data_store;
  using npu_cal_section_1_1::final_dest;
};

// A concrete kernel whose full build keeps a probing CAL section.
template <typename K>
class probed : public K {
 public:
  using K::K;
  npu_cal_section* new_cal_section(const std::string& name) const override {
    return new cal_probe(name);
  }
  cal_probe* cal() const { return static_cast<cal_probe*>(this->m_cal); }
};

// Parameter sets as plain (id, value) lists, for comparison with tables.
inline std::vector<std::vector<std::pair<uint32_t, uint32_t>>> sets_of(npu_kernel& k) {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out;
  for (const npu_param_value_set& s : k.get_param_space()) {
    out.emplace_back();
    for (const npu_param_value& v : s.values()) out.back().push_back({v.id, v.value});
  }
  return out;
}

// Value of `id` in every set, in list order.
inline std::vector<uint32_t> column_of(npu_kernel& k, uint32_t id) {
  std::vector<uint32_t> out;
  for (const npu_param_value_set& s : k.get_param_space())
    for (const npu_param_value& v : s.values())
      if (v.id == id) out.push_back(v.value);
  return out;
}

// Applies a set as the performance model does, then the light initialisation.
inline int32_t evaluate(npu_kernel& k, const npu_param_value_set& s) {
  for (const npu_param_value& v : s.values()) k.set_param(v.id, v.value);
  return k.initialize(false);
}

#endif
