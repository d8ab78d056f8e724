/*
 * Computes an element-wise sum or difference as c1 * input1 ± c2 * input2 + bias over a flat
 * stream of blocks. Configuring the inputs takes their offsets out and records which one lies
 * lower in memory; set_coeff turns the real scales into integer coefficients and folds the offsets
 * into the bias. derive then fixes lane, block and buffer sizes, and init_dma and init_cal build
 * the sections from them. m_order links these steps: DMA, coefficients and opcodes must agree on
 * which input comes first.
 */
#include "npu_kernel_eltwise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "eltwise_stream.h"
#include "npu_cal_activation_setup.h"
#include "npu_cal_section.h"
#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "tiled/tiled_math.h"

using tiled_math::ceil_div;
using tiled_math::sat32;

namespace {

constexpr uint32_t kBiasCount = npu_hw::NUM_CUS;
// One row of coefficients per input, each with a value for each compute unit; the input source
// loop and the coefficient loop step from the first row to the second together.
constexpr uint32_t kCoeffCount = 2 * npu_hw::NUM_CUS;

bool wide_quant(npu_quantization_type q) { return q == NPU_QUANT_FIXED16 || q == NPU_QUANT_TF16; }

// Both inputs lie in TCM 1 as two blocks; loop 3 of the sources steps from the first to the
// second, and the predicates name its positions.
const npu_cal_ins_predicate kFirstBlock = cal_build::predicate({{3, 0}});
const npu_cal_ins_predicate kSecondBlock = cal_build::predicate({{3, 0}}, true);
const npu_cal_ins_predicate kLastBlock = cal_build::predicate({{3, 1}});

// The text goes through "%s", so a percent sign in it is not taken as a format.
void log_error(const char* text) { npu_log::get_singleton()->print(1, "%s", text); }

// The buffer part of a memory symbol ("$_<id>"); empty for an absolute address.
std::string buffer_of(const std::string& symbol) { return symbol.substr(0, symbol.find('+')); }

}  // namespace

// Looks for the integer pair whose quotient comes closest to ratio, walking c downwards from the
// largest in_bits value. For ratio 0.5, zero offsets, 31 accumulator bits and 16 input bits, c
// starts at 65535, shrinks until c + c2 is at most 16384, and the first fit, 10104 with 5052, is
// exact and ends the search.
void search_delta(uint32_t& c_big, uint32_t& c_small, int32_t& off_big, int32_t& off_small,
                  float ratio, int32_t acc_bits, int32_t in_bits) {
  // Fallback when no candidate is accepted: half the input range, for example 32767 for 16 bits.
  int64_t result = in_bits >= 1 ? (int64_t{1} << (in_bits - 1)) - 1 : 0;
  if (in_bits >= 1 && in_bits < 32) {
    float best = 1.0f;
    uint32_t accepted = 0;
    const double limit = std::ldexp(1.0, acc_bits) - 1.0;
    // The sum is tested against values one bit wider than the input: 131071 for 16 bits.
    const uint64_t span = (uint64_t{1} << (in_bits + 1)) - 1;
    int64_t c = (int64_t{1} << in_bits) - 1;
    while (c >= 1) {
      const uint64_t c2 =
          static_cast<uint64_t>(static_cast<double>(static_cast<float>(c) * ratio) + 0.5);
      const double sum = std::fabs(static_cast<double>(c * off_big)) +
                         std::fabs(static_cast<double>(static_cast<int64_t>(c2) * off_small));
      // Both the scaled values and the offset terms must fit the accumulator. Failing candidates
      // are cut by an eighth to reach the feasible range quickly; the extra decrement keeps the
      // loop moving once c / 8 is 0.
      if (static_cast<double>((static_cast<uint64_t>(c) + c2) * span) > limit || sum > limit) {
        c -= c / 8;
        if (c <= 1) break;
        --c;
        continue;
      }
      const float err =
          std::fabs(static_cast<float>(c2) - static_cast<float>(c) * ratio) / static_cast<float>(c);
      // Strictly smaller, so among equal errors the larger coefficient, found first, is kept.
      if (err < best) {
        best = err;
        result = c;
        if (err < 1e-8f) break;
      }
      // Bounds the search time: the 1026th feasible candidate is the last one weighed.
      if (accepted == 1025) break;
      ++accepted;
      if (c <= 1) break;
      --c;
    }
  }
  c_big = static_cast<uint32_t>(result);
  // Same rounding as c2 above, so this is the partner that was tested with the chosen c.
  c_small = static_cast<uint32_t>(static_cast<double>(static_cast<float>(result) * ratio) + 0.5);
}

npu_kernel_eltwise::npu_kernel_eltwise(const std::string& name, npu_op_type op)
    : npu_kernel(name, op) {}

// Input offsets move to m_offset1 and m_offset2 and the stored descriptor keeps 0, so the compute
// array reads raw values and the offsets return through m_bias. Without the zero they would count
// twice. Inputs must therefore be configured before set_coeff.
int32_t npu_kernel_eltwise::config_data(npu_data_type port, const npu_tensor_descriptor& desc) {
  if (desc.quant != NPU_QUANT_TF8 && desc.quant != NPU_QUANT_TF16 && desc.quant != NPU_QUANT_TF32)
    return NPU_SECTION_SELECTOR;
  const int32_t status = npu_kernel::config_data(port, desc);
  if (status != 0) return status;
  if (port == NPU_DATA_INPUT || port == NPU_DATA_INPUT2) {
    (port == NPU_DATA_INPUT ? m_offset1 : m_offset2) = desc.offset;
    m_desc[port].offset = 0;
    m_wide = 1;
  }
  return 0;
}

// Compares with the address the other input holds at that moment, so the order is meaningful once
// both are configured. For equal addresses the port configured last decides: input 2 gives
// forward, input 1 reversed.
int32_t npu_kernel_eltwise::config_data_mem_info(npu_data_type port, npu_mem_info info) {
  // Taken out first, because info is moved from on the next line.
  const uint32_t addr = info.addr;
  const int32_t status = npu_kernel::config_data_mem_info(port, std::move(info));
  if (status != 0) return status;
  if (port == NPU_DATA_INPUT2)
    m_order = addr < m_mem_info[NPU_DATA_INPUT].addr ? ORDER_REVERSED : ORDER_FORWARD;
  else if (port == NPU_DATA_INPUT)
    m_order = addr >= m_mem_info[NPU_DATA_INPUT2].addr ? ORDER_REVERSED : ORDER_FORWARD;
  return 0;
}

// Works on the larger and the smaller scale, so that the ratio handed to search_delta is at most
// 1, and maps the coefficients back to inputs 1 and 2 at the end.
int32_t npu_kernel_eltwise::set_coeff(float f1, float f2) {
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_INPUT2])
    return NPU_SECTION_NO_LAYOUT;
  // A negative ratio would saturate the second coefficient to 0 and silently drop input 2.
  if (!std::isfinite(f1) || !std::isfinite(f2) || f1 < 0.0f || f2 < 0.0f) {
    npu_log::get_singleton()->print(1, "Error: elementwise scale factor %f, %f not supported\n",
                                    static_cast<double>(f1), static_cast<double>(f2));
    // Keeps the refusal, so that initialize fails even if the caller ignores this status.
    m_refused = true;
    return NPU_SECTION_SELECTOR;
  }
  const float s1 = static_cast<float>(m_desc[NPU_DATA_INPUT].delta * static_cast<double>(f1));
  const float s2 = static_cast<float>(m_desc[NPU_DATA_INPUT2].delta * static_cast<double>(f2));
  const bool second_big = s2 > s1;
  const float big = second_big ? s2 : s1;
  const float small = second_big ? s1 : s2;
  const int32_t off_big_v = second_big ? m_offset2 : m_offset1;
  const int32_t off_small_v = second_big ? m_offset1 : m_offset2;
  // Written as a negated comparison so that a NaN is refused too; a zero here means that both
  // scales are 0.
  if (!(big > 0.0f) || !std::isfinite(big) || !std::isfinite(small)) {
    log_error("elementwise scale is 0\n");
    return NPU_SECTION_SELECTOR;
  }
  uint32_t c_big = 1, c_small = 1;
  // One input has no weight: its coefficient is 0, and the 64 on the other side is divided out
  // again in m_out_scale.
  if (small == 0.0f) {
    log_error("elementwise scale is 0\n");
    c_big = 64;
    c_small = 0;
  } else {
    const float ratio = small / big;
    // Equal scales need no search and keep the coefficients 1 and 1.
    if (ratio != 1.0f) {
      int32_t ob = off_big_v, os = off_small_v;
      search_delta(c_big, c_small, ob, os, ratio, m_wide ? 31 : 15, m_wide ? 16 : 8);
    }
  }
  const int64_t big_term = int64_t{off_big_v} * c_big;
  const int64_t small_term = int64_t{off_small_v} * c_small;
  int64_t bias;
  // The bias must be the term of input 1 minus that of input 2, whichever is larger. With offsets
  // 10 and 20 and coefficients 1 and 2, input 2 is the big one: 40 - 10 = 30, negated to -30,
  // which is 10 * 1 - 20 * 2.
  if (m_op_type == NPU_OP_ELEMENTWISE_SUB) {
    bias = big_term - small_term;
    if (second_big) bias = -bias;
  } else if (m_op_type == NPU_OP_ELEMENTWISE_ADD) {
    bias = big_term + small_term;
  } else {
    return NPU_SECTION_SELECTOR;
  }
  m_c1 = second_big ? c_small : c_big;
  m_c2 = second_big ? c_big : c_small;
  m_bias = static_cast<int32_t>(bias);
  // Real value of one accumulator step, handed out by accumulator_info: a scale of 0.64 with
  // coefficient 64 gives 0.01.
  m_out_scale = big / static_cast<float>(c_big);
  return 0;
}

// First and second mean the order in memory, not the input numbers. The bias needs no exchange,
// since operation_kinds puts the subtraction on input 2 in either order.
void npu_kernel_eltwise::get_coeff_bias(uint32_t& first, uint32_t& second, int32_t& bias) const {
  first = m_order == ORDER_FORWARD ? m_c1 : m_c2;
  second = m_order == ORDER_FORWARD ? m_c2 : m_c1;
  bias = m_bias;
}

npu_tensor_descriptor npu_kernel_eltwise::coeff_descriptor() const {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  npu_tensor_descriptor d;
  d.x = kCoeffCount;
  d.y = d.ni = d.no = 1;
  d.quant = in.quant;
  d.offset = in.offset;
  d.delta = in.delta;
  d.min = in.min;
  d.max = in.max;
  d.is_signed = in.is_signed;
  return d;
}

npu_tensor_descriptor npu_kernel_eltwise::bias_descriptor() const {
  npu_tensor_descriptor d;
  d.x = kBiasCount;
  d.y = d.ni = d.no = 1;
  d.quant = NPU_QUANT_TF32;
  d.delta = 1.0;
  d.is_signed = m_desc[NPU_DATA_INPUT].is_signed;
  return d;
}

// Marks both ports as configured, which is what makes init_dma load them.
void npu_kernel_eltwise::config_coeff_bias() {
  npu_kernel::config_data(NPU_DATA_COEFF, coeff_descriptor());
  npu_kernel::config_data(NPU_DATA_BIAS, bias_descriptor());
}

// Needs m_block and the buffer counts. The output buffers start TCM 2 and the biases follow
// directly: one-byte outputs in 4 buffers of 4096 put them at 16384. Input 2 shares input 1's
// record because one DMA reads both with one element size.
void npu_kernel_eltwise::fill_descriptors() {
  const uint32_t tcm_bytes = m_wide ? 2 : 1;
  const uint32_t out_bytes = wide_quant(m_desc[NPU_DATA_OUTPUT].quant) ? 2 : 1;
  const uint32_t bias_bytes = m_wide ? 4 : 2;
  m_dd[NPU_DATA_INPUT] = {
      NPU_TCM_1, tcm_bytes, 0, wide_quant(m_desc[NPU_DATA_INPUT].quant) ? 2u : 1u, 1, m_i_buf};
  m_dd[NPU_DATA_INPUT2] = m_dd[NPU_DATA_INPUT];
  m_dd[NPU_DATA_BIAS] = {NPU_TCM_2, bias_bytes, out_bytes * m_block * m_o_buf, bias_bytes, 0, 1};
  m_dd[NPU_DATA_COEFF] = {NPU_TCM_0, tcm_bytes, 0, tcm_bytes, 0, 1};
  m_dd[NPU_DATA_OUTPUT] = {NPU_TCM_2, out_bytes, 0, out_bytes, 1, m_o_buf};
}

// Turns the parameters into a checked tiling: lane and block first, then the split of the block
// count, the buffers, and the room in TCM 1 and TCM 2. Descriptors are filled after the checks
// have passed.
int32_t npu_kernel_eltwise::derive(bool full) {
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_INPUT2]) {
    log_error("Error: No two valid input");
    return NPU_SECTION_VALUE;
  }
  m_elements = calculate_data_elements(NPU_DATA_INPUT);
  // The block count below is kept in 32 bits.
  if (m_elements > 0xFFFFFFFFu) return NPU_SECTION_SELECTOR;
  m_lane = get_param(eltwise_stream::PARAM_LANE);
  m_block = get_param(eltwise_stream::PARAM_BLOCK);
  // Without a lane the block parameter is dropped as well, since a block has to be a whole number
  // of lanes.
  if (m_lane == 0 || m_lane == NPU_PARAM_UNSET)
    m_lane = m_block = npu_hw::NUM_16BIT_MACS_PER_CU * npu_hw::NUM_CUS;
  // A set from a tiling table is not checked anywhere else; everything below divides by it.
  if (m_lane == 0 || m_block < m_lane || m_block % m_lane != 0) return NPU_SECTION_SELECTOR;
  // The last block counts as a whole one: 1000000 values in blocks of 4096 make 245 blocks. The
  // count is then split in two because neither DMA loop may exceed DMA_BLOCK_COUNT_LIMIT.
  m_blocks = static_cast<uint32_t>(ceil_div(m_elements, m_block));
  if (npu_helper::factorize(m_blocks, npu_hw::DMA_BLOCK_COUNT_LIMIT, m_a, m_b) != 0 ||
      m_a > static_cast<uint32_t>(npu_hw::DMA_BLOCK_COUNT_LIMIT) ||
      m_b > static_cast<uint32_t>(npu_hw::DMA_BLOCK_COUNT_LIMIT))
    return NPU_SECTION_SELECTOR;
  const uint32_t tcm_bytes = m_wide ? 2 : 1;
  const uint32_t out_bytes = wide_quant(m_desc[NPU_DATA_OUTPUT].quant) ? 2 : 1;
  const uint32_t bias_bytes = m_wide ? 4 : 2;
  const int64_t tcm1 = npu_hw::tcm_size(NPU_TCM_1);
  const int64_t tcm2 = npu_hw::tcm_size(NPU_TCM_2);
  m_i_buf = get_param(NPU_PARAM_I_BUF);
  if (m_i_buf == NPU_PARAM_UNSET)
    m_i_buf =
        cal_buf_count(8, sat32(uint64_t{2} * m_block * tcm_bytes), static_cast<uint32_t>(tcm1));
  m_o_buf = get_param(NPU_PARAM_O_BUF);
  // The room for the biases is taken off TCM 2 before the output buffers are counted.
  if (m_o_buf == NPU_PARAM_UNSET)
    m_o_buf = cal_buf_count(8, sat32(uint64_t{out_bytes} * m_block),
                            static_cast<uint32_t>(tcm2 - kBiasCount * bias_bytes));
  if (m_i_buf == 0 || m_i_buf > 16 || m_o_buf == 0 || m_o_buf > 16) return NPU_SECTION_SELECTOR;
  const uint64_t bias_start = uint64_t{out_bytes} * m_block * m_o_buf;
  // Repeats the limit for buffer counts that came as parameters and so did not pass through the
  // calculation above.
  if (bias_start + kBiasCount * bias_bytes > static_cast<uint64_t>(tcm2)) {
    log_error("Error: Out of range for bias");
    return NPU_SECTION_SELECTOR;
  }
  // Two inputs per buffer: blocks of 4096 two-byte values with 2 buffers need 4096 * 2 * 2 * 2 =
  // 32768 bytes.
  if (uint64_t{tcm_bytes} * m_block * 2 * m_i_buf > static_cast<uint64_t>(tcm1)) {
    npu_log::get_singleton()->print(1, "Error: Out of range for input block size = %d",
                                    static_cast<int32_t>(m_block));
    return NPU_SECTION_SELECTOR;
  }
  fill_descriptors();
  // Layouts are settled in the light run, so a full run works with those already stored.
  if (!full) setup_dma_layout_requirement();
  config_coeff_bias();
  return 0;
}

int32_t npu_kernel_eltwise::initialize(bool full) {
  // A scale that set_coeff refused stops both the light and the full run here.
  if (m_refused) return NPU_SECTION_SELECTOR;
  // The target's data generation reads the coefficient figures during a full run.
  const int32_t status = derive_if_stale(full, [&] { return derive(full); });
  return status != 0 ? status : npu_kernel::initialize(full);
}

int32_t npu_kernel_eltwise::setup_dma_layout_requirement() {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  npu_data_layout_descriptor l;
  if (m_layout_configured[NPU_DATA_INPUT]) {
    l = m_layout[NPU_DATA_INPUT];
  } else {
    l = eltwise_stream::input_layout(in);
    store_data_layout(NPU_DATA_INPUT, l);
  }
  // Both inputs and the output follow one layout, because values are paired by their position in
  // the stream.
  if (!m_layout_configured[NPU_DATA_INPUT2]) store_data_layout(NPU_DATA_INPUT2, l);
  if (!m_layout_configured[NPU_DATA_OUTPUT]) {
    npu_data_layout_descriptor o = l;
    uint32_t d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    o.get_dim_info(d1, d2, d3, d4);
    const uint64_t extents = uint64_t{d1} * d2 * d3 * d4;
    const uint64_t stream = uint64_t{m_block} * m_blocks;
    const uint32_t out_bytes = wide_quant(m_desc[NPU_DATA_OUTPUT].quant) ? 2 : 1;
    // The DMA writes whole blocks, so the output buffer needs room past the tensor. With 1000
    // values in 4 blocks of 256 the stream is 1024 long, and 24 values, or 48 bytes at 16 bits,
    // are added.
    o.header_size = stream > extents ? sat32((stream - extents) * out_bytes) : 0;
    o.meta_size = 0;
    store_data_layout(NPU_DATA_OUTPUT, o);
  }
  store_data_layout(NPU_DATA_COEFF, {{1, kCoeffCount, 0, 0}});
  store_data_layout(NPU_DATA_BIAS, {{1, kBiasCount, 0, 0}});
  return 0;
}

// Offers, for four lane widths, blocks of 1, 2, 3 and more lanes up to the whole tensor, with the
// buffer counts that go with each block size.
std::vector<npu_param_value_set>& npu_kernel_eltwise::get_param_space() {
  m_param_space.clear();
  const uint64_t elements = calculate_data_elements(NPU_DATA_INPUT);
  if (elements > 0xFFFFFFFFu) return m_param_space;
  const uint32_t out_bytes = wide_quant(m_desc[NPU_DATA_OUTPUT].quant) ? 2 : 1;
  const uint32_t tcm1 = static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_1));
  // The biases are reserved here at four bytes per compute unit.
  const uint32_t tcm2 = static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_2)) - 4 * npu_hw::NUM_CUS;
  static const uint32_t kLaneFactors[] = {4, 8, 16, 32};
  uint64_t bound = 0;  // blocks of each lane whose input fits
  for (uint32_t m : kLaneFactors) {
    const uint64_t lane = npu_hw::NUM_16BIT_MACS_PER_CU * m;
    // Two inputs of two bytes take 4 * lane bytes per step, so TCM 1 limits how many steps a block
    // can have.
    bound += std::min<uint64_t>(ceil_div(elements, lane), tcm1 / (4 * lane));
  }
  reserve_param_space(bound);
  npu_param_value_set set;
  for (uint32_t m : kLaneFactors) {
    const uint32_t lane = npu_hw::NUM_16BIT_MACS_PER_CU * m;
    const uint64_t steps = ceil_div(elements, lane);
    for (uint64_t k = 1; k <= steps; ++k) {
      const uint64_t block = lane * k;
      const uint64_t n = ceil_div(elements, block);
      uint32_t a = 0, b = 0;
      // A count above the DMA limit is usable only if it can be split in two; a failure skips this
      // block size, as a larger one may still work.
      if (n > static_cast<uint64_t>(npu_hw::DMA_BLOCK_COUNT_LIMIT) &&
          npu_helper::factorize(static_cast<uint32_t>(n), npu_hw::DMA_BLOCK_COUNT_LIMIT, a, b) != 0)
        continue;
      const uint32_t i_buf = cal_buf_count(8, sat32(4 * block), tcm1);
      const uint32_t o_buf = cal_buf_count(8, sat32(out_bytes * block), tcm2);
      // Larger blocks need still more room, so the rest of this lane is given up.
      if (i_buf == 0 || o_buf == 0) break;
      set.clear();
      set.add_value(eltwise_stream::PARAM_BLOCK, static_cast<uint32_t>(block));
      set.add_value(eltwise_stream::PARAM_LANE, lane);
      set.add_value(NPU_PARAM_I_BUF, i_buf);
      set.add_value(NPU_PARAM_O_BUF, o_buf);
      m_param_space.push_back(set);
    }
  }
  return m_param_space;
}

// A single input or output buffer doubles the cost, as loading and computing cannot overlap there.
// The traffic counts whole blocks, including the filled-up last one: 245 blocks of 4096 give
// 1003520.
const npu_perf_data& npu_kernel_eltwise::get_perf(npu_mem_model&) {
  m_perf.gain = m_block;
  m_perf.traffic = sat32(uint64_t{m_blocks} * m_block);
  m_perf.cost = (m_i_buf == 1 || m_o_buf == 1) ? 200 : 100;
  return m_perf;
}

int32_t npu_kernel_eltwise::accumulator_info(int32_t& bits, float& scale) {
  bits = m_wide ? 32 : 16;
  scale = m_out_scale;
  return 0;
}

// Prints coefficients and bias in hexadecimal and again in decimal; std::dec in between restores
// the stream for the decimal line and for the base class.
int32_t npu_kernel_eltwise::generate_ilm_comment(std::ostream& os, int32_t n) {
  os << "//input 1 addr:"
     << "0x" << std::hex << m_mem_info[NPU_DATA_INPUT].addr << ", input 2 addr:"
     << "0x" << m_mem_info[NPU_DATA_INPUT2].addr << "\n";
  os << "//"
     << "coeff1:"
     << "0x" << m_c1 << ", coeff2:"
     << "0x" << m_c2 << ", bias:"
     << "0x" << m_bias << "\n"
     << std::dec;
  os << "//offset1:" << m_offset1 << " offset2:" << m_offset2 << " coeff1:" << m_c1
     << ", coeff2:" << m_c2 << ", bias:" << m_bias << "\n";
  npu_kernel::generate_ilm_comment(os, n);
  dump_op_info(os);
  return 0;
}

// ---- sections --------------------------------------------------------------------------------

int32_t npu_kernel_eltwise::init_dma() {
  // Builds one read that fetches both inputs, then the coefficient and bias loads, then the output
  // write. Replaced sections are deleted after the new one has been allocated, so a failed
  // allocation leaves the old one in place.
  if (!m_desc_configured[NPU_DATA_INPUT] || !m_desc_configured[NPU_DATA_INPUT2])
    return NPU_SECTION_SELECTOR;
  if (m_desc[NPU_DATA_INPUT].compressed || m_desc[NPU_DATA_INPUT2].compressed)
    return NPU_SECTION_SELECTOR;
  npu_mem_info& in1 = m_mem_info[NPU_DATA_INPUT];
  npu_mem_info& in2 = m_mem_info[NPU_DATA_INPUT2];
  // Input 2 is read at a distance from input 1, which only means something inside one buffer.
  if (buffer_of(in1.addr_symbol) != buffer_of(in2.addr_symbol)) {
    log_error("Error: elementwise inputs lie in different buffers");
    return NPU_SECTION_SELECTOR;
  }
  // The distance has to come out positive. With input 1 at 0x5000 and input 2 at 0x1000 the
  // records are exchanged, the read starts at 0x1000 and the distance is 0x4000.
  uint32_t distance = 0;
  if (m_order == ORDER_FORWARD) {
    distance = in2.addr - in1.addr;
  } else if (m_order == ORDER_REVERSED) {
    const npu_mem_info former = in1;
    // m_order stays reversed after the exchange, because the coefficients and opcodes still have
    // to know that input 2 comes first.
    in1.addr = in2.addr;
    in1.addr_symbol = in2.addr_symbol;
    in2 = former;
    distance = former.addr - in1.addr;
  } else {
    return NPU_SECTION_NO_LAYOUT;
  }
  npu_dma_section* read = new (std::nothrow) npu_dma_section_input(m_name + "_input_read_dma_cfg");
  if (!read) return NPU_SECTION_SELECTOR;
  delete m_dma[NPU_DATA_INPUT];
  m_dma[NPU_DATA_INPUT] = read;
  const npu_data_descriptor_i& dd = m_dd[NPU_DATA_INPUT];
  const uint32_t unit = m_block * dd.ddr_bpv;
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_INPUT);
  int32_t status = read->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  status |= read->configure(NPU_DMA_TCM_INFO, &tcm);
  npu_dma_block_movement_11 blocks = eltwise_stream::blocks(unit, m_a, m_b, true, 2);
  // The distance leads from a block of the lower input to its partner in the upper one, so both
  // land side by side in TCM 1, where loop 3 of the CAL source expects them.
  blocks.row_incr = distance;
  blocks.dim0_incr = unit;
  status |= read->configure(NPU_DMA_BLOCK_11, &blocks);
  npu_dma_general_20 general = eltwise_stream::general(dd, m_desc[NPU_DATA_INPUT].is_signed);
  status |= read->configure(NPU_DMA_GENERAL_20, &general);
  if (status != 0) return status;

  if (m_desc_configured[NPU_DATA_COEFF]) {
    status = init_1d_dma(NPU_DATA_COEFF, kCoeffCount * m_dd[NPU_DATA_COEFF].ddr_bpv,
                         m_dd[NPU_DATA_COEFF], 1);
    if (status != 0) return status;
  }
  if (m_desc_configured[NPU_DATA_BIAS]) {
    status = init_1d_dma(NPU_DATA_BIAS, kBiasCount * m_dd[NPU_DATA_BIAS].ddr_bpv,
                         m_dd[NPU_DATA_BIAS], 1);
    if (status != 0) return status;
  }
  // Without an output descriptor the reads alone are a valid result.
  if (!m_desc_configured[NPU_DATA_OUTPUT]) return 0;
  npu_dma_section* write =
      new (std::nothrow) npu_dma_section_output(m_name + "_output_write_dma_cfg");
  if (!write) return NPU_SECTION_SELECTOR;
  delete m_dma[NPU_DATA_OUTPUT];
  m_dma[NPU_DATA_OUTPUT] = write;
  const npu_data_descriptor_i& od = m_dd[NPU_DATA_OUTPUT];
  const uint32_t out_unit = m_block * od.ddr_bpv;
  ddr = dma_ddr(NPU_DATA_OUTPUT);
  status = write->configure(NPU_DMA_DDR_INFO, &ddr);
  npu_dma_tcm_info wt = dma_tcm(od);
  wt.addr_limit = 1;
  // The last block is written at full size too; the header_size added to the output layout makes
  // room for it.
  wt.wr_blk_size = wt.wr_last_blk_size = m_block * od.tcm_bpv;
  status |= write->configure(NPU_DMA_TCM_INFO, &wt);
  blocks = eltwise_stream::blocks(out_unit, m_a, m_b, false, 1);
  blocks.dim0_incr = out_unit;
  status |= write->configure(NPU_DMA_BLOCK_11, &blocks);
  npu_dma_general_20 wg;
  wg.pixel_size = od.ddr_bpv == 1 ? 0 : 3;
  wg.num_cmd_it = 1;
  status |= write->configure(NPU_DMA_GENERAL_20, &wg);
  return status | configure_dlbc(*write, NPU_DATA_OUTPUT);
}

// Loops run from the outermost, 0, to the innermost, 3. For each lane step the input source takes
// a lane of the first block and then the matching lane of the second: with blocks of 256 two-byte
// values and a lane of 64, the offsets are 0, 512, 128, 640 and so on.
int32_t npu_kernel_eltwise::cal_sources(npu_cal_section& cal) const {
  const auto source = [this](npu_cal_source_type id, npu_data_type port) {
    return eltwise_stream::cal_source(id, m_dd[port], m_desc[port], 4);
  };
  const uint32_t steps = m_block / m_lane;
  const uint64_t in_bytes = m_dd[NPU_DATA_INPUT].tcm_bpv;
  const uint64_t tcm1 = static_cast<uint64_t>(npu_hw::tcm_size(NPU_TCM_1));
  npu_cal_data_source in = source(CAL_SOURCE_IN0, NPU_DATA_INPUT);
  // Steps are reduced to the size of TCM 1, as the buffers are reused in a ring. Pairs of 16384
  // bytes with m_a = 6 advance 98304, which in a TCM of 65536 bytes is 32768.
  in.loops[0] = {m_b, static_cast<uint32_t>(2 * m_block * in_bytes * m_a % tcm1)};
  in.loops[1] = {m_a, static_cast<uint32_t>(2 * m_block * in_bytes % tcm1)};
  in.loops[2] = {steps, static_cast<uint32_t>(m_lane * in_bytes)};
  in.loops[3] = {2, static_cast<uint32_t>(m_block * in_bytes)};
  in.iter_cnt_max = in.iter_cnt_done_sync = 2 * steps;
  int32_t status = cal.configure(CAL_CONFIG_DATA_SOURCE, &in);
  npu_cal_data_source co = source(CAL_SOURCE_IN1, NPU_DATA_COEFF);
  co.loops[0] = {m_b, 0};
  co.loops[1] = {m_a, 0};
  co.loops[2] = {steps, 0};
  // Half of the coefficients is one row, so this step moves on to the row of the second block.
  co.loops[3] = {2, kCoeffCount * m_dd[NPU_DATA_COEFF].tcm_bpv / 2};
  status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &co);
  npu_cal_data_source bi = source(CAL_SOURCE_IN2, NPU_DATA_BIAS);
  bi.loops[0] = {m_b, 0};
  bi.loops[1] = {m_a, 0};
  bi.loops[2] = {steps, 0};
  bi.loops[3] = {1, 0};
  status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &bi);
  const uint32_t out_bytes = m_dd[NPU_DATA_OUTPUT].tcm_bpv;
  npu_cal_data_source out = source(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  out.rollover = 1;
  out.loops[0] = {m_b, 0};
  // Output buffers are reused in turn: 10 blocks in 4 buffers take 3 rounds.
  out.loops[1] = {static_cast<uint32_t>(ceil_div(m_a, m_o_buf)), 0};
  out.loops[2] = {m_o_buf, m_block * out_bytes};
  out.loops[3] = {steps, m_lane * out_bytes};
  // Half the count of the input source, since two input lanes make one output lane.
  out.iter_cnt_max = out.iter_cnt_done_sync = steps;
  return status | cal.configure(CAL_CONFIG_DATA_SOURCE, &out);
}

int32_t npu_kernel_eltwise::cal_loaders(npu_cal_section& cal) const {
  const bool v1 = npu_hw::VERSION == NPU_VERSION_1_1;
  using cal_build::loader;
  // A lane of 64 two-byte values is 1024 bits, which one load covers except on version 1.1.
  npu_cal_data_loader l0 = loader(0, (m_lane == 64 && !v1) ? CAL_LOAD_LD1024 : CAL_LOAD_LDWIDE);
  npu_cal_data_loader l1 = loader(1, CAL_LOAD_LDMCAST);
  // The biases load with the first block; on 1.1 in two halves.
  npu_cal_data_loader l2 = loader(2, v1 ? CAL_LOAD_LDMCAST : CAL_LOAD_LDMCASTD);
  l2.entries[0].predicate = kFirstBlock;
  // The second entry copies the first, predicate included, and differs in its order, so the two
  // halves load one after the other.
  if (v1) {
    l2.entry_count = 2;
    l2.entries[0].order = 1;
    l2.entries[1] = l2.entries[0];
    l2.entries[1].order = 2;
  }
  int32_t status = cal.configure(CAL_CONFIG_DATA_LOADER, &l0);
  status |= cal.configure(CAL_CONFIG_DATA_LOADER, &l1);
  return status | cal.configure(CAL_CONFIG_DATA_LOADER, &l2);
}

// Chooses the opcode for the first and second block in memory. In a subtraction the subtracting
// one goes to whichever block holds input 2; with an unknown order the sign could not be placed,
// so that is an error.
int32_t npu_kernel_eltwise::operation_kinds(uint32_t& first, uint32_t& second) const {
  // A subtraction subtracts in the operation of the block that holds input 2.
  first = CAL_KIND_MEAC;
  second = CAL_KIND_MIAC;
  if (m_op_type == NPU_OP_ELEMENTWISE_SUB) {
    if (m_order == ORDER_FORWARD)
      second = CAL_KIND_MISUB;
    else if (m_order == ORDER_REVERSED)
      first = CAL_KIND_MESUB;
    else
      return NPU_SECTION_NO_LAYOUT;
  } else if (m_op_type != NPU_OP_ELEMENTWISE_ADD) {
    return NPU_SECTION_SELECTOR;
  }
  return NPU_SECTION_OK;
}

// The first operation starts the accumulator with the bias and the second continues without one,
// so the bias enters once per output value.
int32_t npu_kernel_eltwise::cal_operator(npu_cal_section& cal, uint32_t first,
                                         uint32_t second) const {
  npu_cal_data_operator ops{};
  ops.op_count = 2;
  ops.ops[0] =
      cal_operation(0, first, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_IN2, 1, true, kFirstBlock);
  ops.ops[1] = cal_operation(0, second, CAL_SOURCE_IN0, CAL_SOURCE_IN1, CAL_SOURCE_NONE, 0, true,
                             kSecondBlock);
  return cal.configure(CAL_CONFIG_OPERATOR, &ops);
}

int32_t npu_kernel_eltwise::cal_activation(npu_cal_section& cal, uint32_t kind) const {
  const uint8_t rnd = m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0;
  // The activation waits for the second block, because before that the accumulator holds one input
  // and the bias alone.
  npu_cal_activation act =
      cal_build::activation(CAL_SOURCE_OUT1, kind, kLastBlock, CAL_SOURCE_NONE);
  npu_cal_activation_setup::fill_nl(m_activation, rnd, m_activation.k, m_lane,
                                    m_desc[NPU_DATA_OUTPUT].is_signed, act.entries[0].params.nl);
  return cal.configure(CAL_CONFIG_ACTIVATION, &act);
}

// Reads the descriptors and block split that derive left behind, and m_order as init_dma used it.
// An unsupported operation or activation returns at once with its own status, ahead of the codes
// collected so far.
int32_t npu_kernel_eltwise::init_cal() {
  npu_cal_section* cal = make_cal_section();
  if (!cal) return NPU_SECTION_SELECTOR;
  int32_t status = cal_sources(*cal) | cal_loaders(*cal);
  uint32_t first = 0, second = 0;
  const int32_t kinds = operation_kinds(first, second);
  if (kinds != 0) return kinds;
  status |= cal_operator(*cal, first, second);
  const int32_t kind = get_cal_activation_type();
  if (kind < 0) return NPU_SECTION_VALUE;
  status |= cal_activation(*cal, static_cast<uint32_t>(kind));
  return status | eltwise_stream::store_output(*cal, m_dd[NPU_DATA_OUTPUT].tcm_bpv, m_lane);
}
