#ifndef NPU_NETWORK_H
#define NPU_NETWORK_H

/* Networks: load, unload, buffers for their inputs and outputs, and queries. */

#include <stdint.h>

#include "npu_buffer_v1.h"
#include "npu_export.h"
#include "npu_layer_descriptor.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* API load flags of npu_network_objects_t and npu_load_network_param_t. */
#define NPU_LOAD_FLAG_NO_COMPRESSION 0x20u
#define NPU_LOAD_FLAG_SINGLE_UBO 0x01000000u /* load one object copy even on hardware 2.0 */
#define NPU_LOAD_FLAG_DUAL_UBO 0x02000000u   /* set by the load when it uses two object copies */
#define NPU_LOAD_FLAGS_NO_DUAL 0x0D000000u

/* Models whose first word is at least this take the version-2 road. */
#define NPU_MODEL_VERSION_2 0x20000u

/* Loads a model (a serialised image, a model blob or an older precompiled network). */
NPU_EXPORT npu_sts_t npu_load_network(npu_load_network_param_t* request, uint32_t* handle);
/* Loads objects the client compiled; the client keeps their buffers and arrays. May set
 * NPU_LOAD_FLAG_DUAL_UBO in objects->load_flags. */
NPU_EXPORT npu_sts_t npu_load_network_v2(npu_network_objects_t* objects, uint32_t* handle);
NPU_EXPORT npu_sts_t npu_unload_network(uint32_t handle);

/* Flags of npu_alloc_buffer_v2_req_t. */
#define NPU_ALLOC_FLAG_DESC_GIVEN 0x1u /* the caller filled the buffer's size and description */
#define NPU_ALLOC_FLAG_NO_DSP 0x2u     /* no DSP mapping */

typedef struct npu_alloc_buffer_v2_req {
    uint32_t handle;
    _npu_buffer_v2_t* buffer;
    uint32_t flags;
} npu_alloc_buffer_v2_req_t;

typedef struct npu_free_buffer_v2_req {
    uint32_t handle;
    _npu_buffer_v2_t* buffer;
} npu_free_buffer_v2_req_t;

typedef struct npu_alloc_buffer_req {
    uint32_t handle;
    npu_buffer_v1_t* buffer;
    uint32_t reserved[2]; /* reach only the ION allocation, which ignores them */
} npu_alloc_buffer_req_t;

typedef struct npu_free_buffer_req {
    uint32_t handle;
    npu_buffer_v1_t* buffer;
} npu_free_buffer_req_t;

/* Buffers for a loaded network's inputs and outputs. A freed buffer of a loaded network is
 * released by a later allocation for that network once 501 ms old, or at its unload. */
NPU_EXPORT npu_sts_t npu_alloc_buffer_v2(npu_alloc_buffer_v2_req_t* request);
NPU_EXPORT npu_sts_t npu_free_buffer_v2(npu_free_buffer_v2_req_t* request);
NPU_EXPORT npu_sts_t npu_alloc_buffer(npu_alloc_buffer_req_t* request);
NPU_EXPORT npu_sts_t npu_free_buffer(npu_free_buffer_req_t* request);

/* Plain ION memory of mem->size bytes, CPU mapped, not mapped into the accelerator. */
NPU_EXPORT npu_sts_t npu_alloc_memory(npu_memory_t* mem);
NPU_EXPORT npu_sts_t npu_free_memory(npu_memory_t* mem);

/* Wildcard buffer ids of npu_get_buffer_desc: the only input, the only output. */
#define NPU_BUFFER_ID_ONLY_INPUT 0x80000000u
#define NPU_BUFFER_ID_ONLY_OUTPUT 0x40000000u
#define NPU_BUFFER_FORMAT_QUERIED 7u

NPU_EXPORT npu_sts_t npu_get_num_buffers(uint32_t handle, uint32_t* inputs, uint32_t* outputs);
NPU_EXPORT npu_sts_t npu_get_buffer_ids(uint32_t handle, uint32_t* input_ids, uint32_t max_inputs,
                                        uint32_t* output_ids, uint32_t max_outputs);
NPU_EXPORT npu_sts_t npu_get_buffer_desc(uint32_t handle, uint32_t buffer_id, _npu_buffer_desc_v2_t* description,
                                         uint32_t* size);

/* Network meta data of an older precompiled network. */
typedef struct npu_network_meta_data {
    uint32_t header[8];     /* words of the older metadata header */
    uint32_t context[4];    /* two layer counts and two buffer fields */
    host_ubo_var_info_t input;
    host_ubo_var_info_t output;
} npu_network_meta_data_t;

NPU_EXPORT npu_sts_t npu_get_network_meta_data(uint32_t handle, npu_network_meta_data_t* meta);

/* Debug aid: writes the request's layer descriptors to "./layer_descriptor_extract.bin" and their
 * constant data to "./weights_and_biases_extract.bin". */
NPU_EXPORT npu_sts_t npu_extract_layers_and_coeff(const npu_load_network_param_t* request);

NPU_EXTERN_C_END

#endif
