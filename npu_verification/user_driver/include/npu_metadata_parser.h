#ifndef NPU_METADATA_PARSER_H
#define NPU_METADATA_PARSER_H

/* Reader of the metadata block of older precompiled networks: the descriptor chain, the per-layer
 * records and the network's input and output buffers. The block is little-endian and read in
 * place; every offset and size in it is checked against the blob before use. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_img_cvt.h"
#include "npu_layer_descriptor.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Blob header words (byte offsets). */
#define NPU_BLOB_SIZE 8u
#define NPU_BLOB_META_OFFSET 12u
#define NPU_BLOB_UBO_OFFSET 20u
#define NPU_BLOB_UBO_SIZE 24u
#define NPU_BLOB_HEADER_SIZE 28u

/* Metadata block: version, a word, chain size, chain. */
#define NPU_META_VERSION_MAJOR 2u
#define NPU_META_VERSION_MINOR 8u
#define NPU_META_CHAIN_OFFSET 12u

/* Descriptor types. */
#define NPU_META_DESC_NETWORK 1u
#define NPU_META_DESC_LAYER 2u
#define NPU_META_DESC_KERNEL 4u
#define NPU_META_DESC_KERNEL_GROUPS 5u
#define NPU_META_DESC_BIAS 8u
#define NPU_META_DESC_SCALE 16u
#define NPU_META_DESC_BUFFER 32u
#define NPU_META_DESC_SLOPE 64u
#define NPU_META_DESC_BIAS_SCALE 128u
#define NPU_META_DESC_BUILD_INFO 256u
#define NPU_META_DESC_TENSOR 512u
#define NPU_META_DESC_RESIZE 1024u

/* Byte offsets inside descriptors. */
#define NPU_META_NAME 8u /* 128-byte name of layers, buffers and tensors */
#define NPU_META_NET_LAYERS 8u
#define NPU_META_NET_DATA_SIZE 12u /* bytes of the network data image */
#define NPU_META_NET_SIZE 16u
#define NPU_META_LAYER_FLAGS 136u /* byte 138: bit 0 network input, bit 1 network output layer */
#define NPU_META_LAYER_PAD_W 140u
#define NPU_META_LAYER_PAD_H 144u
#define NPU_META_LAYER_PAD_C 148u
#define NPU_META_LAYER_PAD_OC 152u
#define NPU_META_LAYER_GEOM_156 156u
#define NPU_META_LAYER_GEOM_160 160u
#define NPU_META_LAYER_VALID_C 164u
#define NPU_META_LAYER_OUT_C 168u
#define NPU_META_LAYER_PART1 172u
#define NPU_META_LAYER_PART2 176u
#define NPU_META_LAYER_VALID_W 184u
#define NPU_META_LAYER_VALID_H 188u
#define NPU_META_LAYER_OUT_W 192u
#define NPU_META_LAYER_OUT_H 196u
#define NPU_META_LAYER_PARAMS 200u
#define NPU_META_DATA_SIZE 136u   /* parameter descriptors: bytes in the image */
#define NPU_META_DATA_OFFSET 144u /* parameter descriptors: offset in the image */
#define NPU_META_BUF_FLAGS 136u
#define NPU_META_BUF_SIZE 140u
#define NPU_META_BUF_IMG_WORD 144u
#define NPU_META_BUF_OFFSET 148u
#define NPU_META_BUF_ARRANGEMENT 156u
#define NPU_META_BUF_QUANT 160u
#define NPU_META_BUF_NUM_DIMS 192u
#define NPU_META_BUF_DIMS 196u
#define NPU_META_BUF_END 228u
#define NPU_META_BIAS_QUANT 152u
#define NPU_META_KERNEL_QUANT 148u
#define NPU_META_KERNEL_FORMAT 180u
#define NPU_META_KERNEL_NUM_DIMS 184u
#define NPU_META_KERNEL_NUM_PAIRS 188u
#define NPU_META_KERNEL_GROUPS 192u
#define NPU_META_KERNEL_PARAMS 192u
#define NPU_META_KERNEL5_PARAMS 200u
#define NPU_META_KERNEL_MAX_DIMS 9u
#define NPU_META_SCALE_PRESENT 148u
#define NPU_META_SCALE_VALUE 152u
#define NPU_META_SLOPE_COUNT 148u
#define NPU_META_SLOPE_FACTOR 152u
#define NPU_META_SLOPE_ELEM_SIZE 156u
#define NPU_META_BS_BIAS 16u       /* type 128: bias sub-descriptor */
#define NPU_META_BS_SCALE 200u     /* type 128: scale sub-descriptor */
#define NPU_META_TENSOR_CLASS 136u /* bits 16-31 */
#define NPU_META_TENSOR_SIZE 140u
#define NPU_META_TENSOR_OFFSET 148u
#define NPU_META_RESIZE_TABLE_BYTES 140u
#define NPU_META_RESIZE_OFFSET 148u
#define NPU_META_RESIZE_TABLE 188u

/* Buffer flags. */
#define NPU_META_BUF_NET_INPUT 0x1u
#define NPU_META_BUF_NET_OUTPUT 0x2u
#define NPU_META_BUF_CLASS_IN 0x10000u
#define NPU_META_BUF_CLASS_OUT 0x20000u

/* Quantisation codes. */
#define NPU_META_QUANT_FLOAT 0u
#define NPU_META_QUANT_FXP8 513u
#define NPU_META_QUANT_FXP16 514u
#define NPU_META_QUANT_TF8 1025u
#define NPU_META_QUANT_TF32 1028u

#define NPU_META_MAX_IN_BUFS 10u
#define NPU_META_MAX_OUT_BUFS 4u
#define NPU_META_MAX_IN_TENSORS 10u
#define NPU_META_MAX_OUT_TENSORS 4u

/* One metadata layer: pointers into the blob (null when absent). */
typedef struct npu_meta_layer {
  _npu_layer_descriptor_t* client;
  const uint8_t* pBias;
  const uint8_t* pScale;
  const uint8_t* pPrelu;
  const uint8_t* in_buf[NPU_META_MAX_IN_BUFS];
  const uint8_t* out_buf[NPU_META_MAX_OUT_BUFS];
  const uint8_t* in_tensor[NPU_META_MAX_IN_TENSORS];
  const uint8_t* out_tensor[NPU_META_MAX_OUT_TENSORS];
  const uint8_t* bias_scale; /* type-128 descriptor */
  const uint8_t* layer;
  const uint8_t* params;
  const uint8_t* params_end1;
  const uint8_t* params_end2;
  struct {
    const uint8_t* desc;
    const uint8_t* dims;  /* dimension array */
    const uint8_t* pairs; /* padding pairs, after the dimension array */
    uint32_t grouped;     /* 1 for a type-5 kernel */
  } kernel;
  struct {
    const uint8_t* desc;
    const uint8_t* params;
  } bilinear;
  uint32_t num_in_buf;
  uint32_t num_out_buf;
  uint32_t num_in_tensor;
  uint32_t num_out_tensor;
} npu_meta_layer_t;

#if UINTPTR_MAX == 0xFFFFFFFFu
NPU_RECORD_ASSERT(sizeof(npu_meta_layer_t) == 188, "metadata layer record is 188 bytes");
#endif

/* The parsed metadata of one network, kept in the network context (v1_metadata). Buffer flags
 * that the parser adds are kept here, beside the blob, which it never writes. */
typedef struct npu_legacy_meta {
  const uint8_t* blob;
  uint32_t blob_size;
  uint32_t version;
  const uint8_t* chain;
  uint32_t chain_size;
  const uint8_t* network; /* network descriptor */
  uint32_t num_layers;
  npu_meta_layer_t* layers;
  uint32_t* in_flags;  /* NPU_META_MAX_IN_BUFS per layer */
  uint32_t* out_flags; /* NPU_META_MAX_OUT_BUFS per layer */
  uint32_t num_net_inputs;
  uint32_t num_net_outputs;
  uint32_t early;         /* build information older than 2.3 with patch 0 or 1 */
  uint32_t softmax_layer; /* a client layer of type 12 was found */
  uint32_t out_channel_padding;
  uint32_t out_channels;
  uint32_t output_size;
  _quantize_cfg_t output_quant;

  /* set by the load */
  uint8_t* image; /* the data image, network data size bytes */
  uint32_t image_size;
  uint32_t placed_size; /* bytes of the image placed in accelerator memory */
  npu_img_meta_desc_t img_desc;
  uint8_t* patch_cpu; /* 4096-aligned start of the image in the patch buffer */
  uint32_t patch_npu;
  char input_name[NPU_LAYER_NAME_SIZE + 1]; /* fixed input and output symbols */
  char output_name[NPU_LAYER_NAME_SIZE + 1];
} npu_legacy_meta_t;

NPU_EXPORT const uint8_t* GetNpuNetworkDescriptor(const void* blob);
NPU_EXPORT uint32_t GetMetaDataLayersNum(const void* blob);
NPU_EXPORT const uint8_t* GetNextNpuLayerDescriptor(const void* blob, const uint8_t* current);

/* The blob's size word must describe the bytes present (the load checks it against the
 * request). map receives, per metadata layer, the index of its client descriptor. */
NPU_EXPORT npu_sts_t ParseMetaDataParams(npu_load_network_param_t* request, void* blob,
                                         npu_network_context_t* context, uint32_t* map);
NPU_EXPORT npu_sts_t ParseNpuMetaTensorDescriptor(npu_network_context_t* context);
NPU_EXPORT npu_sts_t ParseNpuMetaBufferDescriptor(const uint8_t* desc, _npu_buffer_v2_t* record,
                                                  uint32_t valid_c, uint32_t valid_h,
                                                  uint32_t valid_w, uint32_t pad_c, uint32_t pad_h,
                                                  uint32_t pad_w, uint32_t fill);
NPU_EXPORT npu_sts_t ParseNpuMetaImgDescriptor(const npu_load_network_param_t* request, void* image,
                                               npu_img_meta_desc_t* descriptor);
NPU_EXPORT npu_sts_t CopyQuantParams(_quantize_cfg_t* cfg, const uint8_t* params);
NPU_EXPORT uint32_t GetQuantizationType(uint32_t code);

/* The parsed metadata of a context, or null. */
NPU_EXPORT npu_legacy_meta_t* npu_legacy_meta(const npu_network_context_t* context);
/* Releases the metadata records of a context (not its buffers). */
NPU_EXPORT void npu_legacy_meta_release(npu_network_context_t* context);
/* Unmaps and frees the input and output records that ParseNpuMetaTensorDescriptor made. */
NPU_EXPORT void npu_legacy_release_buffers(npu_network_context_t* context);

NPU_EXTERN_C_END

#endif
