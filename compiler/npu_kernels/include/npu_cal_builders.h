#ifndef NPU_CAL_BUILDERS_H
#define NPU_CAL_BUILDERS_H

#include <cstdint>

#include "npu_cal_config.h"
#include "npu_dma_descriptors.h"
#include "npu_quantization_type.h"

// Records of the kernels' CAL programs that every family builds the same way. Where the families
// differ, the difference is a parameter.
namespace cal_build {

// A data source of stream `id` over the TCM placement `dd`: memory, start address, sync and value
// width come from the descriptor, the value format from the caller, who says which tensor its
// stream takes quantisation, offset and signedness from. Loops, counts and the reset loop are the
// caller's.
inline npu_cal_data_source source(npu_cal_source_type id, const npu_data_descriptor_i& dd,
                                  npu_quantization_type quant, int32_t offset, uint8_t is_signed) {
  npu_cal_data_source s{};
  s.source_id = id;
  s.mem_sel = static_cast<uint32_t>(dd.tcm);
  s.loop0_init = dd.tcm_addr;
  s.lm_en = s.sync_en = dd.enable_sync;
  s.num_sync_buffer = dd.sync_buf_count;
  s.bit_width = 8 * dd.tcm_bpv;
  s.is_signed = is_signed;
  s.quant_type = quant;
  s.offset = offset;
  return s;
}

}  // namespace cal_build

#endif
