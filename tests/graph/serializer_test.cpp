/*
 * Pins the byte format of zor_nn_serializer and the behaviour of its readers on short or oversized
 * input. The helpers build expected bytes by hand: words are little-endian, and strings, lists and
 * blocks start with a count. Writers and readers return a status, and a failed read leaves the
 * stream failed for the calls after it. Input comes through a seekable istringstream or through
 * pipe_buf, which cannot seek, because a stored count can be compared with the bytes left only
 * when the stream can report its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "zor_nn_serializer.h"
#include "zor_nn_status.h"

namespace {

using S = zor_nn_serializer;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::ostringstream& os) {
  const std::string s = os.str();
  return Bytes(s.begin(), s.end());
}

// Built from iterators, so zero bytes are kept; construction from a C string would stop at the
// first one.
std::string str_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Shifting puts the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
Bytes u32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream buffer over fixed bytes that cannot seek, like a pipe: the readers cannot learn how
// many bytes are left.
class pipe_buf : public std::streambuf {
 public:
  // The read pointers refer to data_, so it must be filled before setg and must not be resized
  // afterwards. The seek functions keep their std::streambuf defaults, which report failure.
  explicit pipe_buf(const Bytes& b) : data_(b) {
    char* p = reinterpret_cast<char*>(data_.data());
    setg(p, p, p + data_.size());
  }

 private:
  Bytes data_;
};

// Gives each writer a fresh stream, so the bytes returned are from that one call.
template <typename F>
Bytes written(F f) {
  std::ostringstream os;
  f(os);
  return bytes_of(os);
}

TEST(SerializerCodecs, ScalarAndStringByteImages) {
  // The string count includes the terminating NUL: "conv1" has five characters and is written with
  // count 6, and an empty string is count 1 followed by a single 0. Floats are written as their
  // IEEE bits, so 1.0f is 0x3F800000 with the low byte first.
  const struct {
    Bytes got;
    Bytes want;
  } cases[] = {
      {written([](std::ostream& os) { S::serialize(os, -2); }), {0xFE, 0xFF, 0xFF, 0xFF}},
      {written([](std::ostream& os) { S::serialize(os, 0x01020304u); }), {4, 3, 2, 1}},
      {written([](std::ostream& os) { S::serialize(os, 1.0f); }), {0, 0, 0x80, 0x3F}},
      {written([](std::ostream& os) { S::serialize(os, -3LL); }),
       {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {written([](std::ostream& os) { S::serialize(os, 0x0102030405060708ULL); }),
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {written([](std::ostream& os) { S::serialize(os, static_cast<unsigned char>(0xAB)); }),
       {0xAB}},
      {written([](std::ostream& os) { S::serialize(os, true); }), {1}},
      {written([](std::ostream& os) { S::serialize(os, std::string("conv1")); }),
       {6, 0, 0, 0, 'c', 'o', 'n', 'v', '1', 0}},
      {written([](std::ostream& os) { S::serialize(os, std::string()); }), {1, 0, 0, 0, 0}},
      {written([](std::ostream& os) {
         // A list is a count and then its elements, here 2, 1 and -1 in twelve bytes. An empty
         // list is the count alone.
         S::serialize(os, std::vector<int>{1, -1});
       }),
       cat({u32(2), u32(1), u32(0xFFFFFFFF)})},
      {written([](std::ostream& os) { S::serialize(os, std::vector<float>{}); }), u32(0)},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].want, cases[i].got) << "case " << i;
}

TEST(SerializerCodecs, StringReader) {
  // The reader accepts more than the writer produces: count 0, or text without a NUL. In the
  // failing rows the string must keep its old content, which is why it starts as "unchanged".
  const struct {
    Bytes in;
    unsigned int status;
    std::string want;
  } cases[] = {
      {{6, 0, 0, 0, 'c', 'o', 'n', 'v', '1', 0}, ZOR_NN_OK, "conv1"},
      {u32(0), ZOR_NN_OK, ""},
      {cat({u32(3), {'a', 'b', 'c'}}), ZOR_NN_OK, "abc"},  // no NUL: all n characters
      {cat({u32(5), {'a', 'b', 0, 'd', 0}}), 0, "ab"},     // up to the first NUL
      {cat({u32(10), {'a', 'b', 'c'}}), 3, "unchanged"},   // truncated
      {cat({u32(0xFFFFFFF0u), {'a'}}), 3, "unchanged"},    // count the stream cannot hold
      {{2, 0}, 3, "unchanged"},                            // truncated length word
  };
  for (const auto& c : cases) {
    std::istringstream is(str_of(c.in));
    std::string s = "unchanged";
    EXPECT_EQ(c.status, S::deserialize(is, s)) << c.want;
    EXPECT_EQ(c.want, s);
  }
  // Same huge length on a stream that cannot seek: fails after the bytes run out.
  pipe_buf pb(cat({u32(0xFFFFFFF0u), Bytes(100, 'x')}));
  std::istream is(&pb);
  std::string s;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(is, s));
  // A failed stream stays failed for every later codec.
  int v = 0;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(is, v));
}

TEST(SerializerCodecs, PodListStopsAfterFirstFailedRead) {
  // The count promises three values but only 7 is there. The second read fails and the third is
  // not tried.
  std::istringstream is(str_of(cat({u32(3), u32(7)})));
  // Four old elements and a final size of two show that the list is emptied before reading.
  std::vector<int> list = {9, 9, 9, 9};
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize_pod_vec(is, list));
  ASSERT_EQ(2u, list.size());  // the failed second read is appended as well
  EXPECT_EQ(7, list[0]);

  // Sizing the list from this count would ask for about 16 GiB. Growing it one element at a time
  // keeps the cost tied to the bytes present.
  std::istringstream huge(str_of(cat({u32(0xFFFFFFFFu), u32(1)})));
  std::vector<unsigned int> ulist;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize_pod_vec(huge, ulist));
  EXPECT_EQ(2u, ulist.size());

  std::istringstream empty(str_of(u32(0)));
  std::vector<float> flist = {1.0f};
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_pod_vec(empty, flist));
  EXPECT_TRUE(flist.empty());

  // Enum lists use the same template, with each element read as a 4-byte word: 5 is SIGMOID and 4
  // is TANH.
  std::istringstream acts(str_of(cat({u32(2), u32(5), u32(4)})));
  std::vector<zor_nn_fused_activation> alist;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_pod_vec(acts, alist));
  EXPECT_EQ(
      (std::vector<zor_nn_fused_activation>{ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH}),
      alist);
}

TEST(SerializerCodecs, ByteBlock) {
  const unsigned char data[3] = {1, 2, 3};
  std::ostringstream os;
  // The cast picks the byte overload, since a bare nullptr would fit the unsigned int one as well.
  // A null pointer with a non-zero size is refused before anything is written; with size 0 it is a
  // valid empty block.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, S::serialize(os, static_cast<const unsigned char*>(nullptr), 4u));
  EXPECT_TRUE(os.str().empty());
  EXPECT_EQ(ZOR_NN_OK, S::serialize(os, static_cast<const unsigned char*>(nullptr), 0u));
  EXPECT_EQ(ZOR_NN_OK, S::serialize(os, data, 3u));
  EXPECT_EQ(cat({u32(0), u32(3), {1, 2, 3}}), bytes_of(os));

  std::istringstream is(os.str());
  // A non-null start value makes the later null check meaningful. The reader overwrites the
  // pointer without freeing it, so a block from an earlier read must be released by its owner
  // first.
  unsigned char* out = reinterpret_cast<unsigned char*>(&os);
  unsigned int size = 99;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(is, out, &size));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, size);
  // The stream holds two blocks in a row, so this call continues after the empty one.
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(is, out, &size));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, std::memcmp(out, data, 3));
  // The caller owns the block and releases it with delete[].
  delete[] out;

  // Truncated, and a size far beyond the bytes there (seekable and not): null, 3, size reported.
  const Bytes truncated = cat({u32(5), {1, 2}});
  const Bytes huge = cat({u32(0xFFFFFFFFu), Bytes(64, 0)});
  for (const Bytes* in : {&truncated, &huge}) {
    std::istringstream ts(str_of(*in));
    out = reinterpret_cast<unsigned char*>(&os);
    EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(ts, out, &size));
    EXPECT_EQ(nullptr, out);
    // The stored size is reported even when the block cannot be read, so a caller must look at the
    // status before using it.
    EXPECT_EQ(in == &huge ? 0xFFFFFFFFu : 5u, size);
  }
  // About 3 MiB is really there against a claimed 4 GiB. Without seeking, the reader finds the
  // shortage only by reading to the end, and must then release what it had gathered. The size
  // pointer may be null.
  pipe_buf pb(cat({u32(0xFFFFFFFFu), Bytes((3u << 20) + 7, 0)}));
  std::istream ps(&pb);
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(ps, out, nullptr));
  EXPECT_EQ(nullptr, out);
}

TEST(SerializerCodecs, CountedArrays) {
  const unsigned int values[3] = {10, 20, 30};
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, S::serialize(os, static_cast<const unsigned int*>(nullptr), 2u));
  EXPECT_EQ(ZOR_NN_OK, S::serialize(os, values, 3u));
  EXPECT_EQ(cat({u32(3), u32(10), u32(20), u32(30)}), bytes_of(os));

  // Capacity 3, stored count 4: 5, count 4, no value read (the next word is still the first value).
  std::istringstream is(str_of(cat({u32(4), u32(1), u32(2), u32(3), u32(4)})));
  unsigned int arr[3] = {0, 0, 0};
  // The count works both ways: the array's capacity goes in and the stored count comes out, even
  // when the array is too small.
  unsigned int count = 3;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, S::deserialize(is, arr, &count));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(0u, arr[0]);
  unsigned int next = 0;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(is, next));
  EXPECT_EQ(1u, next);

  std::istringstream ok(str_of(cat({u32(2), u32(0xFFFFFFFF), u32(5)})));
  int iarr[4] = {0};
  unsigned int icount = 4;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(ok, iarr, icount));
  EXPECT_EQ(2u, icount);
  EXPECT_EQ(-1, iarr[0]);
  EXPECT_EQ(5, iarr[1]);

  std::istringstream zero(str_of(u32(0)));
  icount = 4;
  // A stored count of 0 is an error for this fixed-array reader, while deserialize_pod_array below
  // takes it as success with a null array.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, S::deserialize(zero, iarr, icount));
  EXPECT_EQ(0u, icount);

  // New array: values, count 0, truncated and unbacked counts.
  std::istringstream fresh(str_of(cat({u32(2), u32(7), u32(8), u32(0), u32(3), u32(1)})));
  unsigned int* p = nullptr;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_pod_array(fresh, p, &count));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2u, count);
  EXPECT_EQ(8u, p[1]);
  delete[] p;
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_pod_array(fresh, p, &count));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize_pod_array(fresh, p, &count));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(3u, count);
  // 0x40000000 elements of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic. The
  // count has to be refused rather than turned into a tiny allocation.
  std::istringstream huge(str_of(cat({u32(0x40000000u), u32(1)})));
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize_pod_array(huge, p, &count));
  EXPECT_EQ(nullptr, p);
}

TEST(SerializerCodecs, QuantisationRecords) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.min = -1.0f;
  q.max = 2.0f;
  q.is_signed = false;
  q.tf = {-3, 0.5f, 0, 255};
  q.pc.channel_tf = {{1, 0.25f, -128, 127}, {2, 0.125f, 0, 255}};
  q.pc.channel_range = {{-1.0f, 1.0f}, {0.0f, 2.0f}, {-4.0f, 4.0f}};

  std::ostringstream v1;
  EXPECT_EQ(ZOR_NN_OK, S::serialize_v1(v1, q));
  // Version 1 is six words: type, min, max, sign flag, offset and scale. The integer range and the
  // per-channel lists are not in it.
  const Bytes head =
      cat({u32(7), u32(0xBF800000u), u32(0x40000000u), u32(0), u32(0xFFFFFFFDu), u32(0x3F000000u)});
  EXPECT_EQ(head, bytes_of(v1));

  std::ostringstream v2;
  EXPECT_EQ(ZOR_NN_OK, S::serialize_v2(v2, q));
  // 120 bytes in all: 40 fixed ones, a count and two 24-byte channel entries, then a count and
  // three 8-byte ranges. The first count therefore sits at byte 40, where it is patched further
  // down.
  EXPECT_EQ(24u + 16u + 4u + 2u * 24u + 4u + 3u * 8u, v2.str().size());
  std::istringstream in(v2.str());
  zor_nn_quant back;
  // Five stale entries shrink to the two stored ones, so version 2 replaces the lists.
  back.pc.channel_tf.resize(5);
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_v2(in, back));
  EXPECT_EQ(q.type, back.type);
  EXPECT_FALSE(back.is_signed);
  EXPECT_EQ(-3, back.tf.offset);
  EXPECT_EQ(255, back.tf.qmax);
  ASSERT_EQ(2u, back.pc.channel_tf.size());
  EXPECT_EQ(-128, back.pc.channel_tf[0].qmin);
  EXPECT_EQ(0.125f, back.pc.channel_tf[1].scale);
  ASSERT_EQ(3u, back.pc.channel_range.size());
  EXPECT_EQ(-4.0f, back.pc.channel_range[2].first);

  // Version 1 keeps qmin, qmax and the lists; only the value 1 means signed.
  Bytes signed2 = head;
  // Byte 12 is the low byte of the fourth word, the sign flag, after type, min and max.
  signed2[12] = 2;
  std::istringstream s2(str_of(signed2));
  zor_nn_quant r;
  r.tf.qmax = 42;
  r.pc.channel_range = {{0.0f, 1.0f}};
  EXPECT_EQ(ZOR_NN_OK, S::deserialize_v1(s2, r));
  EXPECT_FALSE(r.is_signed);
  EXPECT_EQ(42, r.tf.qmax);
  EXPECT_EQ(1u, r.pc.channel_range.size());
  EXPECT_EQ(-1.0f, r.min);

  // A per-channel count the stream cannot hold fails without a giant list.
  Bytes bad = bytes_of(v2);
  const Bytes count_word = u32(0x10000000u);
  std::copy(count_word.begin(), count_word.end(), bad.begin() + 40);
  std::istringstream bs(str_of(bad));
  zor_nn_quant b;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize_v2(bs, b));
  // After the patched count 76 bytes remain: three whole entries of 24 bytes and a fourth cut
  // short, so reading can have added at most four.
  EXPECT_LE(b.pc.channel_tf.size(), 4u);
}

TEST(SerializerCodecs, StructuredRecords) {
  // Data layout: appended after existing records; a truncated stream stops at the failed record.
  zor_nn_data_layout layout = {{3, 0, 8, 8}, {2, 1, 4, 6}};
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_OK, S::serialize(os, layout));
  EXPECT_EQ(cat({u32(2), u32(3), u32(0), u32(8), u32(8), u32(2), u32(1), u32(4), u32(6)}),
            bytes_of(os));
  std::istringstream is(os.str());
  zor_nn_data_layout target = {{9, 9, 9, 9}};
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(is, target));
  ASSERT_EQ(3u, target.size());
  EXPECT_EQ(9u, target[0].dim_index);
  EXPECT_EQ(6u, target[2].stride);
  // Only two of the four words of the first record are there, yet the unfinished record stays in
  // the list and the size is 1.
  std::istringstream cut(str_of(cat({u32(0xFFFFFFFFu), u32(1), u32(2)})));
  zor_nn_data_layout partial;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(cut, partial));
  EXPECT_EQ(1u, partial.size());

  // Framer: the bool is written 0/1 and any non-zero word reads as true.
  zor_nn_framer_config framer;
  // The stored 2 reads as true and is written back as 1, so reading and rewriting such a record
  // does not reproduce its bytes. The sign flag of a quantisation record is stricter and accepts
  // only 1.
  std::istringstream fs(str_of(cat({u32(400), u32(2), u32(160), u32(1)})));
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(fs, framer));
  EXPECT_TRUE(framer.center);
  EXPECT_EQ(160u, framer.frame_step);
  std::ostringstream fo;
  EXPECT_EQ(ZOR_NN_OK, S::serialize(fo, framer));
  EXPECT_EQ(cat({u32(400), u32(1), u32(160), u32(1)}), bytes_of(fo));

  // Padding: pairs are appended; recurrent config: activations replaced.
  zor_nn_padding_custom pad;
  pad.pads = {{1, 2}, {3, 4}};
  std::ostringstream po;
  EXPECT_EQ(ZOR_NN_OK, S::serialize(po, pad));
  // Value and mode come first, then the number of pairs and the pairs themselves.
  EXPECT_EQ(cat({u32(0), u32(0), u32(2), u32(1), u32(2), u32(3), u32(4)}), bytes_of(po));
  std::istringstream pi(po.str());
  zor_nn_padding_custom pad2;
  pad2.pads = {{7, 7}};
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(pi, pad2));
  // The old pair {7, 7} stays in front of the two that were read. Callers that want only the
  // stored pairs must start from an empty record.
  EXPECT_EQ(3u, pad2.pads.size());
  std::istringstream pcut(str_of(cat({u32(0), u32(0), u32(0xFFFFFFFFu), u32(1)})));
  zor_nn_padding_custom pad3;
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::deserialize(pcut, pad3));
  EXPECT_EQ(1u, pad3.pads.size());

  zor_nn_rnn_config rnn;
  rnn.mode = 1;
  rnn.flags = 4;
  rnn.activations = {ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH};
  std::ostringstream ro;
  EXPECT_EQ(ZOR_NN_OK, S::serialize(ro, rnn));
  // Four fixed words, with the two unset fields as 0 and flags in fourth place, then the
  // activations as a counted list.
  EXPECT_EQ(cat({u32(1), u32(0), u32(0), u32(4), u32(2), u32(5), u32(4)}), bytes_of(ro));
  std::istringstream ri(ro.str());
  zor_nn_rnn_config rnn2;
  rnn2.activations = {ZOR_NN_ACTIVATION_RELU, ZOR_NN_ACTIVATION_RELU, ZOR_NN_ACTIVATION_RELU};
  EXPECT_EQ(ZOR_NN_OK, S::deserialize(ri, rnn2));
  EXPECT_EQ(rnn.activations, rnn2.activations);
  EXPECT_EQ(4u, rnn2.flags);

  zor_nn_constfill_config fill;
  fill.value = 1.0f;
  fill.size = 3;
  std::ostringstream co;
  EXPECT_EQ(ZOR_NN_OK, S::serialize(co, fill));
  EXPECT_EQ(cat({u32(0x3F800000u), u32(3), u32(0)}), bytes_of(co));
}

TEST(SerializerCodecs, WritersReportStreamFailure) {
  std::ostringstream os;
  // With badbit set beforehand nothing can be written, so the status has to come from the stream's
  // state after the attempt.
  os.setstate(std::ios::badbit);
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::serialize(os, 1));
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::serialize(os, std::string("x")));
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::serialize(os, std::vector<int>{1}));
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::serialize(os, zor_nn_data_layout{{0, 0, 1, 1}}));
  EXPECT_EQ(ZOR_NN_ERR_STREAM, S::serialize_v2(os, zor_nn_quant()));
}

}  // namespace
