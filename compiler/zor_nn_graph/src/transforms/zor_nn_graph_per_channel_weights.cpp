/*
 * Gives convolution-like nodes with per-channel weights a weight tensor with one encoding for all
 * channels, and a float32 bias. Weights are converted and attached first, then the bias, unless it
 * is float already. A per-channel bias record is multiplied by the input scale before its
 * conversion, so that it yields real values. Each new tensor is held by a unique_ptr until a port
 * has taken it.
 */
#include "zor_nn_graph_per_channel_weights.h"

#include <cmath>
#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_CONV2D},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_DECONV},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_FULLY_CONNECTED}});

// A new tensor like `model` with storage in model's dimension order; null on failure. Held until
// a port takes it, so that unwinding frees it too.
std::unique_ptr<zor_nn_tensor> transformed(zor_nn_factory& factory, const zor_nn_tensor& model,
                                           zor_nn_data_type type, const zor_nn_quant& quant,
                                           int& status) {
  // The status is written on failure and by the allocation; a caller needs it only when null comes
  // back. If the allocation fails, the new tensor is freed on return.
  std::unique_ptr<zor_nn_tensor> t(
      factory.create_tensor(model.name() + "_transformed", type, model.shape(), quant));
  if (t == nullptr) {
    status = ZOR_NN_ERR_ALLOC;
    return nullptr;
  }
  status = static_cast<int>(zor_nn_helper::alloc_tensor(*t, model.layout()));
  if (status != 0) return nullptr;
  return t;
}

}  // namespace

zor_nn_graph_per_channel_weights::zor_nn_graph_per_channel_weights(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "handle per-channel weights") {}

int zor_nn_graph_per_channel_weights::transform(zor_nn_graph_base& graph,
                                                zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_per_channel_weights::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base&,
                                                         bool& changed) {
  zor_nn_node_base* conv = subgraph_op_node(sub, 0, -1);
  if (conv == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* X = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* W = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* B = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 2);
  zor_nn_port_base* wport = conv->get_port(ZOR_NN_PORT_INPUT, 1);
  zor_nn_port_base* bport = conv->get_port(ZOR_NN_PORT_INPUT, 2);
  // All three inputs must be present, the bias included, and this is tested before the weights are
  // known to be per-channel.
  if (X == nullptr || W == nullptr || B == nullptr || wport == nullptr || bport == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_quant wq = W->quantization();
  // A node already handled has per-tensor weights and leaves here, so running the pass again does
  // not convert it twice.
  if (!wq.is_per_channel_quant()) return ZOR_NN_OK;

  const bool float_bias = B->data_type() == ZOR_NN_DATA_FLOAT32;
  // Needed only for a per-channel bias that is not float. The test below runs before any tensor is
  // replaced, so a refusal leaves the node as it was.
  const float sx = X->quantization().tf.scale;
  // Before quantisation fixing the input record may still be unset; its NaN scale would turn
  // every bias value into NaN.
  if (!float_bias && B->quantization().is_per_channel_quant() && !std::isfinite(sx)) {
    zor_nn_logging::error("per-channel bias of %s: the input scale is not known",
                          conv->name().c_str());
    return ZOR_NN_ERR_INVALID;
  }

  zor_nn_quant nq;
  // The resulting record type picks the new data type, 8 or 16 bits and signed in both cases. The
  // status is looked at afterwards, so an unsupported type is reported as such even if the call
  // failed too.
  const int cs = static_cast<int>(zor_nn_helper::channel_to_tensor_quant(wq, nq, false));
  zor_nn_data_type wtype;
  if (nq.type == ZOR_NN_QUANT_TF8) {
    wtype = ZOR_NN_DATA_INT8;
  } else if (nq.type == ZOR_NN_QUANT_TF16) {
    wtype = ZOR_NN_DATA_INT16;
  } else {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (cs != 0) return cs;
  int st = ZOR_NN_OK;
  std::unique_ptr<zor_nn_tensor> W2 = transformed(mFactory, *W, wtype, nq, st);
  if (W2 == nullptr) return st;
  // Conversion reads W and so must come before the port's tensor is replaced; W is not used after
  // that.
  st = zor_nn_tensor_util::convert(*W, *W2);
  const int rs = replace_tensor(wport, W2.get());
  // Ownership is decided by what the port holds, not by the returned status, because a call may
  // fail after attaching the tensor. Releasing too early would leak it, and keeping it would free
  // it under the port.
  if (wport->tensor() == W2.get()) W2.release();  // else no port took it
  st |= rs;
  if (st != 0) return st;
  if (float_bias) {
    changed = true;
    return ZOR_NN_OK;
  }

  // A reference, so the scaling below edits B itself and the conversion then reads the scaled
  // record.
  zor_nn_quant& bq = B->quantization();
  if (bq.is_per_channel_quant()) {
    // With an input scale of 0.5, channel scales 0.02 and 0.04 become 0.01 and 0.02; at offset 0,
    // code 300 in the first channel then converts to 3.0 instead of 6.0. The ranges are multiplied
    // too, so that they keep agreeing with the scales.
    for (zor_nn_quant_tf& tf : bq.pc.channel_tf) tf.scale *= sx;
    for (std::pair<float, float>& r : bq.pc.channel_range) {
      r.first *= sx;
      r.second *= sx;
    }
  }
  std::unique_ptr<zor_nn_tensor> B2 =
      transformed(mFactory, *B, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), st);
  if (B2 == nullptr) return st;
  // Has to follow the scaling, since the float values are fixed here and B2 carries no record to
  // correct them later.
  st = zor_nn_tensor_util::convert(*B, *B2);
  const int bs = replace_tensor(bport, B2.get());
  // The same ownership rule as for the weights: give up the pointer only if the port has it.
  if (bport->tensor() == B2.get()) B2.release();
  st |= bs;
  if (st != 0) return st;
  // Reached only when both tensors are in place; an error on the bias returns earlier without
  // raising the flag, although the weights are already replaced.
  changed = true;
  return ZOR_NN_OK;
}
