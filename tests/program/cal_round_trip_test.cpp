/*
 * Assembles two layers into one binary, for two hardware versions in turn, and reads it back to
 * check that the writer and the driver's container reader agree on the layout. cal_layer supplies
 * the sections and zor_nn_assembler_file writes them to a string. Patch records are then read
 * through the container and ExternLocations, CAL blocks at offsets found by AreaOffset. Expected
 * values come from the same section objects, so these must stay alive until the last check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "assembler_doubles.h"
#include "cal_test_util.h"
#include "host_ubo.h"
#include "program_test_util.h"
#include "zor_nn_assembler_file.h"
#include "zor_nn_status.h"

namespace {

// A layer with a real CAL section beside the input and output DMA and the CPC section.
struct cal_layer {
  test_layer base;
  std::unique_ptr<npu_cal_section> cal;

  cal_layer(const std::string& name, const std::string& in, const std::string& out,
            const std::vector<uint8_t>* lut0, const std::vector<uint8_t>* lut1)
      : base(name, in, out), cal(new npu_cal_section(name + "_cal")) {
    // One table is enough to select the lookup entry; with neither, ConfigureExample falls back to
    // its default requantisation.
    if (lut0 != nullptr || lut1 != nullptr) {
      ConfigureExample(*cal, {Lut(lut0, lut1)});
    } else {
      ConfigureExample(*cal);
    }
    npu_cpc_config_data c;
    c.valid = true;
    c.name = cal->getName().c_str();
    c.no_sync = 1;
    base.cpc->configure(NPU_CPC_CAL, c);
  }
  npu_bin_obj obj() const {
    npu_bin_obj o = base.obj();
    // The returned object only borrows the section, so the cal_layer must outlive it.
    o.cal_section = cal.get();
    return o;
  }
};

typedef std::tuple<std::string, uint32_t, uint32_t, int32_t>
    location;  // symbol, chunk, offset, addend

std::vector<location> ExternLocations(const host_ubo_container_t& c) {
  std::vector<location> out;
  for (uint32_t id = 0; id < c.num_externs; ++id) {
    const uint8_t* e = host_ubo_get_extern_entry(&c, id);
    if (e == nullptr) {
      ADD_FAILURE() << "no extern " << id;
      continue;
    }
    uint16_t n = 0;
    // The location count is 16 bits at byte 8, and 18-byte locations follow from byte 10, the
    // second at byte 28. memcpy avoids 32-bit reads at unaligned addresses.
    std::memcpy(&n, e + 8, 2);
    for (uint16_t k = 0; k < n; ++k) {
      const uint8_t* loc = e + 10 + 18 * k;
      uint32_t chunk = 0, offset = 0;
      int32_t addend = 0;
      std::memcpy(&chunk, loc, 4);
      std::memcpy(&offset, loc + 10, 4);
      std::memcpy(&addend, loc + 14, 4);
      // A symbol entry is 130 bytes, with the name from byte 2. strnlen keeps the read inside the
      // entry when a name fills its 128 bytes without a terminating zero.
      const uint8_t* sym = c.symbols + 130 * id;
      out.emplace_back(std::string(reinterpret_cast<const char*>(sym + 2),
                                   strnlen(reinterpret_cast<const char*>(sym + 2), 128)),
                       chunk, offset, addend);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Area offset of the given type inside the chunk at `chunk`.
uint32_t AreaOffset(const std::string& ubo, size_t chunk, uint16_t type) {
  // Area entries are 8 bytes from byte 12 of the chunk, type first and offset 4 bytes later: entry
  // 1 has them at bytes 20 and 24. The result is relative to the chunk, not to the file.
  const uint16_t areas = u16_at(ubo, chunk + 10);
  for (uint16_t i = 0; i < areas; ++i) {
    if (u16_at(ubo, chunk + 12 + 8u * i) == type) return u32_at(ubo, chunk + 16 + 8u * i);
  }
  ADD_FAILURE() << "no area " << type;
  return 0;
}

TEST(CalRoundTrip, AssembledLayersOpenInTheDriver) {
  for (const uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    const uint32_t a = version == NPU_VERSION_1_1 ? 16 : 32;
    SCOPED_TRACE(version);
    HwVersion hw(version);
    const std::vector<uint8_t> lut0(32, 0x11), lut1(version == NPU_VERSION_1_1 ? 256 : 512, 0x22);
    // l0 writes the buffer that l1 reads, so the four DMA sections name only three distinct
    // symbols, the 3 expected of num_externs below.
    cal_layer plain("l0", "$_4294967295+256", "$_4294967294+0", nullptr, nullptr);
    cal_layer tables("l1", "$_4294967294+0", "$_7+0", &lut0, &lut1);
    const cal_layer* layers[] = {&plain, &tables};

    zor_nn_assembler_file file(a);
    for (const cal_layer* l : layers) {
      npu_bin_obj o = l->obj();
      ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
    }
    ASSERT_EQ(ZOR_NN_OK, file.initialize());
    std::ostringstream os;
    ASSERT_EQ(ZOR_NN_OK, file.generate_ubo(
                             os));  // includes the check that every block is as large as reported
    const std::string ubo = os.str();
    ASSERT_EQ(file.get_total_size(), ubo.size());
    ASSERT_EQ(1u, file.chunk_count());

    std::vector<uint8_t> bytes(ubo.begin(), ubo.end());
    host_ubo_container_t c;
    ASSERT_EQ(0, host_ubo_init_container(&c, bytes.data(), static_cast<uint32_t>(bytes.size())));

    // Externs: exactly the DMA sections' patch records, the CAL sections add none.
    const size_t chunk = 64;
    const uint32_t dmaArea = AreaOffset(ubo, chunk, 2);
    std::vector<location> expected;
    // Walks the DMA area in the order the layers were added, input before output, turning each
    // record's section-relative location into one relative to the chunk.
    uint32_t dmaOffset = dmaArea;
    for (const cal_layer* l : layers) {
      EXPECT_TRUE(l->cal->get_patch_info().empty());
      for (npu_section* s : {static_cast<npu_section*>(l->base.in.get()),
                             static_cast<npu_section*>(l->base.out.get())}) {
        for (const npu_patch_info& p : s->get_patch_info()) {
          expected.emplace_back(p.symbol, 1u, dmaOffset + p.location, p.addend);
          EXPECT_NE(nullptr, host_ubo_get_symbol_entry(&c, p.symbol.c_str())) << p.symbol;
        }
        int size = 0;
        s->get_size(size);
        dmaOffset += static_cast<uint32_t>(size);
      }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(3u, c.num_externs);
    EXPECT_EQ(expected, ExternLocations(c));

    // CAL blocks: size word, A/4 - 1 zero words, the section's binary; the CPC names the offset.
    const uint32_t calArea = AreaOffset(ubo, chunk, 3);
    EXPECT_EQ(0u, (chunk + calArea) % a);
    // Counts from the start of the CAL area: 0 for l0, then the whole size of l0's block, size
    // word and padding included, for l1.
    uint32_t offset = 0;
    for (const cal_layer* l : layers) {
      int size = 0;
      l->cal->get_size(size);
      const size_t block = chunk + calArea + offset;
      EXPECT_EQ(static_cast<uint32_t>(size), u32_at(ubo, block));
      EXPECT_EQ(std::string(a - 4, '\0'), ubo.substr(block + 4, a - 4));
      const std::string bin = binary_of(*l->cal);
      EXPECT_EQ(static_cast<size_t>(size), a + bin.size());
      EXPECT_EQ(bin, ubo.substr(block + a, bin.size()));

      const std::vector<uint32_t> cpc = words_of(binary_of(*l->base.cpc));
      // The word after 0x00000801 holds the CAL offset; the two assertions keep the read inside
      // the vector when the command is absent or last.
      const auto cfg = std::find(cpc.begin(), cpc.end(), 0x00000801u);
      ASSERT_NE(cpc.end(), cfg);
      ASSERT_NE(cpc.end(), cfg + 1);
      EXPECT_EQ(offset, *(cfg + 1));
      offset += static_cast<uint32_t>(size);
    }
    EXPECT_GT(offset, 0u);
  }
}

}  // namespace
