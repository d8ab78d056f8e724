#ifndef NPU_ISA_CAL_BITFIELD_H
#define NPU_ISA_CAL_BITFIELD_H

#include <cstddef>
#include <memory>
#include <string>

#include "cal_field_def.h"
#include "npu_export.h"

class CALBitfield;

// fields[i], fresh from the default constructor, takes the row defs[i], for i below count.
NPU_EXPORT void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count);

// What few fields have: a narrowed maximum, a symbol text, or the value their text fixed once
// the value moved on. Kept apart so that the fields of an instruction stay small.
struct CALFieldExtra {
  std::string symbol;  // non-empty when present
  unsigned int max = 0;
  unsigned int textValue = 0;
  bool maxSet = false;
  bool textSaved = false;
};

// One named field of a compute-array instruction, held to its bit width. Name, width, flags and
// place are its row of the unit's constant field table, which outlives every instruction; only
// the value and the state of its text are the field's own, so a field allocates nothing unless it
// is narrowed, given a symbol text or set again after its text was made. Text is made only when
// asked for.
class NPU_EXPORT CALBitfield {
 public:
  // A field of no row (no name, any value), for arrays whose rows are assigned afterwards.
  CALBitfield() : CALBitfield(NO_ROW) {}
  explicit CALBitfield(const CALFieldDef& def)
      : mDef(&def), mValue(0), mSet(false), mMandatory(def.mandatory), mTextFixed(false) {}

  bool SetFieldValue(unsigned int value) {
    if (value > GetMaxValue()) {
      return false;
    }
    if (mTextFixed && value != mValue) {
      KeepTextValue();
    }
    mValue = value;
    mSet = true;
    return true;
  }
  void OverrideMandatory();
  bool OverrideMaxValue(unsigned int max);
  // A symbol text shown in place of the value; an empty text shows the value again.
  bool StringSetFunc(std::string text);
  // The symbol text, else the value in hex as it was when the field's text was first asked for
  // (by this or by PrintILM): the first text sticks, later values reach only the word.
  std::string FieldValue();
  std::string PrintILM();

  unsigned int GetValue() const { return mValue; }
  bool IsSet() const { return mSet; }
  unsigned int GetMaxValue() const {
    return mExtra != nullptr && mExtra->maxSet ? mExtra->max : MaxForWidth(mDef->width);
  }
  // The stored value, or dflt when the value is 0 (set or not).
  unsigned int ValueOr(unsigned int dflt) const { return mValue != 0 ? mValue : dflt; }
  // 1 unless the field was explicitly set to 0.
  unsigned int OneUnlessCleared() const { return (mSet && mValue == 0) ? 0u : 1u; }

  // 2^width - 1; widths outside 1..31 (the 32-bit fields, the wide reserved ones, 0) take any
  // value. Spelled out because a shift by the full word width is undefined.
  static unsigned int MaxForWidth(int width) {
    return (width <= 0 || width >= 32) ? 0xFFFFFFFFu : (1u << width) - 1u;
  }

 private:
  friend void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count);

  // The row of a field made before its instruction assigns it one: a name outside the name
  // table (so none is printed) and width 0 (any value).
  static const CALFieldDef NO_ROW;

  CALFieldExtra& Extra();
  bool HasSymbol() const { return mExtra != nullptr && !mExtra->symbol.empty(); }
  // Fixes the value the text shows, once.
  void FixText();
  // The value the fixed text shows, kept before the value changes.
  void KeepTextValue();

  const CALFieldDef* mDef;
  std::unique_ptr<CALFieldExtra> mExtra;
  unsigned int mValue;
  bool mSet;
  bool mMandatory;
  bool mTextFixed;
};

#endif
