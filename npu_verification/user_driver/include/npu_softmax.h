#ifndef NPU_SOFTMAX_H
#define NPU_SOFTMAX_H

/* CPU softmax over quantised scores and plain dequantisation. */

#include <stdint.h>

#include "npu_buffer_v1.h"
#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Softmax of the first `classes` TF8 scores of src, as floats (dst_type 4) or TF8 (dst_type 1).
 * For TF8 results the four result quantisation values are stored where the pointers are not null.
 * 0, -1002 or -1004. */
NPU_EXPORT npu_sts_t npu_softmax(float delta, float offset, uint32_t classes, const uint8_t* src,
                                 uint32_t src_size, uint32_t dst_type, void* dst, uint32_t dst_size,
                                 float* min, float* max, float* out_offset, float* out_delta);

/* npu_softmax between two buffer records; the class count is the destination's X elements. */
NPU_EXPORT npu_sts_t npu_softmax_v2(const _npu_buffer_v2_t* source, _npu_buffer_v2_t* destination);

/* Softmax of a softmax record into an older buffer record; 0, -1000 or -1002. */
NPU_EXPORT npu_sts_t npu_tf_softmax(const npu_softmax_record_t* record,
                                    npu_buffer_v1_t* destination);

/* (q + offset) x delta for every element; out_bytes must be 4 x the element count. */
NPU_EXPORT npu_sts_t npu_dequantization(const npu_softmax_record_t* record, float* out,
                                        uint32_t out_bytes);

NPU_EXTERN_C_END

#endif
