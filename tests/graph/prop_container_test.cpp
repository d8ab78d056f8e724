/*
 * Checks the property container through its public calls: which setters an enabled set lets
 * through, and the record that serialize writes and deserialize reads. Expected records are built
 * word by word with zor_nn_serializer: a count, then an id and a value for each property. Reading
 * enables nothing by itself, so a receiving container gets its ids from enable_property or from a
 * copy of the writer before deserialize runs.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zor_nn_prop_container_base.h"
#include "zor_nn_serializer.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_serializer codec;

std::string bytes_of(zor_nn_prop_container_base& p) {
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_OK, p.serialize(os));
  return os.str();
}

TEST(PropContainer, EnablingGatesTheSetters) {
  zor_nn_prop_container_base p;
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, p.set_axis(1));
  p.enable_property(ZOR_NN_PROP_WORKING_AXIS);
  p.enable_property(ZOR_NN_PROP_WORKING_AXIS);
  EXPECT_EQ(ZOR_NN_OK, p.set_axis(1));
  EXPECT_EQ(1, p.axis());
  zor_nn_multi_axis axes{2};
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, p.set_multi_axis(axes));
  // Enabled once: the record counts it once.
  std::ostringstream expect;
  // The whole record is three words, count 1, id 3 and axis 1. The id is a literal, so renumbering
  // the enum, which would break stored records, fails here.
  codec::serialize(expect, 1u);
  codec::serialize(expect, 3u);
  codec::serialize(expect, 1);
  EXPECT_EQ(expect.str(), bytes_of(p));
}

TEST(PropContainer, RecordIsInAscendingIdOrderAndReadsBack) {
  zor_nn_prop_container_base p;
  // The ids are enabled out of order. QUANTIZATION and FRAMER_CONFIG get no value below, yet they
  // count towards the 7 and are written with what they hold by default.
  for (zor_nn_op_prop id :
       {ZOR_NN_PROP_RNN_CONFIG, ZOR_NN_PROP_PADDING, ZOR_NN_PROP_STRIDE, ZOR_NN_PROP_QUANTIZATION,
        ZOR_NN_PROP_REDUCE_TYPE, ZOR_NN_PROP_INCLUDE_PADDING, ZOR_NN_PROP_FRAMER_CONFIG}) {
    p.enable_property(id);
  }
  zor_nn_padding pad;
  pad.type = ZOR_NN_PADDING_CUSTOM;
  pad.custom.value = 0.5f;
  pad.custom.mode = 1;
  pad.custom.pads = {{0, 0}, {1, 2}, {3, 4}, {0, 0}};
  p.set_padding(pad);
  p.set_stride({1, 2, 2, 1});
  zor_nn_rnn_config rnn;
  rnn.hidden_size = 16;
  rnn.activations = {ZOR_NN_ACTIVATION_TANH};
  p.set_rnn_config(rnn);
  p.set_reduce_type(static_cast<zor_nn_reduce_type>(2));
  p.set_include_padding(false);

  const std::string bytes = bytes_of(p);
  std::ostringstream head;
  codec::serialize(head, 7u);
  codec::serialize(head, 0u);  // STRIDE comes first although enabled third
  EXPECT_EQ(head.str(), bytes.substr(0, 8));

  zor_nn_prop_container_base q = p;  // same enabled set
  // Clearing the stride first means the later match can come only from the record, not from the
  // copy.
  q.set_stride({});
  std::istringstream is(bytes);
  EXPECT_EQ(ZOR_NN_OK, q.deserialize(is));
  EXPECT_EQ(p.stride(), q.stride());
  // The copy already gave q four pairs. Four after reading, not eight, shows that the container
  // replaces the pads instead of adding to them.
  EXPECT_EQ(4u, q.padding().custom.pads.size());
  EXPECT_EQ(0.5f, q.padding().custom.value);
  EXPECT_EQ(16u, q.rnn_config().hidden_size);
  EXPECT_EQ(rnn.activations, q.rnn_config().activations);
  EXPECT_EQ(2u, static_cast<unsigned int>(q.reduce_type()));
  EXPECT_FALSE(q.include_padding());
  EXPECT_EQ(bytes, bytes_of(q));
}

TEST(PropContainer, OnlyCustomPaddingCarriesItsCustomPart) {
  zor_nn_prop_container_base p;
  p.enable_property(ZOR_NN_PROP_PADDING);
  zor_nn_padding pad;
  pad.type = ZOR_NN_PADDING_SAME;
  pad.custom.pads = {{1, 1}};
  p.set_padding(pad);
  const std::string bytes = bytes_of(p);
  // Three 4-byte words: count, id and padding type. The pair {1, 1} set above is dropped because
  // the type is not custom.
  EXPECT_EQ(12u, bytes.size());
  zor_nn_prop_container_base q;
  q.enable_property(ZOR_NN_PROP_PADDING);
  std::istringstream is(bytes);
  EXPECT_EQ(ZOR_NN_OK, q.deserialize(is));
  EXPECT_EQ(ZOR_NN_PADDING_SAME, q.padding().type);
  EXPECT_TRUE(q.padding().custom.pads.empty());
}

TEST(PropContainer, ReadingRefusesWhatTheKindDoesNotAllowButAppliesTheRest) {
  std::ostringstream os;
  codec::serialize(os, 2u);
  codec::serialize(os, static_cast<unsigned int>(ZOR_NN_PROP_GROUP));
  codec::serialize(os, 4u);
  codec::serialize(os, static_cast<unsigned int>(ZOR_NN_PROP_WORKING_AXIS));
  codec::serialize(os, 2);
  zor_nn_prop_container_base p;
  p.enable_property(ZOR_NN_PROP_WORKING_AXIS);
  std::istringstream is(os.str());
  // The refused group still has its value 4 consumed; otherwise 4 would be taken for the next id
  // and the axis would never arrive. The error is kept and returned after the remaining entries
  // are applied.
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, p.deserialize(is));
  EXPECT_EQ(2, p.axis());
  EXPECT_EQ(0, p.group());
}

TEST(PropContainer, MalformedRecords) {
  // The count is taken as signed, so 0xFFFFFFFF is -1 and reads no entries. In the last row the
  // first entry is complete, and the shortage shows only when the second is read.
  struct {
    const char* what;
    std::vector<unsigned int> words;
    unsigned int status;
  } cases[] = {
      {"count 0", {0u}, ZOR_NN_OK},
      {"negative count", {0xFFFFFFFFu}, ZOR_NN_OK},
      {"id 26", {1u, 26u, 0u}, ZOR_NN_ERR_INVALID},
      {"id read as -1", {1u, 0xFFFFFFFFu, 0u}, ZOR_NN_ERR_INVALID},
      {"count beyond the record", {1000000u, 3u, 1u}, ZOR_NN_ERR_STREAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream os;
    for (unsigned int w : c.words) codec::serialize(os, w);
    zor_nn_prop_container_base p;
    p.enable_property(ZOR_NN_PROP_WORKING_AXIS);
    std::istringstream is(os.str());
    EXPECT_EQ(c.status, p.deserialize(is));
  }
}

TEST(PropContainer, AnEnabledIdAbove25EndsTheRecordWith5) {
  zor_nn_prop_container_base p;
  // Nothing is expected of enable_property for an id out of range; the refusal comes when the
  // record is written.
  p.enable_property(static_cast<zor_nn_op_prop>(30));
  std::ostringstream os;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, p.serialize(os));
}

TEST(PropContainer, CloneCopiesEnabledSetAndValues) {
  zor_nn_prop_container_base a, b;
  a.enable_property(ZOR_NN_PROP_LEAKYRELU_ALPHA);
  a.set_leakyrelu_alpha(0.25f);
  a.set_node_version(90);
  EXPECT_EQ(ZOR_NN_OK, b.clone(a));
  EXPECT_TRUE(b.is_supported(ZOR_NN_PROP_LEAKYRELU_ALPHA));
  EXPECT_FALSE(b.is_supported(ZOR_NN_PROP_STRIDE));
  EXPECT_EQ(0.25f, b.leakyrelu_alpha());
  EXPECT_EQ(90u, b.node_version());
  // A clone that emptied its target before copying would lose alpha when both sides are the same
  // object.
  EXPECT_EQ(ZOR_NN_OK, b.clone(b));
  EXPECT_EQ(0.25f, b.leakyrelu_alpha());
}

}  // namespace
