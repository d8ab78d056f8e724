#ifndef NPU_CAL_INS_PREDICATE_H
#define NPU_CAL_INS_PREDICATE_H

#include <cstdint>

#include "npu_export.h"

// One loop of the pipeline's main data source (0 the outermost) and what its position must be:
// conditions 0 to 4 of the control-code table.
struct npu_cal_loop_condition {
  uint32_t loop;
  uint32_t condition;
};

// Makes an instruction conditional on loop positions; no conditions means "always". Kernels embed
// it by value in their CAL records; the CAL builders turn it into op_ctrl_mask / op_ctrl_code.
struct NPU_EXPORT npu_cal_ins_predicate {
  static constexpr uint32_t MAX_CONDITIONS = 16;

  bool neg;
  uint32_t count;
  npu_cal_loop_condition conditions[MAX_CONDITIONS];

  // Same neg, count and conditions. A count above 16 equals nothing.
  bool compare(const npu_cal_ins_predicate& other) const;
  // Merges this predicate with other into result when the two together form a simpler one;
  // result is written only when the answer is true. A count above 16 combines with nothing.
  bool combine(const npu_cal_ins_predicate& other, npu_cal_ins_predicate& result) const;
  // mask and code for a main source of loopCount loops; NPU_SECTION_VALUE (-4) for a condition
  // above 4, a loop that lands past the sixteenth field or more than 16 conditions (mask all ones,
  // code 0 then).
  int get_control_mask_code(int loopCount, uint32_t& mask, uint32_t& code) const;
};

// Same loop, and conditions 0/2 or 1/3 (the same bit with opposite values).
NPU_EXPORT bool is_complimentary(const npu_cal_loop_condition& a, const npu_cal_loop_condition& b);

#endif
