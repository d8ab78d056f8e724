#ifndef TESTS_TRANSFORMS_PASS_FIXTURE_H
#define TESTS_TRANSFORMS_PASS_FIXTURE_H

#include "small_graph.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_graph_transform_base.h"

struct pass_result {
  int status;
  bool changed;
};

// Runs one pass over the graph with a fresh matcher, as the stage does.
inline pass_result run_pass(zor_nn_graph_transform_base& pass, small_graph& f) {
  zor_nn_graph_matcher m(*f.g);
  bool changed = false;
  const int st = pass.transform(*f.g, m, changed);
  return {st, changed};
}

#endif
