#pragma once
// Date-times as the server and the file lists count them: days since
// 1899-12-30 00:00 local time as a double. The whole part is the day; the
// fraction is the time of day, also for days before the epoch
// (-1.25 is 1899-12-29 06:00), so the fraction never carries a sign of its own.

#include <QDateTime>

// Local time of ptdtValue in days, to the millisecond. An invalid date-time
// gives 0 (the epoch), the value an unset date-time has on the wire.
double DateTimeToDays(const QDateTime& pdtValue);

// Local date-time of pdtDays, rounded to the millisecond. NaN, infinities and
// values outside the calendar give an invalid QDateTime.
QDateTime DaysToDateTime(double pdtDays);
