/*
 * Checks the command program that a CPC section produces from its configured channels, as text, as
 * 32-bit words and as size and entry counts. Tests first configure channels and, where binary
 * output matters, set their addresses; the section then derives the program from that state.
 * Unsynchronised DMA channels are started and waited for one at a time before the rest, while
 * synchronised ones are started singly or as a group, depending on setCpcOpt. One test also calls
 * the single steps directly and compares them with the whole program.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "npu_cpc_section.h"
#include "npu_section_status.h"
#include "program_test_util.h"

namespace {

npu_cpc_config_data channel(uint32_t tcm, const char* name, uint32_t no_sync) {
  npu_cpc_config_data d;
  d.valid = true;
  d.tcm = tcm;
  // Only the pointer is stored, so the string must live until configure has been called with the
  // result.
  d.name = name;
  d.no_sync = no_sync;
  return d;
}

// Input on TCM 1 (synchronised), weight on TCM 2 (not), output and CAL channels.
void configure_layer(npu_cpc_section& s) {
  std::string name = "in_dma";
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_INPUT, channel(1, name.c_str(), 0)));
  name = "changed";  // the section keeps its own copy
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_WEIGHT, channel(2, "w_dma", 1)));
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_OUTPUT, channel(0, "out_dma", 0)));
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_CAL, channel(0, "l_cal", 1)));
  s.setConfigCpcAddr(NPU_CPC_DMA_INPUT, 0x10);
  s.setConfigCpcAddr(NPU_CPC_DMA_WEIGHT, 0x40);
  s.setConfigCpcAddr(NPU_CPC_DMA_OUTPUT, 0x80);
  s.setConfigCpcAddr(NPU_CPC_CAL, 0x20);
}

TEST(CpcSection, StandardProgramInBothModes) {
  struct Case {
    bool opt;
    const char* starts;
    std::vector<uint32_t> start_words;
    // Counts commands plus one for the prefix: 15 commands with single starts, and 14 when the
    // group start replaces two of them.
    int entries;
  };
  const Case cases[] = {
      {false, "start_dma IN, 1;\nstart_dma OUT, 0;\n", {0x00010408, 0x00050408}, 16},
      {true, "start_dma_group 0x10002;\n", {0x00020890, 0x00000001}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt);
    npu_cpc_section s("l_cpc", false);
    configure_layer(s);
    s.setCpcOpt(c.opt ? 7 : 0);
    // Asked twice to show that the answers do not build up inside the section from one call to the
    // next.
    for (int ask = 0; ask < 2; ++ask) {
      int size = 0, entries = 0;
      EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
      EXPECT_EQ(NPU_SECTION_OK, s.get_entry_count(entries));
      // Both modes have the same size, as one two-word group start replaces two one-word starts:
      // 19 words and the prefix make 80 bytes.
      EXPECT_EQ(80, size);
      EXPECT_EQ(c.entries, entries);
    }
    EXPECT_EQ(std::string("\n.tsect \".cpccmd\"\n"
                          "reset dma;\nconfig_dma IN, 1, in_dma;\nconfig_dma IN, 2, w_dma;\n"
                          "config_dma OUT, 0, out_dma;\nreset tcm|cub|cal;\nconfig_cal l_cal;\n"
                          "wait cal_cfg_done;\nstart_dma IN, 2;\nwait dma_2_in_done;\n") +
                  c.starts +
                  "start_cal;\nwait dma_1_in_done;\nwait cal_done;\nwait dma_out_done;\n",
              text_of(s));
    // Each config command is followed by its address word. The upper half of a DMA config or start
    // word is the memory number for inputs and 5 for the output, whose tcm field is 0.
    std::vector<uint32_t> words = {0x00080409, 0x00010803, 0x10,       0x00020803, 0x40,
                                   0x00050803, 0x80,       0x00070409, 0x00000801, 0x20,
                                   0x00010404, 0x00020408, 0x00100404};
    words.insert(words.end(), c.start_words.begin(), c.start_words.end());
    words.insert(words.end(), {0x00000402, 0x00080404, 0x00800404, 0x00020404});
    int st = -1;
    const std::string bin = binary_of(s, &st);
    EXPECT_EQ(NPU_SECTION_OK, st);
    EXPECT_EQ(words, words_of(bin));
    EXPECT_EQ(76u, bin.size());  // the assembler writes the prefix word
  }
}

TEST(CpcSection, CustomProgram) {
  npu_cpc_section s("c_cpc", true);
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_CUSTOM, channel(0, "c_custom", 0)));
  s.setConfigCpcAddr(NPU_CPC_CUSTOM, 0x24);
  int size = 0, entries = 0;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  s.get_entry_count(entries);
  // Prefix word, command word and address word; the two entries are the prefix and the command.
  EXPECT_EQ(12, size);
  EXPECT_EQ(2, entries);
  EXPECT_EQ("\n.tsect \".cpccmd\"\ndo_custom c_custom;\n", text_of(s));
  EXPECT_EQ((std::vector<uint32_t>{0x00000892, 0x24}), words_of(binary_of(s)));
}

TEST(CpcSection, UnsynchronisedOutputAndGroupOfNothing) {
  npu_cpc_section s("l_cpc", false);
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_INPUT2, channel(4, "in2", 1)));
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_OUTPUT, channel(0, "out", 1)));
  s.setCpcOpt(1);
  int size = 0;
  // Input memory 4 can be configured and started but not waited for.
  EXPECT_EQ(NPU_SECTION_VALUE, s.get_size(size));
  ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_INPUT2, channel(3, "in2", 1)));
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  // With both channels unsynchronised nothing is left for the group, yet the group start is still
  // written with mask 0, and the output is waited for a second time.
  EXPECT_EQ(
      "\n.tsect \".cpccmd\"\nreset dma;\nconfig_dma IN, 3, in2;\nconfig_dma OUT, 0, out;\n"
      "reset tcm|cub|cal;\nstart_dma IN, 3;\nwait dma_3_in_done;\nstart_dma OUT, 0;\n"
      "wait dma_out_done;\nstart_dma_group 0x0;\nwait dma_out_done;\n",
      text_of(s));
  // In order: prefix, DMA reset, two configs of 8 bytes, the second reset, two start and wait
  // pairs, the group start with its mask, and the last wait.
  EXPECT_EQ(4 + 4 + 16 + 4 + 16 + 8 + 4, size);
  std::ostringstream os;
  // Here one command per unsynchronised channel does the work of a start and wait pair. The
  // program above does not contain it, so the step is called by itself.
  EXPECT_EQ(NPU_SECTION_OK, s.do_start_wait_sync_dma_opt(os, npu_cpc_section::TEXT));
  EXPECT_EQ("start_wait_sync_dma IN, 3;\nstart_wait_sync_dma OUT, 0;\n", os.str());
  std::ostringstream bin;
  EXPECT_EQ(NPU_SECTION_OK, s.do_start_wait_sync_dma_opt(bin, npu_cpc_section::BINARY));
  EXPECT_EQ((std::vector<uint32_t>{0x00030491, 0x00050491}), words_of(bin.str()));
}

// The names share one buffer: a channel named again, longer or shorter, prints only its last
// name, and its neighbours' names stay whole.
TEST(CpcSection, ChannelNamedAgainPrintsItsLastName) {
  struct Step {
    npu_cpc_configure_type channel;
    const char* name;
  };
  // The input name goes from 2 to 10 to 3 characters, and the weight name from 19 to 1 to 0 to 2.
  // l_cal is set in between and never renamed, so it would show damage from a neighbour's change.
  const std::vector<Step> steps = {
      {NPU_CPC_DMA_INPUT, "in"},         {NPU_CPC_DMA_WEIGHT, "weight_read_dma_cfg"},
      {NPU_CPC_DMA_INPUT, "input_read"}, {NPU_CPC_CAL, "l_cal"},
      {NPU_CPC_DMA_WEIGHT, "w"},         {NPU_CPC_DMA_INPUT, "i_r"},
      {NPU_CPC_DMA_WEIGHT, ""},          {NPU_CPC_DMA_WEIGHT, "wt"},
  };
  npu_cpc_section s("l_cpc", false);
  for (const Step& step : steps) {
    ASSERT_EQ(NPU_SECTION_OK, s.configure(step.channel, channel(1, step.name, 1)));
  }
  EXPECT_EQ(
      "\n.tsect \".cpccmd\"\nreset dma;\nconfig_dma IN, 1, i_r;\nconfig_dma IN, 1, wt;\n"
      "reset tcm|cub|cal;\nconfig_cal l_cal;\nwait cal_cfg_done;\nstart_dma IN, 1;\n"
      "wait dma_1_in_done;\nstart_dma IN, 1;\nwait dma_1_in_done;\nstart_cal;\nwait cal_done;\n",
      text_of(s));
}

// The binary form packs the program's commands together: the bytes are those of each step
// written by itself, for a program longer than one packer holds (every DMA channel
// unsynchronised and the group start) and for one that stops at a failing wait.
TEST(CpcSection, ProgramBinaryIsItsStepsWrittenOneByOne) {
  using step = int (npu_cpc_section::*)(std::ostream&, int);
  // The steps must stand in program order, because their joined output is compared byte for byte
  // with the whole program.
  const step program[] = {&npu_cpc_section::do_reset_dma,
                          &npu_cpc_section::do_config_dma,
                          &npu_cpc_section::do_reset_tcm_cub_cal,
                          &npu_cpc_section::do_config_cal,
                          &npu_cpc_section::do_start_wait_sync_dma,
                          &npu_cpc_section::do_start_dma,
                          &npu_cpc_section::do_start_cal,
                          &npu_cpc_section::do_wait_dma,
                          &npu_cpc_section::do_wait_cal,
                          &npu_cpc_section::do_wait_dma_output};
  struct Case {
    uint32_t input2_tcm;  // 4 can be started but not waited for
    int status;
    size_t words;
  };
  // The 34 words are 1 and 1 for the resets, 12 for six DMA configs, 3 for the CAL config and its
  // wait, 12 for six start and wait pairs, 2 for the group start, 1 for the CAL start and 2 for
  // the final waits. A count of 0 skips the size check.
  const Case cases[] = {{3, NPU_SECTION_OK, 34}, {4, NPU_SECTION_VALUE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input2_tcm);
    npu_cpc_section s("l_cpc", false);
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_INPUT, channel(0, "in", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_WEIGHT, channel(1, "w", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_BIAS, channel(2, "b", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_COEFF, channel(3, "c", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_INPUT2, channel(c.input2_tcm, "in2", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_DMA_OUTPUT, channel(0, "out", 1)));
    ASSERT_EQ(NPU_SECTION_OK, s.configure(NPU_CPC_CAL, channel(0, "l_cal", 1)));
    // Gives each channel its own address, 0x100 for channel 0 and 0x200 for channel 1, so that an
    // exchange of two channels would change the bytes.
    for (uint32_t ch = 0; ch <= NPU_CPC_CAL; ++ch)
      s.setConfigCpcAddr(static_cast<npu_cpc_configure_type>(ch), 0x100 * (ch + 1));
    s.setCpcOpt(1);
    std::ostringstream one_by_one;
    int expected = NPU_SECTION_OK;
    for (step p : program) {
      expected = (s.*p)(one_by_one, npu_cpc_section::BINARY);
      // What the failing step wrote before it gave up stays in the stream, and the whole program
      // is expected to keep the same bytes.
      if (expected != NPU_SECTION_OK) break;
    }
    int st = -1;
    const std::string bin = binary_of(s, &st);
    EXPECT_EQ(c.status, st);
    EXPECT_EQ(expected, st);
    EXPECT_EQ(one_by_one.str(), bin);
    if (c.words != 0) {
      EXPECT_EQ(c.words * 4, bin.size());
    }
  }
}

TEST(CpcSection, ChannelsAndMemoriesOutOfRange) {
  npu_cpc_section s("l_cpc", false);
  // 8 is not a valid channel selector, neither for configure nor for setConfigCpcAddr.
  EXPECT_EQ(NPU_SECTION_SELECTOR,
            s.configure(static_cast<npu_cpc_configure_type>(8), channel(0, "x", 0)));
  EXPECT_EQ(NPU_SECTION_SELECTOR, s.setConfigCpcAddr(static_cast<npu_cpc_configure_type>(8), 4));
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure(NPU_CPC_DMA_INPUT, channel(5, "x", 0)));
  int size = 0;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  EXPECT_EQ(12, size);  // the rejected channel stays absent: prefix and two resets
}

}  // namespace
