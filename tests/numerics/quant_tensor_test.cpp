/*
 * Checks the helpers that judge a quantisation record, derive its step size and give a tensor its
 * default 32-bit output record. A small in-memory tensor supplies the id, the data type and the
 * record; the helpers read and change them through the tensor interface, and the tests then look
 * at the return code, the record and the captured log. The log matters as much as the code,
 * because a doubtful record is reported by a message while the call still returns ZOR_NN_OK.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "../graph/compiler_log_capture.h"
#include "zor_nn_helper.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

using H = zor_nn_helper;

// Just enough of a tensor for the quantisation helpers: an id, a data type and a record.
class fake_tensor : public zor_nn_tensor {
 public:
  fake_tensor(unsigned int id, zor_nn_data_type type, const zor_nn_quant& q)
      : id_(id), type_(type), quant_(q) {}
  const std::string& name() const override { return name_; }
  zor_nn_tensor_shape& shape() override { return shape_; }
  const zor_nn_tensor_shape& shape() const override { return shape_; }
  zor_nn_quant& quantization() override { return quant_; }
  const zor_nn_quant& quantization() const override { return quant_; }
  // Replaces the whole record, so per-channel data survives only if it is also in the record
  // passed in.
  unsigned int set_quantization(const zor_nn_quant& q) override {
    quant_ = q;
    return ZOR_NN_OK;
  }
  zor_nn_data_type data_type() const override { return type_; }
  zor_nn_data_storage& storage() override { return storage_; }
  const zor_nn_data_storage& storage() const override { return storage_; }
  bool same_tensor(const zor_nn_tensor& other) const override { return &other == this; }
  void set_data_ownership(bool) override {}
  bool data_ownership() const override { return false; }
  // Stays 4 whatever data type is set, so a helper tested with this class must not depend on it.
  int element_size() const override { return 4; }
  unsigned int set_data_type(zor_nn_data_type type) override {
    type_ = type;
    return ZOR_NN_OK;
  }
  unsigned int id() const override { return id_; }
  unsigned int flag() const override { return 0; }
  zor_nn_tensor_layout layout() const override { return {}; }
  void set_dlbc_status(zor_nn_tesnor_dlbc_status) override {}
  zor_nn_tesnor_dlbc_status dlbc_status() const override { return ZOR_NN_DLBC_DEFAULT; }
  int rank() const override { return 4; }
  unsigned int set_rank(int) override { return ZOR_NN_OK; }
  zor_nn_tensor* clone(bool) override { return nullptr; }
  unsigned int serialize(std::ostream&) override { return ZOR_NN_OK; }
  unsigned int deserialize(std::istream&) override { return ZOR_NN_OK; }

 private:
  std::string name_ = "t";
  unsigned int id_;
  zor_nn_data_type type_;
  zor_nn_quant quant_;
  zor_nn_tensor_shape shape_;
  zor_nn_data_storage storage_;
};

TEST(TensorQuantHelpers, ValidityWarnings) {
  zor_nn_quant qmn;
  qmn.type = ZOR_NN_QUANT_QMN16;
  zor_nn_quant flat(ZOR_NN_QUANT_TF8, 1.0f, 1.0f, true, false);
  zor_nn_quant pc_flat;
  pc_flat.type = ZOR_NN_QUANT_TF8_PerChan;
  pc_flat.pc.channel_range = {{0.0f, 1.0f}, {2.0f, 2.0f}};
  zor_nn_quant pc_ok = pc_flat;
  // Dropping the flat second channel {2, 2} leaves only {0, 1}, so the two per-channel cases
  // differ in nothing else.
  pc_ok.pc.channel_range.pop_back();
  zor_nn_quant incomplete;
  incomplete.type = ZOR_NN_QUANT_TF16;
  // A range of zero width warns, for the tensor or for a single channel, and so do a TF type
  // without a range and the QMN type.
  const struct {
    zor_nn_quant q;
    bool warns;
  } cases[] = {
      {zor_nn_quant(), false},
      {zor_nn_quant(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, true, false), false},
      {incomplete, true},
      {flat, true},
      {qmn, true},
      {pc_flat, true},
      {pc_ok, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    fake_tensor t(42, ZOR_NN_DATA_UINT8, cases[i].q);
    std::string log;
    // The result is ZOR_NN_OK even where a warning is expected, so the return value cannot tell a
    // caller that the record is doubtful.
    log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_OK, H::is_valid_quant(&t)); });
    EXPECT_EQ(cases[i].warns ? "Check quantization on tensor with ID : 42\n" : "", log) << i;
  }
  EXPECT_EQ(ZOR_NN_OK, H::is_valid_quant(nullptr));
}

TEST(TensorQuantHelpers, QuantDelta) {
  fake_tensor t(1, ZOR_NN_DATA_UINT8, zor_nn_quant(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false));
  double scale = 0.0;
  // NONE asks for the tensor's own type: a range of 2 over 255 steps. The comparison is exact, so
  // the step must be rounded to single precision before it is widened to double.
  EXPECT_EQ(ZOR_NN_OK, H::get_quant_delta(&t, scale, ZOR_NN_QUANT_NONE));
  EXPECT_EQ(static_cast<double>(2.0f / 255.0f), scale);
  EXPECT_EQ(ZOR_NN_OK, H::get_quant_delta(&t, scale, ZOR_NN_QUANT_TF16));  // signed 16-bit steps
  EXPECT_EQ(static_cast<double>(static_cast<float>(2.0 / 65535.0)), scale);
  // The type passed above replaces the tensor's for that one call and is not stored.
  EXPECT_EQ(ZOR_NN_QUANT_TF8, t.quantization().type);

  zor_nn_quant qmn;
  qmn.type = ZOR_NN_QUANT_QMN8;
  fake_tensor q(2, ZOR_NN_DATA_INT8, qmn);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::get_quant_delta(&q, scale, ZOR_NN_QUANT_NONE));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::get_quant_delta(&q, scale, ZOR_NN_QUANT_TF64));

  zor_nn_quant none;
  none.min = 0.0f;
  none.max = 0.0f;
  fake_tensor z(3, ZOR_NN_DATA_FLOAT32, none);
  // A range of zero width is no error: the step comes back as 0 with a message, so a caller that
  // divides by it has to check first.
  const std::string log = compiler_log_of(
      [&] { EXPECT_EQ(ZOR_NN_OK, H::get_quant_delta(&z, scale, ZOR_NN_QUANT_TF8)); });
  EXPECT_EQ(0.0, scale);
  EXPECT_EQ("Bad quantization: zero scale!\n", log);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, H::get_quant_delta(nullptr, scale, ZOR_NN_QUANT_TF8));
}

TEST(TensorQuantHelpers, DefaultAccumulatorOutput) {
  zor_nn_quant q(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false);
  q.pc.channel_range = {{0.0f, 1.0f}};
  fake_tensor t(1, ZOR_NN_DATA_UINT8, q);
  EXPECT_EQ(ZOR_NN_OK, H::set_default_jad_output_quantization(&t));
  const zor_nn_quant& r = t.quantization();
  EXPECT_EQ(ZOR_NN_DATA_INT32, t.data_type());
  EXPECT_EQ(ZOR_NN_QUANT_TF32, r.type);
  EXPECT_EQ(-2048.0f, r.min);
  EXPECT_EQ(2048.0f, r.max);
  EXPECT_TRUE(r.is_signed);
  EXPECT_EQ(0, r.tf.offset);
  // The range of 4096 over 2^32 - 1 steps rounds to 2^-20 in single precision.
  EXPECT_EQ(9.5367431640625e-07f, r.tf.scale);
  EXPECT_EQ(-2147483648LL, r.tf.qmin);
  EXPECT_EQ(2147483647LL, r.tf.qmax);
  // The channel range set before the call is still there; the per-tensor fields are the ones
  // rewritten.
  EXPECT_EQ(1u, r.pc.channel_range.size());

  // A tensor whose data is already INT32 is left alone, even with a TF8 record.
  fake_tensor already(2, ZOR_NN_DATA_INT32, q);
  EXPECT_EQ(ZOR_NN_OK, H::set_default_jad_output_quantization(&already));
  EXPECT_EQ(ZOR_NN_QUANT_TF8, already.quantization().type);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, H::set_default_jad_output_quantization(nullptr));
}

}  // namespace
