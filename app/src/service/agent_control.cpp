/*
 * Speaks to the agent's control channel. Each public request builds a small JSON object, and ask()
 * encodes it as one compact line with "cmd" first, sends it through agentRequest and parses the
 * reply on the application object's thread. A reply that does not parse, is not an object, or
 * carries "reply":"error" becomes a ZelkError, and an unanswered request becomes the offline
 * error. status() and startPairing() then turn the reply object into typed values through
 * AgentLiveStatus::fromJson and code(), while the other requests only report success or failure.
 * No state is kept between calls.
 */
#include "service/agent_control.h"

#include "base/async.h"
#include "base/json_text.h"
#include "bridge/core_client.h"
#include "platform/agent_unit.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace zelk::app {
namespace {

// Returned for any failed agentRequest, whatever its cause; the core's own error is not passed on.
const ZelkError kOffline{QStringLiteral("offline"), QStringLiteral("The Brevane service is not answering. It may still be starting.")};

// Only checks that jsonInteger yields a value; callers read the value again where they need it.
bool isInteger(const QJsonValue& v) { return jsonInteger(v).has_value(); }

// Context object for every continuation in this file, so each reply is handled on the
// application's event loop.
QObject* loop() { return QCoreApplication::instance(); }

}  // namespace

// Splits the first 16 characters into groups of four joined by spaces. A 20-character key gives
// four groups such as "0123 4567 89ab cdef", a 6-character key gives "abcd ef", and an empty key
// gives empty text.
QString fingerprintOf(const QString& key) {
  const QString head = key.left(16);
  QStringList groups;
  for (qsizetype i = 0; i < head.size(); i += 4) groups << head.mid(i, 4);
  return groups.join(u' ');
}

QString AgentLiveStatus::fingerprint() const { return fingerprintOf(publicKey); }

// Checks the type of each optional member and returns a message naming the first bad one; null or
// absent members are accepted. deviceId and publicKey are read with jsonText and never fail the
// parse.
std::expected<AgentLiveStatus, QString> AgentLiveStatus::fromJson(const QJsonObject& o) {
  AgentLiveStatus s;
  s.deviceId = jsonText(o.value("device_id"));
  s.publicKey = jsonText(o.value("public_key"));
  const auto connected = o.value("connected");
  if (connected.isString()) s.connected = connected.toString();
  else if (!connected.isNull() && !connected.isUndefined()) return std::unexpected(QStringLiteral("\"connected\" is not a text"));

  // pairing is only checked, not stored: when present it must be an object with an integer
  // expires_at.
  const auto pairing = o.value("pairing");
  if (!pairing.isNull() && !pairing.isUndefined() && (!pairing.isObject() || !isInteger(pairing.toObject().value("expires_at"))))
    return std::unexpected(QStringLiteral("\"pairing\" is malformed"));

  const auto paired = o.value("paired");
  if (!paired.isNull() && !paired.isUndefined()) {
    if (!paired.isArray()) return std::unexpected(QStringLiteral("\"paired\" is not a list"));
    for (const auto& v : paired.toArray()) {
      // A list element that is not an object reads as an empty object, so it fails on its missing
      // paired_at.
      const auto d = v.toObject();
      if (!isInteger(d.value("paired_at"))) return std::unexpected(QStringLiteral("\"paired_at\" is not an integer"));
      const auto last = d.value("last_seen");
      if (!last.isNull() && !last.isUndefined() && !isInteger(last))
        return std::unexpected(QStringLiteral("\"last_seen\" is not an integer"));
      const QString key = jsonText(d.value("key"));
      // The fingerprint is derived here from the key rather than read from the reply; last_seen
      // stays empty when it is null or absent.
      s.paired.append(PairedDeviceInfo{key, fingerprintOf(key), jsonText(d.value("name")),
                                       fromUnixSeconds(*jsonInteger(d.value("paired_at"))),
                                       isInteger(last) ? std::optional(fromUnixSeconds(*jsonInteger(last)))
                                                       : std::nullopt});
    }
  }
  const auto events = o.value("events");
  if (!events.isNull() && !events.isUndefined()) {
    if (!events.isArray()) return std::unexpected(QStringLiteral("\"events\" is not a list"));
    for (const auto& v : events.toArray()) {
      const auto e = v.toObject();
      if (!isInteger(e.value("seq"))) return std::unexpected(QStringLiteral("\"seq\" is not an integer"));
      // Any kind other than "paired", including a missing one, becomes an alert notice.
      s.events.append(AgentEvent{*jsonInteger(e.value("seq")),
                                 SecurityNotice{jsonText(e.value("kind")) == QStringLiteral("paired") ? SecurityNoticeKind::paired
                                                                                                    : SecurityNoticeKind::alert,
                                                jsonText(e.value("text"))}});
    }
  }
  return s;
}

QStringList AgentControl::unitPaths() { return {AgentUnit::path()}; }

// True as soon as one path is a regular file; an empty list gives false.
bool AgentControl::isInstalled(const QStringList& paths) {
  for (const auto& p : paths)
    if (QFileInfo(p).isFile()) return true;
  return false;
}

// Each text is escaped by writing it as a one-element JSON array and cutting off the brackets, so
// ["status"] becomes "status". With cmd unpair and member ("key", k), the result is
// {"cmd":"unpair","key":...} with k escaped.
QString AgentControl::encode(const QString& cmd, const std::optional<std::pair<QString, QString>>& member) {
  // Compact, "cmd" first, then the one further member.
  QString text = QStringLiteral("{\"cmd\":") + QJsonDocument(QJsonArray{cmd}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
  if (member) {
    text += u',' + QJsonDocument(QJsonArray{member->first}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + u':' +
            QJsonDocument(QJsonArray{member->second}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
  }
  return text + u'}';
}

QFuture<Outcome<QJsonObject>> AgentControl::ask(const QJsonObject& request) {
  // Every member other than cmd is sent as text via toString. If the object has several, the one
  // last in its key order is kept, since encode carries only one.
  const QString cmd = request.value("cmd").toString();
  std::optional<std::pair<QString, QString>> member;
  for (auto it = request.begin(); it != request.end(); ++it)
    if (it.key() != QStringLiteral("cmd")) member = std::pair(it.key(), it.value().toString());
  return agentRequest(encode(cmd, member)).then(loop(), [](const CoreResult<QString>& reply) -> Outcome<QJsonObject> {
    // Any failure of the request itself maps to kOffline.
    if (!reply) return std::unexpected(kOffline);
    QJsonParseError err;
    const auto doc = QJsonDocument::fromJson(reply->toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
      return std::unexpected(ZelkError(QStringLiteral("error"), QStringLiteral("bad reply from the agent: ") +
                                                                    (err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not an object"))));
    const auto o = doc.object();
    // An error reply is recognised only by its reply member; any other object, with or without
    // reply, counts as success.
    if (o.value("reply").toString() == QStringLiteral("error"))
      return std::unexpected(ZelkError(QStringLiteral("error"), jsonText(o.value("message"))));
    return o;
  });
}

// Yields nothing unless the value is an object with an integer expires_at; the code text itself
// may be empty.
std::optional<PairingCodeInfo> AgentControl::code(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  const auto o = v.toObject();
  const auto expires = jsonInteger(o.value("expires_at"));
  if (!expires) return std::nullopt;
  QString c = jsonText(o.value("code"));
  // An eight-character code is shown as two groups, so ABCD1234 becomes "ABCD 1234"; any other
  // length is kept as sent.
  if (c.size() == 8) c = c.left(4) + u' ' + c.right(4);
  return PairingCodeInfo{c, fromUnixSeconds(*expires)};
}

QFuture<Outcome<AgentLiveStatus>> AgentControl::status() {
  return ask({{"cmd", "status"}}).then(loop(), [](const Outcome<QJsonObject>& o) -> Outcome<AgentLiveStatus> {
    if (!o) return std::unexpected(o.error());
    auto s = AgentLiveStatus::fromJson(*o);
    // A parse error keeps the name of the offending member behind a fixed prefix.
    if (!s) return std::unexpected(ZelkError(QStringLiteral("error"), QStringLiteral("bad status from the agent: ") + s.error()));
    return *s;
  });
}

QFuture<Outcome<PairingCodeInfo>> AgentControl::startPairing() {
  return ask({{"cmd", "start_pairing"}}).then(loop(), [](const Outcome<QJsonObject>& o) -> Outcome<PairingCodeInfo> {
    if (!o) return std::unexpected(o.error());
    auto c = code(QJsonValue(*o));
    if (!c) return std::unexpected(ZelkError(QStringLiteral("error"), QStringLiteral("no pairing code in the reply")));
    return *c;
  });
}

namespace {
// Keeps only success or the error; the body of the reply is dropped.
Done toDone(const Outcome<QJsonObject>& o) {
  if (!o) return std::unexpected(o.error());
  return {};
}
}  // namespace

QFuture<Done> AgentControl::cancelPairing() {
  return ask({{"cmd", "cancel_pairing"}}).then(loop(), [](const Outcome<QJsonObject>& o) { return toDone(o); });
}
QFuture<Done> AgentControl::unpair(const QString& key) {
  return ask({{"cmd", "unpair"}, {"key", key}}).then(loop(), [](const Outcome<QJsonObject>& o) { return toDone(o); });
}
QFuture<Done> AgentControl::setPassword(const QString& password) {
  return ask({{"cmd", "set_password"}, {"password", password}}).then(loop(), [](const Outcome<QJsonObject>& o) {
    return toDone(o);
  });
}
QFuture<Outcome<bool>> AgentControl::disconnect() {
  return ask({{"cmd", "disconnect"}}).then(loop(), [](const Outcome<QJsonObject>& o) -> Outcome<bool> {
    if (!o) return std::unexpected(o.error());
    // True only when changed is the JSON value true; an absent member or any other value reads as
    // false.
    return o->value("changed") == QJsonValue(true);
  });
}

}  // namespace zelk::app
