#ifndef NPU_CUSTOM_CMD_SECTION_H
#define NPU_CUSTOM_CMD_SECTION_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_custom_cmd_base.h"
#include "npu_data_type.h"
#include "npu_export.h"
#include "npu_section.h"

// Command list of a layer that runs a user-defined operation (section kind 6). Its tensors'
// address words become patch records of area kind 6.
//
// Lifecycle, in the custom kernel's order: construction, configure_tensor per tensor,
// configure_op_params, configure_mem_info per tensor, configure_patch_info once all addresses are
// known (again rebuilds the records). The assembler then asks get_size (adds to what it is
// given), get_patch_info and generateUboSection; the dump stage calls generate.
class NPU_EXPORT npu_custom_cmd_section : public npu_section, public npu_custom_cmd_base {
 public:
  npu_custom_cmd_section(const std::string& name, unsigned opcode);
  ~npu_custom_cmd_section() override;

  int generate(std::ostream& os) override;
  int generateUboSection(std::ostream& os) override;
  int get_size(int& size) override;

  // Appends the values to the parameters.
  virtual int configure_op_params(std::vector<unsigned>& params);

  // Type 4 sets the one output, any other type up to 5 its input slot; NPU_SECTION_VALUE
  // otherwise.
  int configure_tensor(npu_data_type type, const npu_custom_tensor& tensor);
  // The address and a copy of its symbol text; NPU_SECTION_VALUE for an absent tensor or a type
  // above 5.
  int configure_mem_info(npu_data_type type, unsigned address, const std::string& symbol);
  int configure_patch_info();
  int configure_tensor_patch_info(npu_custom_tensor& tensor, uint32_t location);
  // Adds one tensor's block size.
  int get_tensor_size(int& size, const npu_custom_tensor& tensor) const;

  static void write_custom_ubo(std::ostream& os, uint32_t value);
  static void write_custom_ubo(std::ostream& os, int32_t value);
  static void write_custom_ubo(std::ostream& os, float value);

 private:
  static uint32_t block_size(const npu_custom_tensor& tensor);
  void write_tensor(std::ostream& os, const npu_custom_tensor& tensor) const;
  void print_tensor(std::ostream& os, const npu_custom_tensor& tensor) const;
  uint32_t valid_inputs() const;
};

#endif
