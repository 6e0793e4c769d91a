// The portable side of the OS layer: calendar conversion limits and path text.
#include <gtest/gtest.h>

#include <limits>

#include "sys/calendar.h"
#include "sys/fs.h"

namespace varnel::sys {
namespace {

TEST(LocalTime, ConvertsWithinTheFiletimeRangeOnly) {
  // Every zone is within a day of UTC, so the calendar date and minute pattern are known.
  const auto t = local_time(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2023);
  EXPECT_EQ(t->month, 11);
  EXPECT_TRUE(t->day == 14 || t->day == 15) << t->day;
  EXPECT_EQ(t->minute % 15, 13 % 15);

  const auto epoch = local_time(0);
  ASSERT_TRUE(epoch);
  EXPECT_TRUE(epoch->year == 1970 || (epoch->year == 1969 && epoch->day == 31));

  EXPECT_FALSE(local_time(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(local_time(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(local_time(-11'644'473'601));  // before 1601-01-01
  EXPECT_TRUE(filetime_ticks(-11'644'473'600));
  EXPECT_EQ(filetime_ticks(0), 116'444'736'000'000'000);
}

TEST(PathText, RoundTripsUnicodeNames) {
  for (const char* name : {"plain", "带空格 的 目录", "emoji-😀", "C:\\Users\\a"}) {
    EXPECT_EQ(path_text(path_from_utf8(name)), name);
  }
}

}  // namespace
}  // namespace varnel::sys
