// TechnicianEntry: one entry of the unattended allow-list; stored as a
// compact JSON array of {"id","name"} objects.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace zelk::app {

struct TechnicianEntry {
  QString id;
  QString name;

  static TechnicianEntry fromJson(const QJsonObject& o);
  QJsonObject toJson() const;
  static QString encodeList(const QList<TechnicianEntry>& list);
  // Bad text or a non-array gives an empty list; non-objects and empty entries are skipped.
  static QList<TechnicianEntry> decodeList(const QString& text);
  bool operator==(const TechnicianEntry&) const = default;
};

}  // namespace zelk::app
