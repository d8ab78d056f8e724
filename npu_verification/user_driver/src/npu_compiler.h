#ifndef NPU_COMPILER_H
#define NPU_COMPILER_H

// The driver's bridge to the compiler: layer descriptors into layer records, compiler statuses
// into driver statuses, compiler tensors into input and output records, and the accelerator
// layers' map onto the client's layers. npu_compile_get_objs (npu_load_roads.h) drives them.

#include <stdint.h>

#include <vector>

#include "npu_layer_descriptor.h"
#include "npu_network.h"
#include "npu_records.h"
#include "npu_status.h"
#include "zor_nn_compile_info.h"
#include "zor_nn_layer_info.h"

class zor_nn_quant;
class zor_nn_tensor;

// Appends one record per descriptor whose layer type carries data blocks; the blocks point into
// the client's memory. 0; -1002 for count 0 or a null array (nothing appended); -1004 when the
// records cannot be held.
npu_sts_t translate_layer_desc(unsigned int count, _npu_layer_descriptor_t* descriptors,
                               std::vector<zor_nn_layer_info>& layers);

// Compiler status to driver status.
npu_sts_t convert_zor_err(int status);

// One record per io item, inputs and outputs apart, each with accelerator memory of its own.
// 0, 1 (no memory) or the status of translate_tensor_to_buffer; on failure both arrays are null
// and nothing is kept.
int convert_io_obj(zor_nn_io_info& io, unsigned int* input_count, _npu_buffer_v2_t** inputs,
                   unsigned int* output_count, _npu_buffer_v2_t** outputs);
// Describes the tensor in three dimension records and gives the record mapped ION memory of the
// record's size. 0 or 5.
int translate_tensor_to_buffer(zor_nn_tensor* tensor, _npu_buffer_v2_t* record);

// The compiler's record from the driver's setting.
void convert_quant_info(_quantize_cfg_t* cfg, zor_nn_quant* quant);

// Replaces every map entry but 0xFFFFFFFF (node ids) by the index of the last descriptor naming
// that node, 0 when none does. Only this call's descriptors count.
void remap_stat_lut(unsigned int count, _npu_layer_descriptor_t* descriptors, unsigned int hw_count,
                    unsigned int* map);

// Logs a description at level 8.
void print_buffer_info(_npu_buffer_desc_v2_t* desc);

// The work of npu_resize_network_init on a checked request: 0, -1000 or -1004.
npu_sts_t npu_resize_graph(npu_resize_network_param_t* param);

#endif
