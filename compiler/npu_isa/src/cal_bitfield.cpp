#include "cal_bitfield.h"

#include <cstdio>
#include <utility>

#include "field_name.h"

namespace {

const char MANDATORY_ERROR_TEXT[] = "\nError:: Not Configured mandatory values\n";

}  // namespace

const CALFieldDef CALBitfield::NO_ROW = {FIELD_NAME_COUNT, 0, false, false, -1, 0};

void CALBitfield::OverrideMandatory() { mMadeMandatory = true; }

CALFieldExtra& CALBitfield::Extra() {
  if (!mHasExtra) {
    CALFieldExtra* extra = new CALFieldExtra();
    extra->def = mDef;
    mExtra = extra;
    mHasExtra = true;
  }
  return *mExtra;
}

void CALBitfield::DropExtra() {
  const CALFieldDef* def = mExtra->def;
  delete mExtra;
  mDef = def;
  mHasExtra = false;
}

bool CALBitfield::OverrideMaxValue(unsigned int max) {
  if (max >= GetMaxValue()) {
    return false;
  }
  CALFieldExtra& extra = Extra();
  extra.max = max;
  extra.maxSet = true;
  return true;
}

bool CALBitfield::StringSetFunc(std::string text) {
  if (text.empty()) {
    if (mHasExtra) {
      mExtra->symbol.clear();
      mExtra->textSaved = false;
    }
    mTextFixed = false;
  } else {
    Extra().symbol = std::move(text);
  }
  mSet = true;
  return true;
}

void CALBitfield::FixText() {
  // The text shows the value of now; a later value is kept apart only when it comes.
  if (!HasSymbol() && !mTextFixed) {
    mTextFixed = true;
  }
}

void CALBitfield::KeepTextValue() {
  CALFieldExtra& extra = Extra();
  if (!extra.textSaved) {
    extra.textValue = mValue;
    extra.textSaved = true;
  }
}

std::string CALBitfield::FieldValue() {
  FixText();
  if (HasSymbol()) {
    return mExtra->symbol;
  }
  char buf[16];
  const unsigned int shown = mHasExtra && mExtra->textSaved ? mExtra->textValue : mValue;
  std::snprintf(buf, sizeof(buf), "0x%x", shown);
  return buf;
}

std::string CALBitfield::PrintILM() {
  if (!mSet) {
    FixText();
    return mMadeMandatory || Def().mandatory ? std::string(MANDATORY_ERROR_TEXT) : std::string();
  }
  const std::string text = FieldValue();
  const CALFieldDef& def = Def();
  if (def.valueOnly) {
    return ", " + text;
  }
  const char* name = def.id < FIELD_NAME_COUNT ? field_name[def.id] : "";
  return std::string(", ") + name + " = " + text;
}

// Only the row, and the mandatory flag back to the row's: a temporary field per row and its move
// cost more than the fields themselves. A field with an extra keeps it, and the extra holds the
// row, so the row goes there: written over the one pointer, the extra would be lost.
void AssignCALFields(CALBitfield* fields, const CALFieldDef* defs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    CALBitfield& f = fields[i];
    if (f.mHasExtra)
      f.mExtra->def = &defs[i];
    else
      f.mDef = &defs[i];
    f.mMadeMandatory = false;
  }
}
