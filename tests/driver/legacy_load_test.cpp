/*
 * Loads hand-built older-format network blobs against the simulated driver, then executes them.
 * The builders at the top lay out a one-layer network and its object; LegacyLoadTest supplies the
 * client's weights and bias and checks what reaches the driver, while LegacyExecTest loads a
 * variant in SetUp and runs requests on its handle. An accelerator hook plays the hardware: it
 * receives the patched addresses, reads the input and writes a result for the driver to convert.
 * Failure tests check the return code and also that no mapping, driver reference or table entry
 * stays behind.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "legacy_builder.h"
#include "npu_legacy_load.h"
#include "npu_load_roads.h"
#include "npu_metadata_parser.h"
#include "npu_network.h"
#include "npu_execute.h"
#include "npu_network_internal.h"
#include "npu_sim_control.h"
#include "os_state.h"
#include "ubo_builder.h"

namespace {

using legacy_test::blob;
using legacy_test::desc;
using legacy_test::quant;
using ubo_test::ubo_builder;
using ubo_test::word_at;

using legacy_test::tf8;

// Symbols "in", "out", "w", "b" patched at words 16, 20, 24 and 28 of chunk 1.
std::vector<uint8_t> object(bool with_bias = true, ubo_test::layout* where = nullptr) {
  ubo_builder b;
  b.add_chunk(1, 128);
  const char* names[4] = {"in", "out", "w", "b"};
  // Without the bias the loop ends at three, so the object has no symbol "b" although the network
  // still describes a bias; RefusedLoadsLeaveNothing depends on that mismatch.
  for (uint16_t i = 0; i < (with_bias ? 4 : 3); ++i)
    b.add_symbol(i, names[i]).add_extern(i, 0, {word_at(1, 16 + 4u * i)});
  return b.build(where);
}

// One convolution layer (type 8) that is the network's input and output layer: input "in" of 16
// bytes at 64, output "out" of 8 bytes at 80, weights "w" at 16, bias "b" at 0; 96-byte image.
blob conv_network(std::vector<uint8_t> obj, uint32_t in_offset = 64) {
  // The pieces do not overlap: bias takes bytes 0-7, weights 16-17, input 64-79 and output 80-87.
  // Passing another in_offset moves just the input and can push it outside the 96-byte image.
  blob b;
  b.add(legacy_test::network(1, 96, 1234));
  b.add(
      legacy_test::layer("conv", 3).u32(164, 1).u32(168, 2).u32(184, 4).u32(188, 2).u32(192, 2).u32(
          196, 2));
  b.add(legacy_test::buffer("in", 0x10001, 16, in_offset, tf8(1, 0), {{1, 4}, {2, 2}, {3, 2}}));
  b.add(legacy_test::buffer("out", 0x20002, 8, 80, tf8(0.5f, -4), {{1, 2}, {2, 2}, {3, 2}}));
  b.add(legacy_test::kernel(2, 16, tf8(1, 0), 0, {2, 1, 1, 1, 1, 1}).text(8, "w"));
  b.add(legacy_test::bias(8, 0,
                          [] {
                            quant q;
                            q.code = 1028;
                            q.scale = 1;
                            return q;
                          }())
            .text(8, "b"));
  b.ubo(std::move(obj));
  return b;
}

// Holds one client descriptor named "conv", of type 8, to match the layer that conv_network() and
// exec_network() describe. The weight and bias values come from this descriptor, not from the
// blob, which gives only their sizes, places and quantisation.
class LegacyLoadTest : public driver_test {
 protected:
  void SetUp() override {
    driver_test::SetUp();
    std::memset(&client_, 0, sizeof(client_));
    std::strcpy(client_.name, "conv");
    client_.layer_type = 8;
    // Static because client_ keeps plain pointers to these arrays, which are read during a load,
    // long after SetUp has returned.
    static const uint8_t weights[2] = {3, 4};
    static const float bias[2] = {1.0f, 2.0f};
    client_.u.a.weights.quant.type = NPU_QUANT_TF8;
    client_.u.a.weights.quant.delta = 1;
    client_.u.a.weights.size = 2;
    client_.u.a.weights.data = weights;
    client_.u.a.bias.quant.type = NPU_QUANT_FLOAT;
    client_.u.a.bias.size = sizeof(bias);
    client_.u.a.bias.data = bias;
  }
  // The request points into model and at client_ without copying either, so both must stay alive
  // and unmoved until the load is done. The vector is taken by reference for that reason.
  npu_load_network_param_t request(std::vector<uint8_t>& model, uint32_t flags = 0) {
    npu_load_network_param_t r;
    std::memset(&r, 0, sizeof(r));
    r.model = model.data();
    r.model_size = static_cast<uint32_t>(model.size());
    r.layer_descriptors = &client_;
    r.num_layer_descriptors = 1;
    r.load_flags = flags;
    return r;
  }
  _npu_layer_descriptor_t client_;
};

TEST_F(LegacyLoadTest, PatchesSymbolsByNameAndSendsTwoPatchEntries) {
  ubo_test::layout ubo_where;
  legacy_test::layout where;
  std::vector<uint8_t> model = conv_network(object(true, &ubo_where)).build(&where);
  npu_load_network_param_t r = request(model);
  uint32_t handle = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  // One driver reference is held while a network is loaded; the unload at the end must bring the
  // count back to 0.
  EXPECT_EQ(1, open_count());

  npu_sim_network net;
  ASSERT_TRUE(npu_sim_loaded_network(handle, &net));
  ASSERT_EQ(2u, net.patch_info.size());
  EXPECT_EQ(NPU_FIXED_INPUT_ID, net.patch_info[0].buffer_id);
  EXPECT_EQ(NPU_FIXED_OUTPUT_ID, net.patch_info[1].buffer_id);
  EXPECT_EQ(1u, net.record.num_layers);

  const npu_network_context_t* c = npu_get_network_entry(handle);
  ASSERT_NE(nullptr, c);
  const npu_legacy_meta_t* meta = npu_legacy_meta(c);
  // The patch buffer starts on a 4096-byte boundary of accelerator memory.
  EXPECT_EQ(0u, meta->patch_npu % 4096);
  EXPECT_EQ(64u, meta->placed_size);  // the input starts the unplaced part
  const uint32_t chunk = ubo_where.chunk_offsets[0];
  // Same order as the symbol names in object(): "in" at image offset 64, "out" at 80, "w" at 16
  // and "b" at 0. Each word of the object sent to the driver must hold the buffer's base plus that
  // offset.
  const uint32_t expected[4] = {meta->patch_npu + 64, meta->patch_npu + 80, meta->patch_npu + 16,
                                meta->patch_npu};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(expected[i], ubo_test::get32(net.object, chunk + 16 + 4 * i)) << i;

  // The image in accelerator memory: bias 1, 2 as 32-bit values, weights 3, 4 at 16.
  std::vector<uint8_t> placed(64);
  // Reads back from accelerator memory rather than from the host copy. The client gave the bias as
  // floats 1.0 and 2.0, and with a scale of 1 they arrive as the integers 1 and 2.
  ASSERT_TRUE(npu_sim_npu_read(meta->patch_npu, placed.data(), 64));
  EXPECT_EQ(1u, ubo_test::get32(placed, 0));
  EXPECT_EQ(2u, ubo_test::get32(placed, 4));
  EXPECT_EQ(3, placed[16]);
  EXPECT_EQ(4, placed[17]);
  EXPECT_TRUE(sim_logged("npu_load_network(): network handle = 0x"));

  EXPECT_EQ(NPU_STS_SUCCESS, npu_unload_network(handle));
  EXPECT_EQ(0, open_count());
  EXPECT_EQ(0u, npu_sim_mapped_buffers());
}

// Flag 0x100 makes the load return the placed part of the image, 64 bytes, in the caller's
// network_data. A 63-byte buffer is refused and left as it was, which the 0xEE fill makes visible;
// exactly 64 bytes is accepted.
TEST_F(LegacyLoadTest, ParseOnlyReturnsTheImageUnderHandle1002) {
  std::vector<uint8_t> model = conv_network(object()).build();
  std::vector<uint8_t> image(64, 0xEE);
  npu_load_network_param_t r = request(model, 0x100);
  r.network_data = image.data();
  r.network_data_size = 63;  // one byte short
  uint32_t handle = 0;
  EXPECT_EQ(NPU_STS_FAILURE, npu_load_network(&r, &handle));
  EXPECT_EQ(0xEE, image[0]);
  EXPECT_EQ(0, open_count());

  r.network_data_size = 64;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  EXPECT_EQ(NPU_PARSE_ONLY_HANDLE, handle);
  EXPECT_EQ(64u, r.network_data_size);
  EXPECT_EQ(1u, ubo_test::get32(image, 0));
  EXPECT_EQ(3, image[16]);
  // Nothing was sent to the kernel, yet the network has an entry in the table, so the fixed handle
  // still has to be unloaded to release its buffers.
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::load_network_v2).empty());
  EXPECT_NE(nullptr, npu_get_network_entry(NPU_PARSE_ONLY_HANDLE));
  npu_unload_network(NPU_PARSE_ONLY_HANDLE);
  EXPECT_EQ(0u, npu_sim_mapped_buffers());
}

// Flag 0x4000 sends the load_network request in place of load_network_v2. Flag 0x80 succeeds
// without sending any request at all.
TEST_F(LegacyLoadTest, FlagsSelectTheKernelRequest) {
  std::vector<uint8_t> model = conv_network(object()).build();
  npu_load_network_param_t r = request(model, 0x4000);
  uint32_t handle = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  EXPECT_EQ(1u, npu_sim_requests(npu_sim_kind::load_network).size());
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::load_network_v2).empty());
  EXPECT_EQ(NPU_STS_SUCCESS, npu_unload_network(handle));

  // Drops the requests of the first load and unload, so the final check for an empty list concerns
  // the second load alone.
  npu_sim_clear_requests();
  r = request(model, 0x80);
  // Set before the load because the test then searches the log for a message written during it.
  os_log_set_mask(0x1F);
  EXPECT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  EXPECT_TRUE(sim_logged("initialize metaImageInfo"));
  EXPECT_TRUE(npu_sim_requests().empty());
}

// Every refusal leaves no table entry, mapping or driver reference behind.
TEST_F(LegacyLoadTest, RefusedLoadsLeaveNothing) {
  // One damaged model with the log text that proves it failed for the intended reason; the return
  // code is the same in every row.
  struct row {
    const char* what;
    std::vector<uint8_t> model;
    const char* logged;
  };
  std::vector<row> rows;
  std::vector<uint8_t> size_mismatch = conv_network(object()).build();
  // The extra byte makes the vector one byte longer than the size recorded inside the blob.
  size_mismatch.push_back(0);
  rows.push_back(
      {"blob size word differs from the model size", size_mismatch, "npu_load_network failed"});
  // 0x10000 lies far past the end of the 96-byte image.
  rows.push_back({"input buffer beyond the patch buffer", conv_network(object(), 0x10000).build(),
                  "beyond the patch buffer"});
  rows.push_back(
      {"object without the bias symbol", conv_network(object(false)).build(), "Patching Failure"});
  legacy_test::layout where;
  std::vector<uint8_t> bad_ubo = conv_network(object()).build(&where);
  // Inverting one byte at the start of the embedded object leaves the surrounding blob's structure
  // intact, so the failure comes from the object reader.
  bad_ubo[where.ubo_offset] ^= 0xFF;
  rows.push_back({"object the reader refuses", bad_ubo, "npu_parse_blob(): ubo init failure"});
  // Found by fuzzing: the declared layer count sized the statistics buffer before any check.
  std::vector<uint8_t> many_layers = conv_network(object()).build(&where);
  // desc_offsets[0] is the network description, because conv_network() adds it before the other
  // records.
  const uint32_t layers_word = where.desc_offsets[0] + NPU_META_NET_LAYERS;
  ubo_test::put32(many_layers, layers_word, 0x5FFFFFFFu);
  rows.push_back({"layer count far beyond the blob", many_layers, "cannot fit a blob"});
  std::vector<uint8_t> huge_image = conv_network(object()).build(&where);
  // 0xFFFB0000 is 327680 bytes short of 4 GiB, so rounding the size up or adding to it could wrap
  // in 32 bits; the load has to stop at the size limit first.
  ubo_test::put32(huge_image, where.desc_offsets[0] + NPU_META_NET_DATA_SIZE, 0xFFFB0000u);
  rows.push_back({"data image of almost 4 GiB", huge_image, "exceeds the"});
  for (row& r : rows) {
    // Cleared for each row; otherwise a message from an earlier row could satisfy the search.
    npu_sim_clear_log();
    npu_load_network_param_t req = request(r.model);
    uint32_t handle = 0;
    EXPECT_EQ(NPU_STS_FAILURE, npu_load_network(&req, &handle)) << r.what;
    EXPECT_TRUE(sim_logged(r.logged)) << r.what;
    EXPECT_EQ(0, open_count()) << r.what;
    EXPECT_EQ(0u, npu_sim_mapped_buffers()) << r.what;
    EXPECT_TRUE(npu_sim_loaded_networks().empty()) << r.what;
  }
}

// A bare object starts with the object magic, a word above every version word: the dispatch still
// sends it to the older road, the only one that takes an object with its own network data.
TEST_F(LegacyLoadTest, BareObjectNeedsNetworkDataAndAddress) {
  std::vector<uint8_t> obj = object();
  std::vector<uint8_t> data(32, 7);
  // The bare object needs two things: network data in the request and a stand-alone address set
  // beforehand. The steps add them one at a time, and the same message reports either one missing.
  npu_backdoor_set_ddr_network_address(0);
  npu_load_network_param_t r = request(obj);
  uint32_t handle = 0;
  EXPECT_EQ(NPU_STS_FAILURE, npu_load_network(&r, &handle));
  EXPECT_TRUE(sim_logged("No valid network data found"));

  r.network_data = data.data();
  r.network_data_size = 32;
  npu_sim_clear_log();
  EXPECT_EQ(NPU_STS_FAILURE, npu_load_network(&r, &handle));  // no stand-alone address
  EXPECT_TRUE(sim_logged("No valid network data found"));

  npu_backdoor_set_ddr_network_address(0x1000);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  npu_sim_network net;
  ASSERT_TRUE(npu_sim_loaded_network(handle, &net));
  // A bare object brings no input or output descriptions, so no patch entries are sent and the
  // object goes over at its full size.
  EXPECT_TRUE(net.patch_info.empty());
  EXPECT_EQ(obj.size(), net.object.size());
  EXPECT_EQ(NPU_STS_SUCCESS, npu_unload_network(handle));
  // The address is not tied to a handle and would outlast this test, so it goes back to 0.
  npu_backdoor_set_ddr_network_address(0);
  EXPECT_EQ(0u, npu_sim_mapped_buffers());
}

}  // namespace

namespace {

// Input "in" (8 bytes, one TF8 channel of 4 x 2 with scale 0.5) at 0 of the image, so it is
// converted there; output "out" of 16 bytes, 4 channels, TF8 scale 0.5 offset -4, at 80.
blob exec_network(std::vector<uint8_t> obj, const quant& out_quant = tf8(0.5f, -4)) {
  // The input fills bytes 0-7, bias 32-47, weights 48-51 and output 80-95, which ends exactly at
  // the 96-byte image. Buffer names match those in conv_network(), so object() serves both
  // networks.
  blob b;
  b.add(legacy_test::network(1, 96, 1234));
  b.add(
      legacy_test::layer("conv", 3).u32(164, 1).u32(168, 4).u32(184, 4).u32(188, 2).u32(192, 2).u32(
          196, 2));
  b.add(legacy_test::buffer("in", 0x10001, 8, 0, tf8(0.5f, 0), {{1, 4}, {2, 2}, {3, 1}}));
  b.add(legacy_test::buffer("out", 0x20002, 16, 80, out_quant, {{1, 2}, {2, 2}, {3, 4}}));
  b.add(legacy_test::kernel(4, 48, tf8(1, 0), 0, {4, 1, 1, 1, 1, 1}).text(8, "w"));
  quant q32;
  q32.code = 1028;
  q32.scale = 1;
  b.add(legacy_test::bias(16, 32, q32).text(8, "b"));
  b.ubo(std::move(obj));
  return b;
}

// A float image of 2 x 4 pixels (the float conversion takes no image wider than high).
npu_buffer_v1_t float_image(float (&pixels)[8]) {
  npu_buffer_v1_t in;
  std::memset(&in, 0, sizeof(in));
  in.dims = 3;
  in.width = 2;
  in.height = 4;
  in.quant.type = NPU_QUANT_FLOAT;
  // pixels is a reference to an array, so sizeof gives all 32 bytes and not the size of a pointer.
  in.size = sizeof(pixels);
  in.data = pixels;
  return in;
}

// count is in floats while the record's size is in bytes. Passing null values is allowed here:
// some tests want only the size and set data afterwards.
npu_buffer_v1_t float_output(float* values, uint32_t count) {
  npu_buffer_v1_t out;
  std::memset(&out, 0, sizeof(out));
  out.quant.type = NPU_QUANT_FLOAT;
  out.size = count * sizeof(float);
  out.data = values;
  return out;
}

// num_inputs and num_outputs stay 0, which the ver1 calls in these tests accept; a test of the
// counted entry points must set them itself.
npu_execute_network_param_t older_request(uint32_t handle, npu_buffer_v1_t* in,
                                          npu_buffer_v1_t* out, uint32_t flags) {
  npu_execute_network_param_t req;
  std::memset(&req, 0, sizeof(req));
  req.handle = handle;
  req.inputs = in;
  req.outputs = out;
  req.flags = flags;
  return req;
}

// Gives each test a loaded network in handle_. model_ is a member so that the blob outlives SetUp.
class LegacyExecTest : public LegacyLoadTest {
 protected:
  void SetUp() override {
    LegacyLoadTest::SetUp();
    static const uint8_t weights[4] = {1, 2, 3, 4};
    static const float bias[4] = {0, 0, 0, 0};
    // exec_network() has four output channels, so the two weights and two biases of the base
    // fixture are replaced by four of each before the load.
    client_.u.a.weights.size = 4;
    client_.u.a.weights.data = weights;
    client_.u.a.bias.size = sizeof(bias);
    client_.u.a.bias.data = bias;
    model_ = exec_network(object()).build();
    npu_load_network_param_t r = request(model_);
    ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle_));
  }
  void TearDown() override {
    // A test's hook captures locals of its body by reference, and those are gone by now, so it is
    // removed before anything else touches the simulator.
    npu_sim_set_accelerator_hook(nullptr);
    // The result is ignored because a test may have unloaded handle_ itself, as
    // FailedDriverBufferReleasesOnlyWhatTheCallTook does.
    npu_unload_network(handle_);
    LegacyLoadTest::TearDown();
  }
  std::vector<uint8_t> model_;
  uint32_t handle_ = 0;
};

// The input is converted from float, both fixed symbols get their address, and a 40-byte FLOAT
// output of the 16-byte, 4-channel network output takes bytes 0-3 and 5-8.
TEST_F(LegacyExecTest, ConvertsTheInputAndDequantisesTheOutput) {
  std::vector<uint8_t> seen_input;
  // Values arrive output first, then input, the reverse of the patch entries sent at load time. An
  // ASSERT in here leaves only the lambda, so the checks after the call are still needed to notice
  // a hook that stopped early.
  npu_sim_set_accelerator_hook([&](uint32_t, const std::vector<npu_kiv_patch_value_t>& v) {
    ASSERT_EQ(2u, v.size());
    ASSERT_EQ(NPU_FIXED_OUTPUT_ID, v[0].id);
    ASSERT_EQ(NPU_FIXED_INPUT_ID, v[1].id);
    seen_input.assign(8, 0);
    npu_sim_npu_read(static_cast<uint32_t>(v[1].value), seen_input.data(), 8);
    uint8_t result[16];
    // The sixteen output bytes are 10 to 25, all different, so each result shows which byte it
    // came from.
    for (int i = 0; i < 16; ++i) result[i] = static_cast<uint8_t>(10 + i);
    npu_sim_npu_write(static_cast<uint32_t>(v[0].value), result, 16);
  });
  float pixels[8];
  // With input scale 0.5 and offset 0, pixel i holds 0.5 * i and is stored as the byte i: 3.5 /
  // 0.5 = 7.
  for (int i = 0; i < 8; ++i) pixels[i] = 0.5f * i;
  npu_buffer_v1_t in = float_image(pixels);
  float result[10] = {};
  npu_buffer_v1_t out = float_output(result, 10);
  npu_execute_network_param_t req = older_request(handle_, &in, &out, 0x8000);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_execute_network_ver1(&req));
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), seen_input);
  // Byte 14, at index 4, is skipped. With scale 0.5 and offset -4 the first result is 0.5 * (10 -
  // 4) = 3.0 and the fifth is 0.5 * (15 - 4) = 5.5. The ninth float must remain 0.
  const uint8_t bytes[8] = {10, 11, 12, 13, 15, 16, 17, 18};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(0.5f * (bytes[i] - 4), result[i]) << i;
  EXPECT_FLOAT_EQ(0.0f, result[8]);

  // A TF8 output record receives the bytes and the network's output quantisation.
  uint8_t raw[16] = {};
  // The same request is run again with only the output record changed; the hook is still installed
  // and writes the same bytes, so the last one is 10 + 15 = 25.
  out.quant.type = NPU_QUANT_TF8;
  out.size = sizeof(raw);
  out.data = raw;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_execute_network_ver1(&req));
  EXPECT_EQ(25, raw[15]);
  EXPECT_FLOAT_EQ(-4.0f, out.quant.offset);
}

// A client layer of type 12 asks for the CPU softmax; the network's 16-byte output holds four
// float scores, not sixteen.
TEST_F(LegacyExecTest, SoftmaxOfFloatScoresTakesFourBytesPerScore) {
  // The second descriptor is a copy of the first with a new name and type. "prob" has no layer in
  // the blob; it exists only on the client's side.
  _npu_layer_descriptor_t clients[2] = {client_, client_};
  std::strcpy(clients[1].name, "prob");
  clients[1].layer_type = 12;
  std::vector<uint8_t> model = exec_network(object(), legacy_test::make_quant(0, 1, 0)).build();
  npu_load_network_param_t r = request(model);
  r.layer_descriptors = clients;
  r.num_layer_descriptors = 2;
  // A second network beside the one from SetUp; TearDown knows nothing of this handle, so the test
  // unloads it.
  uint32_t handle = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_load_network(&r, &handle));
  npu_sim_set_accelerator_hook([&](uint32_t, const std::vector<npu_kiv_patch_value_t>& v) {
    const float scores[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    npu_sim_npu_write(static_cast<uint32_t>(v[0].value), scores, sizeof(scores));
  });
  float pixels[8] = {};
  npu_buffer_v1_t in = float_image(pixels);
  float result[6] = {};
  npu_buffer_v1_t out = float_output(result, 6);
  npu_execute_network_param_t req = older_request(handle, &in, &out, 0x8000 | 0x40);
  EXPECT_EQ(NPU_STS_SUCCESS, npu_execute_network_ver1(&req));
  // Four equal scores share the probability, 1/4 each. The fifth float must stay 0, which shows
  // that the output was taken as four scores.
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(0.25f, result[i]) << i;
  EXPECT_FLOAT_EQ(0.0f, result[4]);
  EXPECT_EQ(NPU_STS_SUCCESS, npu_unload_network(handle));
}

// Per-layer statistics name each layer of a network loaded through the version-2 request.
TEST_F(LegacyExecTest, PerLayerStatisticsNameTheLayers) {
  // Ticks are converted at 19.2 to one unit: the total of 1920 becomes 100 in records[0], and the
  // layer's 384 becomes 20 in records[1].
  npu_sim_stats_script script;
  script.total_ticks = 1920;
  script.layer_ticks = {384};
  npu_sim_set_stats_script(script);
  float pixels[8] = {};
  npu_buffer_v1_t in = float_image(pixels);
  uint8_t raw[16] = {};
  // Used for a zeroed record only; type, size and data are all replaced in the next lines.
  npu_buffer_v1_t out = float_output(nullptr, 0);
  out.quant.type = NPU_QUANT_TF8;
  out.size = sizeof(raw);
  out.data = raw;
  npu_layer_profile_t records[2] = {};
  npu_execute_network_param_t req = older_request(handle_, &in, &out, 0x8000 | 0x2);
  req.layer_profile = records;
  const uint32_t mask = npu_get_log_mask();
  npu_set_log_mask(0x3F);
  npu_sim_clear_log();
  const npu_sts_t sts = npu_execute_network_ver1(&req);
  // Mask and script are put back before the ASSERT, because a failed ASSERT returns at once and
  // would leave both in force for later tests.
  npu_set_log_mask(mask);
  npu_sim_set_stats_script(npu_sim_stats_script());
  ASSERT_EQ(NPU_STS_SUCCESS, sts);
  EXPECT_TRUE(sim_logged("* NPU_Stats: Stats Layer 0:conv 384"));
  EXPECT_EQ(100u, records[0].stop);
  EXPECT_EQ(20u, records[1].stop);
}

// Client buffers already in accelerator memory are handed to the accelerator as they are, so an
// output record smaller than the network's 16-byte output is refused before anything runs.
TEST_F(LegacyExecTest, ClientOutputBufferSmallerThanTheNetworkOutputIsRefused) {
  float pixels[8] = {};
  npu_buffer_v1_t in = float_image(pixels);
  // A nonzero accelerator address marks the record as already placed. The output record offers 8
  // bytes where the network writes 16, the 0x10 in the expected message.
  in.npu_address = 0x10000;
  uint8_t small[8] = {};
  npu_buffer_v1_t out;
  std::memset(&out, 0, sizeof(out));
  out.quant.type = NPU_QUANT_TF8;
  out.size = sizeof(small);
  out.data = small;
  out.npu_address = 0x20000;
  npu_execute_network_param_t req = older_request(handle_, &in, &out, 0x8000);
  // SetUp has already loaded a network, so its requests are dropped before the check that nothing
  // was executed.
  npu_sim_clear_requests();
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_execute_network_ver1(&req));
  EXPECT_TRUE(sim_logged("Allocated output buffer is too small for results [0x10] !"));
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::exec_network_v2).empty());
}

// Client records in the client's own ION memory without accelerator addresses get buffers of the
// call. When the input's or the output's cannot be had, only what the call took is released: the
// client's memory is neither queued nor freed, and no record the call never filled is released.
TEST_F(LegacyExecTest, FailedDriverBufferReleasesOnlyWhatTheCallTook) {
  const npu_sim_kind failing[] = {npu_sim_kind::ion_alloc, npu_sim_kind::mmap,
                                  npu_sim_kind::map_buf};
  npu_network_context_t* ctx = npu_get_network_entry(handle_);
  ASSERT_NE(nullptr, ctx);
  std::vector<npu_memory_t> client;
  // The first request of a kind serves the input's buffer and the second the output's, giving six
  // rounds, each with its own pair of client allocations.
  for (unsigned nth : {1u, 2u})
    for (npu_sim_kind kind : failing) {
      SCOPED_TRACE(testing::Message() << "request " << nth << " kind " << static_cast<int>(kind));
      float pixels[8] = {};
      npu_buffer_v1_t in = float_image(pixels);
      npu_buffer_v1_t out = float_output(nullptr, 10);
      for (npu_buffer_v1_t* r : {&in, &out}) {
        npu_memory_t m;
        std::memset(&m, 0, sizeof m);
        m.size = r->size;
        ASSERT_EQ(NPU_STS_SUCCESS, npu_alloc_memory(&m));
        r->data = m.cpu_address;
        r->fd = m.fd;
        client.push_back(m);
      }
      npu_execute_network_param_t req = older_request(handle_, &in, &out, 0x8000);
      // Armed after the client's own allocations, which use the same driver calls and would
      // otherwise take the failure meant for the execute call.
      npu_sim_fail(kind, ENOMEM, nth);
      EXPECT_NE(NPU_STS_SUCCESS, npu_execute_network_ver1(&req));
      uint32_t queued = 0;
      // Buffers the call obtained go onto the context's delayed list. Neither the client's address
      // nor its descriptor may turn up there, since releasing the list would then free memory the
      // client still owns.
      for (const npu_delayed_buffer_t* d = ctx->delayed_free; d != nullptr; d = d->next) {
        ++queued;
        for (const npu_memory_t& m : client) {
          EXPECT_NE(m.cpu_address, d->mem.cpu_address);
          EXPECT_NE(m.fd, d->mem.fd);
        }
      }
      // The input's buffer, when the call had it, waits for release.
      EXPECT_EQ(nth - 1, queued);
      // Emptied each round so that the next count starts from 0 again.
      npu_release_delayed_buffers(ctx);
    }
  // ctx belongs to the handle and must not be used after this. Unloading first means that the
  // checks below also cover whatever the unload releases.
  ASSERT_EQ(NPU_STS_SUCCESS, npu_unload_network(handle_));
  for (npu_memory_t& m : client) {
    // F_GETFD returns -1 for a closed descriptor, and the memset would fault if the mapping were
    // gone, so together they show that the client's memory is still whole.
    ASSERT_NE(fcntl(m.fd, F_GETFD), -1);
    std::memset(m.cpu_address, 0x5A, m.size);
    npu_free_memory(&m);
  }
}

// Input and output counts are held to the network's one input and one output on every entry,
// before anything is allocated or read from the client's arrays.
TEST_F(LegacyExecTest, CountsBeyondTheNetworksAreRefused) {
  _npu_buffer_v2_t in2, out2;
  std::memset(&in2, 0, sizeof in2);
  std::memset(&out2, 0, sizeof out2);
  float pixels[8] = {};
  float values[10] = {};
  in2.mem.size = sizeof pixels;
  in2.mem.cpu_address = pixels;
  out2.mem.size = sizeof values;
  out2.mem.cpu_address = values;
  npu_buffer_v1_t in1 = float_image(pixels);
  npu_buffer_v1_t out1 = float_output(values, 10);
  // Two huge counts, one input too many, and no output at all. The arrays behind them hold a
  // single record, so a loop that trusted the count would read past it.
  const int32_t counts[][2] = {{0x7FFFFFFF, 1}, {1, 0x7FFFFFFF}, {2, 1}, {1, 0}};
  for (const auto& n : counts) {
    SCOPED_TRACE(testing::Message() << n[0] << " inputs, " << n[1] << " outputs");
    npu_execute_network_v2_param_t v2;
    std::memset(&v2, 0, sizeof v2);
    v2.handle = handle_;
    v2.num_inputs = n[0];
    v2.inputs = &in2;
    v2.num_outputs = n[1];
    v2.outputs = &out2;
    npu_execute_network_param_t older = older_request(handle_, &in1, &out1, 0x8000);
    older.num_inputs = n[0];
    older.num_outputs = n[1];
    npu_sim_clear_requests();
    // Taken just before the calls; an unchanged counter afterwards proves that refusal comes ahead
    // of any allocation sized by the count.
    const uint32_t allocs = g_os_mem_counters.allocs;
    EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_execute_network_v2(&v2));
    EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_execute_network_ver2(&older));
    // The row with 0 outputs is left out for this entry point.
    if (n[1] > 0) {
      EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_execute_network_v2_ext(&v2));
    }
    EXPECT_EQ(allocs, g_os_mem_counters.allocs);
    EXPECT_TRUE(npu_sim_requests().empty());
  }
}

TEST_F(LegacyExecTest, UnknownHandleAndConversionOnly) {
  npu_execute_network_param_t req;
  std::memset(&req, 0, sizeof(req));
  // All other fields are zero, null inputs and outputs included, so the handle has to be rejected
  // before either pointer is used.
  req.handle = 0x7777;
  EXPECT_EQ(NPU_STS_FAILURE, npu_execute_network_ver1(&req));
  EXPECT_TRUE(sim_logged("Invalid network"));

  // 0x100 with an image description stops after the conversion and returns the converted input.
  float pixels[8] = {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f};
  npu_buffer_v1_t in;
  std::memset(&in, 0, sizeof(in));
  in.dims = 3;
  in.width = 2;  // the float conversion takes no image wider than high
  in.height = 4;
  in.quant.type = NPU_QUANT_FLOAT;
  in.size = sizeof(pixels);
  in.data = pixels;
  uint8_t converted[8] = {};
  // Copies the input's dimensions and type, then replaces size and data with an 8-byte buffer, one
  // byte for each converted pixel. The last pixel gives 3.5 / 0.5 = 7.
  npu_buffer_v1_t out = in;
  out.size = sizeof(converted);
  out.data = converted;
  req.handle = handle_;
  req.inputs = &in;
  req.outputs = &out;
  req.flags = 0x8000 | 0x100;
  npu_sim_clear_requests();
  ASSERT_EQ(NPU_STS_SUCCESS, npu_execute_network_ver1(&req));
  EXPECT_EQ(7, converted[7]);
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::exec_network_v2).empty());
}

}  // namespace
