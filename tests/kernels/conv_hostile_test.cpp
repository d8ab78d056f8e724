/*
 * Feeds convolution and deconvolution kernels bad parameters, zero or huge layer sizes and a
 * cached row they must reject, and expects an error status, an empty candidate list or a bounded
 * search. Kernels come from small factories, are configured through the shared fixture and are
 * then driven through get_param_space, set_param and the light initialize(false). The hardware
 * version is global state, so each test holds an hw_version_scope for as long as its kernels are
 * in use.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "conv/npu_kernel_deconv_loopb_tnti.h"
#include "conv/npu_kernel_deconv_loopb_tnti_numkxky.h"
#include "conv/npu_kernel_deconv_loopc_tnti.h"
#include "conv_layer_fixture.h"
#include "npu_lut_param.h"
#include "npu_perf_model_lut.h"
#include "npu_perf_result.h"
#include "npu_section_status.h"

namespace {

// One kernel type under test. make returns a new kernel that the caller owns, and ids decides
// which rows of the bad-value table apply to it.
struct family {
  const char* name;
  std::function<npu_kernel*()> make;  // configured for a small layer
  std::vector<uint32_t> ids;          // parameters the family reads
};

const conv_layer kConv{16, 16, 64, 16, 16, 64, 3, 3, 1, 1, 1, 1};
const conv_layer kImage{32, 16, 3, 32, 16, 32, 3, 3, 1, 1, 1, 1};
const deconv_layer kDeconv{8, 8, 64, 16, 16, 64, 2, 2, 2, 2, 1, 1};

// The layer is a template argument, so each instance is a plain function without parameters that
// fits family::make. This needs L to have static storage, as the constants above do.
template <typename K, const conv_layer& L>
npu_kernel* conv_kernel() {
  K* k = new K("L");
  configure_conv(*k, L);
  return k;
}

template <typename K>
npu_kernel* deconv_kernel() {
  K* k = new K("D");
  configure_deconv(*k, kDeconv);
  return k;
}

// An id belongs in a list only if the kernel reads it: the test expects every listed parameter to
// cause a refusal when bad, and an ignored one would not. The tnti list therefore lacks 4 and 5,
// which kxky has.
std::vector<family> families() {
  const std::vector<uint32_t> tnti = {0, 1, 2, 3, 6, 7, 8, 9};
  const std::vector<uint32_t> kxky = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  return {
      {"loopb", conv_kernel<npu_kernel_conv_loopb_tnti, kConv>, tnti},
      {"loopc", conv_kernel<npu_kernel_conv_loopc_tnti_kxky, kConv>, kxky},
      {"txtn", conv_kernel<npu_kernel_conv_loopc_txtn, kImage>, {6, 8}},
      {"xtiling", conv_kernel<npu_kernel_conv_loopc_txtn_xtiling, kImage>, {0, 1, 6, 8}},
      {"deconv_b", deconv_kernel<npu_kernel_deconv_loopb_tnti>, tnti},
      {"deconv_c", deconv_kernel<npu_kernel_deconv_loopc_tnti>, kxky},
      {"numkxky", deconv_kernel<npu_kernel_deconv_loopb_tnti_numkxky>, kxky},
  };
}

bool reads(const family& f, uint32_t id) {
  for (uint32_t i : f.ids)
    if (i == id) return true;
  return false;
}

}  // namespace

// Cached or hand-set values that would reach divisions, ring strides or truncated layouts: a
// status, never a crash (run under the sanitizers).
TEST(ConvHostile, ParameterSetsGiveAStatus) {
  // Besides zeros, the rows hold values that break a relation, such as 16 input channels with 32
  // MACs, and values near the 32-bit limit. 0xFFFFFFE0 is a multiple of 32, so a divisibility
  // check alone lets it through, and adding 32 wraps it to 0.
  const struct {
    uint32_t id, value;
    const char* what;
  } bad[] = {
      {NPU_PARAM_XOUT_SLICE, 0, "xout 0"},
      {NPU_PARAM_YOUT_SLICE, 0, "yout 0"},
      {NPU_PARAM_NO_SLICE, 0, "no 0"},
      {NPU_PARAM_NI_SLICE, 0, "ni 0"},
      {NPU_PARAM_KX_SLICE, 0, "kx 0"},
      {NPU_PARAM_KY_SLICE, 0, "ky 0"},
      {NPU_PARAM_I_BUF, 0, "i_buf 0"},
      {NPU_PARAM_K_BUF, 0, "k_buf 0"},
      {NPU_PARAM_O_BUF, 0, "o_buf 0"},
      {NPU_PARAM_O_BUF, NPU_PARAM_UNSET, "o_buf unset"},
      {NPU_PARAM_NUM_MACS, 0, "macs 0"},
      {NPU_PARAM_NUM_MACS, 48, "macs 48"},
      {NPU_PARAM_NI_SLICE, 16, "ni 16 with 32 MACs"},
      {NPU_PARAM_NO_SLICE, 48, "no 48"},
      {NPU_PARAM_XOUT_SLICE, 0x7FFFFFFF, "huge xout"},
      {NPU_PARAM_YOUT_SLICE, 0xFFFFFFF0, "huge yout"},
      {NPU_PARAM_NO_SLICE, 0xFFFFFFE0, "huge no"},
      {NPU_PARAM_NI_SLICE, 0xFFFFFFE0, "huge ni"},
      {NPU_PARAM_KY_SLICE, 0xFFFFFFFF - 1, "huge ky"},
      {NPU_PARAM_I_BUF, 0xFFFFFFF0, "huge i_buf"},
  };
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    for (const family& f : families()) {
      for (const auto& b : bad) {
        if (!reads(f, b.id)) continue;
        // The txtn kernels take two output buffers when none is set.
        if (b.value == NPU_PARAM_UNSET && reads(f, NPU_PARAM_O_BUF) && !reads(f, NPU_PARAM_K_BUF))
          continue;
        // A new kernel for each row keeps one bad value from affecting the next case.
        std::unique_ptr<npu_kernel> k(f.make());
        // Start from a valid candidate.
        const std::vector<npu_param_value_set> sets = k->get_param_space();
        bool valid = false;
        // Stops at the first set that initialises; evaluate leaves its values in the kernel, so
        // they are the base for the change below.
        for (const npu_param_value_set& s : sets)
          if ((valid = evaluate(*k, s) == 0)) break;
        ASSERT_TRUE(valid) << f.name;
        // Only this value differs from the accepted set, so a refusal can be traced to it.
        k->set_param(b.id, b.value);
        EXPECT_NE(NPU_SECTION_OK, k->initialize(false))
            << f.name << ": " << b.what << " v" << version;
      }
    }
  }
}

// Zeros from the model: no candidate, and a light initialisation refuses the layer.
TEST(ConvHostile, ZeroGeometryGivesNoCandidates) {
  hw_version_scope hw(NPU_VERSION_2_0);
  const std::function<void(conv_layer&)> zero[] = {
      [](conv_layer& l) { l.sx = 0; },    [](conv_layer& l) { l.sy = 0; },
      [](conv_layer& l) { l.in_x = 0; },  [](conv_layer& l) { l.out_y = 0; },
      [](conv_layer& l) { l.kx = 0; },    [](conv_layer& l) { l.in_c = 0; },
      [](conv_layer& l) { l.out_c = 0; },
  };
  const std::function<npu_kernel_conv*()> makers[] = {
      [] { return new npu_kernel_conv_loopb_tnti("L"); },
      [] { return new npu_kernel_conv_loopc_tnti_kxky("L"); },
      [] { return new npu_kernel_conv_loopc_txtn("L"); },
      [] { return new npu_kernel_conv_loopc_txtn_xtiling("L"); },
      [] { return new npu_kernel_deconv_loopb_tnti("D"); },
      [] { return new npu_kernel_deconv_loopc_tnti("D"); },
      [] { return new npu_kernel_deconv_loopb_tnti_numkxky("D"); },
  };
  for (size_t mi = 0; mi < sizeof(makers) / sizeof(makers[0]); ++mi) {
    for (size_t zi = 0; zi < sizeof(zero) / sizeof(zero[0]); ++zi) {
      std::unique_ptr<npu_kernel_conv> k(makers[mi]());
      // The layer is copied afresh for each pair, so exactly one field is zero at a time. The
      // failure message gives the kernel index, then the field index.
      conv_layer l = kConv;
      zero[zi](l);
      configure_conv(*k, l);
      // The deconvolution strides are the kernel's own.
      k->configure_stride(l.sx, l.sy);
      EXPECT_TRUE(k->get_param_space().empty()) << mi << "/" << zi;
      // An unset o_buf is a reason for refusal in some kernels, as the first test shows, so it
      // gets a value here.
      k->set_param(NPU_PARAM_O_BUF, 1);
      EXPECT_EQ(NPU_SECTION_SELECTOR, k->initialize(false)) << mi << "/" << zi;
    }
  }
}

// The output budget counts in 64 bits: a tile count that wraps in 32 bits still reserves the
// partial-sum tile, and a single pass reserves none.
TEST(ConvHostile, OutputBudgetReservesPartialSumsWhenPassesRepeat) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopb_tnti k("L");
  configure_conv(k, {65536, 65536, 64, 65536, 65536, 32, 1, 1});
  k.get_param_space();  // sets the TCM roles without enumerating a huge layer
  // The third argument over the 32 MACs gives the passes: 32 / 32 = 1, 64 / 32 = 2 and 16 / 32 = 0
  // in integer division. With 1x1 tiles the layer has 65536 * 65536 = 2^32 of them, which is 0 in
  // 32 bits.
  const uint32_t one_pass = k.cal_output_tcm_size(1, 1, 32, 32, 1, 1, 32);
  const uint32_t two_passes = k.cal_output_tcm_size(1, 1, 64, 32, 1, 1, 32);
  const uint32_t no_pass = k.cal_output_tcm_size(1, 1, 16, 32, 1, 1, 32);
  EXPECT_EQ(32768u - 32 * 4, one_pass);
  // A second pass costs another 128 bytes: 32640 for one pass becomes 32512. Zero passes must give
  // the same budget as one.
  EXPECT_EQ(one_pass - 32 * 4, two_passes);
  EXPECT_EQ(one_pass, no_pass);
}

// A cached row the kernel rejects is reported and the layer is enumerated instead.
TEST(ConvHostile, BadCachedRowDegradesToEnumeration) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopb_tnti k("L");
  configure_conv(k, kConv);
  // The row carries the kernel's own op info and implementation id, so that it matches this layer
  // and its parameters get tried.
  npu_lut_param row = {};
  k.get_op_info(row.info);
  row.impl_id = k.get_implementation_id();
  // Positions follow the parameter ids: entry 3 is 16 and entry 9 is 32, the "ni 16 with 32 MACs"
  // pair from the table above. Entries 4 and 5 are -1 because this kernel does not read them.
  const int32_t params[17] = {16, 16, 64, 16, -1, -1, 2, 2, 2, 32, -1, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < 17; ++i) row.params[i] = params[i];
  npu_mem_model mem;
  npu_perf_model_lut model(mem);
  ASSERT_EQ(NPU_SECTION_OK, model.init());
  ASSERT_EQ(NPU_SECTION_OK, model.update_local_lut(&row, 1));
  model.register_kernel(k);
  // Starts as a failure, so the check below passes only if the captured lambda really ran the
  // model.
  int32_t status = -1;
  const std::string log = compiler_log_of([&] { status = model.run(false, -1); }, 1);
  EXPECT_EQ(NPU_SECTION_OK, status);
  EXPECT_NE(std::string::npos, log.find("cached data invalid"));
  // The single cached row could supply one candidate at most, so a higher count shows that the
  // layer was enumerated.
  EXPECT_GT(model.get_candidate_count(), 1u);
  ASSERT_NE(nullptr, model.get_best(-1));
}

namespace {

// A model may declare a width no tile can follow: the search stops once no tile height fits
// instead of stepping through every width (it ran for minutes before).
TEST(ConvHostile, HugeWidthSearchStopsAtTheTileLimit) {
  hw_version_scope hw(NPU_VERSION_2_0);
  const std::function<npu_kernel_conv*()> makers[] = {
      [] { return new npu_kernel_conv_loopb_tnti("L"); },
      [] { return new npu_kernel_conv_loopc_tnti_kxky("L"); },
  };
  for (const auto& make : makers) {
    std::unique_ptr<npu_kernel_conv> k(make());
    conv_layer l = kConv;
    // Input and output widths stay equal, which fits the layer's 3-wide kernel with stride 1 and
    // padding 1. Adding even 1 to this width in 32 bits wraps to 0.
    l.in_x = l.out_x = 0xFFFFFFFFu;
    configure_conv(*k, l);
    for (const npu_param_value_set& s : k->get_param_space()) {
      for (const npu_param_value& v : s.values()) {
        if (v.id == NPU_PARAM_XOUT_SLICE) {
          // Limits the tile width to 2^20 / 32 = 32768. The product is taken in 64 bits because a
          // width of 2^27 times 32 would wrap to 0 in 32 bits and pass.
          EXPECT_LE(uint64_t{v.value} * 32, uint64_t{1} << 20);
        }
      }
    }
  }
}

}  // namespace
