#include "core/file_age.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(FileAge, WholeSecondsRoundedDownAndNoneForTheFuture) {
  using namespace std::chrono;
  const system_clock::time_point now{seconds(1'700'000'000) + milliseconds(250)};
  struct Case {
    timespec mtime;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {{1'700'000'000, 250'000'000}, 0},  // this very moment
      {{1'700'000'000, 250'000'001}, std::nullopt},  // a nanosecond ahead
      {{1'700'000'001, 0}, std::nullopt},
      {{1'699'999'999, 250'000'001}, 0},  // just under a second
      {{1'699'999'999, 250'000'000}, 1},
      {{1'700'000'000 - 300, 250'000'000}, 300},
      {{1'700'000'000 - 301, 0}, 301},
      {{0, 0}, 1'700'000'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(age_seconds(c.mtime, now), c.want) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  // Without a time given, the age is taken against the clock now.
  const auto wall = system_clock::now().time_since_epoch();
  const timespec hour_ago{static_cast<time_t>(duration_cast<seconds>(wall).count() - 3600), 0};
  const auto got = age_seconds(hour_ago);
  ASSERT_TRUE(got);
  EXPECT_GE(*got, 3599);
  EXPECT_LE(*got, 3601);
}

}  // namespace
}  // namespace qd
