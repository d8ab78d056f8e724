#ifndef NPU_STATUS_H
#define NPU_STATUS_H

/* Driver statuses: 0 success, negative failures. */

#include <stdint.h>

typedef int32_t npu_sts_t;

#define NPU_STS_SUCCESS 0
#define NPU_STS_FAILURE (-1000)       /* general failure */
#define NPU_STS_INVALID_PARAM (-1002) /* invalid argument, network handle, or driver not open */
#define NPU_STS_TIMEOUT (-1003)       /* kernel request timed out */
#define NPU_STS_NO_MEMORY (-1004)
#define NPU_STS_NOT_SUPPORTED (-1005)    /* not possible for this model or network */
#define NPU_STS_IO_ERROR (-1006)         /* kernel input/output error */
#define NPU_STS_RESULT_NOT_READY (-1009) /* compiler result not ready */
#define NPU_STS_STATS_TOO_LARGE (-1010)  /* per-layer statistics do not fit the response queue */

#endif
