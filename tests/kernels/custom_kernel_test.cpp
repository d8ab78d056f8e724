/*
 * Takes kernels from configuration to a linked object on hardware versions 1.1 and 2.0, and checks
 * what they leave in the object and in the printed text. The custom kernel has its ports,
 * placements, tensors and parameters set by a helper and is built directly, since its parameter
 * space is empty. The other kernels are configured one by one, then share a single loop in which a
 * performance model must find a best candidate before the build. The hardware version is scoped to
 * each pass of the outer loop, so nothing configured under one version is reused under the other.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "custom/npu_custom_kernel.h"
#include "eltwise/npu_kernel_eltwise.h"
#include "eltwise/npu_kernel_eltwise_mul.h"
#include "npu_section_status.h"
#include "pool/npu_kernel_pool.h"
#include "tiled/npu_ti_kernel_avg_pool.h"
#include "tiled/npu_ti_kernel_depthwise_conv.h"
#include "tiled/npu_ti_kernel_max_pool.h"
#include "tiled/npu_ti_kernel_resize.h"
#include "tiled_fixture.h"

namespace {

// Arguments come as x, y, channels, but the shape is stored as batch, y, x, channels. The size
// counts one byte per element, so 8 x 4 x 40 gives 1280.
npu_custom_tensor custom_tensor(uint32_t x, uint32_t y, uint32_t c) {
  npu_custom_tensor t;
  t.valid = 1;
  t.tensor_type = 2;
  t.shape = {1, y, x, c};
  t.quant_type = NPU_QUANT_TF8;
  t.quant_scale = 0.5f;
  t.mem_size = x * y * c;
  return t;
}

// The custom target: ports, placements, the command's tensors and parameters, layouts.
void configure_custom(npu_custom_kernel& k, bool output_layout_given) {
  k.config_data(NPU_DATA_INPUT, port_of(8, 4, 40, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_OUTPUT, port_of(8, 4, 40, 1, NPU_QUANT_TF8));
  k.config_data_mem_info(NPU_DATA_INPUT, placed(4294967294u, 64));
  k.config_data_mem_info(NPU_DATA_OUTPUT, placed(4294967294u, 8192));
  // A given output layout must be in place before setup_data_layout runs below, as the caller
  // checks that the setup keeps it. It is one flat dimension of 1280, the 8 x 4 x 40 bytes of the
  // tensor. The input is given none, so its layout comes from the setup.
  if (output_layout_given) {
    npu_data_layout_descriptor l;
    l.num_dims = 1;
    l.dims[0] = {1, 1280, 0, 0};
    k.config_data_layout(NPU_DATA_OUTPUT, l);
  }
  EXPECT_EQ(NPU_SECTION_OK, k.configure_tensor(NPU_DATA_INPUT, custom_tensor(8, 4, 40)));
  EXPECT_EQ(NPU_SECTION_OK, k.configure_tensor(NPU_DATA_OUTPUT, custom_tensor(8, 4, 40)));
  std::vector<uint32_t> params = {7, 9};
  k.configure_op_params(params);
  EXPECT_EQ(NPU_SECTION_OK, k.setup_data_layout());
}

}  // namespace

// A custom kernel contributes no calculation or DMA section, only its control program and its
// command, and it can be built again after a reset.
TEST(CustomKernel, OnlyControlAndCommandSectionsReachTheObject) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    npu_custom_kernel k("cu", 21);
    configure_custom(k, true);
    npu_data_layout_descriptor l;
    ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_OUTPUT, l));
    EXPECT_EQ(1, l.num_dims);  // the target's layout stays
    ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT, l));
    ASSERT_EQ(4, l.num_dims);
    EXPECT_EQ(2u, l.dims[2].size);  // 40 channels in blocks of 32
    EXPECT_TRUE(k.get_param_space().empty());
    std::ostringstream none;
    EXPECT_EQ(NPU_SECTION_VALUE, k.generate_ilm(none));  // no control program before the full build
    std::string text;
    ASSERT_EQ(NPU_SECTION_OK, build_and_link(k, &text));
    npu_bin_obj obj;
    k.get_npu_obj(obj);
    EXPECT_EQ(nullptr, obj.cal_section);
    for (npu_dma_section* s : obj.dma_section) EXPECT_EQ(nullptr, s);
    ASSERT_NE(nullptr, obj.cpc_section);
    // The object holds the address of the kernel's own section, not a copy, so the pointer is good
    // only while the kernel lives.
    EXPECT_EQ(&k.custom_section(), obj.custom_section);
    EXPECT_NE(std::string::npos, text.find("do_custom cu_custom;")) << text;
    // The command section is the kernel's own: a reset drops only the control program.
    k.reset();
    // The same object is filled again, so the null control section below also shows that
    // get_npu_obj overwrites the pointer left from the build.
    k.get_npu_obj(obj);
    EXPECT_EQ(nullptr, obj.cpc_section);
    EXPECT_EQ(&k.custom_section(), obj.custom_section);
    EXPECT_EQ(NPU_SECTION_OK, build_and_link(k));
  }
}

// One small layer per family on both hardware versions: chosen by the model, built, printed and
// linked into an object.
TEST(KernelFamilies, SmallLayersLink) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    // The list owns the kernels. Each raw pointer keeps the derived type for the configuration
    // calls and stays valid after the hand-over.
    std::vector<std::unique_ptr<npu_kernel>> kernels;
    auto* mp = new npu_ti_kernel_max_pool("max");
    // 2 x 2 windows at stride 2 without padding: (16 - 2) / 2 + 1 = 8 outputs per axis.
    configure_pool(*mp, {16, 16, 32, 8, 8, 2, 2, 2, 2});
    kernels.emplace_back(mp);
    auto* ap = new npu_ti_kernel_avg_pool("avg", NPU_OP_AVERAGE_POOL);
    configure_pool(*ap, {16, 16, 64, 16, 16, 3, 3, 1, 1, 1, 1});
    kernels.emplace_back(ap);
    auto* dw = new npu_ti_kernel_depthwise_conv("dw");
    configure_depthwise(*dw, {14, 14, 64, 14, 14, 3, 3, 1, 1, 1, 1});
    kernels.emplace_back(dw);
    // Both variants scale 7 x 7 to 14 x 14: aligned corners use a 3 x 3 kernel with padding 1, the
    // other a 2 x 2 kernel without padding.
    for (bool align : {false, true}) {
      auto* rs = new npu_ti_kernel_resize(align ? "rsa" : "rs", NPU_OP_SCALING);
      const uint32_t kxy = align ? 3 : 2;
      configure_common(*rs, {7, 7, 32, 14, 14, kxy, kxy});
      rs->config_data(NPU_DATA_WEIGHT, port_of(kxy, kxy, 1, 32, NPU_QUANT_TF8, 1.0 / 128));
      rs->configure_align_corners(align);
      rs->configure_stride(1, 1);
      rs->configure_padding(align ? 1 : 0, align ? 1 : 0, NPU_PADDING_ZERO);
      kernels.emplace_back(rs);
    }
    auto* sc = new npu_kernel_pool("scale", NPU_OP_SCALING);
    configure_common(*sc, {14, 14, 32, 14, 14, 3, 3, 1, 1, 1, 1});
    sc->config_data(NPU_DATA_WEIGHT, port_of(3, 3, 32, 1, NPU_QUANT_TF8, 1.0 / 9));
    sc->set_custom_weights(true);
    sc->configure_padding(1, 1, NPU_PADDING_ZERO);
    kernels.emplace_back(sc);
    auto* add = new npu_kernel_eltwise("add", NPU_OP_ELEMENTWISE_ADD);
    configure_common(*add, {8, 8, 32, 8, 8, 1, 1});
    add->config_data(NPU_DATA_INPUT2, port_of(8, 8, 32, 1, NPU_QUANT_TF8, 0.25, 1));
    add->config_data_mem_info(NPU_DATA_INPUT2, placed(4294967294u, 65536));
    EXPECT_EQ(NPU_SECTION_OK, add->set_coeff(1.0f, 1.0f));
    kernels.emplace_back(add);
    auto* mul = new npu_kernel_eltwise_mul("mul");
    configure_common(*mul, {8, 8, 32, 8, 8, 1, 1});
    mul->config_data(NPU_DATA_INPUT2, port_of(8, 8, 32, 1, NPU_QUANT_TF8, 0.25, 1));
    mul->config_data_mem_info(NPU_DATA_INPUT2, placed(7, 0));
    kernels.emplace_back(mul);

    npu_mem_model mem;
    npu_perf_model model(mem);
    for (const std::unique_ptr<npu_kernel>& k : kernels) {
      // The choice comes before the build. A kernel without a candidate ends the whole test, while
      // a failed build is recorded and the loop goes on.
      const search_outcome o = search_and_choose(model, *k);
      ASSERT_NE(nullptr, o.best) << k->get_name() << " v" << version;
      std::string text;
      EXPECT_EQ(NPU_SECTION_OK, build_and_link(*k, &text)) << k->get_name() << " v" << version;
      EXPECT_NE(std::string::npos, text.find("//layer name: " + k->get_name())) << k->get_name();
    }
  }
}
