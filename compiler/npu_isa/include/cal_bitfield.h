#ifndef NPU_ISA_CAL_BITFIELD_H
#define NPU_ISA_CAL_BITFIELD_H

#include <string>
#include <vector>

#include "npu_export.h"

// One named field of a compute-array instruction, held to its bit width.
class NPU_EXPORT CALBitfield {
 public:
  CALBitfield(unsigned int fieldName, int width, bool mandatory, std::vector<int> positions,
              bool valueOnly);

  bool SetFieldValue(unsigned int value);
  void OverrideMandatory();
  bool OverrideMaxValue(unsigned int max);
  bool StringSetFunc(std::string text);
  std::string& FieldValue();
  std::string PrintILM();

  unsigned int GetValue() const { return mValue; }
  bool IsSet() const { return mSet; }
  unsigned int GetMaxValue() const { return mMax; }
  // The stored value, or dflt when the value is 0 (set or not).
  unsigned int ValueOr(unsigned int dflt) const { return mValue != 0 ? mValue : dflt; }
  // 1 unless the field was explicitly set to 0.
  unsigned int OneUnlessCleared() const { return (mSet && mValue == 0) ? 0u : 1u; }

  static unsigned int MaxForWidth(int width);

 private:
  unsigned int mFieldName;
  int mWidth;
  unsigned int mMax;
  std::string mValueText;
  bool mSet;
  std::vector<int> mPositions;
  bool mMandatory;
  bool mValueOnly;
  unsigned int mValue;
};

#endif
