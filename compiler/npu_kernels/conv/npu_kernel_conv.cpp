/*
 * Holds what the convolution and deconvolution kernels share: padding, stride, a name for the loop
 * order, and helpers that check the layer, size its padding and describe CAL streams. The setters
 * report a change to npu_kernel before they store it. The other methods work from the tensor
 * descriptors in m_desc; several test m_desc_configured first, while dump and cal_source take the
 * descriptors as they stand.
 */
#include "npu_kernel_conv.h"

#include "npu_cal_builders.h"
#include "npu_helper.h"
#include "npu_hw.h"

namespace {

bool is_16bit(npu_quantization_type q) { return q == NPU_QUANT_FIXED16 || q == NPU_QUANT_TF16; }

bool is_tf(npu_quantization_type q) {
  return q == NPU_QUANT_TF8 || q == NPU_QUANT_TF16 || q == NPU_QUANT_TF32;
}

// Indexed by npu_conv_loop_type, so the order must follow the enum.
const std::string kLoopNames[] = {"CONVOLUTION-UNKNOWN", "CONVOLUTION-LOOPA", "CONVOLUTION-LOOPB",
                                  "CONVOLUTION-LOOPC", "CONVOLUTION-LOOPC-TXTN"};

}  // namespace

npu_kernel_conv::npu_kernel_conv(const std::string& name, npu_op_type op) : npu_kernel(name, op) {}

void npu_kernel_conv::configure_padding(uint32_t pad_x, uint32_t pad_y, uint32_t padding_type) {
  configuration_changed();
  m_padding_x = pad_x;
  m_padding_y = pad_y;
  m_padding_type = padding_type;
}

void npu_kernel_conv::configure_stride(uint32_t stride_x, uint32_t stride_y) {
  configuration_changed();
  m_stride_x = stride_x;
  m_stride_y = stride_y;
}

void npu_kernel_conv::get_padding(uint32_t& x, uint32_t& y) const {
  x = m_padding_x;
  y = m_padding_y;
}

void npu_kernel_conv::get_stride(uint32_t& x, uint32_t& y) const {
  x = m_stride_x;
  y = m_stride_y;
}

const std::string& npu_kernel_conv::get_op_name() const {
  // A loop type beyond the enum gets the unknown name at index 0 instead of reading past the
  // table.
  return kLoopNames[m_loop_type <= NPU_CONV_LOOP_C_TXTN ? m_loop_type : 0];
}

int32_t npu_kernel_conv::get_op_info(npu_op_info& out) {
  npu_kernel::get_op_info(out);
  return 0;
}

// Writes one comma-separated row that ends in a comma without a newline, so more columns can
// follow.
int32_t npu_kernel_conv::dump(std::ostream& os) {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  os << m_name << "," << static_cast<uint32_t>(m_op_type) << "," << in.x << "," << in.y << ","
     << in.ni << "," << out.x << "," << out.y << "," << out.ni << "," << w.x << "," << w.y << ","
     << w.ni << "," << w.no << "," << m_stride_x << "," << m_stride_y << ",";
  return 0;
}

// A sum of input times weight products has the product of the two deltas as its scale: 0.5 and
// 0.25 give 0.125. When either tensor is unset or not of a TF type, bits and scale are left
// untouched.
int32_t npu_kernel_conv::accumulator_info(int32_t& bits, float& scale) {
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_WEIGHT] ||
      !is_tf(m_desc[NPU_DATA_INPUT].quant) || !is_tf(m_desc[NPU_DATA_WEIGHT].quant))
    return NPU_SECTION_SELECTOR;
  bits = 32;
  scale = static_cast<float>(m_desc[NPU_DATA_INPUT].delta * m_desc[NPU_DATA_WEIGHT].delta);
  return 0;
}

bool npu_kernel_conv::layer_usable() const {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  return m_desc_configured[NPU_DATA_INPUT] && m_desc_configured[NPU_DATA_OUTPUT] &&
         m_desc_configured[NPU_DATA_WEIGHT] && m_stride_x != 0 && m_stride_y != 0 && in.x != 0 &&
         in.y != 0 && in.ni != 0 && out.x != 0 && out.y != 0 && out.ni != 0 && w.x != 0 &&
         w.y != 0 && w.ni != 0 && w.no != 0;
}

uint32_t npu_kernel_conv::memory_bpv(npu_data_type port) const {
  return m_desc_configured[port] && is_16bit(m_desc[port].quant) ? 2 : 1;
}

int32_t npu_kernel_conv::input_pad_bottom(npu_data_type port, bool horizontal, uint64_t k,
                                          uint64_t blocks, uint64_t out_slice) const {
  if (port != NPU_DATA_INPUT || !m_desc_configured[NPU_DATA_INPUT] ||
      !m_desc_configured[NPU_DATA_WEIGHT])
    return 0;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const uint64_t s = horizontal ? m_stride_x : m_stride_y;
  // Equals (n - 1) * s + k for n = blocks * out_slice outputs: kernel 3, stride 2 and 4 tiles of 8
  // give 3 - 2 + 64 = 65. With k below s the unsigned difference wraps, and the addition wraps it
  // back.
  const uint64_t span = k - s + blocks * out_slice * s;
  // calc_pad_bottom is given 32-bit sizes, so a longer span is reported as -1 rather than cut.
  if (span > 0xFFFFFFFFu) return -1;
  return npu_helper::calc_pad_bottom(static_cast<uint32_t>(span), horizontal ? in.x : in.y,
                                     horizontal ? m_padding_x : m_padding_y);
}

npu_cal_data_source npu_kernel_conv::cal_source(npu_cal_source_type id,
                                                const npu_data_descriptor_i& d, npu_data_type port,
                                                std::initializer_list<npu_cal_loop> loops,
                                                uint64_t iterations, uint8_t rollover,
                                                uint8_t sync_mode, int32_t reset_loop) const {
  // Every stream reads values in its own port's format.
  const npu_tensor_descriptor& td = m_desc[port];
  npu_cal_data_source s = cal_build::source(id, d, td.quant, td.offset, td.is_signed);
  for (const npu_cal_loop& l : loops) s.loops[s.loop_count++] = l;
  // Cut to 32 bits, so callers must keep the product of their counts within that.
  s.iter_cnt_max = static_cast<uint32_t>(iterations);
  s.iter_cnt_done_sync = static_cast<uint32_t>(iterations);
  s.iter_cnt_check_sync = 0;
  s.rollover = rollover;
  s.iter_reset_loop = reset_loop;
  s.sync_mode = sync_mode;
  return s;
}
