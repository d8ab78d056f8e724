/*
 * Replaces a global pool by two pools in sequence that together cover the same window. A window
 * that already fits is left alone; otherwise find_factors chooses a split, the matched pool is
 * narrowed to tiles, and a new pool of the same kind reduces the tile results to 1x1. The old
 * output tensor becomes the intermediate one and a new tensor carries the final result. Unsuitable
 * sizes and shapes are refused before the graph is touched.
 */
#include "zor_nn_graph_transform_large_pool.h"

#include <cmath>
#include <vector>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_pool.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_AVGPOOL},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL}});

// Divisors of n from 2 up to its square root, ascending.
std::vector<int> small_divisors(int n) {
  std::vector<int> out;
  // Each divisor d stands for the pair d and n / d, so going past the root would only repeat pairs
  // in reverse. For 36 the list is 2, 3, 4, 6, with partners 18, 12, 9, 6; a prime or 1 gives an
  // empty list.
  const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
  for (int d = 2; d <= root; ++d) {
    if (n % d == 0) out.push_back(d);
  }
  return out;
}

}  // namespace

zor_nn_graph_transform_large_pool::zor_nn_graph_transform_large_pool(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "global pool split") {}

int zor_nn_graph_transform_large_pool::transform(zor_nn_graph_base& graph,
                                                 zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

// Width comes before height here, while supports_global_pool takes height first. The four outputs
// are written only on success.
int zor_nn_graph_transform_large_pool::find_factors(int w, int h, int& fw1, int& fh1, int& fw2,
                                                    int& fh2) {
  if (w < 1 || h < 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  const std::vector<int> dw = small_divisors(w);
  const std::vector<int> dh = w == h ? dw : small_divisors(h);
  // Small tiles are tried first, and the first pair whose two windows both fit wins. When either
  // side has no divisor in its list, nothing is tried and the split is refused.
  for (int x : dw) {
    for (int y : dh) {
      if (zor_nn_target_pool::supports_global_pool(y, x) &&
          zor_nn_target_pool::supports_global_pool(h / y, w / x)) {
        fw1 = x;
        fh1 = y;
        fw2 = w / x;
        fh2 = h / y;
        return ZOR_NN_OK;
      }
    }
  }
  return ZOR_NN_ERR_NOT_SUPPORTED;
}

int zor_nn_graph_transform_large_pool::transform_subgraph(zor_nn_sub_graph& sub,
                                                          zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* p = subgraph_op_node(sub, 0, -1);
  if (p == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* I = zor_nn_helper::get_tensor(*p, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* O = zor_nn_helper::get_tensor(*p, ZOR_NN_PORT_OUTPUT, 0);
  if (I == nullptr || O == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_prop_container& props = p->prop_container();
  const zor_nn_dims_info& pooling = props.pooling();
  // Without a window there is nothing to split (and nothing to read past).
  if (pooling.size() < 3) return ZOR_NN_OK;
  const int ph = pooling[1];
  const int pw = pooling[2];
  if (zor_nn_target_pool::supports_global_pool(ph, pw)) return ZOR_NN_OK;
  const zor_nn_tensor_shape& is = I->shape();
  // A reference, so the later writes to os resize O itself.
  zor_nn_tensor_shape& os = O->shape();
  if (is.size() != 4 || os.size() != 4) return ZOR_NN_ERR_NOT_SUPPORTED;
  // The window must cover the whole input and leave a 1x1 output; any other pool is not global and
  // cannot be split this way.
  if (is[1] != ph || is[2] != pw || os[1] != 1 || os[2] != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  int fw1 = 0, fh1 = 0, fw2 = 0, fh2 = 0;
  const int fs = find_factors(pw, ph, fw1, fh1, fw2, fh2);
  if (fs != 0) return fs;

  zor_nn_node_base* q = zor_nn_pass::create_op(mFactory, graph, p->op_type());
  if (q == nullptr) return ZOR_NN_ERR_ALLOC;
  zor_nn_port_base* qout = q->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (qout == nullptr) return ZOR_NN_ERR_INVALID;
  q->set_id(0xFFFFFFFFu);
  zor_nn_tensor* final_out = mFactory.create_tensor("injected_" + O->name(), O->data_type(),
                                                    {os[0], 1, 1, os[3]}, O->quantization());
  if (final_out == nullptr) return ZOR_NN_ERR_ALLOC;
  const int ts = static_cast<int>(qout->set_tensor(final_out));
  if (ts != 0) {
    delete final_out;
    return ts;
  }
  // O stays p's output and becomes the tile results.
  os[1] = fh2;
  os[2] = fw2;
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  zor_nn_prop_container& qprops = q->prop_container();
  // The stride equals the window and divides the input exactly, so tiles neither overlap nor leave
  // a remainder. A 49 by 49 window can only split into 7 by 7 tiles, whose 7 by 7 results the
  // second pool reduces to one. Because all tiles hold the same number of values, the average of
  // their averages is the overall average, up to rounding.
  unsigned int st = props.set_padding(valid) | props.set_stride({1, fh1, fw1, 1}) |
                    props.set_pooling({1, fh1, fw1, 1});
  st |= qprops.set_padding(valid) | qprops.set_pooling({1, fh2, fw2, 1}) |
        qprops.set_stride({1, 1, 1, 1});
  if (p->op_type() == ZOR_NN_OP_AVGPOOL) {
    st |= props.set_include_padding(false) | qprops.set_include_padding(false);
  }
  // Copied before the next line clears it on the first pool. The activation then acts once, on the
  // final result.
  st |= qprops.set_fused_activation(props.fused_activation());
  st |= props.set_fused_activation(ZOR_NN_ACTIVATION_NONE);
  if (st != 0) return static_cast<int>(st);
  // The first pool and O are already rewritten by now, so changed is true even if inject_node
  // fails.
  changed = true;
  return inject_node(graph, *q, *p);
}
