/*
 * Wraps a custom command section as a kernel: tensors and parameters are forwarded to the section,
 * addresses follow during a full initialisation, and a control program that names the section is
 * built last. The DMA, CAL and accumulator hooks do nothing and report success.
 */
#include "npu_custom_kernel.h"

#include <new>

#include "npu_hw.h"
#include "tiled/tiled_math.h"

npu_custom_kernel::npu_custom_kernel(const std::string& name, uint32_t opcode)
    : npu_kernel(name, NPU_OP_CUSTOM), m_custom(name + "_custom", opcode) {}

int32_t npu_custom_kernel::accumulator_info(int32_t&, float&) { return 0; }

int32_t npu_custom_kernel::init_dma() { return 0; }

int32_t npu_custom_kernel::init_cal() { return 0; }

int32_t npu_custom_kernel::configure_tensor(npu_data_type port, const npu_custom_tensor& tensor) {
  return m_custom.configure_tensor(port, tensor);
}

int32_t npu_custom_kernel::configure_op_params(std::vector<uint32_t>& params) {
  return m_custom.configure_op_params(params);
}

int32_t npu_custom_kernel::setup_data_layout() {
  for (uint32_t port = 0; port < PORT_COUNT; ++port) {
    // Ports without a descriptor and layouts that are already configured are left alone.
    if (!m_desc_configured[port] || m_layout_configured[port]) continue;
    const npu_tensor_descriptor& d = m_desc[port];
    npu_data_layout_descriptor l;
    l.num_dims = 4;
    l.dims[0] = {3, static_cast<uint32_t>(npu_hw::NUM_CUS), 0, 0};
    l.dims[1] = {1, d.x, 0, 0};
    // Channels round up to whole compute-unit groups: 33 channels on 32 units need 2.
    l.dims[2] = {3, static_cast<uint32_t>(tiled_math::ceil_div(d.ni, npu_hw::NUM_CUS)), 0, 0};
    l.dims[3] = {2, d.y, 0, 0};
    store_data_layout(static_cast<npu_data_type>(port), l);
  }
  return 0;
}

// Reads m_mem_info, so initialize must have filled it first; patch information follows once the
// addresses are in place.
int32_t npu_custom_kernel::init_custom() {
  int32_t status = 0;
  for (uint32_t port = 0; port < PORT_COUNT; ++port) {
    if (!m_desc_configured[port]) continue;
    const npu_mem_info& m = m_mem_info[port];
    status |= m_custom.configure_mem_info(static_cast<npu_data_type>(port), m.addr, m.addr_symbol);
  }
  return status | m_custom.configure_patch_info();
}

int32_t npu_custom_kernel::init_cpc() {
  if (!m_cpc) {
    m_cpc = new (std::nothrow) npu_cpc_section(m_name + "_cpc", true);
    if (!m_cpc) return NPU_SECTION_SELECTOR;
  }
  npu_cpc_config_data data;
  data.valid = true;
  data.tcm = 0;
  data.name = m_custom.getName().c_str();
  data.no_sync = 0;
  m_cpc->configure(NPU_CPC_CUSTOM, data);
  return 0;
}

// A light run does nothing, and a full run does its work once. A failed step skips the rest and
// leaves m_initialized false, so a later full call starts over; init_cpc then reuses its section.
int32_t npu_custom_kernel::initialize(bool full) {
  if (!full || m_initialized) return 0;
  for (uint32_t i = 0; i < PORT_COUNT; ++i) m_mem_info[i] = configured_mem_info(i);
  int32_t status = init_dlbc_addr();
  if (status == 0) status = init_custom();
  if (status == 0) status = init_cpc();
  m_initialized = status == 0;
  return status;
}

// Needs the control program from init_cpc, and writes it ahead of the command section.
int32_t npu_custom_kernel::generate_ilm(std::ostream& os) {
  if (!m_cpc) return NPU_SECTION_VALUE;
  generate_ilm_comment(os, 0);
  const int32_t status = m_cpc->generate(os);
  if (status != 0) return status;
  return m_custom.generate(os);
}

int32_t npu_custom_kernel::get_npu_obj(npu_bin_obj& obj) {
  obj = npu_bin_obj();
  obj.cpc_section = m_cpc;
  // Points into this kernel, so the object must not outlive it.
  obj.custom_section = &m_custom;
  return 0;
}
