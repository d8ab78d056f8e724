#ifndef NPU_ISA_CAL_BITFIELD_H
#define NPU_ISA_CAL_BITFIELD_H

#include <cstddef>
#include <string>

#include "cal_field_def.h"
#include "npu_export.h"

class CALBitfield;

// fields[i], fresh from the default constructor, takes the row defs[i], for i below count.
NPU_EXPORT void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count);

// What few fields have: a narrowed maximum, a symbol text, or the value their text fixed once
// the value moved on. Kept apart so that the fields of an instruction stay small; it holds the
// field's row while it exists.
struct CALFieldExtra {
  const CALFieldDef* def = nullptr;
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
      : mDef(&def),
        mValue(0),
        mSet(false),
        mMadeMandatory(false),
        mTextFixed(false),
        mHasExtra(false) {}
  ~CALBitfield() {
    if (mHasExtra) DropExtra();
  }
  // A moved-from field keeps its row and loses what its extra held.
  CALBitfield(CALBitfield&& other) noexcept { Take(other); }
  CALBitfield& operator=(CALBitfield&& other) noexcept {
    if (this != &other) {
      if (mHasExtra) DropExtra();
      Take(other);
    }
    return *this;
  }
  CALBitfield(const CALBitfield&) = delete;
  CALBitfield& operator=(const CALBitfield&) = delete;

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
    if (mHasExtra) return mExtra->maxSet ? mExtra->max : MaxForWidth(mExtra->def->width);
    return MaxForWidth(mDef->width);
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

  const CALFieldDef& Def() const { return mHasExtra ? *mExtra->def : *mDef; }
  CALFieldExtra& Extra();
  void DropExtra();
  // Takes over other's state and extra, leaving other its row alone.
  void Take(CALBitfield& other) {
    mValue = other.mValue;
    mSet = other.mSet;
    mMadeMandatory = other.mMadeMandatory;
    mTextFixed = other.mTextFixed;
    mHasExtra = other.mHasExtra;
    if (other.mHasExtra) {
      mExtra = other.mExtra;
      other.mDef = mExtra->def;
      other.mHasExtra = false;
    } else {
      mDef = other.mDef;
    }
  }
  bool HasSymbol() const { return mHasExtra && !mExtra->symbol.empty(); }
  // Fixes the value the text shows, once.
  void FixText();
  // The value the fixed text shows, kept before the value changes.
  void KeepTextValue();

  // The row, or once the field has an extra (mHasExtra), the extra that holds the row: one
  // pointer keeps a field at 16 bytes on a 64-bit host (12 on a 32-bit one), and a compile writes
  // thousands of fields.
  union {
    const CALFieldDef* mDef;
    CALFieldExtra* mExtra;
  };
  unsigned int mValue;
  bool mSet;
  bool mMadeMandatory;  // by OverrideMandatory; else the row decides
  bool mTextFixed;
  bool mHasExtra;
};

#endif
