/*
 * Gives assembler tests a ready-made layer and section doubles whose sizes and statuses a test can
 * choose. A test_layer builds and owns real DMA and CPC sections, links them by name through the
 * CPC configuration, and can gain a CAL double or a custom section. obj() then presents the layer
 * as the plain pointers of an npu_bin_obj. Sections must be added before obj() is called, because
 * it copies the pointers as they are at that moment.
 */
#ifndef TESTS_PROGRAM_ASSEMBLER_DOUBLES_H
#define TESTS_PROGRAM_ASSEMBLER_DOUBLES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "npu_bin_obj.h"
#include "npu_cpc_section.h"
#include "npu_custom_cmd_section.h"
#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "npu_section.h"

// Stands in for the compute-array section (kind 1): a binary of chosen bytes whose reported size
// counts the assembler's prefix of one alignment unit.
class fake_cal_section : public npu_section {
 public:
  // With a prefix of 64 and a binary of 256 bytes the reported size is 320, while 256 bytes are
  // written. The bytes run 1, 8, 15 and so on, and repeat after 256, so shifted or missing data
  // shows up in a comparison.
  fake_cal_section(const std::string& name, uint32_t binary_bytes, uint32_t prefix)
      : npu_section(NPU_SECTION_CAL, name),
        binary(binary_bytes, '\0'),
        reported(static_cast<int>(prefix + binary_bytes)) {
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
  }
  // The bytes are written even when write_status is set to a failure, so a caller has to look at
  // the status and not at the stream.
  int generateUboSection(std::ostream& os) override {
    os.write(binary.data(), static_cast<std::streamsize>(binary.size()));
    return write_status;
  }
  int get_size(int& size) override {
    size = reported;
    return size_status;
  }
  // Counts the calls, so a test can tell whether and how often the section was released; the
  // binary itself is kept.
  void release_built() override { ++released; }
  std::string binary;
  int reported;
  // n records of one symbol at the start of the binary.
  void add_records(const std::string& symbol, uint32_t n) {
    npu_patch_info r;
    r.symbol = symbol;
    r.area_kind = NPU_SECTION_CAL;
    for (uint32_t i = 0; i < n; ++i) mPatchInfo.push_back(r);
  }
  int size_status = 0;
  int write_status = 0;
  int released = 0;
};

// A DMA section whose size and block can be made to disagree.
class misreporting_dma_section : public npu_dma_section_output {
 public:
  explicit misreporting_dma_section(const std::string& name) : npu_dma_section_output(name) {
    configure_reg(DMA_WR_CFG, MAL_EN, 1);
  }
  int get_size(int& size) override {
    const int st = npu_dma_section_output::get_size(size);
    // Changes the reported size alone, after the base class has worked it out; the generated block
    // keeps its true length. A negative value reports too little, and 0 leaves the section
    // consistent.
    size += extra;
    return st;
  }
  int extra = 0;
};

// One layer: a read DMA on TCM 1 and a write DMA with address texts, a CPC section, optionally
// a CAL double and a custom section.
struct test_layer {
  std::unique_ptr<fake_cal_section> cal;
  std::unique_ptr<npu_dma_section_input> in;
  std::unique_ptr<npu_dma_section_output> out;
  std::unique_ptr<npu_custom_cmd_section> custom;
  std::unique_ptr<npu_cpc_section> cpc;

  test_layer(const std::string& name, const std::string& in_symbol, const std::string& out_symbol)
      : in(new npu_dma_section_input(name + "_input_read_dma_cfg")),
        out(new npu_dma_section_output(name + "_output_write_dma_cfg")),
        cpc(new npu_cpc_section(name + "_cpc", false)) {
    npu_dma_ddr_info ddr;
    // One descriptor serves both DMA sections, so the symbol must be replaced before the output is
    // configured.
    ddr.addr_symbol = in_symbol.c_str();
    in->configure_reg(DMA_RD_CFG, MAL_EN, 1);
    in->configure(NPU_DMA_DDR_INFO, &ddr);
    ddr.addr_symbol = out_symbol.c_str();
    out->configure_reg(DMA_WR_CFG, MAL_EN, 1);
    out->configure(NPU_DMA_DDR_INFO, &ddr);
    npu_cpc_config_data c;
    c.valid = true;
    c.tcm = 1;
    c.name = in->getName().c_str();
    cpc->configure(NPU_CPC_DMA_INPUT, c);
    // The configuration is reused from the input, so its TCM has to be set back to 0 for the
    // output.
    c.tcm = 0;
    c.name = out->getName().c_str();
    cpc->configure(NPU_CPC_DMA_OUTPUT, c);
  }

  void add_cal(uint32_t binary_bytes, uint32_t prefix) {
    // The name builds on the CPC section's, so a layer "a" gets "a_cpc_cal". Calling this again
    // destroys the earlier double, along with any pointer obj() gave out for it.
    cal.reset(new fake_cal_section(cpc->getName() + "_cal", binary_bytes, prefix));
    npu_cpc_config_data c;
    c.valid = true;
    c.name = cal->getName().c_str();
    c.no_sync = 1;
    cpc->configure(NPU_CPC_CAL, c);
  }

  void add_custom(const std::string& in_symbol, const std::string& out_symbol) {
    custom.reset(new npu_custom_cmd_section(cpc->getName() + "_custom", 3));
    // Input and output share one tensor description and differ in their symbols.
    npu_custom_tensor t;
    t.valid = 1;
    t.shape = {1, 2, 2, 8};
    t.layout = {{3, 0, 8, 1}};
    custom->configure_tensor(NPU_DATA_INPUT, t);
    custom->configure_tensor(NPU_DATA_OUTPUT, t);
    custom->configure_mem_info(NPU_DATA_INPUT, 0, in_symbol);
    custom->configure_mem_info(NPU_DATA_OUTPUT, 0, out_symbol);
    custom->configure_patch_info();
  }

  // The pointers stay owned by the layer, which must outlive the returned object. The CAL and
  // custom entries are null unless they were added.
  npu_bin_obj obj() const {
    npu_bin_obj o;
    o.cal_section = cal.get();
    o.dma_section[NPU_DATA_INPUT] = in.get();
    o.dma_section[NPU_DATA_OUTPUT] = out.get();
    o.cpc_section = cpc.get();
    o.custom_section = custom.get();
    return o;
  }
};

#endif
