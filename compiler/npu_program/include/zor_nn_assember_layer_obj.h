#ifndef ZOR_NN_ASSEMBER_LAYER_OBJ_H
#define ZOR_NN_ASSEMBER_LAYER_OBJ_H

#include <cstdint>

#include "npu_bin_obj.h"
#include "npu_data_type.h"

// One layer inside a chunk: the borrowed sections and where their blocks lie in their areas.
struct zor_nn_assember_layer_obj {
  npu_bin_obj sections;
  uint32_t cal_size = 0;  // as the CAL section reports it, prefix included
  uint32_t cal_offset = 0;
  uint32_t dma_offset[NPU_DATA_TYPE_COUNT] = {};
  uint32_t custom_offset = 0;
  // The sizes the sections reported, against which their blocks are checked when written.
  uint32_t dma_size[NPU_DATA_TYPE_COUNT] = {};
  uint32_t cpc_size = 0;  // prefix included
  uint32_t custom_size = 0;
};

#endif
