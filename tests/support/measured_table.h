#ifndef TESTS_SUPPORT_MEASURED_TABLE_H
#define TESTS_SUPPORT_MEASURED_TABLE_H

#include <sstream>
#include <string>
#include <vector>

#include "zor_nn_lut_base.h"

// The tiling lines ("//{{(npu_op_type)T,{in},{out},{w},{s},{p},Q},ID,{v0,...,v16}}") among a
// compilation's configuration texts.
inline std::vector<std::string> tiling_lines(const std::vector<std::string>& configs) {
  std::vector<std::string> lines;
  for (const std::string& text : configs) {
    std::istringstream is(text);
    for (std::string line; std::getline(is, line);) {
      if (line.compare(0, 4, "//{{") == 0) lines.push_back(line);
    }
  }
  return lines;
}

// A measured table of one platform made from tiling lines as a measuring tool writes it: one
// measurement line per tiling, every tick 1, the eighteenth value unset. Null when the lines do
// not parse; the caller holds the one reference.
inline zor_nn_lut_base* measured_table(const std::vector<std::string>& tilings,
                                       zor_nn_platform platform) {
  std::vector<std::string> lines;
  for (const std::string& tiling : tilings) {
    std::string fields;
    const size_t type = tiling.find(')');
    for (size_t i = type == std::string::npos ? 0 : type + 1; i < tiling.size(); ++i) {
      if (tiling[i] != '{' && tiling[i] != '}') fields += tiling[i];
    }
    lines.push_back("measured,1,0,0," + fields + ",-1");
  }
  zor_nn_lut_base* table = new zor_nn_lut_base();
  if (table->init(lines) != 0) {
    table->rm_ref();
    return nullptr;
  }
  table->set_platform(platform);
  return table;
}

#endif
