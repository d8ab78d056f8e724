#ifndef NPU_RECORDS_H
#define NPU_RECORDS_H

/* Plain records shared across the driver. The public buffer records are part of the binary
 * interface and are stored in serialised images: their layouts are fixed and asserted below. */

#include <stddef.h>
#include <stdint.h>

#include "host_ubo.h"
#include "npu_export.h"
#include "os_api.h"

#ifdef __cplusplus
#define NPU_RECORD_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NPU_RECORD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

NPU_EXTERN_C_BEGIN

#define NPU_MAX_DIMENSIONS 16u

/* Buffer flags of npu_memory_t. */
#define NPU_MEM_FLAG_PER_EXECUTION 0x1000u /* allocated by the driver for one execution */
#define NPU_MEM_FLAG_ALLOC_V2 0x2000u      /* allocated through npu_alloc_buffer_v2 (DSP mapped) */

/* Buffer ids of the fixed input and output of networks from the older load. */
#define NPU_FIXED_INPUT_ID 0x80000000u
#define NPU_FIXED_OUTPUT_ID 0x40000000u

/* Memory record behind every accelerator buffer. The CPU address spans offsets 8..15 (low word
 * at 8) so the record is 40 bytes on 32- and 64-bit builds alike and no pointer is truncated. */
typedef struct npu_memory {
  uint32_t size;
  uint32_t reserved0;
  union {
    void* cpu_address;         /* process mapping, null when not mapped */
    uint64_t cpu_address_word; /* the whole 8-byte slot, for clearing and copying */
  };
  uint64_t dsp_address; /* DSP mapping, 0 when not mapped */
  uint32_t npu_address; /* accelerator address from the mapping request, 0 when not mapped */
  int32_t fd;           /* dma-buf descriptor of the ION allocation */
  uint32_t flags;       /* NPU_MEM_FLAG_* */
  uint32_t reserved1;
} npu_memory_t;

/* Dimension kinds of npu_dimension_t.dimtype; other values print as "OTHER". */
#define NPU_DIM_X 0u
#define NPU_DIM_Y 1u
#define NPU_DIM_I 2u

/* One dimension of a buffer description. `stride` is counted in elements, not bytes: every
 * producer stores element strides and the format conversion multiplies by `element_size`. */
typedef struct npu_dimension {
  uint32_t dimtype;
  uint32_t length; /* positions, padding included */
  uint32_t offset;
  uint32_t element_size; /* bytes per element */
  uint32_t num_elements;
  uint32_t alignment;
  uint32_t blockSize; /* 2 and more interleave blocks of that many positions */
  uint32_t padding;   /* positions at the end that carry no data */
  uint32_t stride;    /* elements from one position to the next */
  uint32_t flags;
} npu_dimension_t;

/* Quantisation types of _quantize_cfg_t.type. */
#define NPU_QUANT_TFNONE 0u
#define NPU_QUANT_TF8 1u
#define NPU_QUANT_FXP8 2u
#define NPU_QUANT_FXP16 3u
#define NPU_QUANT_FLOAT 4u
#define NPU_QUANT_TF32 5u
#define NPU_QUANT_TF16 6u

typedef struct _quantize_cfg {
  uint32_t type;
  float min;
  float max;
  float offset;
  float delta;        /* scale */
  float fxp_scale;    /* scale of the fixed-point types */
  int32_t fxp_offset; /* offset of the fixed-point types */
  uint32_t is_signed;
} _quantize_cfg_t;

/* Description of one input or output buffer. */
typedef struct _npu_buffer_desc_v2 {
  uint32_t num_dims;
  npu_dimension_t dims[NPU_MAX_DIMENSIONS]; /* outermost order as the producer lists them */
  uint32_t format;
  _quantize_cfg_t quant;
  uint32_t BufferID; /* names the object's symbol "$_<id>" */
} _npu_buffer_desc_v2_t;

/* One input or output buffer of a network as clients and the driver exchange it. */
typedef struct _npu_buffer_v2 {
  npu_memory_t mem;
  _npu_buffer_desc_v2_t desc;
  uint32_t reserved;
} _npu_buffer_v2_t;

/* Network or intermediate buffer of a compiled network. */
typedef struct npu_load_buffer {
  int32_t buffer_id; /* -1 network, -2 intermediate */
  uint32_t reserved;
  npu_memory_t mem;
} npu_load_buffer_t;

/* The compiled objects of one network, as a load consumes them. */
typedef struct npu_network_objects {
  npu_load_buffer_t network;
  npu_load_buffer_t intermediate;
  npu_memory_t ubo;
  uint32_t num_inputs;
  _npu_buffer_v2_t* inputs;
  uint32_t num_outputs;
  _npu_buffer_v2_t* outputs;
  uint32_t num_layers;
  uint32_t perf_mode;
  uint32_t priority;
  uint32_t load_flags; /* API load flags */
} npu_network_objects_t;

/* The client's load request: nine 32-bit words on the device. */
typedef struct npu_load_network_param {
  uint32_t network_data_size; /* older road only */
  void* network_data;         /* older road only */
  uint32_t model_size;
  void* model; /* first u32 is the version word */
  uint32_t num_layer_descriptors;
  struct _npu_layer_descriptor* layer_descriptors;
  uint32_t perf_mode;
  uint32_t priority;
  uint32_t load_flags;
} npu_load_network_param_t;

/* One buffer waiting for release. */
typedef struct npu_delayed_buffer {
  npu_memory_t mem;
  os_timestamp_t freed_at;
  struct npu_delayed_buffer* prev;
  struct npu_delayed_buffer* next;
} npu_delayed_buffer_t;

/* Softmax applied by the driver after an execution; present when `num_elements` is non-zero. */
typedef struct npu_softmax_record {
  uint32_t num_elements;
  void* data;
  _quantize_cfg_t quant;
} npu_softmax_record_t;

struct zor_nn_allocator_android;

/* Per-network context, owned by the network table. The older road's fields are grouped. */
typedef struct npu_network_context {
  uint32_t reserved;
  uint32_t priority;

  /* older road: object buffer and metadata */
  void* v1_ubo_cpu_address;
  int32_t v1_ubo_fd;
  uint32_t v1_ubo_size;
  uint32_t v1_ubo_npu_address;
  void* v1_blob_copy;
  npu_memory_t v1_network_data;
  npu_memory_t v1_patch_buffer;
  void* v1_mem_info;

  host_ubo_container_t ubo_container; /* object copy that was opened last */

  /* older road */
  void* v1_metadata;
  uint32_t v1_img_cvt_meta_present;
  void* v1_img_cvt_meta;
  uint32_t v1_positional_ids;
  uint32_t v1_patched;

  uint32_t num_inputs;
  _npu_buffer_v2_t* inputs;
  uint32_t num_outputs;
  _npu_buffer_v2_t* outputs;
  uint32_t descriptors_present;

  /* older road */
  uint32_t v1_num_layers;
  void* v1_layers;
  npu_softmax_record_t softmax;

  /* the counts again, read when the patch information is built */
  uint32_t patch_num_inputs;
  uint32_t patch_num_outputs;

  /* older road */
  void* v1_layer_array;
  uint32_t v1_input_layer_index;
  uint32_t v1_output_layer_index;
  const char* v1_input_var_name;  /* fixed input symbol */
  const char* v1_output_var_name; /* fixed output symbol */

  npu_memory_t ubo;
  npu_memory_t dual_ubo; /* one buffer holding two copies of the object */
  npu_load_buffer_t network;
  npu_load_buffer_t intermediate;
  npu_load_buffer_t intermediate2;
  uint32_t dual;
  uint32_t loaded_v2;
  uint32_t handle;

  void* stats;
  uint32_t stats_size; /* 20 + 4 per layer */
  uint32_t num_layers;
  uint32_t* layer_map;
  uint32_t layer_map_size;

  uint32_t fixed_symbols;
  npu_delayed_buffer_t* delayed_free;
  struct zor_nn_allocator_android* allocator;
  uint32_t serializable;
  uint32_t owns_ion;
  uint32_t client_buffers; /* the input and output records' memory is the client's */
} npu_network_context_t;

NPU_EXTERN_C_END

/* Layouts that cross into images, clients and the kernel. */
NPU_RECORD_ASSERT(sizeof(npu_memory_t) == 40, "npu_memory_t is 40 bytes");
NPU_RECORD_ASSERT(offsetof(npu_memory_t, cpu_address) == 8, "CPU address at 8");
NPU_RECORD_ASSERT(offsetof(npu_memory_t, dsp_address) == 16, "DSP address at 16");
NPU_RECORD_ASSERT(offsetof(npu_memory_t, npu_address) == 24, "accelerator address at 24");
NPU_RECORD_ASSERT(offsetof(npu_memory_t, fd) == 28, "descriptor at 28");
NPU_RECORD_ASSERT(offsetof(npu_memory_t, flags) == 32, "flags at 32");
NPU_RECORD_ASSERT(sizeof(npu_dimension_t) == 40, "dimension record is 40 bytes");
NPU_RECORD_ASSERT(offsetof(npu_dimension_t, stride) == 32, "stride at 32");
NPU_RECORD_ASSERT(sizeof(_quantize_cfg_t) == 32, "_quantize_cfg_t is 32 bytes");
NPU_RECORD_ASSERT(offsetof(_quantize_cfg_t, delta) == 16, "delta at 16");
NPU_RECORD_ASSERT(offsetof(_quantize_cfg_t, is_signed) == 28, "signedness at 28");
NPU_RECORD_ASSERT(sizeof(_npu_buffer_desc_v2_t) == 684, "_npu_buffer_desc_v2_t is 684 bytes");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_desc_v2_t, dims) == 4, "dimension records at 4");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_desc_v2_t, format) == 644, "format at 644");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_desc_v2_t, quant) == 648, "quantisation at 648");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_desc_v2_t, BufferID) == 680, "BufferID at 680");
NPU_RECORD_ASSERT(sizeof(_npu_buffer_v2_t) == 728, "_npu_buffer_v2_t is 728 bytes");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_v2_t, desc) == 40, "description at 40");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_v2_t, desc.quant.type) == 688, "quantisation type at 688");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_v2_t, desc.BufferID) == 720, "BufferID at 720");
NPU_RECORD_ASSERT(offsetof(_npu_buffer_v2_t, reserved) == 724, "reserved word at 724");
NPU_RECORD_ASSERT(sizeof(npu_load_buffer_t) == 48, "npu_load_buffer_t is 48 bytes");
NPU_RECORD_ASSERT(offsetof(npu_load_buffer_t, mem) == 8, "memory record at 8");
#if UINTPTR_MAX == 0xFFFFFFFFu
NPU_RECORD_ASSERT(sizeof(npu_load_network_param_t) == 36, "load request is nine words");
NPU_RECORD_ASSERT(offsetof(npu_load_network_param_t, load_flags) == 32, "load flags at 32");
#endif

#endif
