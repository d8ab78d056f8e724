#ifndef NPU_STORAGE_UTILS_H
#define NPU_STORAGE_UTILS_H

/* The data image of an older precompiled network: every layer's weights, biases, scales, slopes
 * and resize tables, converted from the client's layer descriptors into the quantisation, width
 * and tile order the metadata asks for, at the offsets the metadata gives. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* image holds the network descriptor's data size in bytes, cleared by the caller; the context
 * carries the parsed metadata. 0, -1000, -1002, -1004 or -1005 (unknown layer type). */
NPU_EXPORT npu_sts_t ParseLayersToDDRImg(uint8_t* image, npu_network_context_t* context);

NPU_EXTERN_C_END

#endif
