#ifndef ZOR_NN_PARTITION_BASE_H
#define ZOR_NN_PARTITION_BASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "npu_export.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_partition.h"
#include "zor_nn_status.h"

class zor_nn_factory;
class zor_nn_graph;
class zor_nn_graph_base;
class zor_nn_node;
class zor_nn_node_base;
class zor_nn_tensor;
class zor_nn_compiler_graph;
class zor_nn_graph_traverser_base;

// The partitioner. Support is judged on a private clone of the source graph that its own
// transformation stage rewrites; it hands itself to that stage as the compiler, answering with
// null objects, empty records and its two options. A node counts as supported when its op type
// is enabled and its target's predicate holds, or when it is declared custom.
class NPU_EXPORT zor_nn_partition_base : public zor_nn_partition, public zor_nn_compiler_internal {
 public:
  explicit zor_nn_partition_base(zor_nn_factory& factory);
  ~zor_nn_partition_base() override;
  zor_nn_partition_base(const zor_nn_partition_base&) = delete;
  zor_nn_partition_base& operator=(const zor_nn_partition_base&) = delete;

  // zor_nn_partition. The traverser kind is taken at init; a later change waits for the next.
  unsigned int init(zor_nn_graph& graph) override;
  unsigned int supported() override;
  unsigned int partition(std::vector<zor_nn_partition_item>& items) override;
  unsigned int set_property(zor_nn_partition_prop prop, unsigned int value) override;
  unsigned int set_custom_op(zor_nn_op_type op, bool enable) override;

  // zor_nn_compiler_internal, as the transformation stage sees it.
  zor_nn_allocator* get_allocator() override { return nullptr; }
  zor_nn_graph_traverser_base* get_graph_traverser() override { return nullptr; }
  unsigned int set_graph_traverser(zor_nn_graph_traverser_base*) override { return ZOR_NN_OK; }
  zor_nn_target_base* get_target(zor_nn_node_base*) override { return nullptr; }
  zor_nn_bin_info& get_bin_info() override;
  zor_nn_io_info& get_io_info() override;
  zor_nn_intermediate_info& get_intermediate_info() override;
  // 5: the platform option; 20: the broadcast option; any other: 0.
  unsigned int get_compiling_option(zor_nn_compile_prop id) const override;
  unsigned int set_internal_value(zor_nn_compile_prop, unsigned int) override { return ZOR_NN_OK; }
  zor_nn_exe_sequence_info& get_exe_sequence_info() override;
  zor_nn_macc_info& get_macc_info() override;
  // False above 77.
  bool get_custom_op_status(zor_nn_op_type op) const override;

  // Releases the clone, the orders, the stage and unclaimed sub-graphs; forgets the source.
  unsigned int deinit();
  // Puts the op status table back to its defaults, custom flags cleared.
  unsigned int init_custom_op_status();

  bool is_supported(zor_nn_node& node);
  // A graph input whose children are all known op nodes with ids up to last_id.
  bool is_supported_input(zor_nn_node& input, unsigned int last_id);
  // True without an entry: the transformations folded or removed the node.
  bool is_supported_original_node(unsigned int id) const;
  bool is_folded_node(unsigned int id) const;
  bool is_disabled_op(zor_nn_op_type op) const;
  // ZOR_NN_ERR_INVALID for an empty group.
  unsigned int check_input_layer(std::vector<zor_nn_node_base*>& group);
  // The consumer's input port carrying the tensor of the producer's output port; -1 for none.
  int find_port_index(zor_nn_node* producer, int output, zor_nn_node* consumer);

 private:
  static constexpr uint32_t OP_TYPES = 78;
  static constexpr uint32_t CUSTOM_FLAG = 4;

  zor_nn_graph_traverser_base* init_graph_traverser(zor_nn_graph& graph, unsigned int kind);
  unsigned int init_transformer();
  // Builds one group as a graph of its own; null on failure. `supported` may be demoted.
  zor_nn_graph* build_graph(std::vector<zor_nn_node_base*>& group, bool& supported);
  unsigned int build_graph_nodes(zor_nn_graph& graph, std::vector<zor_nn_node_base*>& group);
  unsigned int build_graph_edges(zor_nn_graph& graph, std::vector<zor_nn_node_base*>& group);
  zor_nn_node_base* add_node(zor_nn_graph& graph, zor_nn_node_base& node);
  zor_nn_node_base* create_node(zor_nn_graph& graph, zor_nn_node_base& node);
  // A tensor referring to the source tensor's stored bytes, with the source's id and `flag`.
  zor_nn_tensor* create_tensor(zor_nn_tensor& tensor, unsigned int flag);
  // The node standing in the sub-graph for a producer outside the group; ZOR_NN_OK or a status.
  unsigned int border_node(zor_nn_graph& graph, zor_nn_node_base& producer, zor_nn_tensor& tensor,
                           zor_nn_node_base*& border);
  // Closes a group into an item; false when its graph cannot be built.
  bool close_group(std::vector<zor_nn_node_base*>& group, bool supported);

  zor_nn_factory& mFactory;
  zor_nn_graph* mSource = nullptr;
  std::unique_ptr<zor_nn_graph_traverser_base> mSourceOrder;
  uint32_t mTraverserKind = 0;
  // The kind the orders were made for.
  uint32_t mInitKind = 0;
  std::unique_ptr<zor_nn_graph_base> mClone;
  std::unique_ptr<zor_nn_graph_traverser_base> mCloneOrder;
  std::unique_ptr<zor_nn_compiler_graph> mStage;
  std::vector<zor_nn_partition_item> mItems;
  uint32_t mOpStatus[OP_TYPES];
  std::map<uint32_t, bool> mSupport;
  std::map<zor_nn_node*, zor_nn_node_base*> mCopies;
  std::map<zor_nn_node*, zor_nn_node_base*> mBorders;
  uint32_t mPlatform = 0;
  bool mBroadcast = false;
};

#endif
