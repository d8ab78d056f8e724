#ifndef ZOR_NN_ALLOCATOR_H
#define ZOR_NN_ALLOCATOR_H

#include "npu_export.h"

class zor_nn_buffer;

// Source of accelerator memory for one compiler object; implemented by the driver, one per
// network load. The compiler keeps a reference from init() on and never deletes it. Memory
// planning allocates the network and intermediate buffers, code generation the object.
class NPU_EXPORT zor_nn_allocator {
 public:
  virtual ~zor_nn_allocator() {}

  // A buffer of size rounded up to the alignment; flags: 1 read, 2 write, 3 both. Null when the
  // memory cannot be had.
  virtual zor_nn_buffer* alloc(unsigned int size, unsigned int alignment, unsigned int flags) = 0;
  // Destroys a buffer made by alloc; nothing for null.
  virtual void free(zor_nn_buffer* buffer) = 0;
};

#endif
