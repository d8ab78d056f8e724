/*
 * Hands out zeroed heap buffers and keeps a running total against a fixed cap. The live set owns
 * each buffer until free removes it or the destructor deletes what is left, so a buffer must not
 * outlive its allocator.
 */
#ifndef TESTS_SUPPORT_CAPPED_ALLOCATOR_H
#define TESTS_SUPPORT_CAPPED_ALLOCATOR_H

// A compiler allocator on the heap that holds at most `cap` bytes in all and refuses beyond, as a
// finite ION heap would; for fuzzers and tests that compile arbitrary graphs.

#include <cstdint>
#include <cstring>
#include <new>
#include <set>

#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"

class capped_buffer : public zor_nn_buffer {
 public:
  capped_buffer(uint8_t* bytes, uint64_t size) : bytes(bytes), size(size) {}
  ~capped_buffer() override { delete[] bytes; }
  void* native() override { return bytes; }
  int complete() override { return 0; }
  uint8_t* bytes;
  uint64_t size;
};

class capped_allocator : public zor_nn_allocator {
 public:
  explicit capped_allocator(uint64_t cap) : cap(cap) {}
  ~capped_allocator() override {
    for (capped_buffer* b : live) delete b;
  }
  zor_nn_buffer* alloc(unsigned int size, unsigned int alignment, unsigned int) override {
    const uint64_t a = alignment == 0 ? 1 : alignment;
    // Rounds up in 64 bits so the sum cannot wrap: size 100 with alignment 64 gives 163 / 64 * 64
    // = 128.
    const uint64_t rounded = (uint64_t{size} + a - 1) / a * a;
    // Since used never exceeds cap, the subtraction cannot wrap, whereas used + rounded could for
    // a huge cap.
    if (rounded == 0 || rounded > cap - used) return nullptr;
    uint8_t* bytes = new (std::nothrow) uint8_t[rounded];
    if (bytes == nullptr) return nullptr;
    std::memset(bytes, 0, rounded);
    capped_buffer* b = new (std::nothrow) capped_buffer(bytes, rounded);
    if (b == nullptr) {
      delete[] bytes;
      return nullptr;
    }
    try {
      live.insert(b);
    } catch (const std::bad_alloc&) {
      // Deleting the wrapper also releases the bytes through its destructor.
      delete b;
      return nullptr;
    }
    used += rounded;
    return b;
  }
  void free(zor_nn_buffer* buffer) override {
    auto it = live.find(static_cast<capped_buffer*>(buffer));
    if (it == live.end()) return;
    // The size has to be read before the buffer is deleted.
    used -= (*it)->size;
    delete *it;
    live.erase(it);
  }
  const uint64_t cap;
  uint64_t used = 0;
  std::set<capped_buffer*> live;
};

#endif
