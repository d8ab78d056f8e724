#ifndef ZOR_NN_BUFFER_H
#define ZOR_NN_BUFFER_H

#include "npu_export.h"

// Accelerator memory handed out by a zor_nn_allocator; implemented by the driver. The compiler
// calls native() before it writes through the address and complete() once it has finished.
class NPU_EXPORT zor_nn_buffer {
 public:
  virtual ~zor_nn_buffer() {}

  // Begins CPU access (cache synchronisation) and returns the CPU address.
  virtual void* native() = 0;
  // Ends CPU access; 0, or -1 when the synchronisation failed.
  virtual int complete() = 0;
};

#endif
