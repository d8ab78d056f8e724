#ifndef NPU_IMG_CVT_H
#define NPU_IMG_CVT_H

/* Scalar converters between float and the accelerator's quantised formats, and the older road's
 * whole-image converters (float <-> quantised, planar <-> interleaved, right/bottom padding). */

#include <stddef.h>
#include <stdint.h>

#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"
#include "npu_buffer_v1.h"

NPU_EXTERN_C_BEGIN

/* Image layouts. */
#define NPU_IMG_LAYOUT_PLANAR 100u         /* one plane per channel */
#define NPU_IMG_LAYOUT_INTERLEAVED 101u    /* channels innermost */
#define NPU_IMG_LAYOUT_PLANAR_PER_ROW 102u /* per row, the channels one after another */

/* Image quantisation types (element sizes 1, 1, 2, 4). */
#define NPU_IMG_TF8 1u
#define NPU_IMG_QMN8 2u
#define NPU_IMG_QMN16 3u
#define NPU_IMG_FLOAT 4u

/* One image as the converters see it. Not a stored layout: only the driver builds it. */
typedef struct npu_img {
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t layout;
  uint32_t pad_x; /* extra columns at the end of each row */
  uint32_t pad_y; /* extra rows at the end of each plane */
  uint32_t fill;  /* byte written into the padding */
  uint8_t int_bits;
  uint8_t frac_bits;
  int16_t max16;
  int16_t min16;
  int8_t max8;
  int8_t min8;
  float min;
  float max;
  float delta;
  float offset;
  uint32_t buffer_length;
  uint32_t valid_length;
  void* data;
  uint32_t quant_type;
} npu_img_t;

/* Process-wide image-conversion descriptor: fifteen 32-bit words on the 32-bit target. */
typedef struct npu_img_meta_desc {
  uint32_t pad_x;
  uint32_t pad_y;
  uint32_t buffer_size;
  uint32_t reserved0;
  uint32_t data_offset; /* where the image starts within the buffer */
  void* data;
  uint32_t interleaved; /* 1 interleaved (format 5), 0 planar (format 6) */
  uint32_t quant_code;  /* class 0x100 float, 0x200 fixed point, 0x400 TF; size bit 1/2/4 */
  float delta;
  int32_t offset;
  float max;
  float min;
  uint32_t fixed_words[2]; /* the setting's two fixed-point words */
  uint32_t reserved1;
} npu_img_meta_desc_t;

#define NPU_IMG_CODE_TF8 1025u
#define NPU_IMG_CODE_QMN8 513u
#define NPU_IMG_CODE_QMN16 514u

/* Scalar converters. */
NPU_EXPORT uint8_t floatToTF8(float x, _quantize_cfg_t q);
NPU_EXPORT float TF8ToFloat(uint8_t v, _quantize_cfg_t q);
NPU_EXPORT float TF32ToFloat(int32_t v, _quantize_cfg_t q);
NPU_EXPORT int16_t floatToQmn16(float x, _quantize_cfg_t q);
NPU_EXPORT npu_sts_t floatToFixed32(float x, _quantize_cfg_t q);
NPU_EXPORT npu_sts_t TF8ToFixed32(uint8_t v, _quantize_cfg_t qin, _quantize_cfg_t qout);
NPU_EXPORT npu_sts_t TF32ToFixed32(int32_t v, _quantize_cfg_t qin, _quantize_cfg_t qout);
NPU_EXPORT npu_sts_t Qmn16ToFixed32(int16_t v, _quantize_cfg_t qin, _quantize_cfg_t qout);
NPU_EXPORT uint8_t TF8ToTF8(uint8_t v, _quantize_cfg_t qin, _quantize_cfg_t qout);

/* Image functions; results 0, -1000 or -1002. */
NPU_EXPORT npu_sts_t img_init(npu_img_t* img, uint32_t layout, uint32_t width, uint32_t height,
                              uint32_t channels, uint32_t type, float min, float max, float offset,
                              float delta, uint32_t frac_bits, uint32_t unused0, uint32_t unused1,
                              uint32_t buffer_length, void* data, uint32_t pad_x, uint32_t pad_y);
NPU_EXPORT npu_sts_t parameter_sanity_check(const npu_img_t* in, const npu_img_t* out);
NPU_EXPORT npu_sts_t img_float_to_npudata(npu_img_t* in, npu_img_t* out);
NPU_EXPORT npu_sts_t img_npudata_to_float(npu_img_t* in, npu_img_t* out);
NPU_EXPORT npu_sts_t img_tf8_to_tf8(npu_img_t* in, npu_img_t* out);

NPU_EXPORT npu_sts_t npu_img_cvt(uint32_t width, uint32_t height, uint32_t in_type, float in_min,
                                 float in_max, float in_offset, float in_delta,
                                 uint32_t in_frac_bits, uint32_t in_unused0, uint32_t in_unused1,
                                 uint32_t in_format, uint32_t in_pad_x, uint32_t in_pad_y,
                                 void* in_data, uint32_t in_length, uint32_t out_type,
                                 float out_min, float out_max, float out_offset, float out_delta,
                                 uint32_t out_frac_bits, uint32_t out_unused0, uint32_t out_unused1,
                                 uint32_t out_format, uint32_t out_pad_x, uint32_t out_pad_y,
                                 void* out_data, uint32_t out_length);

NPU_EXPORT npu_sts_t npu_img_conversion(const npu_buffer_v1_t* source,
                                        const npu_img_meta_desc_t* desc);
/* The same with every field of the source record and the descriptor passed as an argument. */
NPU_EXPORT npu_sts_t npu_img_conversion_ext(
    uint32_t src_dims, uint32_t src_width, uint32_t src_height, uint32_t src_pad_x,
    uint32_t src_pad_y, uint32_t src_format, _quantize_cfg_t src_quant, uint32_t src_size,
    void* src_data, uint32_t dst_pad_x, uint32_t dst_pad_y, uint32_t dst_buffer_size,
    uint32_t dst_data_offset, void* dst_data, uint32_t dst_interleaved, uint32_t dst_quant_code,
    float dst_delta, int32_t dst_offset, float dst_max, float dst_min, uint32_t dst_fixed0,
    uint32_t dst_fixed1);
NPU_EXPORT npu_sts_t npu_img_conversion_exec_test(const npu_buffer_v1_t* source,
                                                  npu_buffer_v1_t* destination);

NPU_EXPORT npu_sts_t npu_img_cvt_meta_load_param(const _quantize_cfg_t* setting, uint32_t width,
                                                 uint32_t height, uint32_t channels, uint32_t pad_x,
                                                 uint32_t pad_y, uint32_t format);
NPU_EXPORT int npu_img_cvt_meta_is_valid(void);
NPU_EXPORT npu_sts_t npu_img_cvt_meta_load(npu_img_meta_desc_t** out);
NPU_EXPORT npu_sts_t npu_img_cvt_meta_unload(void);

NPU_EXTERN_C_END

#endif
