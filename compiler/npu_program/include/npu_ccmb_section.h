#ifndef NPU_CCMB_SECTION_H
#define NPU_CCMB_SECTION_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_section.h"

// Zero points of operands A and B and of the output, and the output scale, of a layer whose
// compute-array input and output are offset-quantised.
//
// Made and owned by the layer's CAL section as the last step of its instruction build. The CAL
// section prints its text (generate) before its own and, while it writes its binary, calls
// generate_ccmb_ubo and packs the first 16 bytes of the list into its configuration word; the
// sub-section has no binary block of its own.
class NPU_EXPORT npu_ccmb_section : public npu_section {
 public:
  explicit npu_ccmb_section(const std::string& name);
  ~npu_ccmb_section() override;

  void SetOpAOffset(uint32_t v) { op_a_offset = v; }
  void SetOpBOffset(uint32_t v) { op_b_offset = v; }
  void SetOutputOffset(uint32_t v) { output_offset = v; }
  // Hardware 2.0 marks the scale with bit 16.
  void SetScale(uint32_t v);

  int generate(std::ostream& os) override;
  // Appends the 16 packed bytes to the list (each call appends again); writes nothing to os.
  virtual int generate_ccmb_ubo(std::ostream& os);
  std::vector<int8_t>& GetCcmbvector() { return ccmb_bytes; }

 private:
  // The three offsets as 17-bit fields: A at bit 0, B at 17, the output at 34.
  uint64_t packed_offsets() const;

  uint32_t op_b_offset;
  uint32_t output_offset;
  uint32_t op_a_offset;
  uint32_t scale;
  std::vector<int8_t> ccmb_bytes;
};

#endif
