/*
 * Exercises the operating-system layer through its C functions for logging, strings, memory, time,
 * mutexes and files. Calls that return a status use 0 for success and pass results back through
 * pointers, so the tests check status and output side by side. The logging test alone uses the
 * simulator fixture, since it reads captured log lines and changes a mask that outlives a single
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os_api.h"
#include "os_state.h"
#include "sim_fixture.h"

namespace {

// Sets the default mask on both sides of a test, because the logging test ends with only debug
// enabled.
class os_layer : public sim_test {
 protected:
  void SetUp() override {
    sim_test::SetUp();
    os_log_set_mask(OS_LOG_DEFAULT_MASK);
  }
  void TearDown() override {
    os_log_set_mask(OS_LOG_DEFAULT_MASK);
    sim_test::TearDown();
  }
};

TEST_F(os_layer, LogHonoursMaskAndForce) {
  os_log(0, OS_LOG_DEBUG, "f.c", 7, "hidden %d", 1);
  EXPECT_TRUE(npu_sim_log().empty());

  // A first argument of 1 gets past the mask: the same level was dropped one call earlier with 0.
  os_log(1, OS_LOG_DEBUG, "f.c", 7, "forced %d", 2);
  auto log = npu_sim_log();
  ASSERT_EQ(1u, log.size());  // no banner
  EXPECT_EQ("forced 2", log[0].text);
  EXPECT_EQ(6, log[0].priority);
  EXPECT_EQ("npu_user_driver", log[0].tag);

  npu_sim_clear_log();
  os_log(1, OS_LOG_FATAL, "f.c", 9, "fatal");
  log = npu_sim_log();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("\n*** Severe Error Below, File: f.c, Line: 9\n", log[0].text);
  EXPECT_EQ("fatal", log[1].text);

  npu_sim_clear_log();
  // The mask selects levels one by one and is no threshold: with only debug set, an error is
  // dropped.
  os_log_set_mask(OS_LOG_DEBUG);
  os_log(0, OS_LOG_DEBUG, "f.c", 7, "shown");
  os_log(0, OS_LOG_ERROR, "f.c", 7, "hidden");
  ASSERT_EQ(1u, npu_sim_log().size());
  EXPECT_EQ("shown", npu_sim_log()[0].text);
}

TEST(os_string, XtoiSkipsPrefixAndBoundsLength) {
  // The first two characters are skipped whatever they are, so "1f" leaves no digits and gives 0.
  // In "0xg1" the bad digit adds nothing but the 1 still counts, hence status 1 with value 1. Nine
  // digits are refused before the output is written.
  struct {
    const char* text;
    os_sts_t sts;
    uint32_t value;  // 0xDEAD: left untouched
  } cases[] = {
      {"0x1f", 0, 31},
      {"1f", 0, 0},
      {"0xFFFFFFFF", 0, 0xFFFFFFFFu},
      {"0x12345678", 0, 0x12345678u},
      {"0x123456789", 1, 0xDEAD},
      {"", 1, 0xDEAD},
      {"0xg1", 1, 1},
      {"0x", 0, 0},
      {"zzAbC", 0, 0xABC},
  };
  for (const auto& c : cases) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(c.sts, os_str_xtoi(c.text, &out)) << c.text;
    EXPECT_EQ(c.value, out) << c.text;
  }
}

TEST(os_string, BoundedCopiesAndFormatting) {
  char buf[6];
  // Returns the source length 8, not the 5 characters kept; a result of at least the buffer size
  // means truncation.
  EXPECT_EQ(8u, os_str_lcpy(buf, "abcdefgh", sizeof buf));
  EXPECT_STREQ("abcde", buf);
  os_str_lcpy(buf, "ab", sizeof buf);
  EXPECT_EQ(6u, os_str_lcat(buf, "cdef", sizeof buf));
  EXPECT_STREQ("abcde", buf);

  EXPECT_STREQ("42", os_str_utoa(42, buf, sizeof buf));
  EXPECT_STREQ("-7", os_str_itoa(-7, buf, sizeof buf));
  uint32_t v = 0xab;
  EXPECT_EQ(0u, os_str_itox(&v, buf, sizeof buf));
  EXPECT_STREQ("0xab", buf);
  char path[] = "a\\b\\c";
  EXPECT_STREQ("a/b/c", os_str_replace(path, '\\', '/'));
  EXPECT_EQ(nullptr, os_str_replace(nullptr, 'a', 'b'));
  EXPECT_EQ(1, os_str_isdigit('9'));
  EXPECT_EQ(0, os_str_isdigit('a'));
}

TEST(os_memory, CountsAndBoundedCopy) {
  // The counters are global and keep running, so compare with a snapshot. Freeing leaves bytes at
  // +100: it is a running total, not memory in use.
  os_mem_counters_t before = g_os_mem_counters;
  void* p = nullptr;
  ASSERT_EQ(0u, os_mem_alloc(100, &p));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, os_mem_free(p));
  EXPECT_EQ(before.allocs + 1, g_os_mem_counters.allocs);
  EXPECT_EQ(before.frees + 1, g_os_mem_counters.frees);
  EXPECT_EQ(before.bytes + 100, g_os_mem_counters.bytes);
  EXPECT_EQ(1u, os_mem_alloc(4, nullptr));
  EXPECT_EQ(1u, os_mem_free(nullptr));

  char dst[4] = {0};
  const char src[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  EXPECT_EQ(4u, os_memscpy(dst, sizeof dst, src, sizeof src));
  EXPECT_EQ(0, std::memcmp(dst, "abcd", 4));
}

TEST(os_time, Differences) {
  os_timestamp_t t1 = {1, 500000000};
  os_timestamp_t t2 = {3, 250000};
  // 2 s minus 499.75 ms is 1500250 us; the plain difference below subtracts whole seconds only, 3
  // - 1 = 2.
  EXPECT_EQ(1500250, os_get_timestamp_diff_us(t1, t2));
  EXPECT_EQ(-1500250, os_get_timestamp_diff_us(t2, t1));
  EXPECT_EQ(2, os_get_timestamp_diff(t1, t2));
  os_timestamp_t now;
  EXPECT_EQ(0, os_get_timestamp(&now));
}

TEST(os_mutex, NullHandleAndLifecycle) {
  EXPECT_EQ(1u, os_mutex_create(nullptr));
  EXPECT_EQ(1u, os_mutex_lock(nullptr));
  EXPECT_EQ(1u, os_mutex_unlock(nullptr));
  os_mutex_t m = nullptr;
  ASSERT_EQ(0u, os_mutex_create(&m));
  EXPECT_EQ(0u, os_mutex_lock(m));
  EXPECT_EQ(0u, os_mutex_unlock(m));
  EXPECT_EQ(0u, os_mutex_destroy(m));
}

TEST(os_file, RoundTripSeekAndEof) {
  const char* dir = std::getenv("NPU_TEST_TMP");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/os_file_test.bin";
  FILE* f = nullptr;
  ASSERT_EQ(0u, os_file_open(&f, path.c_str(), "w+b"));
  uint32_t n = 0;
  EXPECT_EQ(0u, os_file_write(f, "hello", 1, 5, &n));
  EXPECT_EQ(5u, n);
  // End of file is judged by position: no read has run into the end yet.
  EXPECT_EQ(1, os_file_eof(f));
  EXPECT_EQ(1u, os_file_seek(f, 0, 3));  // origin out of range, stream untouched
  uint32_t pos = 0;
  EXPECT_EQ(0u, os_file_tell(f, &pos));
  EXPECT_EQ(5u, pos);
  // 5 - 4 = 1, so a read of 8 bytes gets the four left and still reports success.
  EXPECT_EQ(0u, os_file_seek(f, -4, OS_SEEK_END));
  EXPECT_EQ(0, os_file_eof(f));
  char buf[8] = {0};
  EXPECT_EQ(0u, os_file_read(f, buf, 1, sizeof buf, &n));
  EXPECT_EQ(4u, n);
  EXPECT_STREQ("ello", buf);
  EXPECT_EQ(0u, os_file_set_position(f, 1));
  EXPECT_EQ(0u, os_file_get_position(f, &pos));
  EXPECT_EQ(1u, pos);
  EXPECT_EQ(0u, os_file_close(f));
  EXPECT_EQ(0u, os_file_remove(path.c_str()));
  // f still holds the closed handle here, so the null check proves that a failed open overwrites
  // it.
  EXPECT_EQ(10u, os_file_open(&f, path.c_str(), "rb"));
  EXPECT_EQ(nullptr, f);
  EXPECT_STREQ("/", os_file_get_sep());
}

}  // namespace
