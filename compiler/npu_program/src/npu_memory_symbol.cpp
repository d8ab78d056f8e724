#include "npu_memory_symbol.h"

namespace {

// Reads like a decimal strtoll: leading blanks, an optional sign, then digits; wraps instead of
// saturating so the low 32 bits match the two's-complement value.
uint64_t parse_decimal(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    value = value * 10u + static_cast<uint64_t>(text[pos] - '0');
  return negative ? 0u - value : value;
}

}  // namespace

npu_memory_symbol npu_memory_symbol::split(std::string_view text) {
  npu_memory_symbol out;
  // A plain scan: a search for either of two characters costs a library call per character.
  size_t sep = 0;
  while (sep < text.size() && text[sep] != '+' && text[sep] != '-') ++sep;
  if (sep == text.size()) {
    out.symbol = text;
    return out;
  }
  out.symbol.assign(text.data(), sep);
  if (sep + 1 < text.size()) {
    uint64_t value = parse_decimal(text, sep + 1);
    if (text[sep] == '-') value = 0u - value;
    out.addend = static_cast<int32_t>(static_cast<uint32_t>(value));
    out.has_offset = true;
  }
  return out;
}

uint32_t npu_memory_symbol::buffer_id(const std::string& symbol) {
  const size_t start = symbol.compare(0, 2, "$_") == 0 ? 2 : 0;
  return static_cast<uint32_t>(parse_decimal(symbol, start));
}
