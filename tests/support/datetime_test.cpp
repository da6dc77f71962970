/*
 * Checks DateTimeToDays and DaysToDateTime, which count local time as days since 1899-12-30, the
 * whole part giving the date and the fraction the time of day; cases cover both sides of that day,
 * milliseconds, rounding near midnight, zone conversion and invalid input.
 */
#include "qorDateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(DateTimeDays, ConvertsBothWaysAroundTheEpoch) {
  struct Case {
    QDate date;
    QTime time;
    double days;
  };
  // For negative values the whole part picks the day and the fraction its time: -2.75 is day -2,
  // 1899-12-28, plus 0.75 of a day, 18:00.
  const Case lCases[] = {
      {{1899, 12, 30}, {0, 0}, 0.0},
      {{1899, 12, 30}, {18, 0}, 0.75},
      {{1899, 12, 31}, {0, 0}, 1.0},
      {{1900, 1, 1}, {0, 0}, 2.0},
      {{2000, 1, 1}, {12, 0}, 36526.5},
      {{2024, 2, 29}, {6, 0}, 45351.25},
      // Before the epoch the time of day is still added away from zero.
      {{1899, 12, 29}, {6, 0}, -1.25},
      {{1899, 12, 28}, {18, 0}, -2.75},
  };
  for (const Case& c : lCases) {
    const QDateTime lLocal(c.date, c.time, Qt::LocalTime);
    EXPECT_DOUBLE_EQ(DateTimeToDays(lLocal), c.days) << c.date.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(DaysToDateTime(c.days), lLocal) << c.days;
  }
}

TEST(DateTimeDays, KeepsMillisecondsAndRoundsUpToMidnight) {
  const QDateTime lWhen(QDate(2023, 10, 29), QTime(12, 34, 56, 789), Qt::LocalTime);
  EXPECT_EQ(DaysToDateTime(DateTimeToDays(lWhen)), lWhen);
  EXPECT_EQ(DaysToDateTime(1.0 - 1e-10), QDateTime(QDate(1899, 12, 31), QTime(0, 0), Qt::LocalTime));
  // -1.0 - (1.0 - 1e-10) is about -1.9999999999, day -1 (1899-12-29) with a fraction just short of
  // a whole day, which rounds up to the next midnight.
  EXPECT_EQ(DaysToDateTime(-1.0 - (1.0 - 1e-10)), QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime));
}

TEST(DateTimeDays, CountsInLocalTimeWhateverTheInputZone) {
  const QDateTime lUtc(QDate(2022, 7, 1), QTime(10, 0), Qt::UTC);
  EXPECT_DOUBLE_EQ(DateTimeToDays(lUtc), DateTimeToDays(lUtc.toLocalTime()));
}

TEST(DateTimeDays, InvalidValuesDoNotBecomeDates) {
  EXPECT_EQ(DateTimeToDays(QDateTime()), 0.0);
  // Not-a-number, infinity and magnitudes far beyond any date must all give an invalid QDateTime.
  for (double lDays : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300}) {
    EXPECT_FALSE(DaysToDateTime(lDays).isValid()) << lDays;
  }
}
