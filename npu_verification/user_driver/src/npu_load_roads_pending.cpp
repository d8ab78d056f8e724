// Load roads this driver cannot take yet: serialised images and model blobs compiled on the
// device. Each answers "not possible for this model" until its own source
// replaces these definitions.

#include "npu_load_roads.h"

#include "os_api.h"

// Answers the allocator, image and model-compile calls of the load road without doing their work.
// The allocator pair reports success while init leaves a null pointer in *out, so its callers must
// accept a null allocator. The two functions that would produce network objects return
// NPU_STS_NOT_SUPPORTED and clear the layer map on the way.
npu_sts_t npu_allocator_init(zor_nn_allocator_android** out) {
    if (out != nullptr) *out = nullptr;
    return NPU_STS_SUCCESS;
}

npu_sts_t npu_allocator_deinit(zor_nn_allocator_android* allocator) {
    (void)allocator;
    return NPU_STS_SUCCESS;
}

extern "C" npu_sts_t npu_deserialize_network(npu_network_objects_t* objects, const void* image,
                                             uint32_t image_size, uint32_t** layer_map) {
    (void)objects;
    (void)image;
    (void)image_size;
    // Cleared so that a caller which frees the map after a failure finds null there. The objects
    // are left as they came.
    if (layer_map != nullptr) *layer_map = nullptr;
    return NPU_STS_NOT_SUPPORTED;
}

extern "C" npu_sts_t npu_compile_get_objs(const void* model, uint32_t model_size,
                                          struct _npu_layer_descriptor* descriptors, uint32_t num_descriptors,
                                          uint32_t hw_version, struct zor_nn_allocator_android* allocator,
                                          npu_load_buffer_t* intermediate, npu_load_buffer_t* network,
                                          npu_memory_t* ubo, uint32_t* num_inputs, _npu_buffer_v2_t** inputs,
                                          uint32_t* num_outputs, _npu_buffer_v2_t** outputs,
                                          uint32_t* num_layers, uint32_t** layer_map, uint32_t compile_flags) {
    (void)model;
    (void)model_size;
    (void)descriptors;
    (void)num_descriptors;
    (void)hw_version;
    (void)allocator;
    (void)intermediate;
    (void)network;
    (void)ubo;
    (void)num_inputs;
    (void)inputs;
    (void)num_outputs;
    (void)outputs;
    (void)num_layers;
    (void)compile_flags;
    // The layer map is the one output reset here. Buffers, counts and record arrays keep the
    // caller's values, so they must be initialised before the call if the failure path reads them.
    if (layer_map != nullptr) *layer_map = nullptr;
    OS_LOG(OS_LOG_ERROR, "npu_compile_get_objs: compiling model blobs on the device is not available");
    return NPU_STS_NOT_SUPPORTED;
}
