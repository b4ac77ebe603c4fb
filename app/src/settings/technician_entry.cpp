#include "settings/technician_entry.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zelk::app {
namespace {

// The text form of a JSON member: strings as they are, numbers in decimal.
QString textOf(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (d == static_cast<double>(static_cast<qint64>(d))) return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return {};
}

}  // namespace

TechnicianEntry TechnicianEntry::fromJson(const QJsonObject& o) { return {textOf(o.value("id")), textOf(o.value("name"))}; }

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
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return out;
  for (const auto& v : doc.array()) {
    if (!v.isObject()) continue;
    auto e = fromJson(v.toObject());
    if (!e.id.isEmpty() || !e.name.isEmpty()) out.append(e);
  }
  return out;
}

}  // namespace zelk::app
