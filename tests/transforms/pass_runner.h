#ifndef TESTS_TRANSFORMS_PASS_RUNNER_H
#define TESTS_TRANSFORMS_PASS_RUNNER_H

#include "small_graph.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_matcher.h"

// One pass over the process-wide factory, run as the transformation stage runs it: a fresh
// matcher over the graph and a cleared changed flag.
template <typename Pass>
struct pass_runner {
  Pass pass{*zor_nn_factory::get()};
  bool changed = false;

  int operator()(small_graph& sg) {
    zor_nn_graph_matcher matcher(*sg.g);
    changed = false;
    return pass.transform(*sg.g, matcher, changed);
  }
};

#endif
