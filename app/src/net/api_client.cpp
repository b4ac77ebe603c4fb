/*
 * Sends JSON requests to the API service over one QNetworkAccessManager and turns each reply into
 * an ApiResult future. It keeps the base URL, bearer token and signed-in technician loaded from
 * the preferences store by load(). send() builds the request, guards the wait for the response
 * head with a timer, and on finish classifies the outcome as a timeout, an unreachable server,
 * success or an HTTP error with a user-facing text. A 401 answer clears the stored session, after
 * which authenticated sends are refused locally.
 */
#include "net/api_client.h"

#include "base/async.h"
#include "base/debug_log.h"
#include "base/json_text.h"
#include "build_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

namespace zelk::app {
namespace {

// The body as text in the response's character set (ISO-8859-1 when none).
QString decodeBody(const QByteArray& body, const QString& contentType) {
  // Captures the charset parameter, quoted or not; for application/json; charset="utf-8" it
  // captures utf-8. An unknown name makes the decoder invalid, and the body falls through to
  // Latin-1.
  static const QRegularExpression kCharset(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
  const auto m = kCharset.match(contentType);
  if (m.hasMatch()) {
    QStringDecoder dec(m.captured(1).toUtf8().constData());
    if (dec.isValid()) return dec.decode(body);
  }
  return QString::fromLatin1(body);
}

// Failures of the connection or the transfer, as opposed to the errors Qt
// derives from an HTTP status (content, operation and server errors).
bool transferFailed(QNetworkReply::NetworkError e) {
  if (e == QNetworkReply::NoError) return false;
  // Qt numbers its connection and proxy errors below ContentAccessDenied. ProtocolFailure is also
  // counted here as a transfer failure, not a status-derived one.
  return e < QNetworkReply::ContentAccessDenied || e == QNetworkReply::ProtocolFailure;
}

}  // namespace

Technician Technician::fromJson(const QJsonObject& o) {
  Technician t{jsonText(o.value("id")), jsonText(o.value("name")), jsonText(o.value("email")), false};
  const auto a = o.value("is_admin");
  // is_admin accepts a boolean, any non-zero number, or the string true in any letter case;
  // anything else leaves it false.
  if (a.isBool()) t.isAdmin = a.toBool();
  else if (a.isDouble()) t.isAdmin = a.toDouble() != 0;
  else if (a.isString()) t.isAdmin = a.toString().toLower() == QStringLiteral("true");
  return t;
}

QJsonObject Technician::toJson() const { return {{"id", id}, {"name", name}, {"email", email}, {"is_admin", isAdmin}}; }

ApiClient::ApiClient(QObject* parent) : QObject(parent), baseUrl_(normalizeBase(QString())) {
  // Redirects are not followed, so a 3xx status reaches the finished handler and becomes an error
  // result.
  http_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiClient& ApiClient::instance() {
  static ApiClient* client = new ApiClient();
  return *client;
}

QString ApiClient::normalizeBase(const QString& text) {
  QString t = text.trimmed();
  while (t.endsWith(u'/')) t.chop(1);
  return t.isEmpty() ? normalizeBase(QString::fromUtf8(build::kApiBaseUrl)) : t;
}

void ApiClient::load(const QString& base, std::shared_ptr<QSettings> prefs) {
  prefs_ = std::move(prefs);
  if (!prefs_) debugLog(QStringLiteral("[api] preferences store unavailable"));
  // The argument wins over the stored api_base_url; with neither, the previous base URL stays.
  if (!base.trimmed().isEmpty()) baseUrl_ = normalizeBase(base);
  else if (prefs_ && !prefs_->value("api_base_url").toString().trimmed().isEmpty())
    baseUrl_ = normalizeBase(prefs_->value("api_base_url").toString());
  // Token and technician are reset first so that a reload never keeps values the store no longer
  // has. A stored technician that is not a JSON object is ignored.
  token_.reset();
  technician_.reset();
  if (prefs_ && prefs_->contains("api_token")) token_ = prefs_->value("api_token").toString();
  const QString tech = prefs_ ? prefs_->value("api_technician").toString() : QString();
  if (!tech.isEmpty()) {
    const auto doc = QJsonDocument::fromJson(tech.toUtf8());
    if (doc.isObject()) technician_ = Technician::fromJson(doc.object());
  }
  emit changed();
}

QString ApiClient::errorMessage(int status, const std::optional<QJsonValue>& answer) {
  // These three statuses use fixed texts even when the body carries an error field.
  if (status == 401) return QStringLiteral("Incorrect email or password.");
  if (status == 403) return QStringLiteral("You do not have permission to do that.");
  if (status == 404) return QStringLiteral("Not found.");
  if (answer && answer->isObject()) {
    const auto e = answer->toObject().value("error");
    if (!e.isNull() && !e.isUndefined() && !jsonText(e).isEmpty()) return jsonText(e);
  }
  if (status < 500) return QStringLiteral("Request failed (HTTP %1).").arg(status);
  return QStringLiteral("The server had a problem (HTTP %1).").arg(status);
}

void ApiClient::clearSession() {
  token_.reset();
  technician_.reset();
  if (prefs_) {
    prefs_->remove("api_token");
    prefs_->remove("api_technician");
    prefs_->sync();
  }
  emit changed();
}

QFuture<ApiResult> ApiClient::heartbeat(const QString& deviceId) {
  QString id = deviceId;
  // Whitespace is removed from the ID, so "482 913 006" is sent as 482913006. Heartbeats go out
  // unauthenticated.
  id.remove(QRegularExpression(QStringLiteral("\\s")));
  return send(QStringLiteral("POST"), QStringLiteral("/devices/heartbeat"), QJsonValue(QJsonObject{{"device_id", id}}),
              false);
}

QFuture<ApiResult> ApiClient::send(const QString& method, const QString& path, std::optional<QJsonValue> body,
                                   bool authenticated) {
  // Refused locally without touching the network, using the same status a server would give.
  if (authenticated && !signedIn())
    return ready(ApiResult(std::unexpected(ApiException{401, QStringLiteral("Not signed in.")})));
  QNetworkRequest req(QUrl(baseUrl_ + path));
  req.setRawHeader("Accept", "application/json");
  if (body) req.setRawHeader("Content-Type", "application/json");
  if (authenticated && token_ && !token_->isEmpty()) req.setRawHeader("Authorization", ("Bearer " + *token_).toUtf8());
  QByteArray payload;
  if (body)
    payload = body->isObject() ? QJsonDocument(body->toObject()).toJson(QJsonDocument::Compact)
                               : QJsonDocument(body->toArray()).toJson(QJsonDocument::Compact);
  QNetworkReply* reply = http_.sendCustomRequest(req, method.toUtf8(), payload);

  SharedPromise<ApiResult> p;
  auto* head = new QTimer(reply);
  head->setSingleShot(true);
  // Aborting the reply also ends it with an error, so this shared flag is what tells a timeout
  // apart from an unreachable server.
  auto timedOut = std::make_shared<bool>(false);
  connect(head, &QTimer::timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });
  // The limit covers the response head only; the body may take longer.
  connect(reply, &QNetworkReply::metaDataChanged, head, &QTimer::stop);
  head->start(headTimeout_);
  connect(reply, &QNetworkReply::finished, this, [this, reply, p, timedOut] {
    reply->deleteLater();
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The timeout check comes first because an aborted reply would otherwise match the
    // transfer-failure branch.
    if (*timedOut)
      return p.finish(ApiResult(std::unexpected(
          ApiException{0, QStringLiteral("The server at %1 did not respond in time.").arg(baseUrl_)})));
    // No head, or a body that broke off after it: the transfer failed, whatever the status said.
    if (!statusAttr.isValid() || transferFailed(reply->error()))
      return p.finish(ApiResult(std::unexpected(
          ApiException{0, QStringLiteral("Cannot reach %1 \u2014 check your connection.").arg(baseUrl_)})));
    const int status = statusAttr.toInt();
    const QString text = decodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toString());
    std::optional<QJsonValue> answer;
    if (!text.isEmpty()) {
      QJsonParseError err;
      const auto doc = QJsonDocument::fromJson(text.toUtf8(), &err);
      // A body that is not valid JSON leaves answer empty instead of failing the request.
      if (err.error == QJsonParseError::NoError) answer = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    // Any 2xx status succeeds, with no value for an empty body such as a 204.
    if (status >= 200 && status <= 299) return p.finish(ApiResult(answer));
    // Clearing the session is queued to a later turn of the event loop rather than run inside this
    // handler.
    if (status == 401) QTimer::singleShot(0, this, [this] { clearSession(); });
    p.finish(ApiResult(std::unexpected(ApiException{status, errorMessage(status, answer)})));
  });
  return p.future();
}

}  // namespace zelk::app
