/*
 * Builds bit fields from spec rows, spreading each row's single word and position over a list with
 * one entry per word.
 */
#include "cal_field_spec.h"

// A word outside 0 to words - 1 leaves every entry at 255.
CALBitfield MakeCALField(const CALFieldSpec& spec, int words) {
    std::vector<int> positions(static_cast<size_t>(words), 255);
    if (spec.word >= 0 && spec.word < words) {
        positions[static_cast<size_t>(spec.word)] = spec.position;
    }
    return CALBitfield(spec.id, spec.width, spec.mandatory, positions, spec.valueOnly);
}

std::vector<CALBitfield> MakeCALFields(const CALFieldSpec* specs, size_t count, int words) {
    std::vector<CALBitfield> fields;
    fields.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        fields.push_back(MakeCALField(specs[i], words));
    }
    return fields;
}
