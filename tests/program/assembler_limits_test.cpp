/*
 * Checks the size limits of the assembler and how it reports sections and streams that fail. All
 * tests but the last go through run(), which takes layers made of test doubles through
 * add_npu_bin_obj, initialize and generate_ubo in that order and keeps the outcome of each step.
 * The limits are probed in pairs, with the last accepted size next to the first refused one.
 * Doubles that misstate their sizes or return an error drive the failure cases.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "assembler_doubles.h"
#include "program_test_util.h"
#include "zor_nn_assembler_file.h"
#include "zor_nn_status.h"

namespace {

// A layer of a CAL double and a CPC program of two resets: its chunk is 64 + binary bytes at A 16.
struct cal_layer {
  fake_cal_section cal;
  npu_cpc_section cpc;
  explicit cal_layer(uint32_t binary) : cal("cal", binary, 16), cpc("cpc", false) {}
  // The object holds plain pointers into this layer, so the layer must outlive the object and must
  // not move while it is in use.
  npu_bin_obj obj() {
    npu_bin_obj o;
    o.cal_section = &cal;
    o.cpc_section = &cpc;
    return o;
  }
};

struct result {
  int add = 0;
  int init = 0;
  // Stays -1 when initialize fails, because generate_ubo is then not called.
  int generate = -1;
  uint32_t chunks = 0;
  std::string ubo;
};

// The add statuses are ORed, so the exact code can be compared only when at most one layer fails
// or all failures agree. Initialize runs even after a failed add. With a caller's target stream,
// ubo stays empty.
result run(std::vector<npu_bin_obj> layers, std::ostream* target = nullptr) {
  result r;
  zor_nn_assembler_file file(16);
  for (npu_bin_obj& o : layers) r.add |= file.add_npu_bin_obj(o);
  r.init = file.initialize();
  r.chunks = file.chunk_count();
  std::ostringstream os;
  if (r.init == 0) r.generate = file.generate_ubo(target != nullptr ? *target : os);
  r.ubo = os.str();
  return r;
}

TEST(AssemblerLimits, ChunkClosesAbove29696Bytes) {
  struct Case {
    uint32_t first;
    uint32_t chunks;
  };
  // 29632 + 64 is 29696 bytes, which still lets layer b join the chunk; 29633 gives 29697, so b
  // opens chunk 2. Its 100 bytes then make the 164 checked as next-chunk size.
  for (const Case c : {Case{29632, 1}, Case{29633, 2}}) {
    SCOPED_TRACE(c.first);
    cal_layer a(c.first), b(100);
    const result r = run({a.obj(), b.obj()});
    ASSERT_EQ(0, r.generate);
    EXPECT_EQ(c.chunks, r.chunks);
    EXPECT_EQ(c.chunks, u32_at(r.ubo, 16));
    if (c.chunks == 2) {
      EXPECT_EQ(64 + c.first, u32_at(r.ubo, 20));           // first chunk
      EXPECT_EQ(64 + 64 + c.first, u32_at(r.ubo, 64 + 4));  // next-chunk offset
      EXPECT_EQ(164u, u16_at(r.ubo, 64 + 8));               // next-chunk size
      EXPECT_EQ(2u, u32_at(r.ubo, 64 + 64 + c.first));      // next chunk id
    }
  }
}

TEST(AssemblerLimits, LaterChunkAtMost32768Bytes) {
  struct Case {
    std::vector<uint32_t> layers;
    int init;
  };
  const Case cases[] = {
      {{32705}, 0},         // a first chunk of 32769 bytes has a 32-bit size field
      {{29633, 32704}, 0},  // a later chunk of 32768 bytes fits
      {{29633, 32705}, 5},  // one more does not
  };
  for (const Case& c : cases) {
    // Each layer lives on the heap because objs keeps pointers into it, and a growing vector of
    // plain layers would move them.
    std::vector<std::unique_ptr<cal_layer>> layers;
    std::vector<npu_bin_obj> objs;
    for (uint32_t b : c.layers) {
      layers.emplace_back(new cal_layer(b));
      objs.push_back(layers.back()->obj());
    }
    const result r = run(objs);
    EXPECT_EQ(c.init, r.init);
  }
}

TEST(AssemblerLimits, ExternTablesThatCannotBeWritten) {
  struct Case {
    const char* name;
    std::string symbol;
    uint32_t records;
    int init;
  };
  // A record takes 10 + 18 bytes per location and states its size in 16 bits: 3640 locations give
  // 65530, while 3641 give 65548 and no longer fit.
  const Case cases[] = {
      {"3640 locations", "$_1", 3640, 0},
      {"3641 locations", "$_1", 3641, 5},
      {"empty name", "", 1, 5},
      {"128-byte name", std::string(128, 'n'), 1, 0},
      {"129-byte name", std::string(129, 'n'), 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cal_layer l(64);
    l.cal.add_records(c.symbol, c.records);
    const result r = run({l.obj()});
    EXPECT_EQ(c.init, r.init);
    if (c.init == 0) {
      EXPECT_EQ(0, r.generate);
    }
  }
  cal_layer many(64);
  // The loop makes 65537 distinct names, one more than a 16-bit extern index can number.
  for (uint32_t i = 0; i <= 65536; ++i) many.cal.add_records("$_" + std::to_string(i), 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, run({many.obj()}).init);
}

TEST(AssemblerLimits, ObjectBeyond32BitSizes) {
  cal_layer l(16);
  // Each block still fits an int, but the two sum to 4294967294 bytes, so the headers around them
  // push the total past 32 bits.
  l.cal.reported = INT_MAX;
  misreporting_dma_section dma("dma");
  dma.extra = INT_MAX - 12;  // a block of INT_MAX bytes
  npu_bin_obj o = l.obj();
  o.dma_section[0] = &dma;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, run({o}).init);
}

TEST(AssemblerLimits, SectionsThatFail) {
  struct Case {
    const char* name;
    int size_status;
    int reported_extra;
    int write_status;
    int dma_extra;
    int add, generate;
    const char* log;
  };
  const Case cases[] = {
      {"cal size query fails", -5, 0, 0, 0, 8, -1, "size of section cal ret = -5"},
      {"cal reports a negative size", 0, -1000, 0, 0, 8, -1,
       "size of section cal ret = 0 size = -"},
      {"cal writes fewer bytes", 0, 4, 0, 0, 0, 8,
       "section cal of layer 0 in chunk 1 wrote 64 bytes, reported 68"},
      {"cal write fails", 0, 0, -6, 0, 0, 8, "ubo generation for layer 0 ret = 8"},
      {"dma writes more bytes", 0, 0, 0, -4, 0, 8, "dma generation for layer 0 ret = 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cal_layer l(64);
    l.cal.size_status = c.size_status;
    l.cal.reported += c.reported_extra;
    l.cal.write_status = c.write_status;
    misreporting_dma_section dma("dma");
    dma.extra = c.dma_extra;
    npu_bin_obj o = l.obj();
    o.dma_section[0] = &dma;
    testing::internal::CaptureStdout();
    const result r = run({o});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.add, r.add);
    // After a refused add there is no generation status to compare.
    if (c.add == 0) {
      EXPECT_EQ(c.generate, r.generate);
    }
    EXPECT_NE(std::string::npos, log.find(c.log)) << log;
  }
}

TEST(AssemblerLimits, CpcFailureIsAGenerationFailure) {
  cal_layer l(64);
  npu_cpc_config_data c;
  c.valid = true;
  c.tcm = 4;  // configurable, but a wait cannot name it
  c.name = "in";
  l.cpc.configure(NPU_CPC_DMA_INPUT, c);
  // The status already comes back from adding the layer, not from generate_ubo.
  EXPECT_EQ(ZOR_NN_ERR_GENERATION, run({l.obj()}).add);
}

// A stream over a fixed buffer, as code generation writes into the allocated object.
class fixed_buf : public std::streambuf {
 public:
  // No overflow() is defined, so once the put area is full the base class reports end of file and
  // the ostream turns bad.
  explicit fixed_buf(size_t n) : mBytes(n) { setp(mBytes.data(), mBytes.data() + mBytes.size()); }

 private:
  std::vector<char> mBytes;
};

TEST(AssemblerLimits, FullStreamIsReported) {
  cal_layer l(64);
  zor_nn_assembler_file file(16);
  npu_bin_obj o = l.obj();
  ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
  ASSERT_EQ(ZOR_NN_OK, file.initialize());
  // The same initialized file is written twice, first into a buffer of the exact size and then
  // into one that lacks the last byte.
  fixed_buf exact(file.get_total_size()), short_by_one(file.get_total_size() - 1);
  std::ostream fits(&exact), full(&short_by_one);
  EXPECT_EQ(ZOR_NN_OK, file.generate_ubo(fits));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZOR_NN_ERR_GENERATION, file.generate_ubo(full));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ubo object wrote"));
  EXPECT_FALSE(full.good());
}

}  // namespace
