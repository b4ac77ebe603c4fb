/*
 * Table-driven checks that jsonInteger accepts exactly the whole numbers a qint64 can hold and
 * that jsonText prints each parsed number as expected, plus checks that strings, booleans and null
 * are never read as integers and print as text.
 */
#include "base/json_text.h"

#include <QTest>

using namespace zelk::app;

class JsonTextTest : public QObject {
  Q_OBJECT

 private slots:
  // Numbers are read from JSON text, as the agent and the HTTP API send them.
  void integers_within_64_bits_only_data() {
    QTest::addColumn<QByteArray>("number");
    QTest::addColumn<bool>("integer");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << QByteArray("0") << true << qint64(0) << "0";
    QTest::newRow("negative") << QByteArray("-17") << true << qint64(-17) << "-17";
    QTest::newRow("seconds") << QByteArray("1700000300") << true << qint64(1700000300) << "1700000300";
    // -2^63 is exactly representable as a double and the lower bound of the range check is
    // inclusive, so the smallest qint64 is read back unchanged.
    QTest::newRow("lowest") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min()
                            << "-9223372036854775808";
    QTest::newRow("fraction") << QByteArray("1.5") << false << qint64(0) << "1.5";
    // 2^63 fails the exclusive upper bound, so jsonText falls back to QString::number, whose
    // default keeps six significant digits.
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0) << "9.22337e+18";
    QTest::newRow("1e300") << QByteArray("1e300") << false << qint64(0) << "1e+300";
    QTest::newRow("-1e300") << QByteArray("-1e300") << false << qint64(0) << "-1e+300";
  }
  void integers_within_64_bits_only() {
    QFETCH(QByteArray, number);
    QFETCH(bool, integer);
    QFETCH(qint64, value);
    QFETCH(QString, text);
    // Wrapped in an array because a QJsonDocument holds only an object or an array at its top
    // level.
    const QJsonValue v = QJsonDocument::fromJson("[" + number + "]").array().at(0);
    QVERIFY(v.isDouble());
    const auto read = jsonInteger(v);
    QCOMPARE(read.has_value(), integer);
    if (integer) QCOMPARE(*read, value);
    QCOMPARE(jsonText(v), text);
  }

  void other_kinds_are_no_integer() {
    // A numeric string is still a string: only JSON numbers can become integers.
    QVERIFY(!jsonInteger(QJsonValue("5")));
    QVERIFY(!jsonInteger(QJsonValue(true)));
    QVERIFY(!jsonInteger(QJsonValue()));
    QCOMPARE(jsonText(QJsonValue()), QString());
    QCOMPARE(jsonText(QJsonValue(false)), QString("false"));
  }
};

QTEST_GUILESS_MAIN(JsonTextTest)
#include "json_text_test.moc"
