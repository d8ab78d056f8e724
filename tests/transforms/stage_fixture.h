/*
 * Test doubles for driving the transformation stage without a real compiler. A test fills props in
 * fake_internal, builds a stage_probe on it, and either lets init install the real passes or
 * pushes scripted_pass objects into the exposed list. When the stage runs, each scripted pass
 * appends its name to a vector shared with the test, which gives the order of the run and the
 * point where it stopped.
 */
#ifndef TESTS_TRANSFORMS_STAGE_FIXTURE_H
#define TESTS_TRANSFORMS_STAGE_FIXTURE_H

// A compiler's internal interface answering only compile properties, a transformation stage
// whose pass list the test can reach, and passes whose results the test chooses.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zor_nn_compiler_graph.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_transform_base.h"
#include "zor_nn_status.h"

struct fake_internal : zor_nn_compiler_internal {
  // Set entries before the code under test reads them; lookups go to this map each time, so later
  // changes are seen too.
  std::map<zor_nn_compile_prop, unsigned int> props;
  zor_nn_bin_info bin;
  zor_nn_io_info io;
  zor_nn_intermediate_info intermediate;
  zor_nn_exe_sequence_info sequence;
  zor_nn_macc_info macc;

  // There is nothing behind this interface: pointer getters return null and setters refuse with an
  // error, so it suits only code that does not depend on them.
  zor_nn_allocator* get_allocator() override { return nullptr; }
  zor_nn_graph_traverser_base* get_graph_traverser() override { return nullptr; }
  unsigned int set_graph_traverser(zor_nn_graph_traverser_base*) override {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_target_base* get_target(zor_nn_node_base*) override { return nullptr; }
  zor_nn_bin_info& get_bin_info() override { return bin; }
  zor_nn_io_info& get_io_info() override { return io; }
  zor_nn_intermediate_info& get_intermediate_info() override { return intermediate; }
  unsigned int get_compiling_option(zor_nn_compile_prop id) const override {
    auto it = props.find(id);
    // A property that was not set reads as 0, so a test has to name only the ones it wants to be
    // different.
    return it == props.end() ? 0 : it->second;
  }
  unsigned int set_internal_value(zor_nn_compile_prop, unsigned int) override {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_exe_sequence_info& get_exe_sequence_info() override { return sequence; }
  zor_nn_macc_info& get_macc_info() override { return macc; }
  bool get_custom_op_status(zor_nn_op_type) const override { return false; }
};

struct stage_probe : zor_nn_compiler_graph {
  explicit stage_probe(zor_nn_compiler_internal& c) : zor_nn_compiler_graph(c) {}
  using zor_nn_compiler_graph::transformations;
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (zor_nn_graph_transform_base* p : transformations()) out.push_back(p->name());
    return out;
  }
};

// A pass that records its run and answers what the test says.
struct scripted_pass : zor_nn_graph_transform_base {
  int status = 0;
  bool sets_changed = false;
  // Not owned. The vector belongs to the test and must outlive every run of the pass.
  std::vector<std::string>* runs;
  scripted_pass(const std::string& name, std::vector<std::string>* runs)
      : zor_nn_graph_transform_base(*zor_nn_factory::get(), name), runs(runs) {}
  int transform(zor_nn_graph_base&, zor_nn_graph_matcher&, bool& changed) override {
    runs->push_back(name());
    // The flag is only ever raised, never cleared, so a value set by the caller survives a pass
    // that changes nothing.
    if (sets_changed) changed = true;
    return status;
  }
};

#endif
