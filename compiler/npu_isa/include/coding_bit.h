#ifndef NPU_ISA_CODING_BIT_H
#define NPU_ISA_CODING_BIT_H

#include <cstdint>
#include <ostream>

#include "npu_export.h"

// Packs values side by side into up to 32 words of 32 bits, lowest bit first, and writes the
// words least significant byte first. Values are not masked: callers pass values that fit.
class NPU_EXPORT CodingBit {
 public:
  static const int MAX_WORDS = 32;
  static const int MAX_BITS = MAX_WORDS * 32;

  CodingBit();
  virtual ~CodingBit();

  int PushBits(unsigned int value, int width);
  void GetCodingBits(std::ostream& out) const;
  int ExtractBits(int start, int count, unsigned int& out) const;

 private:
  uint32_t mWords[MAX_WORDS];
  int32_t mBitCount;
  int32_t mWordIndex;
  int32_t mBitPosition;
};

#endif
