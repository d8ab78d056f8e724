#ifndef NPU_SYS_H
#define NPU_SYS_H

/* The one seam between the driver and the device: the calls the driver makes on device nodes,
 * dma-buf descriptors and sysfs files. Arguments and results are those of the system calls of the
 * same name (-1 with errno on failure). */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int npu_sys_open(const char* path, int flags);
int npu_sys_close(int fd);
int npu_sys_ioctl(int fd, unsigned long request, void* arg);
void* npu_sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int npu_sys_munmap(void* addr, size_t length);
int npu_sys_access(const char* path, int mode);
ssize_t npu_sys_read(int fd, void* buf, size_t count);

#ifdef __cplusplus
}
#endif

#endif
