// Loads of model blobs that the driver compiles on the simulated device: MobileNet-v1-shaped
// networks of 7, 14 and 28 layers (the cost must grow linearly with the layers: t28 / t14 at most
// 2.2), and the image road of the 28-layer network against its compile road (at most 0.05).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/small_graph.h"
#include "mobilenet_layers.h"
#include "npu_sim_control.h"
#include "npu_user_driver.h"
#include "zor_nn_blob.h"

namespace {

// Times npu_load_network on networks it has to compile and on an image of the largest one already
// compiled. build turns the first layers of the MobileNet table into a blob plus per-layer
// descriptors, request wraps them for the driver, and timed_load clocks one load. BM_CompileRoad
// prepares the simulator, serializes the 28-layer image once and sums the times of four loads per
// iteration. Requests and descriptors hold raw pointers into a model, so each model must outlive
// the loads that use it.
struct model {
  std::vector<uint8_t> blob;
  std::vector<std::vector<uint8_t>> data;
  std::vector<_npu_layer_descriptor_t> descriptors;
};

// The bytes live in m.data and the returned block only points at them. Moving the model or growing
// m.data moves the inner vectors without relocating their heap storage, so the pointer stays good;
// a copied model would still point into the original.
npu_layer_data_block_t block(model& m, uint32_t bytes, uint32_t type) {
  m.data.emplace_back(bytes, static_cast<uint8_t>(128));
  npu_layer_data_block_t b;
  std::memset(&b, 0, sizeof b);
  b.quant.type = type;
  b.quant.min = type == NPU_QUANT_TF8 ? -1.0f : -1000.0f;
  b.quant.max = type == NPU_QUANT_TF8 ? 1.0f : 1000.0f;
  b.quant.offset = type == NPU_QUANT_TF8 ? -128.0f : 0.0f;
  // For TF8, delta spreads the span from -1 to 1 over 255 steps.
  b.quant.delta = type == NPU_QUANT_TF8 ? 2.0f / 255 : 1.0f / 64;
  b.quant.is_signed = type == NPU_QUANT_TF8 ? 0 : 1;
  b.size = bytes;
  b.data = m.data.back().data();
  return b;
}

model build(size_t count) {
  model m;
  const std::vector<mobilenet_layer> all = mobilenet_layers();
  // Two entries per layer, weights and bias.
  m.data.reserve(2 * count);
  small_graph t;
  t.g->set_name("mobilenet");
  zor_nn_node_base* prev = t.input("in", {1, 224, 224, 3});
  // A count above the table's length simply yields the whole table.
  for (size_t i = 0; i < count && i < all.size(); ++i) {
    const mobilenet_layer& l = all[i];
    const zor_nn_tensor_shape s = small_graph::out_tensor(prev)->shape();
    // A depthwise layer keeps its input's channel count; the table's channels apply only to the
    // others. Kernels are 3 x 3 for the first layer and for depthwise ones, 1 x 1 otherwise.
    const int oc = l.depthwise ? s[3] : l.channels;
    const int k = l.depthwise || i == 0 ? 3 : 1;
    const std::string name = "l" + std::to_string(i);
    const zor_nn_tensor_shape wshape =
        l.depthwise ? zor_nn_tensor_shape{oc, 3, 3, 1} : zor_nn_tensor_shape{oc, k, k, s[3]};
    // No weight or bias bytes are passed to the graph here; the load request carries them in the
    // layer descriptors.
    zor_nn_node_base* w =
        t.constant(name + "_w", wshape, ZOR_NN_DATA_UINT8, small_graph::tf8(-1.0f, 1.0f));
    zor_nn_node_base* b =
        t.constant(name + "_b", {1, 1, 1, oc}, ZOR_NN_DATA_INT32,
                   zor_nn_quant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false));
    // SAME padding rounds the size up: 224 at stride 2 gives 112, 7 at stride 2 gives 4. One
    // figure serves both height and width, as the input is square.
    const int out = (s[1] + l.stride - 1) / l.stride;
    zor_nn_node_base* n = t.op(l.depthwise ? ZOR_NN_OP_DEPTHWISE_CONV2D : ZOR_NN_OP_CONV2D, name,
                               {prev, w, b}, {1, out, out, oc}, ZOR_NN_DATA_UINT8,
                               small_graph::tf8(0.0f, 6.0f), static_cast<unsigned>(10 + i));
    n->prop_container().set_stride({1, l.stride, l.stride, 1});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    n->prop_container().set_padding(same);
    _npu_layer_descriptor_t d;
    std::memset(&d, 0, sizeof d);
    // Copying at most one byte less than the field leaves the last zero from memset as terminator.
    std::strncpy(d.name, name.c_str(), sizeof d.name - 1);
    d.layer_type = 3;
    // Must equal the id given to the graph node above, 10 + i, so that descriptor and node carry
    // the same number.
    d.node_id = static_cast<uint32_t>(10 + i);
    d.u.a.weights = block(m, static_cast<uint32_t>(wshape[0] * wshape[1] * wshape[2] * wshape[3]),
                          NPU_QUANT_TF8);
    // Four bytes per output channel, one 32-bit value each.
    d.u.a.bias = block(m, static_cast<uint32_t>(4 * oc), NPU_QUANT_TF32);
    m.descriptors.push_back(d);
    prev = n;
  }
  t.output("out", prev);
  std::unique_ptr<zor_nn_blob> writer(zor_nn_factory::get()->create_blob());
  zor_nn_blob_buf_info info;
  // The bytes are copied out while the writer still exists. If writing fails, the blob stays empty
  // and build returns normally.
  if (writer->populate_to_blob(*t.g, 0, info) == 0)
    m.blob.assign(info.buffer, info.buffer + info.size);
  return m;
}

// Nothing is copied: the request points at the bytes and at m's descriptors. The bytes may come
// from elsewhere, as with the image, which is paired with the 28-layer model's descriptors.
npu_load_network_param_t request(const std::vector<uint8_t>& bytes, model& m) {
  npu_load_network_param_t r;
  std::memset(&r, 0, sizeof r);
  r.model = const_cast<uint8_t*>(bytes.data());
  r.model_size = static_cast<uint32_t>(bytes.size());
  r.num_layer_descriptors = static_cast<uint32_t>(m.descriptors.size());
  r.layer_descriptors = m.descriptors.data();
  return r;
}

// Seconds of one load and unload; negative when the load failed.
double timed_load(npu_load_network_param_t& r) {
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t handle = 0;
  if (npu_load_network(&r, &handle) != 0) return -1;
  // The clock is read before the unload, so the figure covers the load alone.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  npu_unload_network(handle);
  return s;
}

void BM_CompileRoad(benchmark::State& state) {
  npu_sim_reset();
  npu_sim_set_hw_version(static_cast<uint32_t>(state.range(0)));
  if (npu_init() != 0) {
    state.SkipWithError("npu_init failed");
    return;
  }
  npu_set_log_mask(OS_LOG_ERROR);  // the timing lines of every load would drown the report
  model m7 = build(7), m14 = build(14), m28 = build(28);
  npu_load_network_param_t r7 = request(m7.blob, m7), r14 = request(m14.blob, m14),
                           r28 = request(m28.blob, m28);
  // The image of the 28-layer network, written once.
  std::vector<uint8_t> image;
  uint32_t handle = 0;
  if (npu_load_network(&r28, &handle) == 0) {
    uint32_t size = 0;
    npu_get_serialize_network_size(handle, &size);
    image.resize(size);
    // A failed serialization empties the image, so the single check below catches it as well as a
    // failed load.
    if (npu_serialize_network(&r28, handle, image.data(), size) != 0) image.clear();
    npu_unload_network(handle);
  }
  if (image.empty()) {
    state.SkipWithError("the 28-layer network does not compile here");
    npu_deinit();
    return;
  }
  npu_load_network_param_t ri = request(image, m28);
  double t7 = 0, t14 = 0, t28 = 0, ti = 0;
  for (auto _ : state) {
    // The four loads run back to back, so each iteration measures them under similar conditions.
    // The sums grow only when all four succeed.
    const double a = timed_load(r7), b = timed_load(r14), c = timed_load(r28), d = timed_load(ri);
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      state.SkipWithError("a load failed");
      break;
    }
    t7 += a;
    t14 += b;
    t28 += c;
    ti += d;
  }
  const double n = static_cast<double>(state.iterations());
  // Guards the divisions below. The ratios use the sums directly, since the iteration count would
  // cancel out.
  if (n > 0 && t14 > 0 && t28 > 0) {
    state.counters["t7_ms"] = 1e3 * t7 / n;
    state.counters["t14_ms"] = 1e3 * t14 / n;
    state.counters["t28_ms"] = 1e3 * t28 / n;
    state.counters["image28_ms"] = 1e3 * ti / n;
    state.counters["t28_over_t14"] = t28 / t14;
    state.counters["image_over_compile"] = ti / t28;
  }
  npu_deinit();
}

// Runs once per hardware version, with the iteration count fixed at 3 instead of chosen by the
// library.
BENCHMARK(BM_CompileRoad)
    ->Arg(0x10010000)
    ->Arg(0x20000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
