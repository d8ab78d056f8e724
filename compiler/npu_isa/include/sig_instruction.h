/*
 * Holds one sequencer instruction as an opcode index and 41 bit fields, and turns it into three
 * words or a line of text. The fields are built in one step from a table of rows, row 0 for field
 * 0 and so on, so a derived class can pass in other widths and places through the protected
 * constructor. Setters then change single fields, and GenerateUBO or PrintILM comes last. Generate
 * is const and leaves the fields alone, while printing can fix their texts.
 */
#ifndef NPU_ISA_SIG_INSTRUCTION_H
#define NPU_ISA_SIG_INSTRUCTION_H

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>

#include "cal_bitfield.h"
#include "coding_bit.h"
#include "instruction.h"
#include "npu_export.h"

// Loop and synchronisation sequencer instruction ("sigb"), three words, instruction set 1.1.
class NPU_EXPORT SIGInstruction : public Instruction {
 public:
  // Field indexes, in member order.
  enum Field {
    // Index 0, so it takes the first row of the table. A table out of step with this enum would
    // give fields each other's widths and places.
    RSESERVED,
    LM_EN,
    LOOP_BREAK_CNT_MAX,
    LOOP0_BREAK_OUTER_EN,
    LOOP1_BREAK_OUTER_EN,
    LOOP2_BREAK_OUTER_EN,
    LOOP3_BREAK_OUTER_EN,
    LOOP0_BREAK_INNER_EN,
    LOOP1_BREAK_INNER_EN,
    LOOP2_BREAK_INNER_EN,
    LOOP3_BREAK_INNER_EN,
    // The four loops stand side by side in each per-loop group, in loop order: LOOP0_STRIDE is 11
    // and LOOP3_STRIDE is 14.
    LOOP0_STRIDE,
    LOOP1_STRIDE,
    LOOP2_STRIDE,
    LOOP3_STRIDE,
    MEM_SEL,
    SYNC_EN,
    NUM_SYNC_BUFFER,
    SYNC_FLAG_SEL,
    LOOP0_ITER_RESET,
    LOOP1_ITER_RESET,
    LOOP2_ITER_RESET,
    LOOP3_ITER_RESET,
    ITER_CNT_MAX,
    ITER_CNT_DONE_SYNC,
    ITER_CNT_CHECK_SYNC,
    ITER_CNT_CHECK_FLAG_PTR,
    PRODUCER,
    ROLLOVER,
    ROLLOVER_MODE,
    CHILD_VLD,
    PARENT_VLD,
    LOOP0_CNT_MAX,
    LOOP1_CNT_MAX,
    LOOP2_CNT_MAX,
    LOOP3_CNT_MAX,
    INIT,
    RSS_VLD,
    DM_RSS_VLD,
    DM_RSS_TAG,
    NS,
    // Equals 41, the length of mFields and the number of rows a table must supply. A new entry
    // above it needs a row at the same place in the tables.
    FIELD_COUNT
  };
  static const int WORDS = 3;

  // Takes neither a tag nor operands; the row constructor at the end of the class gives the base
  // rss where other instructions give their tag.
  SIGInstruction(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex);
  ~SIGInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  // Changes state: a field without a symbol has its text fixed by the first print, so set the
  // fields before calling this.
  std::string PrintILM() override;

  unsigned int GetRollOver() const { return mFields[ROLLOVER].GetValue(); }

  // Like the setters below, it only forwards to Set; the bool is the field's own answer, left to
  // the caller to check.
  bool SetRseserved(unsigned int v) { return Set(RSESERVED, v); }
  bool SetLmEn(unsigned int v) { return Set(LM_EN, v); }
  bool SetLoopBreakCntMax(unsigned int v) { return Set(LOOP_BREAK_CNT_MAX, v); }
  bool SetLoop0BreakOuterEn(unsigned int v) { return Set(LOOP0_BREAK_OUTER_EN, v); }
  bool SetLoop1BreakOuterEn(unsigned int v) { return Set(LOOP1_BREAK_OUTER_EN, v); }
  bool SetLoop2BreakOuterEn(unsigned int v) { return Set(LOOP2_BREAK_OUTER_EN, v); }
  bool SetLoop3BreakOuterEn(unsigned int v) { return Set(LOOP3_BREAK_OUTER_EN, v); }
  bool SetLoop0BreakInnerEn(unsigned int v) { return Set(LOOP0_BREAK_INNER_EN, v); }
  bool SetLoop1BreakInnerEn(unsigned int v) { return Set(LOOP1_BREAK_INNER_EN, v); }
  bool SetLoop2BreakInnerEn(unsigned int v) { return Set(LOOP2_BREAK_INNER_EN, v); }
  bool SetLoop3BreakInnerEn(unsigned int v) { return Set(LOOP3_BREAK_INNER_EN, v); }
  bool SetLoop0Stride(unsigned int v) { return Set(LOOP0_STRIDE, v); }
  bool SetLoop1Stride(unsigned int v) { return Set(LOOP1_STRIDE, v); }
  bool SetLoop2Stride(unsigned int v) { return Set(LOOP2_STRIDE, v); }
  bool SetLoop3Stride(unsigned int v) { return Set(LOOP3_STRIDE, v); }
  bool SetMemSel(unsigned int v) { return Set(MEM_SEL, v); }
  bool SetSyncEn(unsigned int v) { return Set(SYNC_EN, v); }
  bool SetNumSyncBuffer(unsigned int v) { return Set(NUM_SYNC_BUFFER, v); }
  bool SetSyncFlagSel(unsigned int v) { return Set(SYNC_FLAG_SEL, v); }
  bool SetLoop0IterReset(unsigned int v) { return Set(LOOP0_ITER_RESET, v); }
  bool SetLoop1IterReset(unsigned int v) { return Set(LOOP1_ITER_RESET, v); }
  bool SetLoop2IterReset(unsigned int v) { return Set(LOOP2_ITER_RESET, v); }
  bool SetLoop3IterReset(unsigned int v) { return Set(LOOP3_ITER_RESET, v); }
  bool SetIterCntMax(unsigned int v) { return Set(ITER_CNT_MAX, v); }
  bool SetIterCntDoneSync(unsigned int v) { return Set(ITER_CNT_DONE_SYNC, v); }
  bool SetIterCntCheckSync(unsigned int v) { return Set(ITER_CNT_CHECK_SYNC, v); }
  bool SetIterCntCheckFlagPtr(unsigned int v) { return Set(ITER_CNT_CHECK_FLAG_PTR, v); }
  bool SetProducer(unsigned int v) { return Set(PRODUCER, v); }
  bool SetRollover(unsigned int v) { return Set(ROLLOVER, v); }
  bool SetRolloverMode(unsigned int v) { return Set(ROLLOVER_MODE, v); }
  bool SetChildVld(unsigned int v) { return Set(CHILD_VLD, v); }
  bool SetParentVld(unsigned int v) { return Set(PARENT_VLD, v); }
  bool SetLoop0CntMax(unsigned int v) { return Set(LOOP0_CNT_MAX, v); }
  bool SetLoop1CntMax(unsigned int v) { return Set(LOOP1_CNT_MAX, v); }
  bool SetLoop2CntMax(unsigned int v) { return Set(LOOP2_CNT_MAX, v); }
  bool SetLoop3CntMax(unsigned int v) { return Set(LOOP3_CNT_MAX, v); }
  // Goes to INIT, a single field without a loop number; loops 1 to 3 have no such setter.
  bool SetLoop0Init(unsigned int v) { return Set(INIT, v); }
  bool SetRssVld(unsigned int v) { return Set(RSS_VLD, v); }
  bool SetDmRssVld(unsigned int v) { return Set(DM_RSS_VLD, v); }
  bool SetDmRssTag(unsigned int v) { return Set(DM_RSS_TAG, v); }
  // Stores into NS, not into a field named after the setter.
  bool SetDmSuccMax(unsigned int v) { return Set(NS, v); }

 protected:
  // Fields from the rows of a field table of FIELD_COUNT rows in member order.
  SIGInstruction(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex,
                 const CALFieldDef* rows);

  // Does no range check on f, so it has to be below FIELD_COUNT.
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // The line with an optional text between the loop groups and the remaining fields.
  std::string ComposeSigLine(const std::string& afterLoops);
  // Writes the three words; the 2.0 layout differs only in widths, which the fields carry.
  template <bool set20, bool withSyncMode>
  int Encode(std::ostream& out, const CALBitfield* syncMode) const;
  // Checks the opcode, then writes the three words.
  int Generate(std::ostream& out, bool set20, const CALBitfield* syncMode) const;

  unsigned int mOpcodeIndex;
  // Filled in index order from the rows. An index sequence shorter than FIELD_COUNT would still
  // compile and leave the remaining fields default-made, without a row.
  CALBitfield mFields[FIELD_COUNT];

 private:
  // Each field made once from its row: a default field assigned its row afterwards costs twice
  // the stores, and instructions are made by the thousand.
  template <size_t... I>
  SIGInstruction(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex,
                 const CALFieldDef* rows, std::index_sequence<I...>)
      : Instruction(rsb, rss, rss), mOpcodeIndex(opcodeIndex), mFields{CALBitfield(rows[I])...} {}
};

#endif
