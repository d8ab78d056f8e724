#ifndef ZOR_NN_FACTORY_BASE_H
#define ZOR_NN_FACTORY_BASE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "npu_export.h"
#include "zor_nn_factory.h"

class zor_nn_node_base;

// Node, graph and tensor creation and the tensor ids; the other creators are left to the
// concrete factory.
class NPU_EXPORT zor_nn_factory_base : public zor_nn_factory {
 public:
  zor_nn_factory_base();
  ~zor_nn_factory_base() override;

  zor_nn_node* create_node(zor_nn_node_type type, zor_nn_op_type op) override;
  zor_nn_graph* create_graph(const std::string& name) override;
  zor_nn_tensor* create_tensor(const std::string& name, zor_nn_data_type type,
                               const zor_nn_tensor_shape& shape,
                               const zor_nn_quant& quant) override;
  unsigned int add_reserve_id(unsigned int id) override;
  unsigned int reset_reserved_id() override;

  // The op node of the op type with its properties enabled, before init(); null above 77.
  zor_nn_node_base* create_op_node(zor_nn_op_type op);
  // Advances the id counter as create_tensor does, without the reserved-id test.
  unsigned int next_tensor_id();
  bool is_valid_id(unsigned int id);

 protected:
  // The counter holds the last id handed out; it wraps to 0 before the two reserved values.
  static constexpr uint32_t ID_WRAP = 0xFFFFFFFEu;

  uint32_t mTensorId = 0;
  std::mutex mIdMutex;
  std::unordered_set<uint32_t> mReservedIds;
};

#endif
