#ifndef NPU_LAYER_DESCRIPTOR_H
#define NPU_LAYER_DESCRIPTOR_H

/* The client's description of one network layer: its name, layer type and, at places that
 * depend on the layer type, blocks that point at its weights, biases or slopes in client memory.
 * 688 bytes on the 32-bit target; a 64-bit build widens the data pointers. */

#include <stddef.h>
#include <stdint.h>

#include "npu_records.h"

NPU_EXTERN_C_BEGIN

#define NPU_LAYER_NAME_SIZE 128u

/* One data array in client memory, in the client's quantisation. */
typedef struct npu_layer_data_block {
  _quantize_cfg_t quant;
  uint32_t size; /* bytes */
  const void* data;
} npu_layer_data_block_t;

/* Byte offset of the parameter words; parameter word i lies at 140 + 4 x i. */
#define NPU_LAYER_PARAM_OFFSET 140u
#define NPU_LAYER_PARAM_WORD(byte_offset) (((byte_offset)-NPU_LAYER_PARAM_OFFSET) / 4u)

typedef struct _npu_layer_descriptor {
  uint32_t reserved0;
  char name[NPU_LAYER_NAME_SIZE];
  uint32_t layer_type;
  uint32_t node_id;
  union {
    uint32_t words[137];
    /* layer types 3, 8 and 18: weights at 452, bias at 608 */
    struct {
      uint32_t params[78];
      npu_layer_data_block_t weights;
      uint32_t params2[29];
      npu_layer_data_block_t bias;
      uint32_t params3[10];
    } a;
    /* layer types 5 and 6: weights at 484, bias at 640 */
    struct {
      uint32_t params[86];
      npu_layer_data_block_t weights;
      uint32_t params2[29];
      npu_layer_data_block_t bias;
      uint32_t params3[2];
    } b;
    /* layer type 11: slopes at 452 */
    struct {
      uint32_t params[78];
      npu_layer_data_block_t slope;
    } slope;
  } u;
} _npu_layer_descriptor_t;

NPU_EXTERN_C_END

NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, name) == 4, "layer name at 4");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, layer_type) == 132, "layer type at 132");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, node_id) == 136, "node id at 136");
#if UINTPTR_MAX == 0xFFFFFFFFu
NPU_RECORD_ASSERT(sizeof(npu_layer_data_block_t) == 40, "data block is 40 bytes");
NPU_RECORD_ASSERT(sizeof(_npu_layer_descriptor_t) == 688, "layer descriptor is 688 bytes");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u) == 140, "parameters at 140");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u.a.weights) == 452, "block at 452");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u.a.bias) == 608, "block at 608");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u.b.weights) == 484, "block at 484");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u.b.bias) == 640, "block at 640");
NPU_RECORD_ASSERT(offsetof(_npu_layer_descriptor_t, u.slope.slope) == 452, "slopes at 452");
#endif

#endif
