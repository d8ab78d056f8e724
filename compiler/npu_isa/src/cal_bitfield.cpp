#include "cal_bitfield.h"

#include <cstdio>
#include <utility>

#include "field_name.h"

namespace {

const char MANDATORY_ERROR_TEXT[] = "\nError:: Not Configured mandatory values\n";

// The row of a field made before its instruction assigns it one: a name outside the name table
// (so none is printed) and width 0 (any value).
const CALFieldDef NO_ROW = {FIELD_NAME_COUNT, 0, false, false, -1, 0};

}  // namespace

CALBitfield::CALBitfield() : CALBitfield(NO_ROW) {}

CALBitfield::CALBitfield(const CALFieldDef& def)
    : mDef(&def),
      mMax(MaxForWidth(def.width)),
      mValue(0),
      mTextValue(0),
      mSet(false),
      mMandatory(def.mandatory),
      mTextFixed(false) {}

// 2^width - 1; widths outside 1..31 (the 32-bit fields, the wide reserved ones, 0) take any value.
// Spelled out because a shift by the full word width is undefined.
unsigned int CALBitfield::MaxForWidth(int width) {
  if (width <= 0 || width >= 32) {
    return 0xFFFFFFFFu;
  }
  return (1u << width) - 1u;
}

bool CALBitfield::SetFieldValue(unsigned int value) {
  if (value > mMax) {
    return false;
  }
  mValue = value;
  mSet = true;
  return true;
}

void CALBitfield::OverrideMandatory() { mMandatory = true; }

bool CALBitfield::OverrideMaxValue(unsigned int max) {
  if (max >= mMax) {
    return false;
  }
  mMax = max;
  return true;
}

bool CALBitfield::StringSetFunc(std::string text) {
  if (text.empty()) {
    mSymbolText.reset();
    mTextFixed = false;
  } else {
    mSymbolText.reset(new std::string(std::move(text)));
  }
  mSet = true;
  return true;
}

void CALBitfield::FixText() {
  if (mSymbolText == nullptr && !mTextFixed) {
    mTextValue = mValue;
    mTextFixed = true;
  }
}

std::string CALBitfield::FieldValue() {
  FixText();
  if (mSymbolText != nullptr) {
    return *mSymbolText;
  }
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", mTextValue);
  return buf;
}

std::string CALBitfield::PrintILM() {
  if (!mSet) {
    FixText();
    return mMandatory ? std::string(MANDATORY_ERROR_TEXT) : std::string();
  }
  const std::string text = FieldValue();
  if (mDef->valueOnly) {
    return ", " + text;
  }
  const char* name = mDef->id < FIELD_NAME_COUNT ? field_name[mDef->id] : "";
  return std::string(", ") + name + " = " + text;
}

void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    fields[i] = CALBitfield(defs[i]);
  }
}
