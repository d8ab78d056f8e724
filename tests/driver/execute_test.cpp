// Network execution on the simulated device: input placement and conversion, patch values,
// statistics, read-back, release of temporaries, and refused requests.
#include <errno.h>

#include <cstring>
#include <memory>
#include <vector>

#include "network_fixture.h"
#include "npu_execute.h"

using namespace net_test;

namespace {

// Six channels of 2 x 3 positions. The network keeps them as TF8 in blocks of four channels
// interleaved along X; clients use plain float or plain TF8.
constexpr uint32_t kC = 6, kH = 2, kW = 3, kBlock = 4;
// 2 * 3 * 4 = 24 elements. TF8 elements are one byte, so this is also a distance in bytes.
constexpr uint32_t kBlockedStride =
    kH * kW * kBlock;  // elements from one block of channels to the next
// Six channels need two blocks of four, so the buffer has 48 bytes for 36 elements. The other 12
// are the places of channels 6 and 7, which do not exist.
constexpr uint32_t kBlockedBytes = 2 * kBlockedStride;
constexpr uint32_t kElements = kC * kH * kW;
constexpr uint32_t kInputId = 3;

// A byte q stands for (q - 16) * 0.5, so 0 gives -8 and 255 gives 119.5, the min and max set here.
_quantize_cfg_t tf8_quant() {
  _quantize_cfg_t q;
  std::memset(&q, 0, sizeof q);
  q.type = NPU_QUANT_TF8;
  q.delta = 0.5f;
  q.min = -8.0f;
  q.max = 119.5f;
  q.offset = -16.0f;
  return q;
}

// Writes the dimensions from the outermost inwards, I, Y, X, although the strides are passed as X,
// Y, I. Strides count elements, and only X gets the block size.
void set_dims(_npu_buffer_desc_v2_t& d, uint32_t x_stride, uint32_t y_stride, uint32_t i_stride,
              uint32_t block) {
  d.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {kC, kH, kW};
  const uint32_t strides[3] = {i_stride, y_stride, x_stride};
  for (int k = 0; k < 3; ++k) {
    d.dims[k].dimtype = kinds[k];
    d.dims[k].length = lengths[k];
    d.dims[k].num_elements = lengths[k];
    d.dims[k].stride = strides[k];
    d.dims[k].blockSize = 1;
  }
  d.dims[2].blockSize = block;
}

// The network's record: blocked TF8 in ION memory mapped into the accelerator (the client's).
_npu_buffer_v2_t network_record(uint32_t id) {
  _npu_buffer_v2_t r;
  std::memset(&r, 0, sizeof r);
  r.mem.size = kBlockedBytes;
  EXPECT_EQ(npu_alloc_memory(&r.mem), NPU_STS_SUCCESS);
  // The pattern lets a test tell whether the driver wrote to the network's buffer at all.
  std::memset(r.mem.cpu_address, 0xEE, kBlockedBytes);
  EXPECT_EQ(ioctl_map_npu_buf(r.mem.fd, r.mem.size, &r.mem.npu_address), NPU_STS_SUCCESS);
  // One step in X passes the four channels of a block, a row is 3 * 4 = 12 elements, and the next
  // block of channels starts 24 further on.
  set_dims(r.desc, kBlock, kW * kBlock, kBlockedStride, kBlock);
  r.desc.quant = tf8_quant();
  r.desc.BufferID = id;
  return r;
}

// A client record over plain memory: float (4-byte) or TF8 (1-byte) elements, channel planes.
_npu_buffer_v2_t client_record(void* data, uint32_t bytes, uint32_t type, uint32_t id) {
  // The record borrows data, which must outlive it. The accelerator address and flags stay 0, so
  // the driver has to find memory the accelerator can reach. The size is passed separately so that
  // a test can declare a buffer too short.
  _npu_buffer_v2_t r;
  std::memset(&r, 0, sizeof r);
  r.mem.size = bytes;
  r.mem.cpu_address = data;
  set_dims(r.desc, 1, kW, kH * kW, 1);
  r.desc.quant = tf8_quant();
  r.desc.quant.type = type;
  r.desc.BufferID = id;
  return r;
}

// Each value lies exactly on the TF8 grid, so converting to bytes and back loses nothing and tests
// may compare floats with ==. Element 1, for example, is byte 37 or 10.5. As 37 is odd, no two of
// the 36 elements are equal, and a misplaced one shows.
float value_of(uint32_t k) { return -8.0f + 0.5f * static_cast<float>((k * 37) % 256); }
// The place within the block comes first, then the block, row and column. Channel 5 at y 1, x 2
// gives 1 + 24 + 12 + 8 = 45.
uint32_t blocked_offset(uint32_t c, uint32_t y, uint32_t x) {
  return c % kBlock + (c / kBlock) * kBlockedStride + y * kW * kBlock + x * kBlock;
}

// A loaded network with one input and one output, and a float request that is ready to execute.
// req_ points at in_ and out_, so a test can change those records in place or hang others into the
// request. ctx_ belongs to the driver and is stale once its network is unloaded.
class ExecuteTest : public network_test {
 protected:
  void SetUp() override {
    network_test::SetUp();
    for (uint32_t k = 0; k < kElements; ++k) input_[k] = value_of(k);
    objects_.reset(new client_objects(1));
    objects_->inputs[0] = network_record(kInputId);
    objects_->outputs[0] = network_record(kOutputId);
    handle_ = load(*objects_);
    ASSERT_NE(handle_, 0u);
    ctx_ = npu_get_network_entry(handle_);
    ASSERT_NE(ctx_, nullptr);
    in_ = client_record(input_, sizeof input_, NPU_QUANT_FLOAT, kInputId);
    out_ = client_record(output_, sizeof output_, NPU_QUANT_FLOAT, kOutputId);
    req_ = single_request<npu_execute_network_v2_param_t>(handle_, &in_, &out_);
    // The simulated execution copies the 48 input bytes to the output. Results can therefore be
    // checked against the input.
    play_copy(kInputId, kOutputId, kBlockedBytes);
    // Loading the network leaves requests and log entries too; from here on the records hold what
    // the test itself causes.
    npu_sim_clear_requests();
    npu_sim_clear_log();
  }
  void TearDown() override {
    // The base comes first: the network works on the memory of objects_, which must stay until the
    // fixture has finished with the driver.
    network_test::TearDown();
    objects_.reset();
  }
  std::vector<npu_sim_request> executions() const {
    return npu_sim_requests(npu_sim_kind::exec_network_v2);
  }
  // Looks through ctx_ at the time of the call, so it follows when a test moves ctx_ to another
  // network.
  const _npu_buffer_v2_t& net_in() const { return ctx_->inputs[0]; }
  const _npu_buffer_v2_t& net_out() const { return ctx_->outputs[0]; }
  // Walks the network's list of buffers whose release was put off until after the call that
  // allocated them.
  uint32_t delayed_count() const {
    uint32_t n = 0;
    for (const npu_delayed_buffer_t* d = ctx_->delayed_free; d != nullptr; d = d->next) ++n;
    return n;
  }

  std::unique_ptr<client_objects> objects_;
  uint32_t handle_ = 0;
  npu_network_context_t* ctx_ = nullptr;
  float input_[kElements];
  float output_[kElements] = {};
  _npu_buffer_v2_t in_, out_;
  npu_execute_network_v2_param_t req_;
};

TEST_F(ExecuteTest, FloatInputIsConvertedExecutedAndConvertedBack) {
  npu_sim_stats_script script;
  // 1920 ticks must come out as 100 in the profile, that is 19.2 ticks per unit. The layers' 192,
  // 384 and 96 ticks become 10, 20 and 5.
  script.total_ticks = 1920;
  script.layer_ticks = {192, 384, 96};
  script.timing[0] = 7, script.timing[1] = 8, script.timing[2] = 9;
  npu_sim_set_stats_script(script);
  // One entry for the whole execution, three for the layers, and a last one whose memory takes the
  // three kernel timing words.
  npu_layer_profile_t profile[5] = {};
  req_.layer_profile = profile;
  req_.flags = NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING;

  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);

  // The input sits quantised in the network's blocked layout: channel 5 in the second block.
  const uint8_t* n = static_cast<const uint8_t*>(net_in().mem.cpu_address);
  EXPECT_EQ(blocked_offset(5, 0, 0), 1u + kBlockedStride);
  // The float at position k was made from byte k * 37 % 256, so the conversion has to restore
  // exactly that byte at its blocked place.
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        EXPECT_EQ(n[blocked_offset(c, y, x)], ((c * kH * kW + y * kW + x) * 37) % 256);

  const std::vector<npu_sim_request> exec = executions();
  ASSERT_EQ(exec.size(), 1u);
  const auto rec = exec[0].as<npu_kiv_exec_network_v2_t>();
  EXPECT_EQ(rec.network_handle, handle_);
  EXPECT_EQ(rec.flags, 0x200u | 0x400u);
  ASSERT_EQ(exec[0].patch_values.size(), 2u);
  // Inputs come before outputs in the patch list. The input's value is the address of the
  // network's own buffer, where the conversion put the data.
  EXPECT_EQ(exec[0].patch_values[0].id, kInputId);
  EXPECT_EQ(exec[0].patch_values[0].value, net_in().mem.npu_address);
  EXPECT_EQ(exec[0].patch_values[1].id, kOutputId);
  // The output goes to a temporary whose address the test cannot know, but it must have one.
  EXPECT_NE(exec[0].patch_values[1].value, 0u);
  EXPECT_LE(rec.stats_size, ctx_->stats_size);

  for (uint32_t k = 0; k < kElements; ++k) EXPECT_EQ(output_[k], input_[k]) << k;
  EXPECT_EQ(out_.desc.quant.delta, 0.5f);
  EXPECT_EQ(out_.desc.quant.type, NPU_QUANT_FLOAT);

  EXPECT_EQ(profile[0].stop, 100u);
  // Layer times are running sums: each layer starts where the one before stopped, giving 0 to 10,
  // 10 to 30 and 30 to 35.
  const uint64_t layers[3][2] = {{0, 10}, {10, 30}, {30, 35}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(profile[k + 1].start, layers[k][0]);
    EXPECT_EQ(profile[k + 1].stop, layers[k][1]);
  }
  uint32_t timing[3];
  std::memcpy(timing, &profile[4], sizeof timing);
  EXPECT_EQ(timing[2], 9u);

  // Buffers the call allocated for itself wait on the delayed list, flagged as the driver's.
  EXPECT_EQ(in_.mem.flags & 0x3000u, 0x3000u);
  // One temporary for the input and one for the output.
  EXPECT_EQ(delayed_count(), 2u);
  EXPECT_TRUE(sim_logged("* NPU_Stats: npu_execute_network(): NPU + kernel : "));
}

TEST_F(ExecuteTest, StatisticsSizeSentNeverExceedsTheBuffer) {
  req_.flags =
      NPU_STATS_BASIC | NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING;  // 8 + 20 + 12 bytes
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  // The three groups add up to 40 bytes, but the kernel is told the size of the network's
  // statistics buffer and so cannot write past its end.
  EXPECT_EQ(executions().at(0).as<npu_kiv_exec_network_v2_t>().stats_size, ctx_->stats_size);
}

TEST_F(ExecuteTest, DirectInputInAcceleratorMemoryIsReadInPlace) {
  // A TF8 client buffer of the network's layout, allocated through the driver.
  _npu_buffer_v2_t direct = net_in();
  // The copied record still names the network's own memory. Clearing this part keeps the layout
  // and makes the driver allocate a separate buffer.
  std::memset(&direct.mem, 0, sizeof direct.mem);
  npu_alloc_buffer_v2_req_t a = {handle_, &direct, NPU_ALLOC_FLAG_NO_DSP};
  ASSERT_EQ(npu_alloc_buffer_v2(&a), NPU_STS_SUCCESS);
  std::memset(direct.mem.cpu_address, 0x42, direct.mem.size);
  req_.inputs = &direct;
  req_.flags = NPU_EXEC_FLAG_DIRECT_INPUT;
  npu_sim_clear_requests();

  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  EXPECT_EQ(executions().at(0).patch_values.at(0).value, direct.mem.npu_address);
  EXPECT_EQ(static_cast<const uint8_t*>(net_in().mem.cpu_address)[0], 0xEE);  // nothing copied
  // The bytes 0x42 are 66, and (66 - 16) * 0.5 = 25 in each output element, which also proves that
  // the accelerator read the client's buffer.
  for (uint32_t k = 0; k < kElements; ++k) ASSERT_EQ(output_[k], (0x42 - 16) * 0.5f);
  npu_free_buffer_v2_req_t f = {handle_, &direct};
  EXPECT_EQ(npu_free_buffer_v2(&f), NPU_STS_SUCCESS);
}

TEST_F(ExecuteTest, DirectInputWithoutAddressIsCopiedByteForByte) {
  uint8_t bytes[kBlockedBytes];
  for (uint32_t k = 0; k < kBlockedBytes; ++k) bytes[k] = static_cast<uint8_t>(k);
  _npu_buffer_v2_t raw =
      client_record(bytes, sizeof bytes, NPU_QUANT_FLOAT, kInputId);  // type not used
  req_.inputs = &raw;
  req_.flags = NPU_EXEC_FLAG_DIRECT_INPUT;
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  // The whole 48 bytes arrive unchanged, including the 12 that belong to no channel. A float
  // record would otherwise have been converted.
  EXPECT_EQ(std::memcmp(net_in().mem.cpu_address, bytes, kBlockedBytes), 0);
}

TEST_F(ExecuteTest, RawOutputKeepsTheNetworksBytesAndDescription) {
  uint8_t bytes[kBlockedBytes] = {};
  _npu_buffer_v2_t raw = client_record(bytes, sizeof bytes, NPU_QUANT_FLOAT, kOutputId);
  req_.outputs = &raw;
  req_.flags = NPU_EXEC_FLAG_RAW_OUTPUT;
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  // The simulated execution copied input to output, so the network's input buffer holds the bytes
  // to expect.
  EXPECT_EQ(std::memcmp(bytes, net_in().mem.cpu_address, kBlockedBytes), 0);
  // The client described its buffer as plain float, which raw bytes are not. The driver therefore
  // replaces the description with the network's, blocked layout included.
  EXPECT_EQ(std::memcmp(&raw.desc, &net_out().desc, sizeof raw.desc), 0);
}

TEST_F(ExecuteTest, OutputIntoTheClientsAcceleratorBuffer) {
  // The client's float buffer is mapped: the accelerator writes it, the driver converts in place.
  _npu_buffer_v2_t own = client_record(nullptr, sizeof output_, NPU_QUANT_FLOAT, kOutputId);
  ASSERT_EQ(npu_alloc_memory(&own.mem), NPU_STS_SUCCESS);
  ASSERT_EQ(ioctl_map_npu_buf(own.mem.fd, own.mem.size, &own.mem.npu_address), NPU_STS_SUCCESS);
  req_.outputs = &own;
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  // The accelerator gets the client's own address, so no temporary stands between it and this
  // buffer.
  EXPECT_EQ(value_with_id(executions().at(0).patch_values, kOutputId)->value, own.mem.npu_address);
  EXPECT_EQ(std::memcmp(own.mem.cpu_address, input_, sizeof input_), 0);
  EXPECT_EQ(npu_free_memory(&own.mem), NPU_STS_SUCCESS);
}

TEST_F(ExecuteTest, DirectTemporariesAreReleasedByTheCall) {
  // 0x1000 without 0x2000: plain ION memory for this call only. The input still reaches the
  // accelerator through the network's own buffer, where the conversion put it.
  in_.mem.npu_address = 1;
  in_.mem.flags = NPU_MEM_FLAG_PER_EXECUTION;
  out_.mem.npu_address = 1;
  out_.mem.flags = NPU_MEM_FLAG_PER_EXECUTION;
  // Taken before the call to compare afterwards: unlike temporaries on the delayed list, these
  // must be unmapped and freed by the time the call returns.
  const unsigned mapped = npu_sim_mapped_buffers();
  const unsigned bufs = npu_sim_live_dma_bufs();
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  EXPECT_EQ(executions().at(0).patch_values.at(0).value, net_in().mem.npu_address);
  for (uint32_t k = 0; k < kElements; ++k) ASSERT_EQ(output_[k], input_[k]);
  EXPECT_EQ(npu_sim_mapped_buffers(), mapped);
  EXPECT_EQ(npu_sim_live_dma_bufs(), bufs);
  EXPECT_EQ(delayed_count(), 0u);
}

// A client buffer in its own ION memory (CPU-mapped, no accelerator address) gets a temporary for
// the call. When the temporary cannot be had, the client's memory is neither queued for release
// nor released with the network.
TEST_F(ExecuteTest, FailedTemporaryLeavesTheClientsMemoryAlone) {
  // A temporary is allocated, mapped for the CPU and mapped for the accelerator. Failing each step
  // in turn covers the clean-up after nothing, one or two of them succeeded.
  const npu_sim_kind failing[] = {npu_sim_kind::ion_alloc, npu_sim_kind::mmap,
                                  npu_sim_kind::map_buf};
  // Copies of the client's records as they were before the call. They serve for comparison, and
  // for freeing the memory at the end of the test.
  std::vector<npu_memory_t> client;
  for (bool output : {false, true})
    for (npu_sim_kind kind : failing) {
      SCOPED_TRACE(testing::Message()
                   << (output ? "output" : "input") << " kind " << static_cast<int>(kind));
      _npu_buffer_v2_t& u = output ? out_ : in_;
      u.mem.npu_address = 0;
      u.mem.flags = 0;
      ASSERT_EQ(npu_alloc_memory(&u.mem), NPU_STS_SUCCESS);
      client.push_back(u.mem);
      if (!output) std::memcpy(u.mem.cpu_address, input_, sizeof input_);
      // The input comes first and takes a temporary of its own.
      npu_sim_fail(kind, ENOMEM, output ? 2 : 1);
      EXPECT_NE(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
      EXPECT_FALSE(queued_for_release(ctx_, client.back()));
      // The record must name the client's memory again and not the temporary that failed, or the
      // client would lose its buffer.
      EXPECT_EQ(u.mem.cpu_address, client.back().cpu_address);
      EXPECT_EQ(u.mem.fd, client.back().fd);
      // Leaves the record on the first client buffer, which holds the input values. While the
      // output cases run, in_ is thus a valid input that takes a temporary.
      u.mem = client.front();
    }
  // Unloading comes before the check, because a client buffer wrongly tied to the network would be
  // released at this point.
  ASSERT_EQ(npu_unload_network(handle_), NPU_STS_SUCCESS);
  for (npu_memory_t& m : client) {
    expect_client_memory_intact(m);
    npu_free_memory(&m);
  }
}

// One object set loaded twice: unloading the first network leaves the memory of the inputs and
// outputs that the second still uses, and the second executes through it.
TEST_F(ExecuteTest, ObjectSetLoadedTwiceKeepsItsMemoryForTheOther) {
  const uint32_t second = load(*objects_);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(npu_unload_network(handle_), NPU_STS_SUCCESS);
  expect_client_memory_intact(objects_->inputs[0].mem);
  expect_client_memory_intact(objects_->outputs[0].mem);
  // The old context went with the first network. net_in, net_out and the request must refer to the
  // second one from here on.
  ctx_ = npu_get_network_entry(second);
  ASSERT_NE(ctx_, nullptr);
  req_.handle = second;
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  for (uint32_t k = 0; k < kElements; ++k) EXPECT_EQ(output_[k], input_[k]) << k;
}

TEST_F(ExecuteTest, BatchCarriesSizesAndTheCount) {
  req_.flags = NPU_EXEC_FLAG_BATCH;
  req_.batch = 4;
  ASSERT_EQ(npu_execute_network_v2(&req_), NPU_STS_SUCCESS);
  const std::vector<npu_kiv_patch_value_t> v = executions().at(0).patch_values;
  // With the batch flag the entries carry sizes in place of buffer ids, 48 for input and output.
  // An additional third entry has the count 4 as its id and repeats the input's address.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].id, kBlockedBytes);
  EXPECT_EQ(v[1].id, kBlockedBytes);
  EXPECT_EQ(v[2].id, 4u);
  EXPECT_EQ(v[2].value, v[0].value);
  EXPECT_EQ(executions().at(0).as<npu_kiv_exec_network_v2_t>().flags & 0x10u, 0x10u);
  EXPECT_TRUE(
      sim_logged("* NPU_Stats: npu_execute_network(): Effective Inference Time with batch of 4: "));
  EXPECT_TRUE(sim_logged("NPU + kernel Effective Inference Time with batch of 4: "));
}

TEST_F(ExecuteTest, FailedStatisticsAfterASuccessfulExecution) {
  npu_sim_stats_script script;
  script.total_ticks = 1920;
  // Ten layers are reported where the network has three, so the kernel timing words would start
  // behind the end of the statistics buffer and cannot be read.
  script.layer_ticks.assign(
      10, 1);  // more layers than the network: the timing words lie beyond the buffer
  npu_sim_set_stats_script(script);
  npu_layer_profile_t profile[5] = {};
  req_.layer_profile = profile;
  req_.flags = NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING;
  // The return value reports the statistics and not the execution: a caller who sees this failure
  // still has valid results in its output.
  EXPECT_EQ(npu_execute_network_v2(&req_), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("Execute success with stat processing error"));
  for (uint32_t k = 0; k < kElements; ++k)
    ASSERT_EQ(output_[k], input_[k]);  // results still delivered
}

TEST_F(ExecuteTest, KernelFailureReleasesAndIsReturned) {
  // The input asks for a temporary that lives for this call, the output does not. A failed
  // execution has to treat the two as a successful one would.
  in_.mem.npu_address = 1;
  in_.mem.flags = NPU_MEM_FLAG_PER_EXECUTION;
  const unsigned mapped = npu_sim_mapped_buffers();
  npu_sim_fail(npu_sim_kind::exec_network_v2, EIO);
  EXPECT_EQ(npu_execute_network_v2(&req_), NPU_STS_IO_ERROR);
  EXPECT_EQ(npu_sim_mapped_buffers(),
            mapped + 1);  // only the output's temporary, queued for release
  EXPECT_EQ(delayed_count(), 1u);
}

TEST_F(ExecuteTest, UnknownNetworkAndMalformedRequestsAreRefused) {
  EXPECT_EQ(npu_execute_network_v2(nullptr), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(sim_logged("pExecuteNetworkParam is NULL"));

  req_.handle = handle_ + 100;
  // An unknown handle gives NPU_STS_FAILURE here, while malformed requests give
  // NPU_STS_INVALID_PARAM.
  EXPECT_EQ(npu_execute_network_v2(&req_), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("Invalid network"));
  EXPECT_TRUE(sim_logged("Cant find network context"));
  req_.handle = handle_;

  // One byte less than the 48 the network needs, to test the exact limit.
  uint8_t small[kBlockedBytes - 1] = {};
  _npu_buffer_v2_t two[2] = {in_, in_};
  _npu_buffer_v2_t short_tf8 = client_record(small, sizeof small, NPU_QUANT_TF8, kInputId);
  // 140 bytes, one float short of the 144 its dimensions describe.
  _npu_buffer_v2_t short_float =
      client_record(input_, sizeof input_ - 4, NPU_QUANT_FLOAT, kInputId);
  _npu_buffer_v2_t own_out = client_record(small, sizeof small, NPU_QUANT_TF8, kOutputId);
  // With an accelerator address the record counts as the client's own output buffer, which the
  // accelerator would write directly. A buffer that is too short would then be overrun.
  own_out.mem.npu_address = net_out().mem.npu_address;
  own_out.desc.quant = tf8_quant();
  struct refused {
    const char* what;
    int32_t num_inputs;
    _npu_buffer_v2_t* input;
    _npu_buffer_v2_t* output;
    uint32_t flags;
  } cases[] = {
      {"more inputs than the network", 2, two, &out_, 0},
      {"no inputs", 0, nullptr, &out_, 0},
      {"negative count", -1, &in_, &out_, 0},
      {"direct input shorter than the network's", 1, &short_tf8, &out_, NPU_EXEC_FLAG_DIRECT_INPUT},
      {"float input shorter than its description", 1, &short_float, &out_, 0},
      {"own output shorter than the network's", 1, &in_, &own_out, 0},
      {"raw output shorter than the network's", 1, &in_, &own_out, NPU_EXEC_FLAG_RAW_OUTPUT},
  };
  for (const refused& c : cases) {
    req_.num_inputs = c.num_inputs;
    req_.inputs = c.input;
    req_.outputs = c.output;
    req_.flags = c.flags;
    EXPECT_EQ(npu_execute_network_v2(&req_), NPU_STS_INVALID_PARAM) << c.what;
  }
  // The refusals must come before the kernel is asked: none of the bad requests, the unknown
  // handle included, led to an execution.
  EXPECT_TRUE(executions().empty());
}

TEST_F(ExecuteTest, OlderRequestIsAdaptedToTheNetworksChannels) {
  // Interleaved TF8 image records (channel innermost) of the older interface.
  uint8_t in_bytes[kElements], out_bytes[kElements] = {};
  for (uint32_t k = 0; k < kElements; ++k) in_bytes[k] = static_cast<uint8_t>(k * 5);
  npu_buffer_v1_t oin, oout;
  // The older record has width and height but no channel count; the driver takes the six channels
  // from the network.
  std::memset(&oin, 0, sizeof oin);
  oin.dims = 3;
  oin.width = kW;
  oin.height = kH;
  oin.quant = tf8_quant();
  oin.size = sizeof in_bytes;
  oin.data = in_bytes;
  oout = oin;
  oout.data = out_bytes;
  npu_execute_network_param_t r = single_request<npu_execute_network_param_t>(handle_, &oin, &oout);
  ASSERT_EQ(npu_execute_network(&r), NPU_STS_SUCCESS);
  const uint8_t* n = static_cast<const uint8_t*>(net_in().mem.cpu_address);
  // Position y 1, x 2, channel 5 is byte (1 * 3 + 2) * 6 + 5 = 35 of the interleaved image and
  // byte 45 of the blocked one. Both sides have the same quantisation, so the value 175 moves over
  // unchanged.
  EXPECT_EQ(n[blocked_offset(5, 1, 2)], in_bytes[(1 * kW + 2) * kC + 5]);
  EXPECT_EQ(std::memcmp(out_bytes, in_bytes, kElements), 0);

  r.handle = handle_ + 100;
  // The older call answers an unknown handle with NPU_STS_INVALID_PARAM, unlike
  // npu_execute_network_v2.
  EXPECT_EQ(npu_execute_network(&r), NPU_STS_INVALID_PARAM);
}

TEST_F(ExecuteTest, ThinRoadSendsTheClientsAddresses) {
  // Copies of the network's records, complete with accelerator addresses. This call sends such
  // addresses as they are and requests no statistics.
  _npu_buffer_v2_t in = net_in(), out = net_out();
  req_.inputs = &in;
  req_.outputs = &out;
  ASSERT_EQ(npu_execute_network_v2_ext(&req_), NPU_STS_SUCCESS);
  const npu_sim_request e = executions().at(0);
  const auto rec = e.as<npu_kiv_exec_network_v2_t>();
  EXPECT_EQ(rec.flags, 0u);
  EXPECT_EQ(rec.stats_size, 0u);
  ASSERT_EQ(e.patch_values.size(), 2u);
  EXPECT_EQ(e.patch_values[0].value, in.mem.npu_address);
  EXPECT_EQ(e.patch_values[0].id, kInputId);
  EXPECT_EQ(e.patch_values[1].id, kOutputId);

  npu_layer_profile_t profile[1];
  // A copy, so that each refused variation starts from the request that has just worked.
  npu_execute_network_v2_param_t none = req_;
  none.num_outputs = 0;
  EXPECT_EQ(npu_execute_network_v2_ext(&none), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged(
      "Invalid number of input/output buffers, num input: 1 num output 0, must be at least 1"));
  none = req_;
  none.layer_profile = profile;
  EXPECT_EQ(npu_execute_network_v2_ext(&none), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("npu_execute_network_v2_ext does not support pLayerProfile"));
  // req_ points at out, so this alone makes the request too short by one byte.
  out.mem.size -= 1;
  EXPECT_EQ(npu_execute_network_v2_ext(&req_), NPU_STS_INVALID_PARAM);
  // Still the one execution from the start; the three refused calls sent nothing.
  EXPECT_EQ(executions().size(), 1u);
}

TEST(PrepareBufFormatVer2Test, OlderRecordsBecomeThreeDimensions) {
  uint8_t data[4];
  npu_buffer_v1_t old;
  std::memset(&old, 0, sizeof old);
  old.data = data;
  old.size = 24;
  old.npu_address = 0x1000;
  old.fd = 5;
  old.format = 6;
  old.width = 4;
  old.height = 2;
  old.quant = tf8_quant();
  _npu_buffer_v2_t n;
  // Of the values tried here, the function accepts 3 and 0. The -1 goes through an unsigned field
  // and must still be refused.
  const int32_t refused_types[] = {1, -1};
  for (int32_t t : refused_types) {
    old.dims = static_cast<uint32_t>(t);
    EXPECT_EQ(PrepareBufFormatVer2(&old, &n, 3), NPU_STS_INVALID_PARAM) << t;
  }
  old.dims = 3;
  EXPECT_EQ(PrepareBufFormatVer2(nullptr, &n, 3), NPU_STS_INVALID_PARAM);
  old.data = nullptr;
  EXPECT_EQ(PrepareBufFormatVer2(&old, &n, 3), NPU_STS_INVALID_PARAM);
  old.data = data;

  // The refused calls may have left anything in n, so the conversion starts from a cleared record.
  std::memset(&n, 0, sizeof n);
  ASSERT_EQ(PrepareBufFormatVer2(&old, &n, 3), NPU_STS_SUCCESS);
  EXPECT_EQ(n.mem.cpu_address, data);
  EXPECT_EQ(n.mem.size, 24u);
  EXPECT_EQ(n.mem.npu_address, 0x1000u);
  EXPECT_EQ(n.mem.fd, 5);
  EXPECT_EQ(n.desc.format, 6u);
  ASSERT_EQ(n.desc.num_dims, 3u);
  // Kind, length and stride of an interleaved image: channels lie next to each other, a pixel is 3
  // elements wide, and a row is 4 * 3 = 12. Two rows make the 24 bytes given as size.
  const uint32_t expect[3][3] = {{NPU_DIM_I, 3, 1}, {NPU_DIM_X, 4, 3}, {NPU_DIM_Y, 2, 12}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(n.desc.dims[k].dimtype, expect[k][0]);
    EXPECT_EQ(n.desc.dims[k].length, expect[k][1]);
    EXPECT_EQ(n.desc.dims[k].stride, expect[k][2]);
    EXPECT_EQ(n.desc.dims[k].blockSize, 1u);
    EXPECT_EQ(n.desc.dims[k].element_size, 1u);
  }
  EXPECT_EQ(n.desc.quant.delta, 0.5f);

  // Memory is still described, but num_dims stays 0, so a caller cannot rely on dimensions after a
  // successful return.
  old.dims = 0;  // type 0: the memory record only
  std::memset(&n, 0, sizeof n);
  ASSERT_EQ(PrepareBufFormatVer2(&old, &n, 3), NPU_STS_SUCCESS);
  EXPECT_EQ(n.mem.cpu_address, data);
  EXPECT_EQ(n.desc.num_dims, 0u);
}

}  // namespace
