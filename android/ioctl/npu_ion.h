#ifndef NPU_ION_H
#define NPU_ION_H

/* ION memory for everything the accelerator reads or writes, and the copies in and out of it
 * under dma-buf cache synchronisation. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Allocates size bytes of shareable ION memory and maps it into the process. fixed_address is
 * accepted for the stand-alone mode and has no effect. 0 or -1004. */
NPU_EXPORT npu_sts_t npu_ion_malloc(uint32_t size, void** cpu_address, int32_t* fd,
                                    uint32_t fixed_address);
NPU_EXPORT void npu_ion_free(void* cpu_address, uint32_t size, int32_t fd);

/* Copies into (write) or out of (read) an ION buffer; sync non-zero brackets the copy with
 * dma-buf synchronisation. A failed synchronisation is logged and the copy still happens. */
NPU_EXPORT void npu_ion_write(void* dst, int32_t fd, const void* src, uint32_t size, uint32_t sync);
NPU_EXPORT void npu_ion_read(const void* src, int32_t fd, void* dst, uint32_t size, uint32_t sync);

/* Read-write CPU access to a dma-buf; 0 or non-zero on failure. */
NPU_EXPORT int32_t npu_ion_start_sync(int32_t fd);
NPU_EXPORT int32_t npu_ion_end_sync(int32_t fd);

NPU_EXPORT void npu_ion_print_profiler_stats(void);
NPU_EXPORT int32_t is_smmu_enabled(void);
NPU_EXPORT void npu_ion_copy_buf(void* dst, const void* src, uint32_t ignored, uint32_t size);
NPU_EXPORT void npu_ion_set_target_mode(uint32_t mode);

NPU_EXTERN_C_END

#endif
