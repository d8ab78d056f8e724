#ifndef BENCH_HEAP_ALLOCATOR_H
#define BENCH_HEAP_ALLOCATOR_H

#include <vector>

#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"

// The compiler's buffers on the heap, as a client's allocator would give them.
class heap_buffer : public zor_nn_buffer {
 public:
  explicit heap_buffer(unsigned int size) : bytes(size) {}
  void* native() override { return bytes.data(); }
  int complete() override { return 0; }
  std::vector<char> bytes;
};

class heap_allocator : public zor_nn_allocator {
 public:
  zor_nn_buffer* alloc(unsigned int size, unsigned int, unsigned int) override {
    return new heap_buffer(size);
  }
  void free(zor_nn_buffer* buffer) override { delete buffer; }
};

#endif
