#ifndef NPU_LOAD_ROADS_H
#define NPU_LOAD_ROADS_H

// The sources of a network's compiled objects that the load road calls: the serialised image,
// the compile bridge with its allocator, and the older precompiled network.

#include <stdint.h>

#include "npu_records.h"
#include "npu_status.h"

struct zor_nn_allocator_android;

// The allocator the compiler allocates a network's buffers from; lives until the unload.
// 0; -1002 for a null out; -1004 when it cannot be made (*out null). Deinit accepts null.
npu_sts_t npu_allocator_init(zor_nn_allocator_android** out);
npu_sts_t npu_allocator_deinit(zor_nn_allocator_android* allocator);

NPU_EXTERN_C_BEGIN

// Rebuilds the objects from a serialised image; -1005 when the data is not an acceptable image.
// The layer map (os_mem_alloc) passes to the caller.
npu_sts_t npu_deserialize_network(npu_network_objects_t* objects, const void* image,
                                  uint32_t image_size, uint32_t** layer_map);

// Compiles a model blob into the objects; the layer map (os_mem_alloc) passes to the caller.
npu_sts_t npu_compile_get_objs(const void* model, uint32_t model_size,
                               struct _npu_layer_descriptor* descriptors, uint32_t num_descriptors,
                               uint32_t hw_version, struct zor_nn_allocator_android* allocator,
                               npu_load_buffer_t* intermediate, npu_load_buffer_t* network,
                               npu_memory_t* ubo, uint32_t* num_inputs, _npu_buffer_v2_t** inputs,
                               uint32_t* num_outputs, _npu_buffer_v2_t** outputs,
                               uint32_t* num_layers, uint32_t** layer_map, uint32_t compile_flags);

// Compile flag of npu_compile_get_objs: plan compression of constant data.
#define NPU_COMPILE_FLAG_COMPRESSION 16u

// Loads a model whose first word is below 0x20000.
npu_sts_t npu_load_network_v1(npu_load_network_param_t* request, uint32_t* handle);

NPU_EXTERN_C_END

#endif
