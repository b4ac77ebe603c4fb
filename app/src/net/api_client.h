// ApiClient: the client of the HTTP API service (base URL from the
// settings). Sends JSON with an optional bearer token, maps failures to
// ApiException texts for the user, and keeps the signed-in technician. Its
// one request in this program is the device heartbeat. A 401 answer signs
// out; redirects are not followed (a 3xx reaches the caller as a failure).
//
// THREADING: event loop only; several requests may be in flight over the one
// QNetworkAccessManager.
#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSettings>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace zelk::app {

struct ApiException {
  int status = 0;  // 0: no response
  QString message;
};

struct Technician {
  QString id, name, email;
  bool isAdmin = false;
  static Technician fromJson(const QJsonObject& o);
  QJsonObject toJson() const;
};

using ApiResult = std::expected<std::optional<QJsonValue>, ApiException>;

class ApiClient : public QObject {
  Q_OBJECT
 public:
  explicit ApiClient(QObject* parent = nullptr);
  static ApiClient& instance();

  // Reads the base URL (the argument, else "api_base_url"), token and technician.
  void load(const QString& base, std::shared_ptr<QSettings> prefs);
  bool signedIn() const { return token_ && !token_->isEmpty(); }
  const QString& baseUrl() const { return baseUrl_; }
  const std::optional<QString>& token() const { return token_; }
  const std::optional<Technician>& technician() const { return technician_; }
  void setHeadTimeout(std::chrono::milliseconds t) { headTimeout_ = t; }

  QFuture<ApiResult> heartbeat(const QString& deviceId);
  QFuture<ApiResult> send(const QString& method, const QString& path, std::optional<QJsonValue> body,
                          bool authenticated = true);

  static QString errorMessage(int status, const std::optional<QJsonValue>& answer);
  static QString normalizeBase(const QString& text);

 signals:
  void changed();

 private:
  void clearSession();

  QNetworkAccessManager http_;
  std::shared_ptr<QSettings> prefs_;
  QString baseUrl_;
  std::optional<QString> token_;
  std::optional<Technician> technician_;
  std::chrono::milliseconds headTimeout_{20000};
};

}  // namespace zelk::app
