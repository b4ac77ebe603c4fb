/*
 * Data-driven checks of ZelkError::parse, userMessage and from. Each parses row gives an input
 * text and the expected code and message. The rows show that the code must be non-empty lowercase
 * letters or underscores; anything else leaves code "error" with the whole trimmed text. The
 * connect_failures rows feed core reply texts through parse and then userMessage, to fix the
 * sentence each failure shows.
 */
#include "service/zelk_error.h"

#include "bridge/core_error.h"

#include <QTest>

using namespace zelk::app;

class ZelkErrorTest : public QObject {
  Q_OBJECT
 private slots:
  void parses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("coded") << "auth_failed|wrong password" << "auth_failed" << "wrong password";
    // Spaces around the whole text and around the message are dropped.
    QTest::newRow("padded") << "  auth_failed|  wrong password  " << "auth_failed" << "wrong password";
    QTest::newRow("first bar") << "a|b|c" << "a" << "b|c";
    // This row and the next three break the code pattern (capital, space, digit, empty), so the
    // whole text is the message.
    QTest::newRow("capital") << "Auth|x" << "error" << "Auth|x";
    QTest::newRow("space in code") << "auth failed|x" << "error" << "auth failed|x";
    QTest::newRow("digit") << "e1|x" << "error" << "e1|x";
    QTest::newRow("empty code") << "|x" << "error" << "|x";
    // The newline stays in the message.
    QTest::newRow("multi-line") << "no_link|first\nsecond" << "no_link" << "first\nsecond";
    QTest::newRow("no bar") << "engine task failed" << "error" << "engine task failed";
  }
  void parses() {
    QFETCH(QString, text);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const auto e = ZelkError::parse(text);
    QCOMPARE(e.code, code);
    QCOMPARE(e.message, message);
  }

  void user_messages() {
    // The same code gives the pairing sentence only when the flag is set.
    QCOMPARE(userMessage({"auth_failed", "x"}, true), QString("Wrong pairing code."));
    QCOMPARE(userMessage({"auth_failed", "x"}), QString("Wrong access password."));
    QCOMPARE(userMessage({"host_key_mismatch", "x"}),
             QString::fromUtf8("Security warning: this isn't the PC you paired with. Don't continue \u2014 check the PC ID."));
    // A code with no sentence of its own shows its message after the prefix.
    QCOMPARE(userMessage({"bad_signature", "sig"}), QString("Couldn't connect: sig"));
    QCOMPARE(userMessage(ZelkError::parse("plain text")), QString("Couldn't connect: plain text"));
    QCOMPARE(ZelkError("offline", "x").toString(), QString("ZelkError(offline): x"));
  }

  // Why a connect failed, as the core's reply gives it: a relay's refusal
  // reads as its own message, a host that held the viewer at its door is busy.
  void connect_failures_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("text");
    // "relay" has no sentence of its own, so each relay row shows the relay's message after
    // "Couldn't connect: ".
    QTest::newRow("relay busy") << "relay|the relay is busy; try again shortly"
                                << "Couldn't connect: the relay is busy; try again shortly";
    QTest::newRow("relay no partner") << "relay|the PC did not come through the relay in time"
                                      << "Couldn't connect: the PC did not come through the relay in time";
    QTest::newRow("relay lost") << "relay|the relay lost the connection to the PC"
                                << "Couldn't connect: the relay lost the connection to the PC";
    QTest::newRow("busy") << "busy|that PC is in another session; try again when it ends"
                          << "That PC is in another session. Try again when it ends.";
    QTest::newRow("no link") << "no_link|could not establish a peer link to 123456789 within 90s"
                             << "Couldn't reach that PC. Check the internet connection on both devices.";
    QTest::newRow("offline") << "offline|rendezvous rejected the request: target offline"
                             << "That PC is offline. Make sure Brevane is running on it.";
  }
  void connect_failures() {
    QFETCH(QString, reply);
    QFETCH(QString, text);
    QCOMPARE(userMessage(ZelkError::parse(reply)), text);
  }

  void from_core_errors() {
    // The core's text is split; other bridge errors are parsed from their text form.
    QCOMPARE(ZelkError::from(CoreError{CoreError::Kind::Core, "declined|no"}), ZelkError("declined", "no"));
    // The text form "CoreFaultException(boom)" has no coded prefix, so the code is "error".
    QCOMPARE(ZelkError::from(CoreError{CoreError::Kind::Fault, "boom"}), ZelkError("error", "CoreFaultException(boom)"));
  }
};

// Needs only a core application: no widgets are created.
QTEST_GUILESS_MAIN(ZelkErrorTest)
#include "zelk_error_test.moc"
