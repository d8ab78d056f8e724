/*
 * Lets tests drive the compiler with results picked in advance and read back what it did. A test
 * fills a fake_behaviour, which a fake target copies when it is built, and the calls that target
 * receives are noted in its fake_record. test_compiler runs a whole compile and rebuilds its
 * targets at the start, so behaviours changed later count from the next compile on. fake_internal
 * serves a single stage instead, with targets the test adds by hand.
 */
#ifndef TESTS_PIPELINE_PIPELINE_FIXTURE_H
#define TESTS_PIPELINE_PIPELINE_FIXTURE_H

// Stand-ins for what the pipeline drives: an allocator over heap memory, targets whose sizes
// and statuses the test chooses, and a compiler whose target lookup answers with those targets.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "npu_bin_obj.h"
#include "npu_cpc_section.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "small_graph.h"
#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_factory.h"
#include "passive_target_stage.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_target_elementwise_op.h"
#include "zor_nn_tensor.h"

class fake_buffer : public zor_nn_buffer {
 public:
  fake_buffer(unsigned int size, unsigned int flags, bool null_address, uint8_t fill = 0xEE)
      : bytes(size, fill), flags(flags), null_address(null_address) {}
  void* native() override {
    ++natives;
    return null_address ? nullptr : bytes.data();
  }
  int complete() override {
    ++completes;
    return 0;
  }
  std::vector<uint8_t> bytes;
  unsigned int flags;
  bool null_address;
  int natives = 0;
  int completes = 0;
};

// Rounds to the alignment, counts, fails the n-th allocation (1-based) or hands out a buffer
// without address when asked.
class fake_allocator : public zor_nn_allocator {
 public:
  ~fake_allocator() override {
    // Buffers still held or handed out are deleted here, so a buffer pointer must not be used once
    // the allocator is gone.
    for (fake_buffer* b : live) delete b;
  }
  zor_nn_buffer* alloc(unsigned int size, unsigned int alignment, unsigned int flags) override {
    ++allocs;
    // The count goes up first, so fail_at = 1 hits the first call and the default 0 matches none.
    // A refused request leaves live, sizes and alignments as they were.
    if (allocs == fail_at) return nullptr;
    // Adds in 64 bits so the sum cannot wrap: 5000 at alignment 4096 gives (5000 + 4095) / 4096 *
    // 4096 = 8192. The alignment must not be zero.
    const uint64_t rounded = (uint64_t{size} + alignment - 1) / alignment * alignment;
    fake_buffer* b =
        new fake_buffer(static_cast<unsigned int>(rounded), flags, allocs == null_at, fill);
    live.push_back(b);
    sizes.push_back(size);
    alignments.push_back(alignment);
    return b;
  }
  void free(zor_nn_buffer* buffer) override {
    if (buffer == nullptr) return;
    ++frees;
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i] == buffer) {
        delete live[i];
        live.erase(live.begin() + static_cast<long>(i));
        return;
      }
    }
    ADD_FAILURE() << "free of a buffer this allocator did not make";
  }
  int allocs = 0;
  int frees = 0;
  int fail_at = 0;
  int null_at = 0;
  uint8_t fill = 0xEE;  // what a new buffer holds before the compiler writes it
  std::vector<fake_buffer*> live;
  std::vector<unsigned int> sizes;
  std::vector<unsigned int> alignments;
};

// What a fake target answers and what it was told.
struct fake_behaviour {
  unsigned int static_size = 0;
  unsigned int dynamic_size = 0;
  unsigned int process_status = 0;
  unsigned int data_status = 0;
  unsigned int object_status = 0;
  unsigned int address_status = 0;
  bool code = true;
  bool throw_in_data = false;
  bool throw_in_object = false;
  // Non-zero: a dense tensor of that many bytes is placed at the static offset as the target's
  // converted tensor, and data generation writes 0x5A into each of its bytes first.
  unsigned int converted_size = 0;
};

struct fake_record {
  unsigned char* static_base = nullptr;
  unsigned char* dynamic_base = nullptr;
  unsigned int dynamic_base_offset = 0;
  int mode = -1;
  int data_calls = 0;
  int object_calls = 0;
};

// The performance model the fake targets are built over; they never run it.
inline npu_perf_model& unused_perf_model() {
  // Built on first use and shared by the fakes; memory comes first because model is constructed
  // from it.
  static npu_mem_model memory;
  static npu_perf_model model(memory);
  return model;
}

// The base is a parameter so that the same overrides serve a plain and an elementwise target.
// Inherited members need this-> because they depend on that parameter.
template <typename Base>
class fake_target_of : public Base {
 public:
  fake_target_of(zor_nn_node_base& node, zor_nn_compiler_internal& compiler,
                 const fake_behaviour& behaviour)
      : Base(unused_perf_model(), node, compiler), behaviour(behaviour) {
    this->mStaticSize = behaviour.static_size;
    this->mDynamicSize = behaviour.dynamic_size;
  }
  bool can_generate_code() const override { return behaviour.code; }
  unsigned int generate_code(std::ostream&) override { return ZOR_NN_OK; }
  unsigned int do_process() override { return behaviour.process_status; }
  // Needs a target that is already placed, since the converted tensor's address is the base plus
  // the offset kept by the base class. The tensor enters mConverted before the base class's method
  // runs, so that method already finds it. A repeated call builds a new tensor and deletes the old
  // one.
  unsigned int set_static_base_addr(unsigned char* base) override {
    record.static_base = base;
    if (behaviour.converted_size != 0) {
      const unsigned int n = behaviour.converted_size;
      converted.reset(zor_nn_factory::get()->create_tensor(
          "converted", ZOR_NN_DATA_UINT8, {1, 1, 1, static_cast<int>(n)}, small_graph::tf8()));
      converted->storage().layout = {{ZOR_NN_DIM_C, 0, n, n}};
      converted->storage().size = n;
      converted->storage().data = base + static_offset();
      // A borrowed pointer: converted owns the tensor and has to live as long as this entry is
      // used.
      this->mConverted[0] = converted.get();
    }
    return this->zor_nn_target_base::set_static_base_addr(base);
  }
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override {
    record.dynamic_base = base;
    record.dynamic_base_offset = offset;
    record.mode = mode;
    return behaviour.address_status;
  }
  unsigned int generate_config(std::ostream& os) override {
    os << "config " << this->name();
    return ZOR_NN_OK;
  }
  // A real control program, so the assembler links a real object.
  unsigned int get_npu_object(npu_bin_obj& obj) override {
    ++record.object_calls;
    if (behaviour.throw_in_object) throw std::bad_alloc();
    // The target owns the section and obj gets a raw pointer, valid until the next call or the
    // target's end. A throwing call leaves obj untouched.
    cpc.reset(new npu_cpc_section(this->name(), false));
    obj.cpc_section = cpc.get();
    return behaviour.object_status;
  }
  unsigned int generate_data() override {
    ++record.data_calls;
    // The bytes are written before the throw or the failing status, so a failed conversion leaves
    // 0x5A behind for the pipeline to clear.
    if (converted != nullptr)
      std::memset(converted->storage().data, 0x5A, converted->storage().size);
    if (behaviour.throw_in_data) throw std::bad_alloc();
    return behaviour.data_status;
  }
  unsigned int static_offset() const {
    // get_data_offset fills both values at once; before placement the result is NOT_PLACED, not 0.
    unsigned int s = 0, d = 0;
    this->get_data_offset(s, d);
    return s;
  }
  unsigned int dynamic_offset() const {
    unsigned int s = 0, d = 0;
    this->get_data_offset(s, d);
    return d;
  }
  fake_behaviour behaviour;
  fake_record record;
  std::unique_ptr<npu_cpc_section> cpc;
  std::unique_ptr<zor_nn_tensor> converted;
};

typedef fake_target_of<zor_nn_target_base> fake_target;
typedef fake_target_of<zor_nn_target_elementwise_op> fake_eltwise;

// A compiler whose targets are fakes made fresh for every compile, one per node of the graph,
// processed before the pipeline runs. Lookups only read the map: two threads ask at once.
class test_compiler : public zor_nn_compiler_base {
 public:
  unsigned int compile(zor_nn_graph& graph) override {
    // Deletes the targets of the previous compile, so pointers taken from fake() before this call
    // are no longer valid.
    targets.clear();
    zor_nn_graph_base& g = static_cast<zor_nn_graph_base&>(graph);
    for (const auto* lists : {&g.node_lists(), &g.op_lists()}) {
      for (const zor_nn_node_list& list : *lists) {
        for (zor_nn_node_base* n : list) {
          // A node may turn up in both the node lists and the op lists; the count keeps it to one
          // target. Constants get none, so get_target answers null for them.
          if (n == nullptr || n->type() == ZOR_NN_NODE_CONSTANT_DATA || targets.count(n)) continue;
          // Checking count first gives an unknown name the defaults without adding an entry to
          // behaviours.
          const fake_behaviour behaviour =
              behaviours.count(n->name()) ? behaviours[n->name()] : fake_behaviour();
          zor_nn_target_base* t;
          if (n->op_type() == ZOR_NN_OP_ELEMENTWISE_ADD ||
              n->op_type() == ZOR_NN_OP_ELEMENTWISE_SUB) {
            t = new fake_eltwise(*n, *this, behaviour);
          } else {
            t = new fake_target(*n, *this, behaviour);
          }
          // The returned status is not looked at: a failed target stays in the map and shows up
          // when memory planning asks for its sizes.
          t->process();
          targets[n].reset(t);
        }
      }
    }
    return zor_nn_compiler_base::compile(graph);
  }
  zor_nn_target_base* get_target(zor_nn_node_base* node) override {
    auto it = targets.find(node);
    return it != targets.end() ? it->second.get() : nullptr;
  }
  zor_nn_compiler_target* create_target_stage() override { return new passive_target_stage(*this); }
  template <typename T = fake_target>
  T* fake(zor_nn_node_base* node) {
    // Null when the node has no target or one of another type. An add or sub node needs
    // fake<fake_eltwise>, since neither fake derives from the other.
    return dynamic_cast<T*>(get_target(node));
  }

  std::map<std::string, fake_behaviour> behaviours;
  std::map<zor_nn_node_base*, std::unique_ptr<zor_nn_target_base>> targets;
};

// Runs one stage: properties, node order, targets and records of its own.
class fake_internal : public zor_nn_compiler_internal {
 public:
  fake_internal() {
    for (unsigned int& p : props) p = 0;
    props[ZOR_NN_COMPILE_REUSE_MEMORY] = 1;
    props[ZOR_NN_COMPILE_LAYER_SELECT] = 0xFFFFFFFFu;
  }
  // Owns the traverser passed to set_graph_traverser, so it must come from new and not be deleted
  // elsewhere.
  ~fake_internal() override { delete order; }
  zor_nn_allocator* get_allocator() override { return allocator; }
  zor_nn_graph_traverser_base* get_graph_traverser() override { return order; }
  unsigned int set_graph_traverser(zor_nn_graph_traverser_base* t) override {
    order = t;
    return ZOR_NN_OK;
  }
  zor_nn_target_base* get_target(zor_nn_node_base* node) override {
    auto it = targets.find(node);
    return it != targets.end() ? it->second.get() : nullptr;
  }
  zor_nn_bin_info& get_bin_info() override { return bins; }
  zor_nn_io_info& get_io_info() override { return ios; }
  zor_nn_intermediate_info& get_intermediate_info() override { return intermediates; }
  unsigned int get_compiling_option(zor_nn_compile_prop id) const override {
    // Ids past the table read as 0 instead of running beyond props.
    return id < ZOR_NN_COMPILE_PROP_COUNT ? props[id] : 0;
  }
  unsigned int set_internal_value(zor_nn_compile_prop id, unsigned int v) override {
    props[id] = v;
    return ZOR_NN_OK;
  }
  zor_nn_exe_sequence_info& get_exe_sequence_info() override { return sequence; }
  zor_nn_macc_info& get_macc_info() override { return maccs; }
  bool get_custom_op_status(zor_nn_op_type op) const override { return custom.count(op) != 0; }

  // A fake target for the node, processed.
  template <typename T = fake_target>
  T* add_target(zor_nn_node_base* node, const fake_behaviour& behaviour = fake_behaviour()) {
    // Processed before it enters the map, so get_target does not find this target during process.
    // Calling again for the same node deletes the earlier target.
    T* t = new T(*node, *this, behaviour);
    t->process();
    targets[node].reset(t);
    return t;
  }

  unsigned int props[ZOR_NN_COMPILE_PROP_COUNT];
  zor_nn_allocator* allocator = nullptr;
  zor_nn_graph_traverser_base* order = nullptr;
  std::map<zor_nn_node_base*, std::unique_ptr<zor_nn_target_base>> targets;
  std::set<zor_nn_op_type> custom;
  zor_nn_bin_info bins;
  zor_nn_io_info ios;
  zor_nn_intermediate_info intermediates;
  zor_nn_exe_sequence_info sequence;
  zor_nn_macc_info maccs;
};

#endif
