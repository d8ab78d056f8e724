#include "cal_bitfield.h"

#include <cstdio>
#include <utility>

#include "field_name.h"

static const char MANDATORY_ERROR_TEXT[] = "\nError:: Not Configured mandatory values\n";

CALBitfield::CALBitfield(unsigned int fieldName, int width, bool mandatory,
                         std::vector<int> positions, bool valueOnly)
    : mFieldName(fieldName),
      mWidth(width),
      mMax(MaxForWidth(width)),
      mSet(false),
      mPositions(std::move(positions)),
      mMandatory(mandatory),
      mValueOnly(valueOnly),
      mValue(0) {}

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
  mValueText = std::move(text);
  mSet = true;
  return true;
}

std::string& CALBitfield::FieldValue() {
  if (mValueText.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", mValue);
    mValueText = buf;
  }
  return mValueText;
}

std::string CALBitfield::PrintILM() {
  const std::string& text = FieldValue();
  if (!mSet) {
    return mMandatory ? std::string(MANDATORY_ERROR_TEXT) : std::string();
  }
  if (mValueOnly) {
    return ", " + text;
  }
  const char* name = mFieldName < FIELD_NAME_COUNT ? field_name[mFieldName] : "";
  return std::string(", ") + name + " = " + text;
}
