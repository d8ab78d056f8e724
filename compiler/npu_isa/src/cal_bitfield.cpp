#include "cal_bitfield.h"

#include <cstdio>
#include <utility>

#include "field_name.h"

namespace {

const char MANDATORY_ERROR_TEXT[] = "\nError:: Not Configured mandatory values\n";

}  // namespace

const CALFieldDef CALBitfield::NO_ROW = {FIELD_NAME_COUNT, 0, false, false, -1, 0};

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

// Only what the row decides: the rest is as the default constructor left it, and a temporary
// field per row and its move cost more than the fields themselves.
void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    CALBitfield& f = fields[i];
    f.mDef = &defs[i];
    f.mMax = CALBitfield::MaxForWidth(defs[i].width);
    f.mMandatory = defs[i].mandatory;
  }
}
