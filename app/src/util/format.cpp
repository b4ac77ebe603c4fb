/*
 * Pure text formatting: digit-only IDs in groups of three, minute-second countdowns,
 * day-month-year dates in local time, and coarse elapsed-time phrases that fall back to the date
 * after a week.
 */
#include "util/format.h"

#include <QRegularExpression>

namespace zelk::app {

QString groupId(const QString& text) {
  QString digits;
  // Only ASCII digits are kept, so "123-456-789" gives "123456789".
  for (QChar c : text)
    if (c >= u'0' && c <= u'9') digits += c;
  // Otherwise the input comes back as given, not its digits, so "12345678" is unchanged.
  if (digits.size() != 9) return text;
  return digits.left(3) + u' ' + digits.mid(3, 3) + u' ' + digits.right(3);
}

QString mmss(std::chrono::duration<double> d) {
  // The cast truncates, so 299.9 seconds becomes 299 and shows "04:59"; width 2 is only a minimum,
  // so 6000 s gives "100:00".
  const auto s = std::max<long long>(0, static_cast<long long>(d.count()));
  return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QChar(u'0')).arg(s % 60, 2, 10, QChar(u'0'));
}

QString formatDate(const QDateTime& time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = time.toLocalTime().date();
  return QStringLiteral("%1 %2 %3").arg(d.day()).arg(QString::fromLatin1(kMonths[d.month() - 1])).arg(d.year());
}

QString relativeTime(const QDateTime& time, const QDateTime& now) {
  // Negative when time is after now; the division then truncates to 0, so such times read "just
  // now".
  const qint64 us = time.msecsTo(now) * 1000;
  if (us / 60'000'000 < 1) return QStringLiteral("just now");
  if (us / 3'600'000'000LL < 1) return QString::number(us / 60'000'000) + QStringLiteral(" min ago");
  const qint64 days = us / 86'400'000'000LL;
  if (days < 1) return QString::number(us / 3'600'000'000LL) + QStringLiteral(" h ago");
  if (days == 1) return QStringLiteral("yesterday");
  // From 7 days on the date is shown instead; 47 hours is still day 1 and reads "yesterday".
  if (days > 6) return formatDate(time);
  return QString::number(days) + QStringLiteral(" days ago");
}

QString withoutSpaces(QString text) { return text.remove(QChar(u' ')); }

QString stripSpaces(const QString& text) {
  // Built once; \s also removes tabs and newlines, unlike withoutSpaces.
  static const QRegularExpression ws(QStringLiteral("\\s"));
  return QString(text).remove(ws);
}

}  // namespace zelk::app
