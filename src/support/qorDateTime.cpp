#include "qorDateTime.h"

#include <cmath>

namespace {

constexpr qint64 clMSecsPerDay = 86400000;
// Far enough for any file or protocol date and well inside what QDate holds.
constexpr double cdtMaxDays = 3.0e6;

QDate EpochDate() { return QDate(1899, 12, 30); }

}  // namespace

double DateTimeToDays(const QDateTime& pdtValue) {
  if (!pdtValue.isValid()) return 0.0;
  const QDateTime lLocal = pdtValue.toLocalTime();
  const double lDay = static_cast<double>(EpochDate().daysTo(lLocal.date()));
  const double lTime = static_cast<double>(lLocal.time().msecsSinceStartOfDay()) /
                       static_cast<double>(clMSecsPerDay);
  return lDay < 0 ? lDay - lTime : lDay + lTime;
}

QDateTime DaysToDateTime(double pdtDays) {
  if (!std::isfinite(pdtDays) || std::fabs(pdtDays) > cdtMaxDays) return {};
  const double lDay = std::trunc(pdtDays);
  qint64 lMSecs = std::llround(std::fabs(pdtDays - lDay) * static_cast<double>(clMSecsPerDay));
  QDate lDate = EpochDate().addDays(static_cast<qint64>(lDay));
  if (lMSecs >= clMSecsPerDay) {
    // Rounding reached midnight: that is the start of the next calendar day
    // on both sides of the epoch.
    lDate = lDate.addDays(1);
    lMSecs = 0;
  }
  return QDateTime(lDate, QTime::fromMSecsSinceStartOfDay(static_cast<int>(lMSecs)), Qt::LocalTime);
}
