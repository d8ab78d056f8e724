#ifndef NPU_LEGACY_LOAD_H
#define NPU_LEGACY_LOAD_H

// What the network release needs from the older road.

#include "npu_records.h"

NPU_EXTERN_C_BEGIN

// Handle under which a parse-only load enters its network.
#define NPU_PARSE_ONLY_HANDLE 1002u

// Releases the older road's parts of a context: metadata, blob copy, data image, patch buffer,
// memory information and the network data of a bare object.
void npu_release_network_ctx_v1(npu_network_context_t* context);

NPU_EXTERN_C_END

#endif
