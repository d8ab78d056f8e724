#include <gtest/gtest.h>

#include "tensor_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_util.h"

namespace {

typedef zor_nn_tensor_util util;

zor_nn_quant tf8_per_channel(int channels, float scale) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.is_signed = true;
  for (int c = 0; c < channels; ++c) {
    zor_nn_quant_tf t;
    t.scale = scale;
    t.qmin = -128;
    t.qmax = 127;
    q.pc.channel_tf.push_back(t);
    q.pc.channel_range.push_back({-1.0f, 1.0f});
  }
  return q;
}

zor_nn_quant symmetric_tf16(float scale) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF16;
  q.is_signed = true;
  q.tf.scale = scale;
  q.tf.offset = 0;
  zor_nn_helper::set_quantized_range(q.tf, ZOR_NN_QUANT_TF16, true, true);
  q.min = -scale * static_cast<float>(q.tf.qmax);
  q.max = -q.min;
  return q;
}

// Nine records V0..V8 = 32, 16, 1, 1, 1, 1, 1, 1, 1: one group of 32 input and 16 output channels
// for a 1 x 1 kernel.
const zor_nn_data_layout NINE = flat({32, 16, 1, 1, 1, 1, 1, 1, 1});

TEST(AccelWeights, PerChannelWeightsFillTheGroupsBeyondTheTensor) {
  // 3 output x 5 input channels in order C, W, H, N: weight (o, c) = o * 5 + c + 1.
  tensor_ptr src = make_tensor(ZOR_NN_DATA_INT8, {3, 1, 1, 5}, dense({3, 1, 1, 5}, {3, 2, 1, 0}),
                               tf8_per_channel(3, 1.0f));
  std::vector<int8_t> w;
  for (int o = 0; o < 3; ++o)
    for (int c = 0; c < 5; ++c) w.push_back(static_cast<int8_t>(o * 5 + c + 1));
  w[14] = 127;
  fill(*src, w);
  // 0.25 per step: the weight 127 becomes 508, beyond any 8-bit range but inside 16 bits.
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT16, {3, 1, 1, 5}, NINE, symmetric_tf16(0.25f));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  const std::vector<int16_t> got = read<int16_t>(*dst);
  ASSERT_EQ(512u, got.size());
  for (int o = 0; o < 16; ++o)
    for (int c = 0; c < 32; ++c) {
      const int16_t want = (o < 3 && c < 5) ? static_cast<int16_t>(4 * w[o * 5 + c]) : 0;
      ASSERT_EQ(want, got[o * 32 + c]) << o << "," << c;
    }
  EXPECT_EQ(508, got[2 * 32 + 4]);
}

TEST(AccelWeights, RawCopyOfAlikeTensorsAndRefusals) {
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -7);
  // Order N, C, W, H: the output channel is innermost in the source.
  tensor_ptr src =
      make_tensor(ZOR_NN_DATA_UINT8, {2, 1, 1, 2}, dense({2, 1, 1, 2}, {0, 3, 2, 1}), q);
  fill<uint8_t>(*src, {10, 20, 11, 21});  // (o0 c0), (o1 c0), (o0 c1), (o1 c1)
  tensor_ptr dst =
      make_tensor(ZOR_NN_DATA_UINT8, {2, 1, 1, 2}, flat({4, 2, 1, 1, 1, 1, 1, 1, 1}), q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  EXPECT_EQ((std::vector<uint8_t>{10, 11, 7, 7, 20, 21, 7, 7}), read<uint8_t>(*dst));

  // A source storage shorter than its shape is refused before the first write.
  tensor_ptr short_src =
      make_tensor(ZOR_NN_DATA_UINT8, {2, 1, 1, 2}, dense({2, 1, 1, 2}, {0, 3, 2, 1}), q, 3);
  tensor_ptr clean =
      make_tensor(ZOR_NN_DATA_UINT8, {2, 1, 1, 2}, flat({4, 2, 1, 1, 1, 1, 1, 1, 1}), q);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*short_src, *clean));
  EXPECT_EQ(std::vector<uint8_t>(8, 0), read<uint8_t>(*clean));
  // A destination storage shorter than its records, likewise.
  tensor_ptr short_dst =
      make_tensor(ZOR_NN_DATA_UINT8, {2, 1, 1, 2}, flat({4, 2, 1, 1, 1, 1, 1, 1, 1}), q, 7);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*src, *short_dst));
  // Per-channel weights need a symmetric TF16 destination.
  tensor_ptr pc = make_tensor(ZOR_NN_DATA_INT8, {3, 1, 1, 5}, dense({3, 1, 1, 5}, {3, 2, 1, 0}),
                              tf8_per_channel(3, 1.0f));
  tensor_ptr asym = make_tensor(ZOR_NN_DATA_INT16, {3, 1, 1, 5}, NINE,
                                tf_quant(ZOR_NN_QUANT_TF16, false, 1.0f, -3));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*pc, *asym));
}

// Weights O, H, W, C stored C, W, H, N (the channel record `channel_stride` long) into nine
// records of valid sizes v, copied raw. Runs of v[0] channels that follow each other in the
// source and in the layout may move as one block, so every case is checked against the layout's
// definition position by position: record 0 fastest, o = v1 i8 + i1, h = v3 i6 + i3,
// w = v2 i5 + i2, c = v0 (i4 + v4 i7) + i0, the fill value (-offset) where the weights end.
struct nine_case {
  zor_nn_tensor_shape shape;
  uint32_t channel_stride;
  std::vector<uint32_t> v;
  const char* name;
};

template <typename T>
void expect_nine_record_relayout(const nine_case& k, zor_nn_data_type dt, zor_nn_quant_type qt) {
  const uint32_t O = k.shape[0], H = k.shape[1], W = k.shape[2], C = k.shape[3];
  const zor_nn_quant q = tf_quant(qt, false, 1.0f, -7);
  tensor_ptr src = make_tensor(
      dt, k.shape, {{3, 0, C, k.channel_stride}, {2, 0, W, W}, {1, 0, H, H}, {0, 0, O, O}}, q);
  // Weight (o, h, w, c) = 8 + its dense index: never the fill value 7 nor the padding's 255.
  const auto weight = [&](uint64_t o, uint64_t h, uint64_t w, uint64_t c) {
    return static_cast<T>(8 + c + C * (w + W * (h + H * o)));
  };
  std::vector<T> stored(src->storage().size / sizeof(T), static_cast<T>(255));
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t c = 0; c < C; ++c)
          stored[c + uint64_t{k.channel_stride} * (w + W * (h + H * o))] = weight(o, h, w, c);
  fill(*src, stored);
  tensor_ptr dst = make_tensor(dt, k.shape, flat(k.v), q);
  ASSERT_EQ(0, util::convert(*src, *dst)) << k.name;

  const std::vector<uint32_t>& v = k.v;
  std::vector<T> want(read<T>(*dst).size());
  for (uint64_t n = 0; n < want.size(); ++n) {
    uint64_t i[9], rest = n;
    for (int r = 0; r < 9; ++r) i[r] = rest % v[r], rest /= v[r];
    const uint64_t o = v[1] * i[8] + i[1], h = v[3] * i[6] + i[3], w = v[2] * i[5] + i[2];
    const uint64_t c = v[0] * (i[4] + v[4] * i[7]) + i[0];
    want[n] = o < O && h < H && w < W && c < C ? weight(o, h, w, c) : static_cast<T>(7);
  }
  EXPECT_EQ(want, read<T>(*dst)) << k.name;
}

TEST(AccelWeights, RawNineRecordRelayoutIsTheLayoutWhetherRunsJoinOrNot) {
  const nine_case cases[] = {
      // Runs that join: all channels in one group, and the next run next in the source.
      {{6, 1, 1, 8}, 8, {8, 4, 1, 1, 1, 1, 1, 1, 2}, "1x1, one group: output channels join"},
      {{3, 2, 2, 4}, 4, {4, 1, 2, 2, 1, 1, 1, 1, 3}, "one output channel a group: taps join"},
      // Runs that stay apart.
      {{3, 2, 2, 4}, 6, {4, 1, 2, 2, 1, 1, 1, 1, 3}, "padded channel record: taps apart"},
      {{3, 3, 3, 8}, 8, {4, 2, 3, 3, 2, 1, 1, 1, 2}, "3x3, two groups: a filter apart"},
      {{3, 1, 1, 5}, 5, {4, 2, 1, 1, 2, 1, 1, 1, 2}, "channels end inside a group"},
      {{3, 2, 1, 40}, 40, {32, 2, 1, 2, 2, 1, 1, 1, 2}, "runs of 32 channels, then 8"},
      {{4, 2, 2, 3}, 3, {1, 2, 2, 2, 3, 1, 1, 1, 2}, "one channel a run (first layer)"},
      {{5, 2, 2, 3}, 3, {1, 4, 2, 2, 3, 1, 1, 1, 2}, "one channel a run, four filters a group"},
      {{2, 3, 3, 4}, 4, {4, 2, 2, 2, 1, 2, 2, 1, 1}, "rows, columns split past the edge"},
      {{2, 1, 1, 8}, 8, {4, 2, 1, 1, 1, 1, 1, 2, 1}, "channel groups in the outer record"},
      {{7, 3, 3, 8}, 8, {8, 4, 3, 3, 1, 1, 1, 1, 2}, "3x3, four filters a group, the last short"},
      {{7, 1, 1, 64}, 64, {32, 4, 1, 1, 2, 1, 1, 1, 2}, "1x1, groups of 32 channels, 4 filters"},
      // Layouts large enough for their copies to go past the cache.
      {{512, 1, 1, 512}, 512, {32, 64, 1, 1, 1, 1, 1, 16, 8}, "large 1x1, every group full"},
      {{1000, 1, 1, 520}, 520, {32, 64, 1, 1, 1, 1, 1, 17, 16}, "large 1x1, both ends short"},
      {{250, 1, 1, 80}, 80, {16, 64, 1, 1, 1, 1, 1, 5, 4}, "mid-sized 1x1, groups of 16 channels"},
  };
  for (const nine_case& k : cases) {
    expect_nine_record_relayout<uint8_t>(k, ZOR_NN_DATA_UINT8, ZOR_NN_QUANT_TF8);
    expect_nine_record_relayout<uint16_t>(k, ZOR_NN_DATA_UINT16, ZOR_NN_QUANT_TF16);
  }
}

TEST(AccelWeights, DepthwiseRelayoutIntoGroupsOfSixteen) {
  // 48 batch positions, one channel; V0 = 16 puts source position 16 c + n in channel c.
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, 0);
  tensor_ptr src =
      make_tensor(ZOR_NN_DATA_UINT8, {48, 1, 1, 1}, dense({48, 1, 1, 1}, {3, 0, 2, 1}), q);
  std::vector<uint8_t> v(48);
  for (int i = 0; i < 48; ++i) v[i] = static_cast<uint8_t>(i);
  fill(*src, v);
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_UINT8, {48, 1, 1, 1},
                               {{0, 0, 16, 16}, {2, 0, 1, 1}, {1, 0, 1, 1}, {3, 0, 3, 3}}, q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  EXPECT_EQ(v, read<uint8_t>(*dst));
  EXPECT_EQ(16 * 2 + 5, read<uint8_t>(*dst)[2 * 16 + 5]);
}

// Five 2 x 2 depthwise filters, filter n's tap (h, w) = 10 n + 2 h + w + 1, stored in the given
// order of the records (innermost first).
template <typename T>
tensor_ptr depthwise_filters(zor_nn_data_type dt, const zor_nn_quant& q,
                             const std::vector<uint32_t>& order) {
  const zor_nn_tensor_shape shape = {5, 2, 2, 1};
  tensor_ptr t = make_tensor(dt, shape, dense(shape, order), q);
  uint64_t step[4] = {0, 0, 0, 0};
  uint64_t s = 1;
  for (uint32_t d : order) step[d] = s, s *= static_cast<uint64_t>(shape[d]);
  std::vector<T> v(s);
  for (int n = 0; n < 5; ++n)
    for (int h = 0; h < 2; ++h)
      for (int w = 0; w < 2; ++w)
        v[n * step[0] + h * step[1] + w * step[2]] = static_cast<T>(10 * n + 2 * h + w + 1);
  fill(*t, v);
  return t;
}

TEST(AccelWeights, DepthwiseFiltersIntoTheTiledKernelsGroupsFromEveryGraphOrder) {
  // Groups of four filters, filter innermost, then column, row and group: the fifth filter opens
  // a second group whose other three places hold the fill value 7 (-offset).
  const std::vector<uint32_t> want = {1,  11, 21, 31, 2,  12, 22, 32, 3, 13, 23,
                                      33, 4,  14, 24, 34, 41, 7,  7,  7, 42, 7,
                                      7,  7,  43, 7,  7,  7,  44, 7,  7, 7};
  const zor_nn_data_layout kernel_layout = {{0, 0, 4, 4}, {2, 0, 2, 2}, {1, 0, 2, 2}, {0, 0, 2, 2}};
  const struct {
    const char* name;
    std::vector<uint32_t> order;
  } orders[] = {{"C,W,H,N", {3, 2, 1, 0}}, {"C,N,W,H", {3, 0, 2, 1}}, {"N,C,W,H", {0, 3, 2, 1}}};
  for (const auto& o : orders) {
    const zor_nn_quant q8 = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -7);
    tensor_ptr src = depthwise_filters<uint8_t>(ZOR_NN_DATA_UINT8, q8, o.order);
    tensor_ptr dst = make_tensor(ZOR_NN_DATA_UINT8, {5, 2, 2, 1}, kernel_layout, q8);
    ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst)) << o.name;
    EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), read<uint8_t>(*dst)) << o.name;

    const zor_nn_quant q16 = tf_quant(ZOR_NN_QUANT_TF16, false, 1.0f, -7);
    tensor_ptr src16 = depthwise_filters<uint16_t>(ZOR_NN_DATA_UINT16, q16, o.order);
    tensor_ptr dst16 = make_tensor(ZOR_NN_DATA_UINT16, {5, 2, 2, 1}, kernel_layout, q16);
    ASSERT_EQ(ZOR_NN_OK, util::convert(*src16, *dst16)) << o.name;
    EXPECT_EQ(std::vector<uint16_t>(want.begin(), want.end()), read<uint16_t>(*dst16)) << o.name;
  }
}

TEST(AccelWeights, DepthwiseFiltersStoredFilterOutermostIntoGroupsOfSeven) {
  // Eleven 1 x 2 filters, C,W,H,N (a filter's taps side by side): groups of seven take a run of
  // seven filters two bytes apart, then one of four and three fill places (7, -offset).
  const zor_nn_tensor_shape shape = {11, 1, 2, 1};
  const zor_nn_data_layout kernel_layout = {{0, 0, 7, 7}, {2, 0, 2, 2}, {1, 0, 1, 1}, {0, 0, 2, 2}};
  std::vector<uint32_t> taps(22), want;
  for (uint32_t n = 0; n < 11; ++n)
    for (uint32_t w = 0; w < 2; ++w) taps[2 * n + w] = 10 * n + w + 1;
  for (uint32_t g = 0; g < 2; ++g)
    for (uint32_t w = 0; w < 2; ++w)
      for (uint32_t j = 0; j < 7; ++j)
        want.push_back(7 * g + j < 11 ? taps[2 * (7 * g + j) + w] : 7);
  const auto check = [&](auto element, zor_nn_data_type dt, zor_nn_quant_type qt) {
    using T = decltype(element);
    const zor_nn_quant q = tf_quant(qt, false, 1.0f, -7);
    tensor_ptr src = make_tensor(dt, shape, dense(shape, {3, 2, 1, 0}), q);
    fill(*src, std::vector<T>(taps.begin(), taps.end()));
    tensor_ptr dst = make_tensor(dt, shape, kernel_layout, q);
    ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst)) << sizeof(T);
    EXPECT_EQ(std::vector<T>(want.begin(), want.end()), read<T>(*dst)) << sizeof(T);
  };
  check(uint8_t{}, ZOR_NN_DATA_UINT8, ZOR_NN_QUANT_TF8);
  check(uint16_t{}, ZOR_NN_DATA_UINT16, ZOR_NN_QUANT_TF16);
}

TEST(AccelWeights, DepthwiseRelayoutRefusesBeforeWriting) {
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -7);
  const zor_nn_data_layout kernel_layout = {{0, 0, 4, 4}, {2, 0, 2, 2}, {1, 0, 2, 2}, {0, 0, 2, 2}};
  // A source shorter than its records reaches.
  tensor_ptr short_src =
      make_tensor(ZOR_NN_DATA_UINT8, {5, 2, 2, 1}, dense({5, 2, 2, 1}, {3, 2, 1, 0}), q, 19);
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_UINT8, {5, 2, 2, 1}, kernel_layout, q);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*short_src, *dst));
  EXPECT_EQ(std::vector<uint8_t>(32, 0), read<uint8_t>(*dst));
  // Two channels are no depthwise filters.
  tensor_ptr two =
      make_tensor(ZOR_NN_DATA_UINT8, {5, 2, 2, 2}, dense({5, 2, 2, 2}, {3, 2, 1, 0}), q);
  tensor_ptr dst2 = make_tensor(ZOR_NN_DATA_UINT8, {5, 2, 2, 2}, kernel_layout, q);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*two, *dst2));
  EXPECT_EQ(std::vector<uint8_t>(32, 0), read<uint8_t>(*dst2));
}

TEST(AccelActivations, FloatIntoChannelBlocksQuantisesTheMissingChannelsFromZero) {
  // 40 channels, 1 x 2 pixels, into two blocks of 32.
  tensor_ptr src =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 2, 40}, dense({1, 1, 2, 40}, {3, 2, 1, 0}));
  std::vector<float> v(80);
  for (int i = 0; i < 80; ++i) v[i] = static_cast<float>(i % 40);
  fill(*src, v);
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -3);
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 2, 40},
                               {{3, 0, 32, 32}, {2, 0, 2, 2}, {3, 0, 2, 2}, {1, 0, 1, 1}}, q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  const std::vector<uint8_t> got = read<uint8_t>(*dst);
  for (int b = 0; b < 2; ++b)
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < 32; ++i) {
        const int c = 32 * b + i;
        const int want = c < 40 ? c + 3 : 3;  // round(0 / 1) - (-3)
        ASSERT_EQ(want, got[(b * 2 + w) * 32 + i]) << b << "," << w << "," << i;
      }
  // And back out of the blocks into float.
  tensor_ptr back =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 2, 40}, dense({1, 1, 2, 40}, {3, 2, 1, 0}));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*dst, *back));
  EXPECT_EQ(v, read<float>(*back));
}

// Raw 8- and 16-bit activations of 40 channels on 3 x 2 pixels into two blocks of 32 channels,
// from a channel-first source (runs of channels follow each other) and a channel-last one (each
// channel a plane apart): every position against the layout, the fill (-offset) past channel 40.
template <typename T>
void expect_blocked_from(zor_nn_data_type dt, zor_nn_quant_type qt,
                         const std::vector<uint32_t>& order) {
  const zor_nn_tensor_shape shape = {1, 2, 3, 40};
  const zor_nn_quant q = tf_quant(qt, false, 1.0f, -3);
  tensor_ptr src = make_tensor(dt, shape, dense(shape, order), q);
  const zor_nn_data_layout& l = src->storage().layout;
  std::vector<T> stored(240);
  const auto value = [](uint32_t h, uint32_t w, uint32_t c) { return T(8 + c + 40 * (w + 3 * h)); };
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t w = 0; w < 3; ++w)
      for (uint32_t c = 0; c < 40; ++c) {
        const uint32_t at[4] = {0, h, w, c};  // by dimension index: N, H, W, C
        stored[at[l[0].dim_index] +
               l[0].stride * (at[l[1].dim_index] + l[1].stride * at[l[2].dim_index])] =
            value(h, w, c);
      }
  fill(*src, stored);
  tensor_ptr dst =
      make_tensor(dt, shape, {{3, 0, 32, 32}, {2, 0, 3, 3}, {3, 0, 2, 2}, {1, 0, 2, 2}}, q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  std::vector<T> want(384);
  for (uint32_t h = 0; h < 2; ++h)
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t w = 0; w < 3; ++w)
        for (uint32_t i = 0; i < 32; ++i) {
          const uint32_t c = 32 * b + i;
          want[i + 32 * (w + 3 * (b + 2 * h))] = c < 40 ? value(h, w, c) : T(3);
        }
  EXPECT_EQ(want, read<T>(*dst)) << l[0].dim_index;
}

TEST(AccelActivations, RawIntoChannelBlocksFromEitherSourceOrder) {
  const std::vector<uint32_t> channel_first = {3, 2, 1, 0}, channel_last = {2, 1, 3, 0};
  for (const std::vector<uint32_t>& order : {channel_first, channel_last}) {
    expect_blocked_from<uint8_t>(ZOR_NN_DATA_UINT8, ZOR_NN_QUANT_TF8, order);
    expect_blocked_from<uint16_t>(ZOR_NN_DATA_UINT16, ZOR_NN_QUANT_TF16, order);
  }
}

TEST(AccelActivations, PaddedThreeRecordLayoutFillsItsBorders) {
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -9);
  tensor_ptr src =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 2, 2, 1}, dense({1, 2, 2, 1}, {3, 2, 1, 0}), q);
  fill<uint8_t>(*src, {1, 2, 3, 4});
  // Width and height with a left pad of 1 and one channel: planes of 3 x 3.
  tensor_ptr dst =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 2, 2, 1}, {{2, 1, 2, 3}, {1, 1, 2, 3}, {3, 0, 1, 1}}, q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 9, 1, 2, 9, 3, 4}), read<uint8_t>(*dst));
}

TEST(AccelReshape, ElevenRecordsAndReshapingCopies) {
  // Six records C, W, W, ... of alike tensors, reshaped into two records.
  const zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, -1);
  const zor_nn_data_layout six = {{3, 0, 1, 1}, {2, 0, 3, 3}, {2, 0, 2, 2},
                                  {4, 0, 1, 1}, {4, 0, 1, 1}, {4, 0, 1, 1}};
  tensor_ptr src = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 6, 1}, six, q);
  fill<uint8_t>(*src, {1, 2, 3, 4, 5, 6});
  tensor_ptr two = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 6, 1}, flat({4, 2}), q);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *two));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 1, 4, 5, 6, 1}), read<uint8_t>(*two));

  // Eleven records: per-channel weights of records C, W, ... with two output channels.
  const zor_nn_data_layout six_w = {{3, 0, 2, 2}, {2, 0, 1, 1}, {4, 0, 1, 1},
                                    {4, 0, 1, 1}, {4, 0, 1, 1}, {0, 0, 2, 2}};
  tensor_ptr w = make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 2}, six_w, tf8_per_channel(2, 1.0f));
  fill<int8_t>(*w, {1, 2, 3, 4});
  tensor_ptr eleven = make_tensor(ZOR_NN_DATA_INT16, {2, 1, 1, 2},
                                  flat({4, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}), symmetric_tf16(0.5f));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*w, *eleven));
  EXPECT_EQ((std::vector<int16_t>{2, 4, 0, 0, 6, 8, 0, 0}), read<int16_t>(*eleven));
  // A source shorter than its records is refused.
  tensor_ptr short_w =
      make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 2}, six_w, tf8_per_channel(2, 1.0f), 3);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*short_w, *eleven));
}

}  // namespace
