// A client of the installed interface: builds a small network through the compiler's factory,
// writes it as a model blob with its layer descriptors, lets the driver compile and load it,
// executes it with per-layer statistics, serialises the loaded network, loads the image again
// without compiling, executes that, and finally loads a copy of the model resized to a larger
// input.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "npu_user_driver.h"
#include "zor_nn_blob.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

constexpr int kChannels = 8;
constexpr uint32_t kConvLayer = 3;   // layer type with weights and bias
constexpr uint32_t kOtherLayer = 4;  // layer type without data

// The network and the data its layer descriptors point at.
struct model {
  std::vector<uint8_t> blob;
  // Descriptors hold raw pointers into these buffers. Moving a model keeps the pointers valid, but
  // a copy's descriptors would still point into the original.
  std::vector<std::vector<uint8_t>> data;
  std::vector<_npu_layer_descriptor_t> descriptors;
};

// Builds the example graph through the library's factory. The graph takes the nodes as they are
// created, so an instance is meant for one call of network().
class graph_builder {
 public:
  graph_builder()
      : f_(*zor_nn_factory::get()),
        g_(static_cast<zor_nn_graph_base*>(f_.create_graph("example"))) {}

  zor_nn_node_base* node(zor_nn_node_type type, zor_nn_op_type op, const std::string& name,
                         unsigned id) {
    auto* n = static_cast<zor_nn_node_base*>(f_.create_node(type, op));
    n->set_name(name);
    // An id of 0 means that the caller does not care; the constants use it. The operations get
    // fixed ids because the layer descriptors refer to them.
    if (id != 0) n->set_id(id);
    g_->add_node(n);
    return n;
  }
  zor_nn_tensor* produce(zor_nn_node_base* n, const zor_nn_tensor_shape& shape,
                         zor_nn_data_type type, const zor_nn_quant& q) {
    zor_nn_tensor* t = f_.create_tensor(n->name() + "_t", type, shape, q);
    n->port(ZOR_NN_PORT_OUTPUT, 0)->set_tensor(t);
    return t;
  }
  void link(zor_nn_node_base* from, zor_nn_node_base* to, int port) {
    g_->add_edge(from->port(ZOR_NN_PORT_OUTPUT, 0), to->port(ZOR_NN_PORT_INPUT, port));
  }
  zor_nn_node_base* constant(const std::string& name, const zor_nn_tensor_shape& shape,
                             zor_nn_data_type type, const zor_nn_quant& q) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, name, 0);
    // Storage is allocated but no values are written here. The weights and biases reach the driver
    // through the layer descriptors instead.
    zor_nn_helper::alloc_tensor(*produce(n, shape, type, q),
                                {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N});
    return n;
  }
  static zor_nn_quant tf8(float min, float max) {
    return zor_nn_quant(ZOR_NN_QUANT_TF8, min, max, false, false);
  }

  zor_nn_node_base* conv(const std::string& name, zor_nn_node_base* in, unsigned id,
                         const zor_nn_tensor_shape& s) {
    // Eight 3x3 filters over eight input channels make 8 * 9 * 8 = 576 bytes, the size that
    // make_model() gives for the matching descriptor.
    zor_nn_node_base* w =
        constant(name + "_w", {kChannels, 3, 3, s[3]}, ZOR_NN_DATA_UINT8, tf8(-1.0f, 1.0f));
    // One 32-bit value for each output channel, 32 bytes in all, which is the bias size that
    // descriptor() sets.
    zor_nn_node_base* b = constant(name + "_b", {1, 1, 1, kChannels}, ZOR_NN_DATA_INT32,
                                   zor_nn_quant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false));
    zor_nn_node_base* c = node(ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D, name, id);
    // Input port 0 takes the data, port 1 the weights and port 2 the bias.
    link(in, c, 0);
    link(w, c, 1);
    link(b, c, 2);
    // Stride 1 with SAME padding keeps height and width, so only the channel count is set anew.
    produce(c, {1, s[1], s[2], kChannels}, ZOR_NN_DATA_UINT8, tf8(0.0f, 6.0f));
    c->prop_container().set_stride({1, 1, 1, 1});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    c->prop_container().set_padding(same);
    return c;
  }

  // in -> conv1 -> 2x2 max pool -> conv2 -> out
  std::vector<uint8_t> network(int h, int w) {
    zor_nn_node_base* in = node(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in", 1);
    produce(in, {1, h, w, kChannels}, ZOR_NN_DATA_UINT8, tf8(0.0f, 1.0f));
    zor_nn_node_base* c1 = conv("conv1", in, 10, {1, h, w, kChannels});
    zor_nn_node_base* p = node(ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL, "pool", 11);
    link(c1, p, 0);
    // A 2x2 window with stride 2 and no padding halves each side, rounding down: 16 gives 8, and
    // so does 17.
    produce(p, {1, h / 2, w / 2, kChannels}, ZOR_NN_DATA_UINT8, tf8(0.0f, 6.0f));
    p->prop_container().set_stride({1, 2, 2, 1});
    p->prop_container().set_pooling({1, 2, 2, 1});
    zor_nn_padding valid;
    valid.type = ZOR_NN_PADDING_VALID;
    p->prop_container().set_padding(valid);
    zor_nn_node_base* c2 = conv("conv2", p, 12, {1, h / 2, w / 2, kChannels});
    zor_nn_node_base* out = node(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out", 99);
    link(c2, out, 0);
    std::unique_ptr<zor_nn_blob> writer(f_.create_blob());
    zor_nn_blob_buf_info info;
    // An empty vector signals failure, and run() tests for it.
    if (writer->populate_to_blob(*g_, 0, info) != 0) return {};
    // The bytes are copied so that the result does not depend on the writer, which is destroyed on
    // return.
    return std::vector<uint8_t>(info.buffer, info.buffer + info.size);
  }

 private:
  // Must be declared before g_, because members are initialised in declaration order and g_ is
  // created through this reference.
  zor_nn_factory& f_;
  std::unique_ptr<zor_nn_graph_base> g_;
};

_npu_layer_descriptor_t descriptor(model& m, const char* name, uint32_t type, uint32_t node_id,
                                   uint32_t weights) {
  _npu_layer_descriptor_t d;
  // Zeroing first leaves the data fields empty for layers without weights, and supplies the
  // terminator when strncpy() below cuts a long name.
  std::memset(&d, 0, sizeof d);
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.layer_type = type;
  d.node_id = node_id;
  if (type != kConvLayer) return d;
  m.data.emplace_back(weights);
  // The bytes cycle through 126..130. With a step of 2/255 and 128 standing for zero, these are
  // weights between about -0.016 and 0.016.
  for (uint32_t i = 0; i < weights; ++i) m.data.back()[i] = static_cast<uint8_t>(128 + (i % 5) - 2);
  d.u.a.weights.quant = {NPU_QUANT_TF8, -1.0f, 1.0f, -128.0f, 2.0f / 255, 0.0f, 0, 0};
  d.u.a.weights.size = weights;
  d.u.a.weights.data = m.data.back().data();
  // Four bytes for each channel, all zero, so the bias adds nothing.
  m.data.emplace_back(4 * kChannels, 0);
  d.u.a.bias.quant = {NPU_QUANT_TF32, -1000.0f, 1000.0f, 0.0f, 1.0f / 64, 0.0f, 0, 1};
  d.u.a.bias.size = 4 * kChannels;
  d.u.a.bias.data = m.data.back().data();
  return d;
}

// The node ids 10, 11 and 12 given here must be those that network() assigns to the same layers,
// since that is how a descriptor names its node.
model make_model(int h, int w) {
  model m;
  m.blob = graph_builder().network(h, w);
  // Two buffers, weights and bias, for each of the two convolutions.
  m.data.reserve(4);  // the descriptors point into the vectors
  m.descriptors.push_back(descriptor(m, "conv1", kConvLayer, 10, kChannels * 9 * kChannels));
  m.descriptors.push_back(descriptor(m, "pool", kOtherLayer, 11, 0));
  m.descriptors.push_back(descriptor(m, "conv2", kConvLayer, 12, kChannels * 9 * kChannels));
  return m;
}

// Nothing is copied: the request points at the data and at the descriptors of m, so both must
// outlive it. The cast only removes const to fit the field's type.
npu_load_network_param_t request_for(const void* data, uint32_t size, model& m) {
  npu_load_network_param_t r;
  std::memset(&r, 0, sizeof r);
  r.model = const_cast<void*>(data);
  r.model_size = size;
  r.num_layer_descriptors = static_cast<uint32_t>(m.descriptors.size());
  r.layer_descriptors = m.descriptors.data();
  return r;
}

// "W x H x C" of a buffer description.
std::string extents(const _npu_buffer_desc_v2_t& d) {
  uint32_t by_type[3] = {0, 0, 0};
  // Sizes are filed by axis type, so the text comes out in the same order however the driver lists
  // the dimensions. Axis types above NPU_DIM_I are skipped, which also keeps the index inside the
  // array.
  for (uint32_t k = 0; k < d.num_dims && k < NPU_MAX_DIMENSIONS; ++k)
    if (d.dims[k].dimtype <= NPU_DIM_I) by_type[d.dims[k].dimtype] = d.dims[k].num_elements;
  return std::to_string(by_type[NPU_DIM_X]) + " x " + std::to_string(by_type[NPU_DIM_Y]) + " x " +
         std::to_string(by_type[NPU_DIM_I]);
}

// Returns whether the call succeeded, so that calls can be chained with && and stop at the first
// failure.
bool check(npu_sts_t sts, const char* what) {
  if (sts != NPU_STS_SUCCESS) std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(sts));
  return sts == NPU_STS_SUCCESS;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

bool load(npu_load_network_param_t& r, uint32_t* handle, const char* what) {
  const auto t = std::chrono::steady_clock::now();
  if (!check(npu_load_network(&r, handle), what)) return false;
  std::printf("%s: handle 0x%x in %.2f ms\n", what, *handle, ms_since(t));
  return true;
}

// One inference on driver buffers, with the accelerator layers' times put at the client's layers.
bool execute(uint32_t handle, const model& m) {
  // The counts are asked for first because they size the id arrays that the next call fills.
  uint32_t in = 0, out = 0;
  if (!check(npu_get_num_buffers(handle, &in, &out), "npu_get_num_buffers")) return false;
  std::vector<uint32_t> in_ids(in), out_ids(out);
  if (!check(npu_get_buffer_ids(handle, in_ids.data(), in, out_ids.data(), out),
             "npu_get_buffer_ids"))
    return false;
  std::vector<_npu_buffer_v2_t> ins(in), outs(out);
  // From here on a failure only clears this flag instead of returning, so that control still
  // reaches the loop that frees the buffers.
  bool ok = true;
  auto alloc = [&](std::vector<_npu_buffer_v2_t>& records, const std::vector<uint32_t>& ids) {
    for (size_t i = 0; i < records.size(); ++i) {
      std::memset(&records[i], 0, sizeof records[i]);
      records[i].desc.BufferID = ids[i];
      npu_alloc_buffer_v2_req_t a = {handle, &records[i], NPU_ALLOC_FLAG_NO_DSP};
      // After a failure no further allocation is tried, but the remaining records are still
      // zeroed. Their null address later tells the cleanup that there is nothing to free.
      ok = ok && check(npu_alloc_buffer_v2(&a), "npu_alloc_buffer_v2");
    }
  };
  alloc(ins, in_ids);
  alloc(outs, out_ids);
  // Each input byte becomes 64, about a quarter of the input's 0..1 range (64 / 255 = 0.25).
  for (_npu_buffer_v2_t& r : ins)
    if (ok) std::memset(r.mem.cpu_address, 0x40, r.mem.size);
  uint32_t stats_size = 0, stats_count = 0;
  ok = ok && check(npu_get_stats_buffer_info(handle, &stats_size, &stats_count),
                   "npu_get_stats_buffer_info");
  // The extra element covers the remainder of the division and keeps the vector from being empty.
  // If a record took 40 bytes, a size of 100 would give 2 + 1 = 3 records.
  std::vector<npu_layer_profile_t> raw(stats_size / sizeof(npu_layer_profile_t) + 1);
  if (ok) {
    npu_execute_network_v2_param_t e;
    std::memset(&e, 0, sizeof e);
    e.handle = handle;
    e.layer_profile = raw.data();
    e.num_inputs = static_cast<int32_t>(in);
    e.inputs = ins.data();
    e.num_outputs = static_cast<int32_t>(out);
    e.outputs = outs.data();
    e.flags = NPU_STATS_BASIC | NPU_STATS_PER_LAYER | NPU_EXEC_FLAG_DIRECT_INPUT |
              NPU_EXEC_FLAG_RAW_OUTPUT;
    const auto t = std::chrono::steady_clock::now();
    ok = check(npu_execute_network_v2(&e), "npu_execute_network_v2");
    if (ok) std::printf("  executed in %.2f ms\n", ms_since(t));
  }
  if (ok) {
    // One record more than there are descriptors: the times of client layer k are read from record
    // k + 1, so three layers need four records.
    std::vector<npu_layer_profile_t> layers(m.descriptors.size() + 1);
    npu_translate_stats_param_t s = {handle, static_cast<uint32_t>(layers.size()), layers.data(),
                                     raw.data(), NPU_STATS_BASIC | NPU_STATS_PER_LAYER};
    ok = check(npu_translate_stats(&s), "npu_translate_stats");
    for (size_t k = 0; ok && k < m.descriptors.size(); ++k) {
      std::printf("  layer %-6s %llu..%llu us\n", m.descriptors[k].name,
                  static_cast<unsigned long long>(layers[k + 1].start),
                  static_cast<unsigned long long>(layers[k + 1].stop));
    }
    std::printf("  output 0x%x: %s\n", outs[0].desc.BufferID, extents(outs[0].desc).c_str());
  }
  for (std::vector<_npu_buffer_v2_t>* records : {&ins, &outs}) {
    for (_npu_buffer_v2_t& r : *records) {
      npu_free_buffer_v2_req_t f = {handle, &r};
      // Reached after success and failure alike; a record whose allocation never took place still
      // has a null address and is skipped.
      if (r.mem.cpu_address != nullptr) npu_free_buffer_v2(&f);
    }
  }
  return ok;
}

// Takes one model through three loads: compiled from the blob, reloaded from its serialised image,
// and resized. The later steps depend on the earlier ones, as the image is made from the compiled
// network's handle.
bool run() {
  model m = make_model(16, 16);
  if (m.blob.empty()) {
    std::fprintf(stderr, "the model blob could not be written\n");
    return false;
  }
  std::printf("model blob: %zu bytes, %zu layer descriptors\n", m.blob.size(),
              m.descriptors.size());
  // Zero marks a network that has no handle yet, which the unloading loop at the end relies on.
  uint32_t compiled = 0, reloaded = 0, resized = 0;
  npu_load_network_param_t r = request_for(m.blob.data(), static_cast<uint32_t>(m.blob.size()), m);
  if (!load(r, &compiled, "compiled load") || !execute(compiled, m)) return false;

  uint32_t size = 0;
  if (!check(npu_get_serialize_network_size(compiled, &size), "npu_get_serialize_network_size"))
    return false;
  std::vector<uint8_t> image(size);
  // Serialising takes the original request as well as the handle, so the blob and descriptors
  // behind r must still be alive.
  if (!check(npu_serialize_network(&r, compiled, image.data(), size), "npu_serialize_network"))
    return false;
  std::printf("serialised image: %u bytes\n", size);
  npu_load_network_param_t ri = request_for(image.data(), size, m);
  if (!load(ri, &reloaded, "image load") || !execute(reloaded, m)) return false;

  npu_resize_network_param_t rs;
  std::memset(&rs, 0, sizeof rs);
  // The order is that of the graph's shapes: batch, height, width, channels. The input grows from
  // 16x16 to 32x24.
  const int32_t dims[4] = {1, 32, 24, kChannels};
  std::memcpy(rs.dims, dims, sizeof dims);
  rs.model = m.blob.data();
  if (!check(npu_resize_network_init(&rs), "npu_resize_network_init")) return false;
  // The old descriptors still fit, because the weight and bias sizes depend on the channel count
  // and not on height or width. The request points at rs.new_model, so rs is released only after
  // the resized network has been loaded and run.
  npu_load_network_param_t rr = request_for(rs.new_model, rs.new_model_size, m);
  bool ok = load(rr, &resized, "resized load");
  if (ok) {
    _npu_buffer_desc_v2_t d;
    uint32_t bytes = 0;
    ok = check(npu_get_buffer_desc(resized, NPU_BUFFER_ID_ONLY_INPUT, &d, &bytes),
               "npu_get_buffer_desc");
    if (ok) std::printf("  resized input: %s, %u bytes\n", extents(d).c_str(), bytes);
    // execute() stands on the left so that the network runs even when the buffer description could
    // not be read.
    ok = execute(resized, m) && ok;
  }
  npu_resize_network_deinit(&rs);
  for (uint32_t h : {compiled, reloaded, resized})
    if (h != 0) npu_unload_network(h);
  return ok;
}

}  // namespace

int main() {
  if (!check(npu_init(), "npu_init")) return 1;
  std::printf("hardware 0x%08x, firmware 0x%08x, driver 0x%08x, compiler 0x%08x\n",
              get_npu_hw_version(), get_npu_fw_version(), get_npu_drv_version(),
              get_nnc_compiler_version());
  const bool ok = run();
  // Shutting down is a statement of its own, so it happens even when run() failed. The exit code
  // is 0 only if both succeeded.
  const bool closed = check(npu_deinit(), "npu_deinit");
  return ok && closed ? 0 : 1;
}
