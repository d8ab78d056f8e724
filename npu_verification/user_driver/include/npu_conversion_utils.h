#ifndef NPU_CONVERSION_UTILS_H
#define NPU_CONVERSION_UTILS_H

/* Conversion between a client's buffer and the network's own buffer of the same input or output
 * (element type, quantisation and memory layout), and the element converters and strided loops
 * that the older road's layer writer shares. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Copies the elements of `source` into `destination`, converting each; 0 or -1002. */
NPU_EXPORT npu_sts_t ConvertBufferFormat(const _npu_buffer_v2_t* source,
                                         _npu_buffer_v2_t* destination);

/* ConvertBufferFormat under read-write synchronisation of both buffers; a source of format 0 is
 * quantised as a plain float image (rows x columns, packed). */
NPU_EXPORT npu_sts_t npu_convert_image_v2(const _npu_buffer_v2_t* source,
                                          _npu_buffer_v2_t* destination);

/* Element converters: (destination element, source element, source setting, destination setting).
 */
typedef void (*npu_element_converter_t)(void* dst, const void* src, const _quantize_cfg_t* qin,
                                        const _quantize_cfg_t* qout);

NPU_EXPORT void CopyElementU8(void* dst, const void* src, const _quantize_cfg_t* qin,
                              const _quantize_cfg_t* qout);
NPU_EXPORT void ConvertElementTF8ToFloat(void* dst, const void* src, const _quantize_cfg_t* qin,
                                         const _quantize_cfg_t* qout);
NPU_EXPORT void ConvertElementTF8ToTF8(void* dst, const void* src, const _quantize_cfg_t* qin,
                                       const _quantize_cfg_t* qout);
NPU_EXPORT void ConvertElementFloatToTF8(void* dst, const void* src, const _quantize_cfg_t* qin,
                                         const _quantize_cfg_t* qout);
NPU_EXPORT void CopyElementU16(void* dst, const void* src, const _quantize_cfg_t* qin,
                               const _quantize_cfg_t* qout);
NPU_EXPORT void ConvertElementFloatToQmn16(void* dst, const void* src, const _quantize_cfg_t* qin,
                                           const _quantize_cfg_t* qout);

/* Destination of a strided loop. The caller bounds the addresses the counts and strides reach. */
typedef struct npu_strided_dst {
  uint8_t* base;
  uint32_t remaining; /* elements still to be written */
  const _quantize_cfg_t* qin;
  const _quantize_cfg_t* qout;
} npu_strided_dst_t;

/* Outer x middle x inner: for outer step o and middle step m the run starts at element
 * base_offset + o x outer_stride + m x middle_step and holds min(remaining, run_length) elements,
 * each inner_stride elements apart. Strides are in elements; the source advances by src_step
 * bytes per element. Returns the advanced source pointer. */
NPU_EXPORT const uint8_t* ConvertStrided3D(npu_strided_dst_t* dst, npu_element_converter_t convert,
                                           const uint8_t* src, uint32_t src_step,
                                           uint32_t base_offset, uint32_t outer_count,
                                           uint32_t outer_stride, uint32_t middle_count,
                                           uint32_t middle_step, uint32_t run_length,
                                           uint32_t inner_stride, uint32_t element_size);
NPU_EXPORT const uint8_t* ConvertStrided2D(npu_strided_dst_t* dst, npu_element_converter_t convert,
                                           const uint8_t* src, uint32_t src_step,
                                           uint32_t base_offset, uint32_t outer_count,
                                           uint32_t outer_stride, uint32_t run_length,
                                           uint32_t inner_stride, uint32_t element_size);
/* Byte copies of element_size bytes; the destination advances by inner_stride bytes. */
NPU_EXPORT const uint8_t* CopyStrided3D(npu_strided_dst_t* dst, const uint8_t* src,
                                        uint32_t base_offset, uint32_t outer_count,
                                        uint32_t outer_stride, uint32_t middle_count,
                                        uint32_t middle_step, uint32_t run_length,
                                        uint32_t inner_stride, uint32_t element_size);
NPU_EXPORT const uint8_t* CopyStrided2D(npu_strided_dst_t* dst, const uint8_t* src,
                                        uint32_t base_offset, uint32_t outer_count,
                                        uint32_t outer_stride, uint32_t run_length,
                                        uint32_t inner_stride, uint32_t element_size);

NPU_EXTERN_C_END

#endif
