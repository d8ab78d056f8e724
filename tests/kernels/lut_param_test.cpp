/*
 * Checks the memory layout of npu_lut_param: rows are written as nested initialisers and then
 * viewed as 36 consecutive 32-bit words. The same words must open a zor_lut_param, so that a
 * measured entry can be copied into the record with memcpy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "npu_lut_param.h"

// Tiling lines that compilations dump are pasted into tables as initialisers.
TEST(LutParam, TilingLinesInitialiseTheRecordWordByWord) {
  const npu_lut_param rows[] = {
      {{(npu_op_type)0, {224, 224, 3}, {112, 112, 64}, {7, 7, 3, 64}, {2, 2}, {3, 3}, 220},
       4,
       {128, 3, 16, 3, 7, 7, 2, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1}},
      {{(npu_op_type)4,
        {37, 37, 728},
        {37, 37, 728},
        {3, 3, 728, 1},
        {1, 1},
        {1, 1},
        72339069014638811},
       -1,
       {19, 3, 32, 32, 3, 3, 16, 8, 2, 32, 13, 1, 37, 37, -1, -1, -1}},
  };
  // 18 words of operator data, one word for the 4 or -1 that follows them, and 17 parameters.
  uint32_t w[36];
  std::memcpy(w, &rows[0], sizeof w);
  EXPECT_EQ(224u, w[1]);
  EXPECT_EQ(64u, w[10]);
  EXPECT_EQ(3u, w[14]);
  EXPECT_EQ(0u, w[15]);  // reserved
  EXPECT_EQ(220u, w[16]);
  EXPECT_EQ(0u, w[17]);
  EXPECT_EQ(4u, w[18]);
  EXPECT_EQ(128u, w[19]);
  EXPECT_EQ(0xFFFFFFFFu, w[35]);
  std::memcpy(w, &rows[1], sizeof w);
  // The value needs both words, 0x01010000 above and 219 below, with the lower word first in
  // memory.
  EXPECT_EQ(72339069014638811ull, uint64_t{w[17]} << 32 | w[16]);

  // A measured entry's first 36 words are this record.
  zor_lut_param e = {};
  e.op_type = 4;
  e.quant_bits = 72339069014638811ull;
  e.values[16] = 9;
  npu_lut_param p;
  std::memcpy(&p, &e, sizeof p);
  EXPECT_EQ(NPU_OP_DEPTHWISE, p.info.op);
  EXPECT_EQ(e.quant_bits, p.info.quant_bits);
  EXPECT_EQ(9, p.params[16]);
}
