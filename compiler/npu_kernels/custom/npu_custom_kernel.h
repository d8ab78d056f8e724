#ifndef NPU_CUSTOM_KERNEL_H
#define NPU_CUSTOM_KERNEL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_custom_cmd_section.h"
#include "npu_export.h"
#include "npu_kernel.h"

// Kernel of an operation the compute array does not implement: one custom command section and a
// one-step control program. No tiling and no cost.
//
// Lifecycle: the custom target configures the ports' descriptors and memory records,
// configure_tensor per tensor, configure_op_params, setup_data_layout; then initialize(true),
// generate_ilm and get_npu_obj. reset() drops the control program only: the command section is
// part of the kernel.
class NPU_EXPORT npu_custom_kernel : public npu_kernel {
 public:
  npu_custom_kernel(const std::string& name, uint32_t opcode);

  int32_t generate_ilm(std::ostream& os) override;
  int32_t get_npu_obj(npu_bin_obj& obj) override;
  int32_t initialize(bool full) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t init_cpc() override;
  int32_t init_dma() override;
  int32_t init_cal() override;

  int32_t configure_tensor(npu_data_type port, const npu_custom_tensor& tensor);
  virtual int32_t setup_data_layout();
  virtual int32_t configure_op_params(std::vector<uint32_t>& params);
  virtual int32_t init_custom();

  const npu_custom_cmd_section& custom_section() const { return m_custom; }

 private:
  npu_custom_cmd_section m_custom;
};

#endif
