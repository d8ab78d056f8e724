#ifndef NPU_EXECUTE_V1_H
#define NPU_EXECUTE_V1_H

/* One inference of a network with a single input and a single output in the older 156-byte
 * buffer records: input placement or image conversion, the execute request, statistics, and the
 * output read back as it is, dequantised to float, or through the CPU softmax. */

#include "npu_execute.h"

NPU_EXTERN_C_BEGIN

/* Request flags of npu_execute_network_ver1. */
#define NPU_EXEC_V1_FLAGS_GIVEN 0x8000u
#define NPU_EXEC_V1_DEFAULT_FLAGS 0x40u
#define NPU_EXEC_V1_CONVERSION_TEST 0x80u
#define NPU_EXEC_V1_DRIVER_BUFFERS 0x1000u
#define NPU_EXEC_V1_ALLOC_BUFFER 0x2000u
#define NPU_EXEC_V1_CLIENT_SIZE 0x100u
#define NPU_EXEC_V1_SOFTMAX 0x40u

NPU_EXPORT npu_sts_t npu_execute_network_ver1(npu_execute_network_param_t* request);

NPU_EXTERN_C_END

#endif
