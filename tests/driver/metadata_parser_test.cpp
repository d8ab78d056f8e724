/*
 * Builds small legacy metadata blobs in memory, runs them through the driver's parser and checks
 * the result, the log and the refusals. ParseMetaDataParams matches the blob's layers with the
 * client's descriptors and leaves a layer table behind npu_legacy_meta();
 * ParseNpuMetaTensorDescriptor then turns the same context into input and output buffers, so it
 * has to run second. The table points into the blob and into the client array instead of copying
 * them, so both must outlive every look at it. Other tests call the buffer, quantisation, image
 * and chain-walk functions directly, without a full parse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "legacy_builder.h"
#include "npu_metadata_parser.h"
#include "npu_sim_control.h"

namespace {

using legacy_test::blob;
using legacy_test::desc;
using legacy_test::quant;

using legacy_test::tf8;

// The memset together with the size - 1 limit keeps the name terminated even when it fills the
// field. Type 2 is merely the default here; the softmax tests pass 12.
_npu_layer_descriptor_t client(const std::string& name, uint32_t type = 2) {
  _npu_layer_descriptor_t d;
  std::memset(&d, 0, sizeof(d));
  std::strncpy(d.name, name.c_str(), sizeof(d.name) - 1);
  d.layer_type = type;
  return d;
}

// Input layer "conv" (valid 8 x 4 x 3, buffers "$in3" in and "out" out) and output layer "zor_fc".
blob two_layer_network() {
  blob b;
  b.add(legacy_test::network(2, 256, 64));
  // The valid width 8 at offset 184 is smaller than the 10 stored in the "$in3" buffer below,
  // which is where the padding of 2 in the geometry test comes from.
  b.add(
      legacy_test::layer("conv", 1).u32(164, 3).u32(184, 8).u32(188, 4).u32(168, 2).u32(192, 8).u32(
          196, 4));
  // 10 x 4 x 3 elements of one byte give the size of 120. The flags 0x10000 keep this buffer from
  // being counted as a network input, which the geometry test relies on.
  b.add(legacy_test::buffer("$in3", 0x10000, 120, 16, tf8(0.5f, -128), {{1, 10}, {2, 4}, {3, 3}}));
  b.add(legacy_test::buffer("mid", 0x20000, 64, 0, tf8(1.0f, 0), {{1, 8}, {2, 4}, {3, 2}}));
  // The 5 and the 3 come back as out_channels and out_channel_padding of the network, because this
  // is the last layer.
  b.add(legacy_test::layer("zor_fc", 2).u32(168, 5).u32(152, 3).u32(192, 1).u32(196, 1));
  b.add(legacy_test::buffer("mid", 0x10000, 64, 0, tf8(1.0f, 0), {{1, 8}, {2, 4}, {3, 2}}));
  b.add(legacy_test::buffer("out", 0x20002, 32, 96, tf8(0.25f, -10), {{1, 1}, {2, 1}, {3, 5}}));
  return b;
}

class MetadataParserTest : public driver_test {
 protected:
  void SetUp() override {
    driver_test::SetUp();
    ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
    // Zeroing matters beyond parsing: some tests never fill the context, yet TearDown hands it to
    // both release functions.
    std::memset(&ctx_, 0, sizeof(ctx_));
    std::memset(&req_, 0, sizeof(req_));
  }
  void TearDown() override {
    // Has to precede the base TearDown, which ends the driver environment these buffers were made
    // in. It runs once per test, however often parse() was called on the context.
    npu_legacy_release_buffers(&ctx_);
    npu_legacy_meta_release(&ctx_);
    driver_test::TearDown();
  }
  // Stores raw pointers to both vectors in req_, and the parsed table refers to them too. Callers
  // must therefore keep the vectors alive and must not resize them before they finish reading
  // results.
  npu_sts_t parse(std::vector<uint8_t>& bytes, std::vector<_npu_layer_descriptor_t>& clients) {
    req_.model = bytes.data();
    req_.model_size = static_cast<uint32_t>(bytes.size());
    req_.layer_descriptors = clients.data();
    req_.num_layer_descriptors = static_cast<uint32_t>(clients.size());
    // The filler differs from any layer index used here, so an entry the parser did not write
    // cannot pass for index 0. Sixteen entries exceed the three clients and two layers that the
    // tests use at most.
    map_.assign(16, 0xFFFFFFFFu);
    return ParseMetaDataParams(&req_, bytes.data(), &ctx_, map_.data());
  }
  npu_network_context_t ctx_;
  npu_load_network_param_t req_;
  std::vector<uint32_t> map_;
};

// Versions pack one number per byte, so 0x020900 reads as 2.9.0. Against the expected 2.8, a
// different minor number only logs advice on which side to update, while a different major number
// refuses the blob.
TEST_F(MetadataParserTest, VersionMessagesAndRefusal) {
  struct row {
    uint32_t version;
    npu_sts_t status;
    const char* logged;  // null: none of the version lines
  } rows[] = {
      {0x020800, NPU_STS_SUCCESS, nullptr},
      {0x020900, NPU_STS_SUCCESS, "Please update the driver from [2.8.0] to [2.9.0] version"},
      {0x020700, NPU_STS_SUCCESS, "Please update the metadata from [2.7.0] to [2.8.0] version"},
      {0x030000, NPU_STS_FAILURE,
       "Incompatible metadata version, expected [2.8.xx], detected [3.0.0]"},
  };
  for (const row& r : rows) {
    // Without this, a message from an earlier row could satisfy a later one, or break the row that
    // expects silence.
    npu_sim_clear_log();
    std::vector<uint8_t> bytes = two_layer_network().version(r.version).build();
    std::vector<_npu_layer_descriptor_t> clients = {client("conv"), client("zor_fc")};
    EXPECT_EQ(r.status, parse(bytes, clients)) << std::hex << r.version;
    // The silent row searches for the words common to both update messages, so either of them
    // would fail it.
    if (r.logged != nullptr)
      EXPECT_TRUE(sim_logged(r.logged)) << r.logged;
    else
      EXPECT_FALSE(sim_logged("Please update")) << std::hex << r.version;
  }
}

// The clients come in the opposite order to the metadata layers, so matching by position would
// fail. "1x1 conv" first becomes "ZOR_1x1_conv", with a prefix and an underscore for the space,
// and then equals "zor_1x1_conv" once case is ignored.
TEST_F(MetadataParserTest, ClientNamesAreNormalisedAndMatchedWithoutCase) {
  blob b;
  b.add(legacy_test::network(2, 64));
  b.add(legacy_test::layer("relu"));
  b.add(legacy_test::layer("zor_1x1_conv"));
  std::vector<uint8_t> bytes = b.build();
  std::vector<_npu_layer_descriptor_t> clients = {client("1x1 conv"), client("RELU")};
  ASSERT_EQ(NPU_STS_SUCCESS, parse(bytes, clients));
  // The new name is written back into the caller's own descriptor.
  EXPECT_STREQ("ZOR_1x1_conv", clients[0].name);
  EXPECT_EQ(1u, map_[0]);
  EXPECT_EQ(0u, map_[1]);
  const npu_legacy_meta_t* meta = npu_legacy_meta(&ctx_);
  ASSERT_NE(nullptr, meta);
  // Compares addresses: the table refers to the caller's array element, not to a copy.
  EXPECT_EQ(&clients[1], meta->layers[0].client);
  EXPECT_EQ(0u, meta->softmax_layer);
  // The blob has no build_info descriptor, and that is logged without failing the parse.
  EXPECT_TRUE(sim_logged("NNC compiler build info is not presented"));
}

// A type-12 client needs no layer in the metadata: it sets softmax_layer instead. A metadata layer
// without a client is an error, as with "zor_fc" in the first half, where one of the two layers
// stays unmatched.
TEST_F(MetadataParserTest, UnmatchedLayerAndSoftmaxFlag) {
  std::vector<uint8_t> bytes = two_layer_network().build();
  std::vector<_npu_layer_descriptor_t> clients = {client("conv"), client("sm", 12),
                                                  client("9lives")};
  EXPECT_EQ(NPU_STS_FAILURE, parse(bytes, clients));
  EXPECT_TRUE(sim_logged("Failed to parse meta data params for 1 of 2 layers!"));
  EXPECT_STREQ("9lives", clients[2].name);  // the prefix walk stops at the type-12 layer

  // Three clients against two layers now succeed, since the extra one is the type-12 layer.
  clients = {client("conv"), client("zor_fc"), client("sm", 12)};
  ASSERT_EQ(NPU_STS_SUCCESS, parse(bytes, clients));
  const npu_legacy_meta_t* meta = npu_legacy_meta(&ctx_);
  EXPECT_EQ(1u, meta->softmax_layer);
  // These fields all come from the last layer, "zor_fc", and from its "out" buffer of 32 bytes.
  EXPECT_EQ(3u, meta->out_channel_padding);
  EXPECT_EQ(5u, meta->out_channels);
  EXPECT_EQ(32u, meta->output_size);
  EXPECT_EQ(static_cast<uint32_t>(NPU_QUANT_TF8), meta->output_quant.type);
}

// Descriptors carry no layer reference in this setup: each is filed under the layer that precedes
// it in the chain. The indices into desc_offsets follow the add() calls, so network is 0, build
// info 1, layer "a" 2 and layer "b" 10. Inserting a descriptor shifts all the later indices.
TEST_F(MetadataParserTest, DescriptorsAreFiledIntoTheirLayer) {
  blob b;
  b.add(legacy_test::network(2, 512));
  b.add(legacy_test::build_info("r123", "main", "today", "host1"));
  b.add(legacy_test::layer("a"));
  b.add(legacy_test::kernel(16, 0, tf8(1, 0), 0, {1, 1, 1, 1, 2, 8}, {{0, 1}}));
  b.add(legacy_test::bias(8, 16, quant{}));
  b.add(legacy_test::scale(2, 24, 1, 7));
  b.add(legacy_test::slope(4, 32, 4, 1.0f, 1));
  b.add(legacy_test::tensor("t1", 1, 8, 40));
  b.add(legacy_test::tensor("t2", 2, 8, 48));
  b.add(legacy_test::resize(8, 56, {1, 2}));
  b.add(legacy_test::layer("b"));
  b.add(legacy_test::bias_scale(5, 1, 2, legacy_test::bias(4, 64, quant{}),
                                legacy_test::scale(2, 72, 2, 0)));
  legacy_test::layout where;
  std::vector<uint8_t> bytes = b.build(&where);
  std::vector<_npu_layer_descriptor_t> clients = {client("a"), client("b")};
  ASSERT_EQ(NPU_STS_SUCCESS, parse(bytes, clients));
  EXPECT_TRUE(sim_logged("NNC Revision: r123"));
  EXPECT_TRUE(sim_logged("NNC Built On: host1"));
  const npu_meta_layer_t* L = npu_legacy_meta(&ctx_)->layers;
  const uint8_t* at = bytes.data();
  EXPECT_EQ(at + where.desc_offsets[2], L[0].layer);
  // The parameters begin 200 bytes into the layer descriptor.
  EXPECT_EQ(at + where.desc_offsets[2] + 200, L[0].params);
  EXPECT_EQ(at + where.desc_offsets[3], L[0].kernel.desc);
  // The pairs sit behind the fixed part of the kernel descriptor, hence two offsets added to its
  // start.
  EXPECT_EQ(at + where.desc_offsets[3] + 192 + 24, L[0].kernel.pairs);
  EXPECT_EQ(at + where.desc_offsets[4], L[0].pBias);
  EXPECT_EQ(at + where.desc_offsets[5], L[0].pScale);
  EXPECT_EQ(at + where.desc_offsets[6], L[0].pPrelu);
  EXPECT_EQ(1u, L[0].num_in_tensor);
  EXPECT_EQ(1u, L[0].num_out_tensor);
  EXPECT_EQ(at + where.desc_offsets[9], L[0].bilinear.desc);
  EXPECT_EQ(at + where.desc_offsets[11], L[1].bias_scale);
  // The combined descriptor embeds a whole bias at 16 and a whole scale at 200, and the table
  // points at the embedded parts as if they were separate.
  EXPECT_EQ(at + where.desc_offsets[11] + 16, L[1].pBias);
  EXPECT_EQ(at + where.desc_offsets[11] + 200, L[1].pScale);
  // Guards against the kernel of layer "a" carrying over into layer "b".
  EXPECT_EQ(nullptr, L[1].kernel.desc);
}

TEST_F(MetadataParserTest, NetworkBuffersGetIdsGeometryQuantisationAndFill) {
  std::vector<uint8_t> bytes = two_layer_network().build();
  std::vector<_npu_layer_descriptor_t> clients = {client("conv"), client("zor_fc")};
  ASSERT_EQ(NPU_STS_SUCCESS, parse(bytes, clients));
  npu_legacy_meta_t* meta = npu_legacy_meta(&ctx_);
  EXPECT_EQ(0u, meta->num_net_inputs);  // class bit without flag bit, and not early metadata
  EXPECT_EQ(1u, meta->num_net_outputs);
  // Both counts must be nonzero; here they are 0 inputs and 1 output, as the message shows.
  EXPECT_EQ(NPU_STS_FAILURE, ParseNpuMetaTensorDescriptor(&ctx_));
  EXPECT_TRUE(sim_logged("Check ParseNpuMetaTensorDescriptor input parameters [0:1]"));

  // A buffer whose flags are 0 on a network input layer is that layer's network input.
  std::vector<uint8_t> fixed =
      blob()
          .add(legacy_test::network(2, 256, 64))
          .add(legacy_test::layer("conv", 1).u32(164, 3).u32(184, 8).u32(188, 4))
          .add(legacy_test::buffer("$in3", 0, 120, 16, tf8(0.5f, -128), {{1, 10}, {2, 4}, {3, 3}}))
          .add(legacy_test::layer("zor_fc", 2).u32(168, 5))
          .add(legacy_test::buffer("mid", 0x10000, 64, 0, tf8(1, 0), {{1, 8}, {2, 4}, {3, 2}}))
          .add(legacy_test::buffer("out", 0x20002, 32, 96, tf8(0.25f, -10),
                                   {{3, 32}, {1, 1}, {3, 1}, {2, 1}}))
          .build();
  // Parses into the context used above, so the counts and the table now describe the second blob.
  ASSERT_EQ(NPU_STS_SUCCESS, parse(fixed, clients));
  ASSERT_EQ(NPU_STS_SUCCESS, ParseNpuMetaTensorDescriptor(&ctx_));
  ASSERT_EQ(1u, ctx_.num_inputs);
  ASSERT_EQ(1u, ctx_.num_outputs);
  const _npu_buffer_v2_t& in = ctx_.inputs[0];
  // The 3 is taken from the name "$in3".
  EXPECT_EQ(3u, in.desc.BufferID);
  EXPECT_EQ(3u, in.desc.num_dims);
  EXPECT_EQ(NPU_DIM_X, in.desc.dims[0].dimtype);
  EXPECT_EQ(10u, in.desc.dims[0].length);
  // Stored length 10 less valid width 8 leaves 2. Strides use the stored length: 10 for the second
  // dimension and 10 x 4 = 40 for the third.
  EXPECT_EQ(2u, in.desc.dims[0].padding);
  EXPECT_EQ(8u, in.desc.dims[0].num_elements);
  EXPECT_EQ(10u, in.desc.dims[1].stride);
  EXPECT_EQ(40u, in.desc.dims[2].stride);
  // With scale 0.5 and offset -128 the range is 0.5 x (0 - 128) = -64 to 0.5 x (255 - 128) = 63.5.
  EXPECT_FLOAT_EQ(-64.0f, in.desc.quant.min);
  EXPECT_FLOAT_EQ(63.5f, in.desc.quant.max);
  EXPECT_EQ(120u, in.mem.size);
  EXPECT_NE(0u, in.mem.npu_address);
  const uint8_t* data = static_cast<const uint8_t*>(in.mem.cpu_address);
  // A fresh input is filled with 128, the quantised code for 0.0 under that offset, so padding
  // reads as zero and not as -64.
  for (uint32_t i = 0; i < in.mem.size; ++i) ASSERT_EQ(128, data[i]) << i;

  const _npu_buffer_v2_t& out = ctx_.outputs[0];
  EXPECT_EQ(NPU_FIXED_OUTPUT_ID, out.desc.BufferID);  // "out" carries no id
  EXPECT_EQ(32u, out.desc.dims[0].blockSize);         // blocked width
  EXPECT_EQ(32u, out.desc.dims[1].length);            // one block of 32 channels
  EXPECT_EQ(1u, ctx_.v1_positional_ids);
  EXPECT_TRUE(sim_logged("LAYER_TYPE_PARAM_OUT_BUF[0] - [0x40000000 - 32]"));
}

// Calls the buffer parser directly with a zeroed record. Format errors must be found before memory
// is allocated, which the null cpu_address confirms.
TEST_F(MetadataParserTest, BufferDescriptorRefusals) {
  struct row {
    std::vector<legacy_test::dim> dims;
    const char* logged;
  } rows[] = {
      {{{1, 4}, {2, 4}}, "Supported only 3D and 4D buffer formats - provided [2]"},
      {{{3, 32}, {2, 4}, {3, 1}, {1, 4}}, "Unsupported buffer dimension order detected 1.[2:1]"},
      {{{1, 4}, {2, 4}, {7, 4}}, "Unsupported buffer dimension type detected"},
  };
  for (const row& r : rows) {
    desc d = legacy_test::buffer("x", 0, 16, 0, tf8(1, 0), r.dims);
    _npu_buffer_v2_t rec;
    std::memset(&rec, 0, sizeof(rec));
    EXPECT_EQ(NPU_STS_FAILURE,
              ParseNpuMetaBufferDescriptor(d.bytes.data(), &rec, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(sim_logged(r.logged)) << r.logged;
    EXPECT_EQ(nullptr, rec.mem.cpu_address);
  }
  // A refused mapping frees the memory and reports no memory.
  desc d = legacy_test::buffer("x", 0, 16, 0, tf8(1, 0), {{1, 4}, {2, 2}, {3, 2}});
  _npu_buffer_v2_t rec;
  std::memset(&rec, 0, sizeof(rec));
  // The 4 x 2 x 2 buffer itself is valid, so the injected mapping error is the sole cause of the
  // failure.
  npu_sim_fail(npu_sim_kind::map_buf, EINVAL);
  EXPECT_EQ(NPU_STS_NO_MEMORY,
            ParseNpuMetaBufferDescriptor(d.bytes.data(), &rec, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(sim_logged("Problem in mapping buffer to NPU, size: 16"));
}

// Only code 1025 computes its maximum from scale and offset, 0.5 x (255 - 128) = 63.5; the others
// keep the stored 9.0. The unknown code 1026 returns an error, yet the remaining fields are still
// filled in.
TEST(MetadataQuant, CodesMapToDriverTypes) {
  const struct {
    uint32_t code, type;
    npu_sts_t status;
  } rows[] = {
      {0, NPU_QUANT_FLOAT, NPU_STS_SUCCESS},   {513, NPU_QUANT_FXP8, NPU_STS_SUCCESS},
      {514, NPU_QUANT_FXP16, NPU_STS_SUCCESS}, {1025, NPU_QUANT_TF8, NPU_STS_SUCCESS},
      {1028, NPU_QUANT_TF32, NPU_STS_SUCCESS}, {1026, NPU_QUANT_TFNONE, NPU_STS_INVALID_PARAM}};
  for (const auto& r : rows) {
    desc d(32, 292);
    quant q = tf8(0.5f, -128);
    q.code = r.code;
    q.max = 9.0f;
    q.fixed20 = 11;
    d.q(160, q);
    _quantize_cfg_t cfg;
    EXPECT_EQ(r.status, CopyQuantParams(&cfg, d.bytes.data() + 160)) << r.code;
    EXPECT_EQ(r.type, cfg.type) << r.code;
    EXPECT_EQ(r.type, GetQuantizationType(r.code));
    EXPECT_FLOAT_EQ(r.code == 1025 ? 63.5f : 9.0f, cfg.max) << r.code;
    EXPECT_EQ(11, cfg.fxp_offset);
  }
}

// In this blob the layers are descriptors 1 and 4, with buffers between and after them. The walk
// skips the buffers, starts at the first layer when given null and returns null after the last.
TEST_F(MetadataParserTest, ChainWalkAndImageDescription) {
  legacy_test::layout where;
  std::vector<uint8_t> bytes = two_layer_network().build(&where);
  const uint8_t* first = GetNextNpuLayerDescriptor(bytes.data(), nullptr);
  EXPECT_EQ(bytes.data() + where.desc_offsets[1], first);
  EXPECT_EQ(bytes.data() + where.desc_offsets[4], GetNextNpuLayerDescriptor(bytes.data(), first));
  EXPECT_EQ(nullptr, GetNextNpuLayerDescriptor(bytes.data(), bytes.data() + where.desc_offsets[4]));
  EXPECT_EQ(nullptr,
            GetNextNpuLayerDescriptor(bytes.data(), bytes.data() + 2));  // outside the chain
  EXPECT_EQ(2u, GetMetaDataLayersNum(bytes.data()));

  // No parse() runs in this test, so the request is filled in by hand; the image parser needs only
  // the model and its size.
  req_.model = bytes.data();
  req_.model_size = static_cast<uint32_t>(bytes.size());
  npu_img_meta_desc_t img;
  std::memset(&img, 0, sizeof(img));
  uint8_t image[4];
  ASSERT_EQ(NPU_STS_SUCCESS, ParseNpuMetaImgDescriptor(&req_, image, &img));
  // The caller's pointer is stored as it is, so four bytes suffice although the described buffer
  // has 120.
  EXPECT_EQ(image, img.data);
  EXPECT_EQ(120u, img.buffer_size);
  EXPECT_EQ(16u, img.data_offset);
  EXPECT_EQ(1025u, img.quant_code);
  EXPECT_FLOAT_EQ(-64.0f, img.min);
  EXPECT_EQ(NPU_STS_FAILURE, ParseNpuMetaImgDescriptor(nullptr, image, &img));
}

// Corruptions of one field each: refused with -1000 and no out-of-bounds read (sanitizers).
TEST_F(MetadataParserTest, CorruptedBlobsAreRefused) {
  legacy_test::layout where;
  const std::vector<uint8_t> good = two_layer_network().build(&where);
  // Writes the value in little-endian byte order, whatever the alignment of the offset.
  auto put = [](std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint32_t layer1 = where.desc_offsets[1];
  // Values near the top of the 32-bit range, such as 0xFFFFFF00, catch bounds checks that add
  // before comparing: adding 0x100 to it in 32 bits wraps to 0 and would look in range.
  struct row {
    const char* what;
    uint32_t at;
    uint32_t value;
  } rows[] = {
      {"metadata offset beyond the blob", 12, 0xFFFFFFF0u},
      {"chain size beyond the blob", where.meta_offset + 8, 0x7FFFFFFFu},
      {"descriptor size beyond the chain", layer1 + 4, 0x10000u},
      {"descriptor size below its header", layer1 + 4, 4},
      {"layer shorter than its fields", layer1 + 4, 100},
      {"layer parameters beyond the layer", layer1 + 172, 0xFFFFFF00u},
      {"layer count the chain cannot hold", where.desc_offsets[0] + 8, 0x40000000u},
      {"one layer declared, two present", where.desc_offsets[0] + 8, 1},
      {"unknown descriptor type", where.desc_offsets[2], 0x800},
      {"buffer shorter than its dimensions", where.desc_offsets[2] + 4, 200},
  };
  for (const row& r : rows) {
    // A fresh copy per row keeps the damage to a single field, so each refusal has one cause.
    std::vector<uint8_t> bytes = good;
    put(bytes, r.at, r.value);
    if (r.at == where.desc_offsets[2]) bytes[r.at + 2] = 0, bytes[r.at + 3] = 0;
    std::vector<_npu_layer_descriptor_t> clients = {client("conv"), client("zor_fc")};
    EXPECT_EQ(NPU_STS_FAILURE, parse(bytes, clients)) << r.what;
  }
  // Can be checked after the loop because the log is not cleared between rows.
  EXPECT_TRUE(sim_logged("Detected unsupported 0x800 descriptor - please update ZOR driver !"));
}

// The last layer without an output buffer leaves the output fields empty instead of crashing.
TEST_F(MetadataParserTest, LastLayerWithoutOutputBuffer) {
  std::vector<uint8_t> bytes =
      blob().add(legacy_test::network(1, 16)).add(legacy_test::layer("only")).build();
  std::vector<_npu_layer_descriptor_t> clients = {client("only")};
  ASSERT_EQ(NPU_STS_SUCCESS, parse(bytes, clients));
  EXPECT_EQ(0u, npu_legacy_meta(&ctx_)->output_size);
}

}  // namespace
