/*
 * Checks how ParseForm turns a form body into name and value pairs. QTest runs the test once per
 * data row, which pairs a raw body with the fields expected from it, flattened into one text. All
 * rows hold bodies that must parse.
 */
#include <QTest>

#include "server/form.h"

#include <QStringList>

using namespace quorell;

// The form decoder of sign-in bodies and /status queries.
class TestForm : public QObject {
    Q_OBJECT

private slots:
    void parseFormDecodesPairsInOrder_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("decoded"); // name=value per pair, joined by "|"

        QTest::newRow("plus is a space") << QByteArray("a=x+y") << "a=x y";
        QTest::newRow("escapes in either case") << QByteArray("a=%2c%2C%41") << "a=,,A";
        // A plus sign must become a space before escapes are decoded, or in the same pass;
        // decoding first would give a space here.
        QTest::newRow("escaped plus stays a plus") << QByteArray("a=%2B") << "a=+";
        QTest::newRow("names are decoded too") << QByteArray("d%71rl=1&m+p=2") << "dqrl=1|m p=2";
        QTest::newRow("utf-8 bytes") << QByteArray("a=%C3%A4") << QStringLiteral("a=\u00e4");
        QTest::newRow("value may hold =") << QByteArray("a=b=c") << "a=b=c";
        QTest::newRow("pair without = has an empty value") << QByteArray("a&b=") << "a=|b=";
        QTest::newRow("empty pieces are skipped") << QByteArray("&a=1&&b=2&") << "a=1|b=2";
        // Both mp fields survive, so the result cannot be a map keyed by name.
        QTest::newRow("order kept") << QByteArray("mp=1&dqrl=2&mp=3") << "mp=1|dqrl=2|mp=3";
        QTest::newRow("empty body") << QByteArray() << "";
    }

    void parseFormDecodesPairsInOrder()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, decoded);
        const ParsedForm form = ParseForm(body.toStdString());
        // An empty body must pass too: it gives no fields, and the empty list joins to an empty
        // text.
        QVERIFY(form.ok);
        QStringList pairs;
        for (const FormField &field : form.fields)
            pairs << QString::fromStdString(field.name + "=" + field.value);
        QCOMPARE(pairs.join(QLatin1Char('|')), decoded);
    }
};

QTEST_GUILESS_MAIN(TestForm)
#include "tst_form.moc"
