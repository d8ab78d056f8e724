#ifndef NPU_EXPORT_H
#define NPU_EXPORT_H

/* Every name the shared library exports carries NPU_EXPORT; the rest is hidden. */
#define NPU_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define NPU_EXTERN_C_BEGIN extern "C" {
#define NPU_EXTERN_C_END }
#else
#define NPU_EXTERN_C_BEGIN
#define NPU_EXTERN_C_END
#endif

#endif
