// The device is 32-bit ARM (ILP32, EABI); the cross build must really produce and run that ABI,
// or the fixed record layouts asserted across the tree are never checked where they matter.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__arm__)
static_assert(sizeof(void*) == 4, "ARM build must be ILP32");
static_assert(sizeof(long) == 4 && sizeof(size_t) == 4, "ARM build must be ILP32");
// EABI aligns 64-bit fields to 8 (unlike i386), which decides the padding in records.
static_assert(alignof(uint64_t) == 8, "ARM build must use the EABI");
#endif

TEST(TargetAbi, RunsOnTheMachineItWasBuiltFor) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
#if defined(__arm__)
  // Under emulation the machine reports an ARM core, never the x86 host.
  EXPECT_EQ(0, std::strncmp(u.machine, "arm", 3)) << u.machine;
#elif defined(__x86_64__)
  EXPECT_STREQ("x86_64", u.machine);
#endif
}
