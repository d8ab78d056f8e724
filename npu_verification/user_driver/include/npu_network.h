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
NPU_EXPORT npu_sts_t npu_get_buffer_desc(uint32_t handle, uint32_t buffer_id,
                                         _npu_buffer_desc_v2_t* description, uint32_t* size);

/* Network meta data of an older precompiled network. */
typedef struct npu_network_meta_data {
  uint32_t header[8];  /* words of the older metadata header */
  uint32_t context[4]; /* two layer counts and two buffer fields */
  host_ubo_var_info_t input;
  host_ubo_var_info_t output;
} npu_network_meta_data_t;

NPU_EXPORT npu_sts_t npu_get_network_meta_data(uint32_t handle, npu_network_meta_data_t* meta);

/* Debug aid: writes the request's layer descriptors to "./layer_descriptor_extract.bin" and their
 * constant data to "./weights_and_biases_extract.bin". */
NPU_EXPORT npu_sts_t npu_extract_layers_and_coeff(const npu_load_network_param_t* request);

/* Serialised network images of networks loaded from a model blob or an image: the size of the
 * image, and the image written with the request that loaded the network (its model's first 28
 * bytes, performance mode, priority and flags). -1005 for a network that is not serialisable;
 * -1002 for a buffer smaller than the image or a model below 28 bytes. An image loads again
 * through npu_load_network without compiling. */
NPU_EXPORT npu_sts_t npu_get_serialize_network_size(uint32_t handle, uint32_t* size);
NPU_EXPORT npu_sts_t npu_serialize_network(npu_load_network_param_t* request, uint32_t handle,
                                           void* image, uint32_t image_size);
/* 0 when the image's header belongs to this model and matches the running library's versions,
 * else -1000. The header is not length checked: the caller holds at least 64 bytes of each. */
NPU_EXPORT npu_sts_t npu_validate_serialized_network_hdr(const void* image, const void* model);

/* A request to give a model blob new input dimensions; eight words on the device. */
typedef struct npu_resize_network_param {
  int32_t dims[4];         /* new input shape N, H, W, C */
  const void* model;       /* version-2 model blob; its header's size word bounds the read */
  uint32_t size_hint;      /* the new blob is padded with zero bytes up to this size */
  void* new_model;         /* out: os_mem_alloc'd, released by npu_resize_network_deinit */
  uint32_t new_model_size; /* out */
} npu_resize_network_param_t;

/* Writes a resized model blob without weight data (the load takes weights and biases from its
 * layer descriptors as before). 0; -1005 for a missing or older model; -1000 or -1004. Neither
 * call opens the driver. */
NPU_EXPORT npu_sts_t npu_resize_network_init(npu_resize_network_param_t* param);
/* Frees the new model; -1000 when there is none. */
NPU_EXPORT npu_sts_t npu_resize_network_deinit(npu_resize_network_param_t* param);

/* Version of the compiler that compiles model blobs on the device. */
NPU_EXPORT uint32_t get_nnc_compiler_version(void);

NPU_EXTERN_C_END

#if UINTPTR_MAX == 0xFFFFFFFFu
NPU_RECORD_ASSERT(sizeof(npu_resize_network_param_t) == 32, "resize request is eight words");
NPU_RECORD_ASSERT(offsetof(npu_resize_network_param_t, new_model) == 24, "new model at word 6");
#endif

#endif
