#ifndef NPU_BIN_OBJ_H
#define NPU_BIN_OBJ_H

#include "npu_data_type.h"

class npu_section;
class npu_dma_section;
class npu_cpc_section;
class npu_custom_cmd_section;

// The program sections of one compiled layer, owned by its kernel and lent to the object
// assembler. Absent sections are null. DMA slot k belongs to kernel port k (npu_data_type).
struct npu_bin_obj {
  npu_section* cal_section = nullptr;
  npu_dma_section* dma_section[NPU_DATA_TYPE_COUNT] = {};
  npu_cpc_section* cpc_section = nullptr;
  npu_custom_cmd_section* custom_section = nullptr;
};

#endif
