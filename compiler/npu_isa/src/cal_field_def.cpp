/*
 * Builds bit fields from table rows, turning a row's single word and position into a list with one
 * position per word.
 */
#include "cal_field_def.h"

// With 3 words, word 1 and position 39 give {255, 39, 255}.
CALBitfield MakeCALField(const CALFieldDef& def, int words) {
  std::vector<int> positions(static_cast<size_t>(words), 255);
  if (def.word >= 0 && def.word < words) {
    positions[static_cast<size_t>(def.word)] = def.position;
  }
  return CALBitfield(def.id, def.width, def.mandatory, positions, def.valueOnly);
}

std::vector<CALBitfield> MakeCALFields(const CALFieldDef* defs, size_t count, int words) {
  std::vector<CALBitfield> fields;
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    fields.push_back(MakeCALField(defs[i], words));
  }
  return fields;
}
