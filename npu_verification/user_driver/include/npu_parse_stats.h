#ifndef NPU_PARSE_STATS_H
#define NPU_PARSE_STATS_H

/* Execution statistics: the kernel's tick counts turned into start and stop times. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Statistics kinds among the API execute flags. */
#define NPU_STATS_BASIC 0x1u
#define NPU_STATS_PER_LAYER 0x2u
#define NPU_STATS_KERNEL_TIMING 0x1000000u

/* One parsed record: start and stop in microseconds. Record 0 is the whole inference; with
 * per-layer statistics record k is layer k. Kernel timing adds three u32 after the last record. */
typedef struct npu_layer_profile {
  uint64_t start;
  uint64_t stop;
} npu_layer_profile_t;

/* Parses a raw statistics buffer into `records`. `num_layers` is the network's layer count: at most
 * that many layer records are written, whatever the raw buffer claims. 0 or -1000. */
NPU_EXPORT npu_sts_t npu_parse_stats(uint32_t flags, const void* raw, uint32_t raw_size,
                                     uint32_t num_layers, npu_layer_profile_t* records);

/* Logs the statistics of one execution and parses them into the client's records (none written
 * without statistics flags or records). */
NPU_EXPORT npu_sts_t npu_process_stats(const npu_network_context_t* context, uint32_t flags,
                                       npu_layer_profile_t* records, uint32_t batch);

/* Bytes of parsed output for a layer count and flags. */
NPU_EXPORT uint32_t npu_get_raw_stats_buf_size(uint32_t layers, uint32_t flags);

/* Size and record count of the parsed statistics a network's executions produce. */
NPU_EXPORT npu_sts_t npu_get_stats_buffer_info(uint32_t handle, uint32_t* size, uint32_t* count);

typedef struct npu_translate_stats_param {
  uint32_t handle;
  uint32_t num_records;           /* records in `records` */
  npu_layer_profile_t* records;   /* client layers, record 0 the whole inference */
  const npu_layer_profile_t* raw; /* parsed accelerator-layer records */
  uint32_t flags;
} npu_translate_stats_param_t;

/* Maps parsed accelerator-layer records onto the client's layers. */
NPU_EXPORT npu_sts_t npu_translate_stats(npu_translate_stats_param_t* request);
NPU_EXPORT npu_sts_t npu_transfer_stats(const npu_layer_profile_t* raw, uint32_t layers,
                                        npu_layer_profile_t* out, uint32_t out_count,
                                        const uint32_t* layer_map, uint32_t flags);
/* Accumulates one execution's parsed records into `accumulator`. */
NPU_EXPORT void npu_sum_stats(const npu_layer_profile_t* records, npu_layer_profile_t* accumulator,
                              uint32_t layers, uint32_t flags);

NPU_EXTERN_C_END

#endif
