/*
 * Builds the image in file order by appending to one vector, so each section's place follows from
 * what was written before it. The nested object comes first because its size goes into both the
 * total and its own section header. The shape sets layer count, section sizes and versions, and
 * equal shapes give equal bytes.
 */
#ifndef TESTS_SUPPORT_IMAGE_BUILDER_H
#define TESTS_SUPPORT_IMAGE_BUILDER_H

// A serialised network image written byte by byte (header, sizes, an object patching input 3,
// output 9, the network and intermediate buffers, network data, the intermediate section, two
// 700-byte records and a layer map), stamped with the versions given (zero: a fuzzer stamps them).

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_records.h"
#include "ubo_builder.h"

namespace image_test {

struct image_shape {
  uint32_t layers = 3, network_bytes = 256, intermediate_bytes = 512, io_bytes = 64;
  uint32_t hw = 0, fw = 0, compiler = 0, driver = 0;
};

inline std::vector<uint8_t> build_image(const image_shape& sh) {
  ubo_test::ubo_builder b;
  b.add_chunk(1, 128).add_chunk(2, 64);
  b.add_buffer(3, {ubo_test::word_at(1, 16)});
  b.add_buffer(9, {ubo_test::word_at(2, 28)});
  b.add_buffer(0xFFFFFFFFu, {ubo_test::word_at(1, 64)});
  // With no intermediate bytes the object has no such buffer, yet the intermediate section below
  // is still written with size zero.
  if (sh.intermediate_bytes != 0) b.add_buffer(0xFFFFFFFEu, {ubo_test::word_at(1, 68)});
  const std::vector<uint8_t> object = b.build();
  std::vector<uint8_t> img(28, 0);
  ubo_test::put32(img, 0, 0x20000);
  auto word = [&img](uint32_t v) {
    img.resize(img.size() + 4);
    ubo_test::put32(img, img.size() - 4, v);
  };
  // The 136 is the 28-byte prefix, 40 and 32 bytes of header words and three 12-byte section
  // headers. Any field added below must be counted here too.
  const uint32_t total =
      136 + static_cast<uint32_t>(object.size()) + sh.network_bytes + 700 * 2 + 4 * sh.layers;
  for (uint32_t v :
       {40u, 0x66556253u, sh.hw, sh.fw, sh.compiler, sh.driver, 0x10000u, 0u, total - 40, 0u})
    word(v);
  for (uint32_t v : {32u, 1u, 1u, sh.layers, 4 * sh.layers, 0u, 0u, 0u}) word(v);
  for (uint32_t v : {12u, static_cast<uint32_t>(object.size()), 0u}) word(v);
  img.insert(img.end(), object.begin(), object.end());
  for (uint32_t v : {12u, sh.network_bytes, 0xFFFFFFFFu}) word(v);
  for (uint32_t i = 0; i < sh.network_bytes; ++i) img.push_back(static_cast<uint8_t>(i * 3));
  for (uint32_t v : {12u, sh.intermediate_bytes, 0xFFFFFFFEu}) word(v);
  for (uint32_t id : {3u, 9u}) {
    _npu_buffer_desc_v2_t d;
    std::memset(&d, 0, sizeof d);
    d.BufferID = id;
    d.num_dims = 3;
    const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
    // The product equals io_bytes when that is a multiple of 16: 64 gives 4 x 4 x 4 with strides
    // 16, 4 and 1.
    const uint32_t lengths[3] = {sh.io_bytes / 16, 4, 4};
    const uint32_t strides[3] = {16, 4, 1};
    for (int k = 0; k < 3; ++k) {
      d.dims[k].dimtype = kinds[k];
      d.dims[k].length = d.dims[k].num_elements = lengths[k];
      d.dims[k].stride = strides[k];
      d.dims[k].blockSize = 1;
      d.dims[k].element_size = 1;
    }
    d.quant.type = NPU_QUANT_TF8;
    d.quant.delta = 0.5f;
    // These four words take 16 of the 700 bytes, so the descriptor has to be 684 bytes for the
    // total to hold.
    for (uint32_t v : {700u, sh.io_bytes, 0u, 0u}) word(v);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
    img.insert(img.end(), p, p + sizeof d);
  }
  for (uint32_t i = 0; i < sh.layers; ++i) word(i);
  return img;
}

}  // namespace image_test

#endif
