// ZelkError: the one error value the remote services hand to the screens, a
// short machine code and a message. Core failures arrive as "code|message"
// texts and are split here; userMessage() gives the sentence a screen shows.
#pragma once

#include <QString>

#include <expected>

namespace zelk::app {

struct CoreError;

struct ZelkError {
  QString code;
  QString message;

  ZelkError() : code("error") {}
  ZelkError(QString c, QString m) : code(std::move(c)), message(std::move(m)) {}

  // "ZelkError(<code>): <message>", the form the debug log shows.
  QString toString() const;

  static ZelkError parse(const QString& text);
  static ZelkError from(const ZelkError& e) { return e; }
  static ZelkError from(const CoreError& e);
  static ZelkError from(const QString& text) { return parse(text); }

  bool operator==(const ZelkError&) const = default;
};

QString userMessage(const ZelkError& error, bool pairing = false);

template <class T>
using Outcome = std::expected<T, ZelkError>;
using Done = std::expected<void, ZelkError>;

}  // namespace zelk::app
