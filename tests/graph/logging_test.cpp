/*
 * Tests the compiler logger and the scope timer by capturing standard output at a chosen log level
 * and comparing the exact text. The levels used show the thresholds: errors and warnings appear at
 * 2, info joins at 3, and 0 silences them. The capture helper restores the level after each run,
 * so a test does not affect the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "compiler_log_capture.h"
#include "npu_log.h"
#include "zor_nn_logging.h"
#include "zor_nn_profiling.h"

namespace {

// Takes the level first, so the lambda can stand last in the calls.
template <typename F>
std::string captured_at_level(unsigned int level, F f) {
  return compiler_log_of(f, level);
}

TEST(CompilerLogging, DefaultLevelIsWarning) {
  // Holds only as long as other tests in the same program put the level back.
  EXPECT_EQ(2u, zor_nn_logging::level());
  const std::string out = captured_at_level(2, [] {
    zor_nn_logging::info("hidden info");
    zor_nn_logging::warn("shown %d", 7);
    zor_nn_logging::error("err %s", std::string("text"));
  });
  EXPECT_EQ("shown 7\nerr text\n", out);
}

TEST(CompilerLogging, LevelZeroSilencesLeveledButNotStreamOutput) {
  const std::string out = captured_at_level(0, [] {
    zor_nn_logging::error(std::string("no"));
    zor_nn_logging::error("no %d", 1);
    *npu_log::get_singleton() << "always";
  });
  EXPECT_EQ("always\n", out);
}

TEST(CompilerLogging, InfoShownAtLevelThree) {
  const std::string out = captured_at_level(3, [] {
    zor_nn_logging::info(std::string("a"));
    zor_nn_logging::info("b%s", std::string("c"));
    // The doubled percent sign comes out as one, so this form goes through formatting.
    zor_nn_logging::info("%d%%", 5);
  });
  EXPECT_EQ("a\nbc\n5%\n", out);
}

TEST(CompilerLogging, FormattedMessageCutTo255Characters) {
  const std::string longText(300, 'x');
  const std::string out = captured_at_level(2, [&] {
    zor_nn_logging::warn("%s", longText.c_str());
    zor_nn_logging::warn("<%s>", longText);
    // The plain-text form is not formatted into the buffer and is not cut.
    zor_nn_logging::warn(longText);
  });
  // The opening bracket counts towards the limit: 1 + 254 characters make 255, and the closing
  // bracket is lost. The newline is added after the cut.
  EXPECT_EQ(std::string(255, 'x') + "\n" + "<" + std::string(254, 'x') + "\n" + longText + "\n",
            out);
}

TEST(CompilerProfiling, DisabledLogsNothingNamedLogsDuration) {
  std::string out = captured_at_level(3, [] { zor_nn_profiling quiet(false); });
  EXPECT_EQ("", out);

  out = captured_at_level(3, [] {
    zor_nn_profiling timer(std::string("stage"));
    // Sleeps for at least 12.7 ms, so truncation gives 12 or more, whereas a lower bound of 13
    // would assume rounding up. The timer reports when it goes out of scope at the end of the
    // lambda.
    std::this_thread::sleep_for(std::chrono::microseconds(12700));
  });
  // Elapsed time truncates to whole milliseconds; the format's own newline adds an empty line.
  int ms = -1;
  char name[16] = {0};
  // Reads at most 15 characters up to the closing bracket, which leaves room for the terminator in
  // name. Both fields must parse before they are used.
  ASSERT_EQ(2, std::sscanf(out.c_str(), "Time Take: %dms (%15[^)])", &ms, name)) << out;
  EXPECT_GE(ms, 12);
  EXPECT_LT(ms, 1000);
  EXPECT_STREQ("stage", name);
  // Rebuilds the whole line from the parsed duration, since the time differs from run to run.
  EXPECT_EQ("Time Take: " + std::to_string(ms) + "ms (stage)\n\n", out);

  out = captured_at_level(2, [] { zor_nn_profiling timer; });
  EXPECT_EQ("", out);

  // A literal names the scope; it is not taken for the enabling flag.
  out = captured_at_level(3, [] { zor_nn_profiling timer("literal"); });
  // In C++ a string literal converts to bool more readily than to std::string, so the name would
  // be lost if the bool constructor were chosen.
  EXPECT_NE(std::string::npos, out.find("ms (literal)\n")) << out;
}

}  // namespace
