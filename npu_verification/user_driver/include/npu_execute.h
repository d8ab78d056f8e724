#ifndef NPU_EXECUTE_H
#define NPU_EXECUTE_H

/* Execution of a loaded network: one inference per call. */

#include <stdint.h>

#include "npu_buffer_v1.h"
#include "npu_export.h"
#include "npu_parse_stats.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* API execute flags the driver acts on itself (the statistics kinds are in npu_parse_stats.h). */
#define NPU_EXEC_FLAG_SOFTMAX 0x40u      /* older entry: CPU softmax of the first output */
#define NPU_EXEC_FLAG_NO_SOFTMAX 0x8000u /* keeps the older entry from adding its softmax bit */
#define NPU_EXEC_FLAG_DIRECT_INPUT                                                           \
  0x20000u                                /* inputs in accelerator memory are read in place, \
                                            others copied byte for byte, never converted */
#define NPU_EXEC_FLAG_RAW_OUTPUT 0x40000u /* outputs keep the network's format and description */
#define NPU_EXEC_FLAG_BATCH 0x80000u      /* the batch count applies; patch values carry sizes */

/* Buffer flag of a network's output record: the older entry applies its softmax to it. */
#define NPU_MEM_FLAG_SOFTMAX 0x40u

/* One inference. Inputs and outputs are given in the network's order and number. */
typedef struct npu_execute_network_v2_param {
  uint32_t handle;
  uint32_t batch;                     /* used with NPU_EXEC_FLAG_BATCH, otherwise the batch is 1 */
  npu_layer_profile_t* layer_profile; /* parsed statistics, or null */
  int32_t num_inputs;
  _npu_buffer_v2_t* inputs;
  int32_t num_outputs;
  _npu_buffer_v2_t* outputs;
  uint32_t reserved[2]; /* passed on unchanged by the older entry */
  uint32_t flags;       /* API execute flags */
} npu_execute_network_v2_param_t;

/* The older request: the same words with 156-byte buffer records. */
typedef struct npu_execute_network_param {
  uint32_t handle;
  uint32_t batch;
  npu_layer_profile_t* layer_profile;
  int32_t num_inputs;
  npu_buffer_v1_t* inputs;
  int32_t num_outputs;
  npu_buffer_v1_t* outputs;
  uint32_t reserved[2];
  uint32_t flags;
} npu_execute_network_param_t;

/* Brings the inputs into the network's buffers (converting formats where they differ), runs the
 * inference, processes statistics and brings the results back into the client's outputs. */
NPU_EXPORT npu_sts_t npu_execute_network_v2(npu_execute_network_v2_param_t* request);

/* The older request, adapted to npu_execute_network_v2. */
NPU_EXPORT npu_sts_t npu_execute_network(npu_execute_network_param_t* request);
NPU_EXPORT npu_sts_t npu_execute_network_ver2(npu_execute_network_param_t* request);

/* Fills a buffer record from an older record holding `channels` interleaved one-byte channels. */
NPU_EXPORT npu_sts_t PrepareBufFormatVer2(const npu_buffer_v1_t* old_record,
                                          _npu_buffer_v2_t* new_record, uint32_t channels);

/* Thin road for buffers already in accelerator memory and in the network's format: no lock, no
 * allocation, no conversion, no statistics. */
NPU_EXPORT npu_sts_t npu_execute_network_v2_ext(npu_execute_network_v2_param_t* request);

NPU_EXTERN_C_END

#if defined(__cplusplus)
static_assert(sizeof(void*) != 4 || sizeof(npu_execute_network_v2_param_t) == 40,
              "ten words on the target");
static_assert(sizeof(void*) != 4 || sizeof(npu_execute_network_param_t) == 40,
              "ten words on the target");
#endif

#endif
