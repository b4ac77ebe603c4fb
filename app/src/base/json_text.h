// The text form of a JSON value as the settings, the agent's replies and the
// API answers read it: strings as they are, whole numbers in decimal, other
// numbers as written, booleans as "true"/"false", null and absent as "",
// objects and arrays as compact JSON. jsonInteger reads a whole number that
// fits in 64 bits and refuses every other value.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <optional>

namespace zelk::app {

inline std::optional<qint64> jsonInteger(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // Converting a double outside [-2^63, 2^63) to qint64 is undefined.
  if (!(d >= -0x1p63 && d < 0x1p63) || std::trunc(d) != d) return std::nullopt;
  return v.toInteger(static_cast<qint64>(d));
}

inline QString jsonText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) {
    if (const auto i = jsonInteger(v)) return QString::number(*i);
    return QString::number(v.toDouble());
  }
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
  if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
  return {};
}

}  // namespace zelk::app
