/*
 * Tests the text forms against known values and checks that a missing client library gives a
 * readable EDatabaseError, all without needing a server.
 */
#include "weblib/sql/fbclient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace weblib::sql {
namespace {

// Covers negative day numbers, a leap day, a date before the 1900 leap rule, and the ends of the
// four-digit year range, including padding year 1 as "0001".
TEST(FbClientTextTest, DatesFromFirebirdDayNumbers) {
  // Day numbers count from 1858-11-17.
  struct Case {
    int32_t day;
    const char* text;
  } cases[] = {
      {0, "1858-11-17"},      {-1, "1858-11-16"},      {40587, "1970-01-01"}, {51603, "2000-02-29"},
      {15079, "1900-03-01"},  {-678575, "0001-01-01"}, {2973483, "9999-12-31"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDateText(out, c.day);
    EXPECT_EQ(out, c.text) << c.day;
  }
}

// Checks that the hour wraps on a 24-hour clock and that fractions of a second are truncated.
TEST(FbClientTextTest, TimesOnTheTwentyFourHourClock) {
  struct Case {
    uint32_t time;  // 1/10000 s since midnight
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {(14 * 3600 + 7 * 60 + 9) * 10000u + 9999, "14:07:09"},  // fractions are dropped, not rounded
      {(30 * 60) * 10000u, "00:30:00"},
      {(23 * 3600 + 59 * 60 + 59) * 10000u, "23:59:59"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTimeText(out, c.time);
    EXPECT_EQ(out, c.text) << c.time;
  }
}

// Includes INT64_MIN, whose magnitude does not fit in int64_t, and a positive scale that appends
// zeros.
TEST(FbClientTextTest, ScaledIntegersInPlainDecimalForm) {
  struct Case {
    int64_t value;
    int scale;
    const char* text;
  } cases[] = {
      {250, -2, "2.5"},
      {300, -2, "3"},
      {-5, -3, "-0.005"},
      {0, -4, "0"},
      {-123450, -2, "-1234.5"},
      {1, -18, "0.000000000000000001"},
      {std::numeric_limits<int64_t>::min(), -4, "-922337203685477.5808"},
      {std::numeric_limits<int64_t>::max(), 0, "9223372036854775807"},
      {12, 2, "1200"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendScaledText(out, c.value, c.scale);
    EXPECT_EQ(out, c.text) << c.value << " scale " << c.scale;
  }
}

// Expects shortest round-trip output in fixed notation: 1e20 is written out in full and 1/3 gets
// 16 digits.
TEST(FbClientTextTest, FloatingPointShortestPlainForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"}, {-0.125, "-0.125"}, {1e20, "100000000000000000000"}, {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"}, {std::nan(""), "NaN"}, {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDoubleText(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string single;
  // Printing through the float overload gives "0.1", while the widened double would need many more
  // digits.
  AppendFloatText(single, 0.1f);  // the float's own shortest form, not the widened double's
  EXPECT_EQ(single, "0.1");
}

// The library name cannot resolve, so Open has to fail in dlopen before any attach is tried.
TEST(FbClientTest, MissingClientLibraryIsAClearError) {
  Connection connection;
  ConnectionParams params;
  params.database_name = "/nonexistent/x.fdb";
  params.client_library = "libvelmora-no-such-client.so.2";
  try {
    connection.Open(params);
    FAIL() << "opened without a client library";
  } catch (const EDatabaseError& e) {
    // rfind from position 0 returning 0 means the message begins with the expected prefix; the
    // dlerror text after it varies by system.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot load the Firebird client library \"libvelmora-no-such-client.so.2\": ", 0),
              0u)
        << e.what();
  }
  // A failed Open leaves no attachment behind.
  EXPECT_FALSE(connection.connected());
}

}  // namespace
}  // namespace weblib::sql
