#ifndef REMOTE_CALL_H
#define REMOTE_CALL_H

/* The DSP remote-call library's buffer mapping. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Maps size bytes of dma-buf fd into the DSP (at vaddrin when non-zero); stores the DSP address
 * into vaddrout. 0 on success. */
int remote_mmap64(int fd, uint32_t flags, uint64_t vaddrin, int64_t size, uint64_t* vaddrout);
/* Releases a mapping made by remote_mmap64. 0 on success. */
int remote_munmap64(uint64_t vaddrout, int64_t size);

#ifdef __cplusplus
}
#endif

#endif
