/*
 * Converts technician allow-list entries to and from JSON. Each entry is an object with "id" and
 * "name", and a list is stored as a compact JSON array in a string. decodeList is lenient: it
 * returns whatever valid entries it finds instead of failing.
 */
#include "settings/technician_entry.h"

#include "base/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zelk::app {

TechnicianEntry TechnicianEntry::fromJson(const QJsonObject& o) { return {jsonText(o.value("id")), jsonText(o.value("name"))}; }

QJsonObject TechnicianEntry::toJson() const { return {{"id", id}, {"name", name}}; }

QString TechnicianEntry::encodeList(const QList<TechnicianEntry>& list) {
  QJsonArray a;
  for (const auto& e : list) a.append(e.toJson());
  return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

QList<TechnicianEntry> TechnicianEntry::decodeList(const QString& text) {
  QJsonParseError err;
  const auto doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  QList<TechnicianEntry> out;
  // A parse error or a top-level value that is not an array gives an empty list, never a partial
  // one.
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return out;
  for (const auto& v : doc.array()) {
    if (!v.isObject()) continue;
    auto e = fromJson(v.toObject());
    // An entry is kept if either field is non-empty; one with both fields empty is dropped.
    if (!e.id.isEmpty() || !e.name.isEmpty()) out.append(e);
  }
  return out;
}

}  // namespace zelk::app
