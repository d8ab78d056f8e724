/*
 * Tests the pieces that a section build rests on. The resource manager maps a hardware block and
 * operand to a bank, and its slot and tag calls then take that bank number. A node holds up to
 * four instructions, and the pool keeps built objects alive and destroys them for nodes that only
 * refer to them. Predicates turn into a mask and a code over loop fields, and a matching pair can
 * merge into a simpler one.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cu_instruction.h"
#include "npu_cal_ins_predicate.h"
#include "npu_cal_node.h"
#include "npu_cal_rsb_mgr.h"
#include "npu_section_status.h"
#include "sig_instruction.h"

namespace {

struct RsbCase {
  CAL_HW_BLOCK block;
  CAL_OPERAND_TYPE operand;
  int bank;
};

TEST(CalRsbMgr, BankTable) {
  const RsbCase cases[] = {
      {CAL_HW_SIG, CAL_OPERAND_A, 0},        {CAL_HW_SIG, CAL_OPERAND_B, 1},
      {CAL_HW_SIG, CAL_OPERAND_INPUT, 2},    {CAL_HW_SIG, CAL_OPERAND_OUTPUT, 3},
      {CAL_HW_SIG, CAL_OPERAND_OTHER, -1},   {CAL_HW_LOAD, CAL_OPERAND_A, 4},
      {CAL_HW_LOAD, CAL_OPERAND_B, 5},       {CAL_HW_LOAD, CAL_OPERAND_INPUT, 6},
      {CAL_HW_LOAD, CAL_OPERAND_OUTPUT, -1}, {CAL_HW_CU, CAL_OPERAND_OTHER, 7},
      {CAL_HW_CU, CAL_OPERAND_A, -1},        {CAL_HW_NL, CAL_OPERAND_OTHER, 8},
      {CAL_HW_STORE, CAL_OPERAND_OTHER, 9},  {CAL_HW_DMIB, CAL_OPERAND_OTHER, 10},
      {CAL_HW_NONE, CAL_OPERAND_OTHER, -1},
  };
  // One manager serves the whole table, because asking for a bank takes nothing from it.
  npu_cal_rsb_mgr mgr;
  for (const RsbCase& c : cases) {
    EXPECT_EQ(c.bank, mgr.getRsb(c.block, c.operand)) << c.block << "/" << c.operand;
  }
  // This is the reverse lookup, where several banks lead back to one block: 0 to 3 are all
  // CAL_HW_SIG.
  const int hw[] = {CAL_HW_SIG,  CAL_HW_SIG, CAL_HW_SIG, CAL_HW_SIG,   CAL_HW_LOAD, CAL_HW_LOAD,
                    CAL_HW_LOAD, CAL_HW_CU,  CAL_HW_NL,  CAL_HW_STORE, CAL_HW_DMIB};
  for (int bank = 0; bank < 11; ++bank) {
    EXPECT_EQ(hw[bank], mgr.getHw(bank)) << bank;
  }
  EXPECT_EQ(CAL_HW_NONE, mgr.getHw(11));
  EXPECT_EQ(CAL_HW_NONE, mgr.getHw(-1));
}

TEST(CalRsbMgr, SlotsAndTagsRunOutIndependently) {
  npu_cal_rsb_mgr mgr;
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(s, mgr.getRss(3));
  }
  EXPECT_EQ(-1, mgr.getRss(3));
  // With its four slots gone, bank 3 is no longer offered, while bank 2 is unaffected.
  EXPECT_EQ(-1, mgr.getRsb(CAL_HW_SIG, CAL_OPERAND_OUTPUT));
  EXPECT_EQ(2, mgr.getRsb(CAL_HW_SIG, CAL_OPERAND_INPUT));

  // Tags still work in the bank whose slots ran out. Claiming tag 1 by hand makes getTag skip it,
  // so it gives 0, 2, 3 and then -1.
  EXPECT_TRUE(mgr.useTag(3, 1));
  EXPECT_FALSE(mgr.useTag(3, 1));
  EXPECT_EQ(0, mgr.getTag(3));
  EXPECT_EQ(2, mgr.getTag(3));
  EXPECT_EQ(3, mgr.getTag(3));
  EXPECT_EQ(-1, mgr.getTag(3));
  EXPECT_EQ(0, mgr.getTag(2));
}

TEST(CalRsbMgr, UnknownBankOrTagTakesNothing) {
  npu_cal_rsb_mgr mgr;
  EXPECT_EQ(-1, mgr.getRss(11));
  EXPECT_EQ(-1, mgr.getRss(-1));
  EXPECT_EQ(-1, mgr.getTag(11));
  EXPECT_FALSE(mgr.useTag(11, 0));
  EXPECT_FALSE(mgr.useTag(7, 4));
  EXPECT_FALSE(mgr.useTag(7, -1));
  // The refused useTag calls on bank 7 must not mark anything, so the first free tag is still 0.
  EXPECT_EQ(0, mgr.getTag(7));
}

TEST(CalNode, HoldsFourAndFindsByTag) {
  npu_cal_node node(new SIGInstruction(2, 1, 0));
  EXPECT_EQ(CAL_HW_SIG, node.get_type());
  EXPECT_EQ(1, node.instructionCount());
  for (unsigned int tag = 0; tag < 3; ++tag) {
    EXPECT_EQ(NPU_SECTION_OK,
              node.addInstruction(new CUInstruction(7, 0, tag + 5, 0, 255, 255, 255, 255, 255, 255,
                                                    255, 255, 255, 255, 255, 255)));
  }
  // A refused instruction stays with the caller. This one is on the stack, so a node that took it
  // over would end up deleting memory that was never allocated with new.
  CUInstruction extra(7, 0, 9, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255);
  EXPECT_EQ(NPU_SECTION_SELECTOR, node.addInstruction(&extra));
  EXPECT_EQ(4, node.instructionCount());
  EXPECT_EQ(nullptr, node.getInstruction(4));
  EXPECT_EQ(nullptr, node.getInstruction(-1));
  // The SIG instruction sits at index 0 and the CU ones with tags 5, 6 and 7 at 1 to 3, so tag 6
  // is index 2.
  EXPECT_EQ(node.getInstruction(2), node.getInstructionByTag(6));
  EXPECT_EQ(node.getInstruction(0),
            node.getInstructionByTag(1));  // a SIG instruction's tag is its slot
  EXPECT_EQ(nullptr, node.getInstructionByTag(9));
  EXPECT_EQ(CAL_HW_DMIB, npu_cal_node(CAL_HW_DMIB).get_type());
}

// An instruction of a chosen size that counts its destruction and can tell whether its bytes were
// overwritten by a neighbour.
template <size_t PAYLOAD>
class CountedInstruction : public Instruction {
 public:
  // The counter is held by reference and must outlive the object, including one that the pool
  // destroys last.
  CountedInstruction(unsigned int tag, int& destroyed)
      : Instruction(1, 0, tag), mDestroyed(destroyed) {
    std::memset(mPayload, static_cast<int>(tag & 0xFF), PAYLOAD);
  }
  ~CountedInstruction() override { ++mDestroyed; }
  int GenerateUBO(std::ostream&) override { return 0; }
  std::string PrintILM() override { return std::string(); }
  bool Intact() const {
    for (size_t i = 0; i < PAYLOAD; ++i) {
      if (mPayload[i] != static_cast<unsigned char>(GetTag() & 0xFF)) return false;
    }
    return true;
  }

 private:
  int& mDestroyed;
  unsigned char mPayload[PAYLOAD];
};

// The pool keeps objects of any size apart and aligned over several blocks (one larger than a
// block itself), destroys each exactly once when cleared or destroyed, and serves again after a
// clear. A node that only refers leaves the instructions to their keeper, the pool here.
TEST(CalBuildPool, HoldsDestroysAndServesAgain) {
  int destroyed = 0;
  {
    npu_cal_build_pool pool;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<CountedInstruction<700>*> small;
      for (unsigned int t = 0; t < 40; ++t) {
        small.push_back(pool.make<CountedInstruction<700>>(t, destroyed));
      }
      CountedInstruction<40000>* large = pool.make<CountedInstruction<40000>>(77u, destroyed);
      small.push_back(pool.make<CountedInstruction<700>>(41u, destroyed));
      // Passing false makes the node refer only. If it destroyed its two instructions as well, the
      // count after clear would go past 42.
      npu_cal_node* refers = pool.make<npu_cal_node>(CAL_HW_LOAD, false);
      ASSERT_EQ(NPU_SECTION_OK, refers->addInstruction(large));
      ASSERT_EQ(NPU_SECTION_OK, refers->addInstruction(small[3]));
      EXPECT_EQ(small[3], refers->getInstructionByTag(3));
      // The check runs after the large object and the node were made, so a write beyond a
      // neighbour's end would show in a payload.
      for (CountedInstruction<700>* i : small) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(i) % alignof(std::max_align_t));
        EXPECT_TRUE(i->Intact());
      }
      EXPECT_TRUE(large->Intact());
      EXPECT_EQ(0, destroyed);
      pool.clear();
      // 40 small ones, the large one and the small one made after it come to 42.
      EXPECT_EQ(42, destroyed);
      destroyed = 0;
    }
    pool.make<CountedInstruction<8>>(1u, destroyed);
  }
  EXPECT_EQ(1, destroyed);  // by the pool's destructor
}

// Conditions are appended by count, so the list has to fit the record's array. Tests that need a
// larger count set it by hand.
npu_cal_ins_predicate Pred(bool neg, std::initializer_list<npu_cal_loop_condition> conds) {
  npu_cal_ins_predicate p{};
  p.neg = neg;
  for (const npu_cal_loop_condition& c : conds) {
    p.conditions[p.count++] = c;
  }
  return p;
}

struct MaskCase {
  int loops;
  npu_cal_ins_predicate pred;
  uint32_t mask;
  uint32_t code;
};

TEST(CalPredicate, ControlMaskAndCode) {
  // Each loop has a two-bit field. Conditions 0 and 1 want its low or high bit set, 2 and 3 want
  // that bit clear, and 4 wants both set. The mask clears the tested bits and the code holds their
  // wanted values. Loops are right-aligned to groups of four, and the last loop of a group gets
  // its lowest field. With 7 loops, loop 6 moves to 7, field 4, bit 8, and loop 0 moves to 1,
  // field 2, bit 5: 0x100 | 0x20 = 0x120.
  const MaskCase cases[] = {
      {3, Pred(false, {}), 0xFFFFFFFFu, 0},
      {3, Pred(false, {{0, 0}}), ~0x10u, 0x10},
      {4, Pred(false, {{0, 0}}), ~0x40u, 0x40},
      {4, Pred(false, {{3, 1}}), ~0x2u, 0x2},
      {4, Pred(false, {{3, 2}}), ~0x1u, 0x0},
      {4, Pred(false, {{2, 3}}), ~0x8u, 0x0},
      {4, Pred(false, {{1, 4}}), ~0x30u, 0x30},
      {7, Pred(false, {{6, 0}, {0, 1}}), ~0x120u, 0x120},
      {16, Pred(true, {{0, 0}, {15, 1}}), ~0x02000040u, 0x02000040u},
  };
  for (const MaskCase& c : cases) {
    uint32_t mask = 1, code = 1;
    EXPECT_EQ(NPU_SECTION_OK, c.pred.get_control_mask_code(c.loops, mask, code));
    EXPECT_EQ(c.mask, mask) << c.loops;
    EXPECT_EQ(c.code, code) << c.loops;
  }
}

TEST(CalPredicate, ControlCodeRefusesWhatHasNoField) {
  const MaskCase bad[] = {
      {4, Pred(false, {{0, 5}}), 0, 0},   // no such condition
      {3, Pred(false, {{15, 0}}), 0, 0},  // loop 15 aligned to field 16
      {16, Pred(false, {{16, 0}}), 0, 0},
  };
  for (const MaskCase& c : bad) {
    uint32_t mask = 0, code = 7;
    EXPECT_EQ(NPU_SECTION_VALUE, c.pred.get_control_mask_code(c.loops, mask, code));
    // A refusal still writes the pair that an unconditional predicate gives, so only the status
    // tells the two apart.
    EXPECT_EQ(0xFFFFFFFFu, mask);
    EXPECT_EQ(0u, code);
  }
  npu_cal_ins_predicate tooMany = Pred(false, {{0, 0}});
  tooMany.count = 17;
  uint32_t mask = 0, code = 0;
  EXPECT_EQ(NPU_SECTION_VALUE, tooMany.get_control_mask_code(4, mask, code));
}

struct CombineCase {
  npu_cal_ins_predicate p;
  npu_cal_ins_predicate q;
  bool combinable;
  npu_cal_ins_predicate result;
};

TEST(CalPredicate, Combination) {
  // Two predicates merge when their conditions match except for one complementary pair, which
  // drops out: {1,0},{2,1} with {1,0},{2,3} leaves {1,0}. Two differing conditions or lists of
  // unequal length do not merge. Predicates that differ only in neg cover both outcomes, so their
  // result is unconditional.
  const CombineCase cases[] = {
      {Pred(false, {{2, 0}}), Pred(false, {{2, 2}}), true, Pred(false, {})},
      {Pred(false, {{1, 0}, {2, 1}}), Pred(false, {{1, 0}, {2, 3}}), true, Pred(false, {{1, 0}})},
      {Pred(true, {{1, 0}, {2, 1}}), Pred(false, {{1, 0}, {2, 3}}), true, Pred(true, {{1, 0}})},
      {Pred(false, {{1, 0}}), Pred(false, {{1, 1}}), false, {}},
      {Pred(false, {{1, 0}}), Pred(false, {{2, 2}}), false, {}},
      {Pred(false, {{1, 0}, {2, 0}}), Pred(false, {{1, 2}, {2, 2}}), false, {}},
      {Pred(false, {{1, 4}}), Pred(false, {{1, 0}}), false, {}},
      {Pred(false, {{1, 0}}), Pred(false, {{1, 0}, {2, 0}}), false, {}},
      {Pred(false, {{1, 0}, {3, 1}}), Pred(false, {{1, 0}, {3, 1}}), true,
       Pred(false, {{1, 0}, {3, 1}})},
      {Pred(false, {{1, 0}}), Pred(true, {{1, 0}}), true, Pred(false, {})},
      {Pred(true, {}), Pred(false, {}), true, Pred(false, {})},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const CombineCase& c = cases[i];
    // The output starts with junk, so a merge has to overwrite it, count included, and a refusal
    // has to leave it untouched.
    npu_cal_ins_predicate out = Pred(false, {{9, 9}, {9, 9}, {9, 9}});
    const npu_cal_ins_predicate before = out;
    EXPECT_EQ(c.combinable, c.p.combine(c.q, out)) << i;
    if (c.combinable) {
      EXPECT_EQ(c.result.count, out.count) << i;
      if (c.result.count != 0) {
        EXPECT_TRUE(c.result.compare(out)) << i;
      }
    } else {
      EXPECT_TRUE(before.compare(out)) << i;
    }
  }
}

TEST(CalPredicate, MoreThanSixteenConditionsMatchNothing) {
  npu_cal_ins_predicate p = Pred(false, {{1, 0}});
  // Even two identical records do not compare equal with this count. Walking 200 conditions would
  // read past the array, so the count has to be checked first.
  p.count = 200;
  npu_cal_ins_predicate q = p;
  npu_cal_ins_predicate out{};
  EXPECT_FALSE(p.compare(q));
  EXPECT_FALSE(p.combine(q, out));
}

TEST(CalPredicate, Complementary) {
  // Complementary conditions share a loop and want opposite values of one bit, which pairs 0 with
  // 2 and 1 with 3. The values 4 and 6 also differ by 2 but are no pair.
  EXPECT_TRUE(is_complimentary({3, 0}, {3, 2}));
  EXPECT_TRUE(is_complimentary({3, 3}, {3, 1}));
  EXPECT_FALSE(is_complimentary({3, 0}, {3, 1}));
  EXPECT_FALSE(is_complimentary({3, 0}, {2, 2}));
  EXPECT_FALSE(is_complimentary({3, 4}, {3, 6}));
  EXPECT_FALSE(is_complimentary({3, 0}, {3, 0}));
}

}  // namespace
