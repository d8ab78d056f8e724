#ifndef NPU_MEMORY_SYMBOL_H
#define NPU_MEMORY_SYMBOL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "npu_export.h"

// A buffer address as kernels hand it to sections: "$_" + buffer id + "+" or "-" + byte offset.
struct NPU_EXPORT npu_memory_symbol {
  std::string symbol;       // the text before the first '+' or '-', or the whole text
  int32_t addend = 0;       // the signed offset after the separator, 0 without one
  bool has_offset = false;  // a separator was found and characters follow it

  // Numbers are read as a 64-bit decimal conversion reads their leading digits and kept to their
  // low 32 bits, so ILP32 and LP64 builds agree on every text.
  static npu_memory_symbol split(std::string_view text);
  // The buffer id: the decimal number after the leading "$_" of the symbol, as unsigned 32 bits.
  static uint32_t buffer_id(const std::string& symbol);
};

#endif
