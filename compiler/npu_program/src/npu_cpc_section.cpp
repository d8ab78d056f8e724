/*
 * Turns configured channels into a command program that moves data in and out and runs the compute
 * array. The constructor picks a table of steps and run_steps calls them in order. The steps read
 * mChannels and mAddresses, so configure and setConfigCpcAddr must come before any output or size
 * query. Commands pass through one function, command, which counts bytes, prints a line or packs
 * bits depending on the mode, so size, text and binary come from the same walk. In binary mode the
 * words gather in mBatch until flush_batch writes them.
 */
#include "npu_cpc_section.h"

#include <sstream>
#include <utility>

#include "coding_bit.h"
#include "npu_section_status.h"

namespace {

// Group-start bit of each input memory 0 to 4 and, last, of the output engine.
constexpr uint32_t npu_cpc_start_dma_group_channel_mask[6] = {1u, 2u, 4u, 8u, 1u << 28, 1u << 16};
// Serves both as the engine number in DMA commands and as the last index of the mask table, just
// above the input memories 0 to 4.
constexpr uint32_t kOutputEngine = 5;
constexpr uint32_t kMaxInputTcm = 4;
constexpr uint32_t kMaxWaitTcm = 3;  // the wait command holds 1 << tcm in four bits

// Counting touches no stream, so one stream without a buffer serves every count on any thread;
// a string stream per query costs more than the count.
std::ostream& no_output() {
  static std::ostream none(nullptr);
  return none;
}

}  // namespace

npu_cpc_section::npu_cpc_section(std::string name, bool custom)
    : npu_section(NPU_SECTION_CPC, std::string()) {
  mName = std::move(name);
  // The tables are static because mSteps keeps pointing at them after the constructor returns.
  static const step kCustom[] = {&npu_cpc_section::do_custom};
  // The table order is the program order: DMA is reset before it is configured, unsynchronised
  // transfers finish before the synchronised ones and the array start, and the output is waited
  // for last.
  static const step kStandard[] = {&npu_cpc_section::do_reset_dma,
                                   &npu_cpc_section::do_config_dma,
                                   &npu_cpc_section::do_reset_tcm_cub_cal,
                                   &npu_cpc_section::do_config_cal,
                                   &npu_cpc_section::do_start_wait_sync_dma,
                                   &npu_cpc_section::do_start_dma,
                                   &npu_cpc_section::do_start_cal,
                                   &npu_cpc_section::do_wait_dma,
                                   &npu_cpc_section::do_wait_cal,
                                   &npu_cpc_section::do_wait_dma_output};
  mSteps = custom ? kCustom : kStandard;
  mStepCount = custom ? 1 : sizeof(kStandard) / sizeof(kStandard[0]);
}

npu_cpc_section::~npu_cpc_section() {}

int npu_cpc_section::configure(npu_cpc_configure_type ch, const npu_cpc_config_data& data) {
  if (ch >= NPU_CPC_CHANNEL_COUNT) return NPU_SECTION_SELECTOR;
  // tcm later indexes the group mask table, so a valid input channel is held to 0 to 4 here. An
  // invalid channel is stored unchecked.
  if (ch < NPU_CPC_DMA_OUTPUT && data.valid && data.tcm > kMaxInputTcm) return NPU_SECTION_VALUE;
  channel& c = mChannels[ch];
  const std::string_view name = data.name != nullptr ? data.name : "";
  c.data = data;
  c.data.name = nullptr;  // the copy is used
  // A name that fits where the channel's last one lay goes there; any other is added at the end.
  if (name.size() > c.name_size) {
    // Room for every channel's name at the first one's length: the buffer is allocated once.
    if (mNames.empty()) mNames.reserve(NPU_CPC_CHANNEL_COUNT * name.size());
    c.name_at = static_cast<uint32_t>(mNames.size());
    mNames.append(name);
  } else {
    // Only the new name's length is replaced, and name_size then shrinks to it. After a name of 7
    // characters, one of 2 reuses the place, but a following one of 3 no longer fits and is
    // appended.
    mNames.replace(c.name_at, name.size(), name);
  }
  c.name_size = static_cast<uint32_t>(name.size());
  return NPU_SECTION_OK;
}

int npu_cpc_section::setConfigCpcAddr(npu_cpc_configure_type ch, uint32_t offset) {
  if (ch >= NPU_CPC_CHANNEL_COUNT) return NPU_SECTION_SELECTOR;
  mAddresses[ch] = offset;
  return NPU_SECTION_OK;
}

int npu_cpc_section::get_size(int& size) {
  // Both counters start with 4 bytes and one entry that no command accounts for. A custom program,
  // with its single 8-byte command, therefore gives 12 bytes and 2 entries.
  mByteSize = 4;
  mEntryCount = 1;
  const int st = do_process(no_output(), COUNT);
  size = static_cast<int>(mByteSize);
  return st;
}

int npu_cpc_section::get_entry_count(int& count) {
  // Reports what the last counting walk left behind, so get_size has to be called first and again
  // after the configuration changes.
  count = static_cast<int>(mEntryCount);
  return NPU_SECTION_OK;
}

int npu_cpc_section::generate(std::ostream& os) { return do_process(os, TEXT); }

int npu_cpc_section::generateUboSection(std::ostream& os) { return do_process(os, BINARY); }

int npu_cpc_section::do_process(std::ostream& os, int mode) {
  if (mode == TEXT) {
    const int st = npu_section::generate(os);
    if (st != NPU_SECTION_OK) return st;
  }
  if (mode != BINARY) return run_steps(os, mode);
  // The program's words are packed together and go out in a few writes, not a packer and a
  // stream call per command.
  std::optional<CodingBit> batch(std::in_place);
  // mBatch points at a local variable. The destructor clears it on every way out, exceptions
  // included, so a later command cannot reach a dead packer.
  struct batching {
    npu_cpc_section& section;
    ~batching() { section.mBatch = nullptr; }
  } done{*this};
  mBatch = &batch;
  mBatchBits = 0;
  const int st = run_steps(os, mode);
  // Flushes even when a step has failed, so the commands packed before the failure still go out.
  flush_batch(os);
  return st;
}

// The first step that fails ends the program, and the steps after it emit nothing.
int npu_cpc_section::run_steps(std::ostream& os, int mode) {
  for (uint32_t i = 0; i < mStepCount; ++i) {
    const int st = (this->*mSteps[i])(os, mode);
    if (st != NPU_SECTION_OK) return st;
  }
  return NPU_SECTION_OK;
}

void npu_cpc_section::flush_batch(std::ostream& os) {
  if (mBatchBits == 0) return;
  (*mBatch)->GetCodingBits(os);
  // Replaces the packer with an empty one, so that words already written are not written again.
  mBatch->emplace();
  mBatchBits = 0;
}

// ---- commands ----

template <typename Text>
int npu_cpc_section::command(std::ostream& os, int mode, Text text, const uint32_t* fields,
                             const int* widths, int count) {
  // Counting uses only the widths. text is a callable rather than a string, so that a line is
  // built only in text mode.
  if (mode == COUNT) {
    int bits = 0;
    for (int i = 0; i < count; ++i) bits += widths[i];
    mByteSize += static_cast<uint32_t>(bits / 8);
    ++mEntryCount;
    return NPU_SECTION_OK;
  }
  if (mode == TEXT) {
    os << text() << '\n';
    return NPU_SECTION_OK;
  }
  int total = 0;
  for (int i = 0; i < count; ++i) total += widths[i];
  // A command of whole words packs into the program's batch as it would alone; any other, or
  // one called outside do_process, is packed and written by itself.
  if (mBatch != nullptr && total % 32 == 0) {
    // Flushing before the limit would be passed keeps a command from being split between two
    // packers.
    if (mBatchBits + total > CodingBit::MAX_BITS) flush_batch(os);
    int st = NPU_SECTION_OK;
    for (int i = 0; i < count; ++i) st |= (*mBatch)->PushBits(fields[i], widths[i]);
    mBatchBits += total;
    return st;
  }
  // The gathered words go out first, so that this command keeps its place in the program.
  if (mBatch != nullptr) flush_batch(os);
  CodingBit bits;
  int st = NPU_SECTION_OK;
  for (int i = 0; i < count; ++i) st |= bits.PushBits(fields[i], widths[i]);
  bits.GetCodingBits(os);
  return st;
}

// Bit 0 of mask stands for dma, bit 1 for tcm, bit 2 for cub and bit 3 for cal. The fields are
// packed in the reverse order, cal first: mask 14 packs 1, 1, 1, 0 and prints "reset
// tcm|cub|cal;".
int npu_cpc_section::reset(std::ostream& os, int mode, uint32_t mask) {
  auto text = [mask] {
    static const char* const kNames[4] = {"dma", "tcm", "cub", "cal"};
    std::string line = "reset ";
    bool first = true;
    for (int i = 0; i < 4; ++i) {
      if ((mask & (1u << i)) == 0) continue;
      if (!first) line += "|";
      line += kNames[i];
      first = false;
    }
    return line + ";";
  };
  const uint32_t fields[] = {9,         4, (mask >> 3) & 1u, (mask >> 2) & 1u, (mask >> 1) & 1u,
                             mask & 1u, 0};
  const int widths[] = {8, 8, 1, 1, 1, 1, 12};
  return command(os, mode, text, fields, widths, 7);
}

int npu_cpc_section::config_dma(std::ostream& os, int mode, uint32_t ch) {
  const channel& c = mChannels[ch];
  const bool out = ch == NPU_CPC_DMA_OUTPUT;
  auto text = [this, &c, ch, out] {
    std::string line =
        std::string("config_dma ") + (out ? "OUT, " : "IN, ") + std::to_string(c.data.tcm) + ", ";
    return line.append(name_of(ch)).append(";");
  };
  // For the output channel the engine field holds 5 and the tcm number appears only in the text.
  const uint32_t fields[] = {3, 8, out ? kOutputEngine : c.data.tcm, 0, mAddresses[ch]};
  const int widths[] = {8, 8, 8, 8, 32};
  return command(os, mode, text, fields, widths, 5);
}

// Opcode and mnemonic are passed in because the plain start (8) and the combined start and wait
// (145) share one layout.
int npu_cpc_section::start_dma(std::ostream& os, int mode, uint32_t ch, uint32_t opcode,
                               const char* mnemonic) {
  const channel& c = mChannels[ch];
  const bool out = ch == NPU_CPC_DMA_OUTPUT;
  auto text = [&c, out, mnemonic] {
    return std::string(mnemonic) + (out ? " OUT, " : " IN, ") + std::to_string(c.data.tcm) + ";";
  };
  const uint32_t fields[] = {opcode, 4, out ? kOutputEngine : c.data.tcm};
  const int widths[] = {8, 8, 16};
  return command(os, mode, text, fields, widths, 3);
}

int npu_cpc_section::wait(std::ostream& os, int mode, uint32_t ch) {
  if (ch > NPU_CPC_CAL) return NPU_SECTION_VALUE;
  const uint32_t tcm = mChannels[ch].data.tcm;
  uint32_t tcm_bit = 0;
  if (ch != NPU_CPC_CAL && ch != NPU_CPC_DMA_OUTPUT) {
    // configure accepts tcm 4, but 1 << 4 would need a fifth bit, so waiting on it returns
    // NPU_SECTION_VALUE and emits no command. For tcm 2 the field is 4 and the text is "wait
    // dma_2_in_done;".
    if (tcm > kMaxWaitTcm) return NPU_SECTION_VALUE;
    tcm_bit = 1u << tcm;
  }
  auto text = [ch, tcm] {
    if (ch == NPU_CPC_CAL) return std::string("wait cal_cfg_done;");
    if (ch == NPU_CPC_DMA_OUTPUT) return std::string("wait dma_out_done;");
    return "wait dma_" + std::to_string(tcm) + "_in_done;";
  };
  const uint32_t fields[] = {
      4, 4, ch == NPU_CPC_CAL ? 1u : 0u, ch == NPU_CPC_DMA_OUTPUT ? 1u : 0u, tcm_bit, 0};
  const int widths[] = {8, 8, 1, 1, 4, 10};
  return command(os, mode, text, fields, widths, 6);
}

// Bits are picked by memory, not by channel, so two channels on the same tcm share one.
// Synchronised inputs on tcm 0 and 2 plus a synchronised output give 1 | 4 | 0x10000 = 0x10005.
uint32_t npu_cpc_section::group_mask() const {
  uint32_t mask = 0;
  for (uint32_t ch = 0; ch < NPU_CPC_DMA_OUTPUT; ++ch)
    if (synced(ch)) mask |= npu_cpc_start_dma_group_channel_mask[mChannels[ch].data.tcm];
  if (synced(NPU_CPC_DMA_OUTPUT)) mask |= npu_cpc_start_dma_group_channel_mask[kOutputEngine];
  return mask;
}

// ---- steps ----

int npu_cpc_section::do_reset_dma(std::ostream& os, int mode) { return reset(os, mode, 1); }

int npu_cpc_section::do_config_dma(std::ostream& os, int mode) {
  // Statuses are ORed, so one channel's failure does not keep the others from being written, but
  // the step still reports it.
  int st = NPU_SECTION_OK;
  for (uint32_t ch = 0; ch <= NPU_CPC_DMA_OUTPUT; ++ch)
    if (mChannels[ch].data.valid) st |= config_dma(os, mode, ch);
  return st;
}

int npu_cpc_section::do_reset_tcm_cub_cal(std::ostream& os, int mode) {
  // Mask 14 leaves out the dma bit, as the step before has just configured the DMA channels.
  return reset(os, mode, 14);
}

int npu_cpc_section::do_config_cal(std::ostream& os, int mode) {
  // Without a valid CAL channel this step, do_start_cal and do_wait_cal all emit nothing, leaving
  // a program of transfers only.
  if (!mChannels[NPU_CPC_CAL].data.valid) return NPU_SECTION_OK;
  const uint32_t fields[] = {1, 8, mAddresses[NPU_CPC_CAL]};
  const int widths[] = {8, 24, 32};
  auto text = [this] {
    return std::string("config_cal ").append(name_of(NPU_CPC_CAL)).append(";");
  };
  const int st = command(os, mode, text, fields, widths, 3);
  // The array is started by a later step, after this wait for its configuration.
  return st | wait(os, mode, NPU_CPC_CAL);
}

int npu_cpc_section::do_start_wait_sync_dma(std::ostream& os, int mode) {
  // Unsynchronised transfers complete before the compute array starts.
  int st = NPU_SECTION_OK;
  for (uint32_t ch = 0; ch <= NPU_CPC_DMA_OUTPUT; ++ch)
    if (unsynced(ch)) st |= start_dma(os, mode, ch, 8, "start_dma") | wait(os, mode, ch);
  return st;
}

// Uses one 4-byte command per transfer where do_start_wait_sync_dma uses two.
int npu_cpc_section::do_start_wait_sync_dma_opt(std::ostream& os, int mode) {
  int st = NPU_SECTION_OK;
  for (uint32_t ch = 0; ch <= NPU_CPC_DMA_OUTPUT; ++ch)
    if (unsynced(ch)) st |= start_dma(os, mode, ch, 145, "start_wait_sync_dma");
  return st;
}

int npu_cpc_section::do_start_dma_group(std::ostream& os, int mode) {
  const uint32_t mask = group_mask();
  auto text = [mask] {
    std::ostringstream line;
    line << "start_dma_group 0x" << std::hex << mask << std::dec << ";";
    return line.str();
  };
  // The mask goes out as two 16-bit halves, low half first: 0x10005 is packed as 5 and then 1. The
  // last 16 zeros bring the command to 64 bits, whole words that can join the batch.
  const uint32_t fields[] = {144, 8, mask & 0xFFFFu, mask >> 16, 0};
  const int widths[] = {8, 8, 16, 16, 16};
  return command(os, mode, text, fields, widths, 5);
}

int npu_cpc_section::do_start_dma(std::ostream& os, int mode) {
  // With mCpcOpt set, one group command starts the synchronised transfers together; otherwise each
  // gets a command of its own.
  if (mCpcOpt) return do_start_dma_group(os, mode);
  int st = NPU_SECTION_OK;
  for (uint32_t ch = 0; ch <= NPU_CPC_DMA_OUTPUT; ++ch)
    if (synced(ch)) st |= start_dma(os, mode, ch, 8, "start_dma");
  return st;
}

int npu_cpc_section::do_start_cal(std::ostream& os, int mode) {
  if (!mChannels[NPU_CPC_CAL].data.valid) return NPU_SECTION_OK;
  const uint32_t fields[] = {2, 4};
  const int widths[] = {8, 24};
  auto text = [] { return "start_cal;"; };
  return command(os, mode, text, fields, widths, 2);
}

int npu_cpc_section::do_wait_dma(std::ostream& os, int mode) {
  int st = NPU_SECTION_OK;
  // The loop stops short of the output channel, whose wait comes in do_wait_dma_output, after the
  // array is done.
  for (uint32_t ch = 0; ch < NPU_CPC_DMA_OUTPUT; ++ch)
    if (synced(ch)) st |= wait(os, mode, ch);
  return st;
}

int npu_cpc_section::do_wait_cal(std::ostream& os, int mode) {
  if (!mChannels[NPU_CPC_CAL].data.valid) return NPU_SECTION_OK;
  // Shares its opcode with wait(), but 0x8004 sets a bit among the ten that wait() leaves zero,
  // which tells "done" apart from "configured".
  const uint32_t fields[] = {4, 0x8004};
  const int widths[] = {8, 24};
  auto text = [] { return "wait cal_done;"; };
  return command(os, mode, text, fields, widths, 2);
}

int npu_cpc_section::do_wait_dma_output(std::ostream& os, int mode) {
  if (!mChannels[NPU_CPC_DMA_OUTPUT].data.valid) return NPU_SECTION_OK;
  return wait(os, mode, NPU_CPC_DMA_OUTPUT);
}

int npu_cpc_section::do_custom(std::ostream& os, int mode) {
  // The sole command of a custom program: 146, 8 and 16 zero bits fill the first word and the
  // address the second.
  const uint32_t fields[] = {146, 8, 0, mAddresses[NPU_CPC_CUSTOM]};
  const int widths[] = {8, 8, 16, 32};
  auto text = [this] {
    return std::string("do_custom ").append(name_of(NPU_CPC_CUSTOM)).append(";");
  };
  return command(os, mode, text, fields, widths, 4);
}
