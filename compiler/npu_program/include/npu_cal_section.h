#ifndef NPU_CAL_SECTION_H
#define NPU_CAL_SECTION_H

#include <cstdint>
#include <ostream>
#include <string>

#include "npu_cal_section_1_1.h"
#include "npu_export.h"

// The CAL section kernels construct. Every operation below reads npu_hw::VERSION when it runs:
// 1 gives the hardware-1.1 body of the base, any other value the hardware-2.0 one. Lifecycle and
// callers are those of npu_cal_section_1_1; the assembler calls get_size before
// generateUboSection, which on 2.0 pads the block to a multiple of 32 bytes.
class NPU_EXPORT npu_cal_section : public npu_cal_section_1_1 {
 public:
  explicit npu_cal_section(const std::string& name);
  ~npu_cal_section() override;

  int generateUboSection(std::ostream& os) override;
  int get_size(int& size) override;

  int generate_sigb(const npu_cal_data_source& source) override;
  int generate_load(const npu_cal_data_loader& loader) override;
  int generate_cub(const npu_cal_data_operator& op) override;
  int generate_store(npu_cal_data_store& store) override;
  int generate_nonlb(npu_cal_activation& activation) override;
  int generate_dmib() override;

  int generate_sigb_ubo(std::ostream& os) override;
  int generate_load_ubo(std::ostream& os) override;
  int generate_cub_ubo(std::ostream& os) override;
  int generate_store_ubo(std::ostream& os) override;
  int generate_dmib_ubo(std::ostream& os) override;
  int generate_nonlb_ubo(std::ostream& os) override;

 protected:
  int generateUboSection_2_0(std::ostream& os);
  int generate_sigb_2_0(const npu_cal_data_source& source);
  int generate_load_2_0(const npu_cal_data_loader& loader);
  int generate_cub_2_0(const npu_cal_data_operator& op);
  int generate_store_2_0(npu_cal_data_store& store);
  int generate_nonlb_2_0(npu_cal_activation& activation);
  int generate_dmib_2_0();
  int generate_cub_ubo_2_0(std::ostream& os);

  // Filler bytes of 0xFF after the 2.0 block, decided by get_size.
  uint32_t pad_bytes;
};

#endif
