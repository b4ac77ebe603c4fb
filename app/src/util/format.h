// Display formats shared by the screens: PC IDs in groups, countdowns,
// dates and times relative to now, and typed codes without blanks.
//
// THREADING: pure functions, any thread.
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

namespace zelk::app {

// Nine digits (any separators) as "123 456 789"; anything else unchanged.
QString groupId(const QString& text);
// "MM:SS"; minutes may grow past two digits; negative counts as zero.
QString mmss(std::chrono::duration<double> d);
// "5 Mar 2024" in local time.
QString formatDate(const QDateTime& time);
// "just now", "3 min ago", "5 h ago", "yesterday", "4 days ago" or the date.
QString relativeTime(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());
QString stripSpaces(const QString& text);
// Without the spaces an ID or a pairing code is shown grouped with.
QString withoutSpaces(QString text);

}  // namespace zelk::app
