/*
 * Checks the bytes the assembler writes, the order in which its calls are accepted, and what it
 * leaves behind in the sections it reads. The assemble() helper does a whole pass over a list of
 * layers and also confirms that the announced total size equals the bytes written; tests of the
 * call order drive the file object themselves. Expected bytes are spelled out with bytes_builder
 * or read at fixed offsets. A last test compares the batching writer with plain writes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "assembler_doubles.h"
#include "program_test_util.h"
#include "zor_nn_assembler_file.h"
#include "zor_nn_status.h"
#include "zor_nn_ubo_writer.h"

namespace {

// Assembles the layers; the object bytes, or "" with the failing status.
std::string assemble(std::vector<npu_bin_obj> layers, unsigned alignment, int* status = nullptr,
                     unsigned cpc_opt = 0, bool release_built = false) {
  zor_nn_assembler_file file(alignment);
  // Both options are set before the first layer is added.
  file.enable_cpc_opt(cpc_opt);
  file.release_built_after_writing(release_built);
  int st = 0;
  // Every layer is added even after a failure, and the statuses are ORed. Initialize and
  // generate_ubo are skipped once a step has failed, so st keeps the earliest failing step.
  for (npu_bin_obj& o : layers) st |= file.add_npu_bin_obj(o);
  if (st == 0) st = file.initialize();
  std::ostringstream os;
  if (st == 0) st = file.generate_ubo(os);
  if (status) *status = st;
  if (st == 0) {
    EXPECT_EQ(file.get_total_size(), os.str().size());
  }
  // Bytes written before a failure are dropped, which lets callers test for success with empty().
  return st == 0 ? os.str() : std::string();
}

// Little-endian field writer for expected bytes.
struct bytes_builder {
  std::ostringstream os;
  // The parameter type fixes how many bytes are written, so a literal passed to u32 or u16 cannot
  // take the width of another overload.
  bytes_builder& u32(uint32_t v) {
    write_ubo_data(os, v);
    return *this;
  }
  bytes_builder& u16(uint16_t v) {
    write_ubo_data(os, v);
    return *this;
  }
  bytes_builder& zeros(uint32_t n) {
    write_ubo_zeros(os, n);
    return *this;
  }
  bytes_builder& raw(const std::string& s) {
    os << s;
    return *this;
  }
  std::string str() const { return os.str(); }
};

TEST(Assembler, ObjectWithoutExternAsBytes) {
  npu_dma_section_input in("l_in");
  in.configure_reg(DMA_RD_CFG, MAL_EN, 1);
  in.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 3);
  npu_cpc_section cpc("l_cpc", false);
  npu_cpc_config_data c;
  c.valid = true;
  c.name = "l_in";
  cpc.configure(NPU_CPC_DMA_INPUT, c);
  npu_bin_obj obj;
  obj.dma_section[0] = &in;
  obj.cpc_section = &cpc;
  const std::string ubo = assemble({obj}, 16);

  // Header 12 + 2 areas, DMA area at 28 of 16 bytes, CPC area at 44 of 28 bytes plus 4 padding.
  bytes_builder e;
  // The fields add up to 64 header bytes. The chunk has 12 + 16 header bytes, 16 of DMA and 32 of
  // CPC, thus 76, and 64 + 76 gives the total of 140.
  e.raw("StAr").u32(64).u32(0x20001).u32(140).u32(1).u32(76).u32(76).zeros(24).u32(0).zeros(8);
  // Chunk id 1 is followed by a zero offset and size because no chunk comes after it. Then come
  // the count of 2 areas and one 8-byte entry for each.
  e.u32(1).u32(0).u16(0).u16(2).u16(2).u16(1).u32(28).u16(1).u16(6).u32(44);
  e.u32(16).u32(0).u32(1).u32(3);
  // Seven words make the 28 bytes of the CPC area; the zeros are its padding.
  e.u32(1152)
      .u32(0x00080409)
      .u32(0x00000803)
      .u32(0)
      .u32(0x00070409)
      .u32(0x00000408)
      .u32(0x00040404)
      .zeros(4);
  EXPECT_EQ(e.str(), ubo);
}

TEST(Assembler, CalBlocksAndHeaderPadding) {
  // The header of 12 + 3 * 8 = 36 bytes grows to 48 at alignment 16 and to 64 at 32.
  for (uint32_t a : {16u, 32u}) {
    SCOPED_TRACE(a);
    test_layer l("l", "$_1+0", "$_2+0");
    l.add_cal(20, a);
    const std::string ubo = assemble({l.obj()}, a);
    ASSERT_FALSE(ubo.empty());
    const size_t chunk = 64;
    // Three areas: 36 header bytes padded to the alignment; the CAL block starts there.
    EXPECT_EQ(3u, u16_at(ubo, chunk + 10));
    EXPECT_EQ(3u, u16_at(ubo, chunk + 12));  // CAL area type
    EXPECT_EQ(1u, u16_at(ubo, chunk + 14));
    EXPECT_EQ(a == 16 ? 48u : 64u, u32_at(ubo, chunk + 16));
    const size_t block = chunk + u32_at(ubo, chunk + 16);
    // At alignment 32 the block is a size word of 52, 28 zero bytes and then the 20 bytes of the
    // section, so the data itself starts on an aligned offset.
    EXPECT_EQ(a + 20, u32_at(ubo, block));
    EXPECT_EQ(std::string(a - 4, '\0'), ubo.substr(block + 4, a - 4));
    EXPECT_EQ(l.cal->binary, ubo.substr(block + a, 20));
    // The DMA area follows the CAL area without padding.
    EXPECT_EQ(2u, u16_at(ubo, chunk + 20));
    // At alignment 16 this is 48 + 16 + 20 = 84, which is no multiple of 16: only the CAL block is
    // moved to the alignment here.
    EXPECT_EQ(u32_at(ubo, chunk + 16) + a + 20, u32_at(ubo, chunk + 24));
  }
}

TEST(Assembler, SingleUse) {
  zor_nn_assembler_file file(16);
  std::ostringstream early;
  // Generating before initialize is refused and leaves the stream empty.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.generate_ubo(early));
  EXPECT_TRUE(early.str().empty());
  // A failed initialize is final: calling it again fails too, a layer can no longer be added, and
  // the total size stays 0.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.initialize());  // no layer
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.initialize());
  test_layer l("l", "$_1+0", "$_2+0");
  npu_bin_obj o = l.obj();
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.add_npu_bin_obj(o));
  EXPECT_EQ(0u, file.get_total_size());

  zor_nn_assembler_file good(16);
  EXPECT_EQ(ZOR_NN_OK, good.add_npu_bin_obj(o));
  EXPECT_EQ(ZOR_NN_OK, good.initialize());
  const uint32_t size = good.get_total_size();
  // After success a repeated initialize changes nothing. The set of layers is closed, but the
  // object may be generated as often as needed with the same bytes.
  EXPECT_EQ(ZOR_NN_OK, good.initialize());
  EXPECT_EQ(size, good.get_total_size());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, good.add_npu_bin_obj(o));
  std::ostringstream a, b;
  EXPECT_EQ(ZOR_NN_OK, good.generate_ubo(a));
  EXPECT_EQ(ZOR_NN_OK, good.generate_ubo(b));
  EXPECT_EQ(a.str(), b.str());
  EXPECT_EQ(size, a.str().size());
}

TEST(Assembler, LayerWithoutCpcIsRefused) {
  test_layer l("l", "$_1+0", "$_2+0");
  npu_bin_obj o = l.obj();
  o.cpc_section = nullptr;
  zor_nn_assembler_file file(16);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.add_npu_bin_obj(o));
  // The refused layer spoils the whole file, and its symbols never reach the extern table.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, file.initialize());
  EXPECT_EQ(0u, file.get_externs().extern_count());
}

TEST(Assembler, SectionsStayAsTheyWereMade) {
  test_layer a("a", "$_4294967294+64", "$_9+0");
  test_layer b("b", "$_4294967294+128", "$_9+0");
  // Taken as a copy, since a reference would show any change on both sides of the comparison.
  const std::vector<npu_patch_info> before = b.in->get_patch_info();
  const std::string first = assemble({a.obj(), b.obj()}, 16);
  const std::string second = assemble({a.obj(), b.obj()}, 16);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  const std::vector<npu_patch_info>& after = b.in->get_patch_info();
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before[0].location, after[0].location);
  // Chunk numbers belong to one assembly and are not written back into the section, so the same
  // layers can be assembled again.
  EXPECT_EQ(0u, after[0].chunk_id);
}

// Built forms are let go only when asked, once per CAL block written, and never change a byte.
TEST(Assembler, BuiltFormsAreReleasedOnlyWhenAsked) {
  test_layer a("a", "$_1+0", "$_2+0");
  test_layer b("b", "$_1+0", "$_2+0");
  a.add_cal(20, 16);
  b.add_cal(36, 16);
  const std::string kept = assemble({a.obj(), b.obj()}, 16);
  ASSERT_FALSE(kept.empty());
  // The default assembly leaves both counters at zero.
  EXPECT_EQ(0, a.cal->released + b.cal->released);
  EXPECT_EQ(kept, assemble({a.obj(), b.obj()}, 16, nullptr, 0, true));
  EXPECT_EQ(1, a.cal->released);
  EXPECT_EQ(1, b.cal->released);

  // A block that fails is not released, nor is any block after it.
  b.cal->write_status = 1;
  test_layer c("c", "$_1+0", "$_2+0");
  c.add_cal(20, 16);
  int status = 0;
  EXPECT_EQ("", assemble({a.obj(), b.obj(), c.obj()}, 16, &status, 0, true));
  EXPECT_EQ(ZOR_NN_ERR_GENERATION, status);
  // The counters run on across assemblies: a's block was written before b failed, so it reaches 2,
  // while b keeps the 1 from the earlier pass.
  EXPECT_EQ(2, a.cal->released);
  EXPECT_EQ(1, b.cal->released);
  EXPECT_EQ(0, c.cal->released);
}

TEST(Assembler, HeaderFlagsAndCustomLayers) {
  test_layer l("l", "$_1+0", "$_2+0");
  l.add_custom("$_1+0", "$_2+0");
  struct Case {
    unsigned char value;
    uint8_t flags;
  };
  for (const Case c : {Case{1, 1}, Case{2, 0}, Case{0, 0}}) {
    zor_nn_assembler_file file(16);
    // Setting 1 first shows that the last call decides: a following 2 or 0 clears the flag again.
    file.set_pre_execute_time_padding_custom_op(1);
    file.set_pre_execute_time_padding_custom_op(c.value);
    npu_bin_obj o = l.obj();
    ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
    ASSERT_EQ(ZOR_NN_OK, file.initialize());
    std::ostringstream os;
    ASSERT_EQ(ZOR_NN_OK, file.generate_ubo(os));
    EXPECT_EQ(c.flags, static_cast<uint8_t>(os.str()[56]));
    // The word at offset 52 is 1 with the custom section and 0 in the object without one above.
    EXPECT_EQ(1u, u32_at(os.str(), 52));
  }
}

// The batch gives the bytes of one write per field, also where fields, zero runs and byte runs
// meet the end of its buffer, and hands over what it holds when it goes.
TEST(UboBatch, SameBytesAsAWritePerField) {
  // Each step is applied to both streams, once as a direct write and once through the batch.
  struct Step {
    char kind;  // 'w' u32, 'h' u16, 'b' u8, 'z' zeros, 's' bytes
    uint32_t value;
  };
  const std::vector<std::vector<Step>> cases = {
      {{'z', 1021}, {'w', 0xA1B2C3D4u}, {'h', 0x1234}, {'b', 0x7F}},  // a word over the edge
      {{'z', 1022}, {'h', 0xBEEF}, {'w', 7}},                         // a half word up to it
      {{'b', 1}, {'z', 5000}, {'b', 2}},                              // zeros past several ends
      {{'w', 3}, {'s', 3000}, {'w', 4}},                              // bytes past several ends
      {{'z', 0}, {'s', 0}},                                           // nothing at all
  };
  std::string text(3000, '\0');
  // The pattern repeats only after 256 bytes, so a run that is shifted, lost or doubled at a
  // buffer end changes the result.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 1);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::ostringstream single, batched;
    {
      // The inner scope ends before the comparison because the batch passes on its remaining bytes
      // when it is destroyed.
      ubo_batch out(batched);
      for (const Step& s : cases[c]) {
        switch (s.kind) {
          case 'w':
            write_ubo_data(single, s.value);
            out.put(s.value);
            break;
          case 'h':
            write_ubo_data(single, static_cast<uint16_t>(s.value));
            // The cast picks the two-byte overload; without it the value would go out as a
            // four-byte word.
            out.put(static_cast<uint16_t>(s.value));
            break;
          case 'b':
            write_ubo_data(single, static_cast<uint8_t>(s.value));
            out.put(static_cast<uint8_t>(s.value));
            break;
          case 'z':
            write_ubo_zeros(single, s.value);
            out.zeros(s.value);
            break;
          default:
            single.write(text.data(), static_cast<std::streamsize>(s.value));
            out.bytes(text.data(), s.value);
        }
      }
    }
    EXPECT_EQ(single.str(), batched.str());
  }
}

}  // namespace
