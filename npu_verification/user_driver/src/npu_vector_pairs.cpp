// Pair list of the older road's weight conversion.

#include "npu_vector_pairs.h"

#include <cstring>

#include "os_api.h"

namespace {

// Counted in elements, not bytes. Growth doubles from here, so capacities run 32, 64, 128.
constexpr uint32_t kInitialCapacity = 32;

// Both arrays or neither: a half-made pair of arrays is released again.
os_sts_t alloc_arrays(uint32_t capacity, uint32_t** first, uint32_t** second) {
  void* a = nullptr;
  void* b = nullptr;
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(uint32_t);
  // Both allocations are tried before either result is checked; the null start values tell the
  // cleanup which of them needs releasing.
  const os_sts_t sa = os_mem_alloc(bytes, &a);
  const os_sts_t sb = os_mem_alloc(bytes, &b);
  if (sa != OS_STS_SUCCESS || sb != OS_STS_SUCCESS || a == nullptr || b == nullptr) {
    if (a != nullptr) os_mem_free(a);
    if (b != nullptr) os_mem_free(b);
    return sa != OS_STS_SUCCESS ? sa : (sb != OS_STS_SUCCESS ? sb : OS_STS_NO_MEMORY);
  }
  *first = static_cast<uint32_t*>(a);
  *second = static_cast<uint32_t*>(b);
  return OS_STS_SUCCESS;
}

// The sign test comes before the cast, since -1 cast to unsigned would be a huge index. The bound
// is count, not capacity, so reserved but unwritten slots stay unreadable.
bool in_range(const vector_pairs_t* v, int32_t index) {
  return v != nullptr && index >= 0 && static_cast<uint32_t>(index) < v->count;
}

}  // namespace

extern "C" {

uint32_t vector_pairs_init(vector_pairs_t* v) {
  if (v == nullptr) return OS_STS_INVALID_ARG;
  v->first = nullptr;
  v->second = nullptr;
  v->capacity = 0;
  v->count = 0;
  // On failure capacity stays 0, which vector_pairs_pushback takes as "no arrays yet" and tries
  // the allocation again.
  const os_sts_t s = alloc_arrays(kInitialCapacity, &v->first, &v->second);
  if (s == OS_STS_SUCCESS) v->capacity = kInitialCapacity;
  return s;
}

uint32_t vector_pairs_elem(const vector_pairs_t* v) { return v != nullptr ? v->count : 0; }

// Returns the index of the stored pair, counting from 0. The old arrays are released only after
// both new ones exist and hold the copied pairs, so a failed growth leaves the contents intact.
uint32_t vector_pairs_pushback(vector_pairs_t* v, uint32_t first, uint32_t second) {
  if (v == nullptr) return 0;
  if (v->count >= v->capacity) {
    // A container that never got its arrays starts at the initial capacity.
    const uint64_t grown =
        v->capacity == 0 ? kInitialCapacity : static_cast<uint64_t>(v->capacity) * 2;
    // Keeps the byte size within 32 bits: doubling 536870912 elements gives 1073741824, one above
    // the limit of 1073741823.
    if (grown > UINT32_MAX / sizeof(uint32_t)) return v->count;
    uint32_t* nf = nullptr;
    uint32_t* ns = nullptr;
    if (alloc_arrays(static_cast<uint32_t>(grown), &nf, &ns) != OS_STS_SUCCESS) return v->count;
    if (v->count > 0) {
      std::memcpy(nf, v->first, static_cast<size_t>(v->count) * sizeof(uint32_t));
      std::memcpy(ns, v->second, static_cast<size_t>(v->count) * sizeof(uint32_t));
    }
    if (v->first != nullptr) os_mem_free(v->first);
    if (v->second != nullptr) os_mem_free(v->second);
    v->first = nf;
    v->second = ns;
    v->capacity = static_cast<uint32_t>(grown);
  }
  v->first[v->count] = first;
  v->second[v->count] = second;
  return v->count++;
}

uint32_t vector_pairs_get_first(const vector_pairs_t* v, int32_t index) {
  return in_range(v, index) ? v->first[index] : 0;
}

uint32_t vector_pairs_get_second(const vector_pairs_t* v, int32_t index) {
  return in_range(v, index) ? v->second[index] : 0;
}

// Releases the arrays but not the struct itself. Clearing the fields makes a second call harmless
// and lets the container be filled again.
uint32_t vector_pairs_free(vector_pairs_t* v) {
  if (v == nullptr) return 0;
  if (v->first != nullptr) os_mem_free(v->first);
  if (v->second != nullptr) os_mem_free(v->second);
  v->first = nullptr;
  v->second = nullptr;
  v->capacity = 0;
  v->count = 0;
  return 0;
}

}  // extern "C"
