#ifndef NPU_CPC_SECTION_H
#define NPU_CPC_SECTION_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "npu_export.h"
#include "npu_section.h"

// Channel of a control program: the DMA sections of kernel ports 0 to 3 and 5, the output DMA
// section (port 4), the CAL section and the custom command section.
enum npu_cpc_configure_type : uint32_t {
  NPU_CPC_DMA_INPUT = 0,
  NPU_CPC_DMA_WEIGHT = 1,
  NPU_CPC_DMA_BIAS = 2,
  NPU_CPC_DMA_COEFF = 3,
  NPU_CPC_DMA_INPUT2 = 4,
  NPU_CPC_DMA_OUTPUT = 5,
  NPU_CPC_CAL = 6,
  NPU_CPC_CUSTOM = 7,
};

constexpr uint32_t NPU_CPC_CHANNEL_COUNT = 8;

class CodingBit;

// What the control program needs of one section; the section copies the name.
struct npu_cpc_config_data {
  bool valid = false;
  uint32_t tcm = 0;            // memory of an input DMA; 0 for the other channels
  const char* name = nullptr;  // the section's name
  uint32_t no_sync = 0;        // 1: the transfer does not synchronise with the compute array
};

// Control-processor program of one layer: resets, hands the DMA engines and the compute array
// their blocks, starts and waits for them; or, made for a custom operation, one custom command.
//
// Lifecycle: the kernel constructs it and calls configure per channel. The object assembler
// then calls setCpcOpt, get_size (which must follow setCpcOpt), get_entry_count, and, before
// generateUboSection, setConfigCpcAddr for every channel. generate may be called after
// configuration. The section makes no patch records.
class NPU_EXPORT npu_cpc_section : public npu_section {
 public:
  enum mode : int { COUNT = 0, TEXT = 1, BINARY = 2 };
  using step = int (npu_cpc_section::*)(std::ostream&, int);

  // The name is taken by value so that a kernel's freshly built name moves in.
  npu_cpc_section(std::string name, bool custom);
  ~npu_cpc_section() override;

  // Replaces the channel's record; NPU_SECTION_SELECTOR for a channel above 7, NPU_SECTION_VALUE
  // for an input tcm above 4.
  int configure(npu_cpc_configure_type channel, const npu_cpc_config_data& data);
  void setCpcOpt(int flag) { mCpcOpt = flag != 0; }

  // Counts from the assembler's one-word prefix (4 bytes, 1 command); asking again gives the same.
  int get_size(int& size) override;
  int get_entry_count(int& count);
  // Offset of the channel's block from the start of its own area; NPU_SECTION_SELECTOR for a
  // channel above 7.
  int setConfigCpcAddr(npu_cpc_configure_type channel, uint32_t offset);

  int generate(std::ostream& os) override;
  int generateUboSection(std::ostream& os) override;
  int do_process(std::ostream& os, int mode);

  // Steps of the standard program, in program order.
  int do_reset_dma(std::ostream& os, int mode);
  int do_config_dma(std::ostream& os, int mode);
  int do_reset_tcm_cub_cal(std::ostream& os, int mode);
  int do_config_cal(std::ostream& os, int mode);
  int do_start_wait_sync_dma(std::ostream& os, int mode);
  int do_start_dma(std::ostream& os, int mode);
  int do_start_cal(std::ostream& os, int mode);
  int do_wait_dma(std::ostream& os, int mode);
  int do_wait_cal(std::ostream& os, int mode);
  int do_wait_dma_output(std::ostream& os, int mode);
  // The custom program's one step, and two steps outside the standard program.
  int do_custom(std::ostream& os, int mode);
  int do_start_dma_group(std::ostream& os, int mode);
  int do_start_wait_sync_dma_opt(std::ostream& os, int mode);

 private:
  // A channel's name is kept in mNames, from name_at on: one buffer for the few names.
  struct channel {
    npu_cpc_config_data data;
    uint32_t name_at = 0;
    uint32_t name_size = 0;
  };
  // One command: counted, printed as its line or written as its words. text() makes the line; it
  // runs only when the line is printed.
  template <typename Text>
  int command(std::ostream& os, int mode, Text text, const uint32_t* fields, const int* widths,
              int count);
  int run_steps(std::ostream& os, int mode);
  // Writes the batch's packed commands and starts it again.
  void flush_batch(std::ostream& os);
  int reset(std::ostream& os, int mode, uint32_t mask);
  int config_dma(std::ostream& os, int mode, uint32_t ch);
  int start_dma(std::ostream& os, int mode, uint32_t ch, uint32_t opcode, const char* mnemonic);
  int wait(std::ostream& os, int mode, uint32_t ch);
  uint32_t group_mask() const;
  bool synced(uint32_t ch) const {
    return mChannels[ch].data.valid && mChannels[ch].data.no_sync == 0;
  }
  bool unsynced(uint32_t ch) const {
    return mChannels[ch].data.valid && mChannels[ch].data.no_sync != 0;
  }
  std::string_view name_of(uint32_t ch) const {
    return std::string_view(mNames).substr(mChannels[ch].name_at, mChannels[ch].name_size);
  }

  channel mChannels[NPU_CPC_CHANNEL_COUNT];
  uint32_t mEntryCount = 0;
  uint32_t mAddresses[NPU_CPC_CHANNEL_COUNT] = {};
  uint32_t mByteSize = 4;
  std::string mNames;
  // The program's steps: a constant table of the standard or the custom program.
  const step* mSteps = nullptr;
  uint32_t mStepCount = 0;
  bool mCpcOpt = false;
  // While do_process writes the binary form: the packer its commands share, and its bits.
  std::optional<CodingBit>* mBatch = nullptr;
  int mBatchBits = 0;
};

#endif
