// AgentControl: the application's client of the agent's control requests.
// It keeps no state: it tells whether the agent's service is installed (its
// unit file exists where the agent's service control puts it) and sends one JSON request at a time through the
// core library's agent_request, reading the agent's one-line JSON reply.
// AgentLiveStatus is what a status reply says.
//
// THREADING: event loop only.
#pragma once

#include "service/value_types.h"
#include "service/zelk_error.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <optional>

namespace zelk::app {

struct AgentEvent {
  qint64 seq = 0;
  SecurityNotice notice;
};

struct AgentLiveStatus {
  QString deviceId;
  QString publicKey;
  std::optional<QString> connected;
  QList<PairedDeviceInfo> paired;
  QList<AgentEvent> events;

  QString fingerprint() const;
  // Fails as a whole on a member of the wrong JSON type.
  static std::expected<AgentLiveStatus, QString> fromJson(const QJsonObject& o);
};

// "abcd efgh ijkl mnop" from the first 16 characters of a key.
QString fingerprintOf(const QString& key);

class AgentControl {
 public:
  // The unit files whose presence says the agent's service is installed.
  static QStringList unitPaths();
  static bool isInstalled(const QStringList& paths = unitPaths());

  static QFuture<Outcome<AgentLiveStatus>> status();
  static QFuture<Outcome<PairingCodeInfo>> startPairing();
  static QFuture<Done> cancelPairing();
  static QFuture<Done> unpair(const QString& key);
  static QFuture<Done> setPassword(const QString& password);
  static QFuture<Outcome<bool>> disconnect();

  // One request: the agent's reply object, or a ZelkError ("offline" when the
  // agent does not answer, "error" for its error reply).
  static QFuture<Outcome<QJsonObject>> ask(const QJsonObject& request);
  static QString encode(const QString& cmd, const std::optional<std::pair<QString, QString>>& member = {});
  static std::optional<PairingCodeInfo> code(const QJsonValue& v);
};

}  // namespace zelk::app
