/*
 * Keeps the hardware parameters as process-wide variables that init() switches between two sets,
 * next to fixed per-memory tables. Run init() before reading frequencies, alignments or times,
 * since these follow the last version set.
 */
#include "npu_hw.h"

#include <mutex>

uint32_t npu_hw::VERSION = NPU_VERSION_1_1;
uint32_t npu_hw::NPU_CAL_FREQUENCY = 700000;
uint32_t npu_hw::DMA_WORD_SIZE = 16;
uint32_t npu_hw::NUM_INTERNAL_SYNC_FLAGS = 20;
uint32_t npu_hw::MAX_DMA_BLOCK_COUNT = 2048;
uint32_t npu_hw::DATA_MEM_ALIGNMENT = 256;

namespace {
// Per-memory tables, indexed by npu_tcm_id; the same for both hardware versions.
constexpr uint32_t kTcmCount = 3;
constexpr int32_t kTcmSize[kTcmCount] = {32768, 65536, 32768};
constexpr int32_t kTcmCap[kTcmCount] = {11, 13, 10};
constexpr uint32_t kTcmAlignmentV1 = 0x10000;

// Created on first use, so a lock taken during static initialisation still finds a constructed
// mutex.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Holds one process-wide mutex for the object's lifetime. It is not recursive: a thread must not
// create a second lock while its first is alive.
npu_hw_lock::npu_hw_lock() { compile_mutex().lock(); }

npu_hw_lock::~npu_hw_lock() { compile_mutex().unlock(); }

// For NPU_VERSION_1_1 the flag is ignored, and an alignment raised earlier is left as it is.
void npu_hw::init(npu_version version, bool flag) {
  VERSION = static_cast<uint32_t>(version);
  if (VERSION == NPU_VERSION_1_1) {
    NPU_CAL_FREQUENCY = 700000;
    DMA_WORD_SIZE = 16;
    NUM_INTERNAL_SYNC_FLAGS = 20;
    MAX_DMA_BLOCK_COUNT = 2048;
    return;
  }
  NPU_CAL_FREQUENCY = 850000;
  DMA_WORD_SIZE = 32;
  NUM_INTERNAL_SYNC_FLAGS = 64;
  MAX_DMA_BLOCK_COUNT = 32768;
  // Compressed data needs the wider alignment; once raised it stays for the whole process.
  if (flag) DATA_MEM_ALIGNMENT = 1024;
}

int32_t npu_hw::tcm_size(npu_tcm_id id) {
  const uint32_t i = static_cast<uint32_t>(id);
  return i < kTcmCount ? kTcmSize[i] : -1;
}

uint32_t npu_hw::tcm_alignment(npu_tcm_id id) {
  if (VERSION == NPU_VERSION_1_1) return kTcmAlignmentV1;
  return static_cast<uint32_t>(tcm_size(id));
}

int32_t npu_hw::tcm_cap(npu_tcm_id id) {
  const uint32_t i = static_cast<uint32_t>(id);
  return i < kTcmCount ? kTcmCap[i] : 0;
}

double npu_hw::get_time(unsigned int cycles) {
  return static_cast<double>(cycles) / static_cast<double>(NPU_CAL_FREQUENCY);
}

// At a frequency of 700000, n = 1 gives 22400000 and a result of about 4.9e-11; the product fits
// 32 bits up to n = 191.
double npu_hw::get_time_for_a_mac(unsigned int n) {
  // The product is taken in 32-bit unsigned arithmetic before widening.
  const uint32_t product = n * NPU_CAL_FREQUENCY * 32u;
  return 1.0 / (static_cast<double>(product) * 1000.0) * 1.1;
}
