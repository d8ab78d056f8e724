/*
 * Compares and merges loop predicates and encodes them as a mask and code pair. Merging first
 * tries exact equality, then looks for two predicates that one shorter predicate can replace.
 * Conditions are matched index by index, so two predicates holding the same conditions in
 * different orders are not equal.
 */
#include "npu_cal_ins_predicate.h"

#include "npu_section_status.h"

namespace {

struct condition_bits {
  uint32_t code;
  uint32_t care;
};

const uint32_t NUM_CONDITION_CODES = 5;
// Indexed by condition number: care marks the bits of the loop's pair that matter, code their
// wanted values. Entries 0 and 2 want bit 0 set and clear, 1 and 3 the same for bit 1.
const condition_bits CONDITION_BITS[NUM_CONDITION_CODES] = {
    {0x1, 0x1}, {0x2, 0x2}, {0x0, 0x1}, {0x0, 0x2}, {0x3, 0x3},
};

// Loop j (after alignment) owns two bits of the control words, innermost of each group of four
// at the bottom of its byte.
const int64_t MAX_FIELD = 15;

bool SameCondition(const npu_cal_loop_condition& a, const npu_cal_loop_condition& b) {
  return a.loop == b.loop && a.condition == b.condition;
}

}  // namespace

bool is_complimentary(const npu_cal_loop_condition& a, const npu_cal_loop_condition& b) {
  if (a.loop != b.loop || a.condition > 3 || b.condition > 3) {
    return false;
  }
  // Opposite demands on one bit have numbers 2 apart: 0 with 2, 1 with 3.
  return (a.condition ^ b.condition) == 2;
}

bool npu_cal_ins_predicate::compare(const npu_cal_ins_predicate& other) const {
  if (neg != other.neg || count != other.count || count > MAX_CONDITIONS) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!SameCondition(conditions[i], other.conditions[i])) {
      return false;
    }
  }
  return true;
}

bool npu_cal_ins_predicate::combine(const npu_cal_ins_predicate& other,
                                    npu_cal_ins_predicate& result) const {
  if (count != other.count || count > MAX_CONDITIONS) {
    return false;
  }
  if (compare(other)) {
    result = other;
    return true;
  }
  if (count == 0) {
    result.count = 0;
    return true;
  }
  uint32_t differing = 0;
  uint32_t lastDiff = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (conditions[i].loop != other.conditions[i].loop) {
      return false;
    }
    if (conditions[i].condition != other.conditions[i].condition) {
      ++differing;
      lastDiff = i;
    }
  }
  if (differing == 0) {
    result.count = 0;
    return true;
  }
  if (differing != 1 || !is_complimentary(conditions[lastDiff], other.conditions[lastDiff])) {
    return false;
  }
  // The merge is built in a local, so result may be one of the two operands.
  npu_cal_ins_predicate merged = *this;
  merged.count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i != lastDiff) {
      merged.conditions[merged.count++] = conditions[i];
    }
  }
  result = merged;
  return true;
}

int npu_cal_ins_predicate::get_control_mask_code(int loopCount, uint32_t& mask,
                                                 uint32_t& code) const {
  mask = 0xFFFFFFFFu;
  code = 0;
  if (count > MAX_CONDITIONS) {
    return NPU_SECTION_VALUE;
  }
  const int64_t loops = loopCount;
  // With 6 loops shift is 2, so loop 5 gets j = 7 and p = 8; condition 4 there yields code 0x300
  // and mask 0xFFFFFCFF.
  const int64_t shift = (loops + 3) / 4 * 4 - loops;
  uint32_t m = 0xFFFFFFFFu;
  uint32_t c = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const npu_cal_loop_condition& cond = conditions[i];
    const int64_t j = static_cast<int64_t>(cond.loop) + shift;
    if (cond.condition >= NUM_CONDITION_CODES || j < 0 || j > MAX_FIELD) {
      return NPU_SECTION_VALUE;
    }
    const int p = static_cast<int>(8 * (j / 4) + 6 - 2 * (j % 4));
    c |= CONDITION_BITS[cond.condition].code << p;
    // Clears the care bits by flipping them, so a second condition naming the same bit would set
    // it again.
    m ^= CONDITION_BITS[cond.condition].care << p;
  }
  // Stored only on success; a failure leaves the all-ones mask and zero code.
  mask = m;
  code = c;
  return 0;
}
