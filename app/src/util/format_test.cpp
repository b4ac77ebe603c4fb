/*
 * Qt Test cases, run without a GUI, for the format helpers, mostly at their boundaries.
 */
#include "util/format.h"

#include <QTest>
#include <QTimeZone>

using namespace zelk::app;
using namespace std::chrono_literals;

class FormatTest : public QObject {
  Q_OBJECT
 private slots:
  void group_id() {
    QCOMPARE(groupId("123456789"), QString("123 456 789"));
    QCOMPARE(groupId("123 456 789"), QString("123 456 789"));
    QCOMPARE(groupId("123-456-789"), QString("123 456 789"));
    QCOMPARE(groupId("12345678"), QString("12345678"));
    QCOMPARE(groupId("offline"), QString("offline"));
    QCOMPARE(groupId(QString::fromUtf8("…")), QString::fromUtf8("…"));
  }

  void mmss_cases() {
    QCOMPARE(mmss(300s), QString("05:00"));
    // The fraction is cut off rather than rounded.
    QCOMPARE(mmss(std::chrono::duration<double>(299.9)), QString("04:59"));
    QCOMPARE(mmss(0s), QString("00:00"));
    QCOMPARE(mmss(-5s), QString("00:00"));
    QCOMPARE(mmss(6000s), QString("100:00"));
  }

  void relative_time_edges() {
    // Every case is an offset from this fixed moment, so the expected phrases do not depend on the
    // current date.
    const QDateTime now(QDate(2026, 3, 20), QTime(12, 0));
    struct Case {
      qint64 secondsAgo;
      const char* want;
    };
    // Each pair straddles a boundary: 59 and 60 seconds, 3599 and 3600, a full day, 47 and 48
    // hours; an hour in the future reads "just now".
    const Case cases[] = {{59, "just now"},        {60, "1 min ago"},         {3599, "59 min ago"},
                          {3600, "1 h ago"},       {86340, "23 h ago"},       {86400, "yesterday"},
                          {47 * 3600, "yesterday"}, {48 * 3600, "2 days ago"}, {6 * 86400 + 23 * 3600, "6 days ago"},
                          {-3600, "just now"}};
    for (const Case& c : cases) QCOMPARE(relativeTime(now.addSecs(-c.secondsAgo), now), QString(c.want));
    const QDateTime weekAgo = now.addDays(-7);
    QCOMPARE(relativeTime(weekAgo, now), formatDate(weekAgo));
  }

  void format_date_is_local() {
    // Sets the process time zone and calls tzset so local time follows it; 23:30 UTC is already
    // the next day in Tokyo.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    const QDateTime utc(QDate(2024, 3, 4), QTime(23, 30), QTimeZone::utc());
    QCOMPARE(formatDate(utc), QString("5 Mar 2024"));
    // The zone stays UTC for the rest of the run.
    qputenv("TZ", "UTC");
    tzset();
    QCOMPARE(formatDate(utc), QString("4 Mar 2024"));
  }

  void strip_spaces() {
    QCOMPARE(stripSpaces("1234 5678"), QString("12345678"));
    QCOMPARE(stripSpaces(" 12\t34\n56 "), QString("123456"));
  }
};

QTEST_GUILESS_MAIN(FormatTest)
#include "format_test.moc"
