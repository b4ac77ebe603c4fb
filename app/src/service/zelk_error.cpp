/*
 * Turns error texts into ZelkError values and those values into the sentences screens show.
 * parse() splits "code|message" when the code is one or more lowercase letters or underscores; any
 * other text becomes the message under code "error". from(CoreError) parses core messages directly
 * and other bridge errors through their text form. userMessage() maps known codes to fixed
 * sentences and otherwise prefixes the message.
 */
#include "service/zelk_error.h"

#include "bridge/core_error.h"

#include <QRegularExpression>

namespace zelk::app {

QString ZelkError::toString() const { return QStringLiteral("ZelkError(%1): %2").arg(code, message); }

ZelkError ZelkError::parse(const QString& text) {
  // \A and \z anchor the whole text, and [a-z_]+ cannot cross a bar, so the split is at the first
  // bar ("a|b|c" gives "a" and "b|c"). DotMatchesEverything lets the message span lines.
  static const QRegularExpression kCoded(QStringLiteral("\\A([a-z_]+)\\|(.*)\\z"),
                                         QRegularExpression::DotMatchesEverythingOption);
  const QString trimmed = text.trimmed();
  const auto m = kCoded.match(trimmed);
  // The message is trimmed again: "  auth_failed|  wrong password  " gives "wrong password".
  if (m.hasMatch()) return {m.captured(1), m.captured(2).trimmed()};
  return {QStringLiteral("error"), trimmed};
}

ZelkError ZelkError::from(const CoreError& e) {
  // Only Core errors carry the coded text. A Fault with "boom" parses as its text form, under code
  // "error".
  return parse(e.kind == CoreError::Kind::Core ? e.message : e.toString());
}

QString userMessage(const ZelkError& error, bool pairing) {
  const QString& c = error.code;
  if (c == "not_paired") return QStringLiteral("This device isn't paired with that PC anymore. Pair it again from the PC.");
  if (c == "not_paired_locally") return QStringLiteral("Pair with this PC first.");
  if (c == "locked_out") return QStringLiteral("Too many wrong passwords. Try again in 15 minutes.");
  // The pairing flag matters only for this code.
  if (c == "auth_failed") return pairing ? QStringLiteral("Wrong pairing code.") : QStringLiteral("Wrong access password.");
  if (c == "no_pairing") return QStringLiteral("No pairing code is active on that PC. Create a new one on the PC.");
  if (c == "host_key_mismatch")
    return QStringLiteral("Security warning: this isn't the PC you paired with. Don't continue \u2014 check the PC ID.");
  if (c == "offline") return QStringLiteral("That PC is offline. Make sure Brevane is running on it.");
  if (c == "no_link") return QStringLiteral("Couldn't reach that PC. Check the internet connection on both devices.");
  // It was reached: its internet is fine.
  if (c == "busy") return QStringLiteral("That PC is in another session. Try again when it ends.");
  if (c == "declined") return QStringLiteral("The PC declined the connection.");
  // Unknown codes, "error" and "relay" included, show the raw message after a fixed prefix.
  return QStringLiteral("Couldn't connect: ") + error.message;
}

}  // namespace zelk::app
