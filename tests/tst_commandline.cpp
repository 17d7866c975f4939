/*
 * Feeds argument lists to ParseCommandLine and checks its three outcomes: options filled in for
 * serving, a message that names the first thing wrong, and the usage text. Qt Test pairs a
 * function ending in _data with the test of the same name and runs that test once per row,
 * fetching the columns by name. Tests go through Parse with a ServiceOptions of their own, so no
 * row sees values left by another.
 */
#include <QTest>

#include "server/commandline.h"

#include <QRegularExpression>
#include <QStringList>

#include <string>
#include <vector>

using namespace quorell;

namespace {

// The views point into the strings in owned, so they are built only once that vector is complete:
// a push_back that reallocates would leave earlier views dangling. Both vectors die on return, so
// what a test reads afterwards from the result or from options must not refer to them.
CommandLine Parse(const QStringList &arguments, ServiceOptions &options)
{
    std::vector<std::string> owned;
    for (const QString &argument : arguments)
        owned.push_back(argument.toStdString());
    const std::vector<std::string_view> views(owned.begin(), owned.end());
    return ParseCommandLine(views, options);
}

} // namespace

// quorell-service's options: one table for the help and the parser.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    // Uses values at the edge of their ranges: port 0, max-age 0 and a wait of 2147483647 must all
    // be accepted. The colons in ::1 and help.example:8443 must come through untouched. --log
    // stands last with nothing after it, which shows that it takes no value.
    void everyOptionReachesTheServiceOptions()
    {
        ServiceOptions options;
        const CommandLine line = Parse(
            { u"--cert"_qs, u"c.pem"_qs, u"--key"_qs, u"k.pem"_qs, u"--port"_qs, u"0"_qs,
                u"--bind"_qs, u"::1"_qs, u"--help-host"_qs, u"help.example:8443"_qs,
                u"--wait-ms"_qs, u"2147483647"_qs, u"--hsts-max-age"_qs, u"0"_qs, u"--log"_qs },
            options);
        QCOMPARE(line.outcome, CommandLine::Outcome::Serve);
        QVERIFY(line.log);
        QCOMPARE(options.certFile, std::string("c.pem"));
        QCOMPARE(options.keyFile, std::string("k.pem"));
        QCOMPARE(options.port, 0);
        QCOMPARE(options.bindAddress, std::string("::1"));
        QCOMPARE(options.helpHost, std::string("help.example:8443"));
        QCOMPARE(options.signedInWait.count(), 2147483647LL);
        QCOMPARE(options.hstsMaxAge.count(), 0LL);

        // What is not given keeps its default.
        ServiceOptions defaults;
        // Compared with a fresh ServiceOptions rather than with literals, so changing a default
        // needs no change here. The key comes before the certificate this time: order is free.
        QCOMPARE(Parse({ u"--key"_qs, u"k"_qs, u"--cert"_qs, u"c"_qs }, defaults).log, false);
        QCOMPARE(defaults.port, ServiceOptions().port);
        QCOMPARE(defaults.bindAddress, ServiceOptions().bindAddress);
    }

    void wrongArgumentsAreNamed_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message"); // how what is wrong begins
        // Satisfies the two required options, so that what a row adds is the only thing wrong and
        // must be what the message names.
        const QStringList files = { u"--cert"_qs, u"c"_qs, u"--key"_qs, u"k"_qs };
        QTest::newRow("nothing") << QStringList() << u"--cert and --key are required\nusage:"_qs;
        QTest::newRow("no key") << QStringList { u"--cert"_qs, u"c"_qs }
                                << u"--cert and --key are required"_qs;
        QTest::newRow("an unknown option")
            << (files + QStringList { u"--bogus"_qs }) << u"unknown option --bogus\nusage:"_qs;
        QTest::newRow("a value where an option belongs")
            << (files + QStringList { u"8443"_qs }) << u"unknown option 8443"_qs;
        QTest::newRow("a value missing at the end")
            << (files + QStringList { u"--port"_qs }) << u"--port needs a value"_qs;
        // 65536 is one past the largest port. In the next row -1 is taken as the value of --port,
        // not as an unknown option.
        QTest::newRow("a port past 65535") << (files + QStringList { u"--port"_qs, u"65536"_qs })
                                           << u"--port takes a number from 0 to 65535"_qs;
        QTest::newRow("a negative port") << (files + QStringList { u"--port"_qs, u"-1"_qs })
                                         << u"--port takes a number from 0 to 65535"_qs;
        // Only plain digits count. A lenient conversion such as strtol would read both "+1" and "1
        // " as 1.
        QTest::newRow("a port with a sign") << (files + QStringList { u"--port"_qs, u"+1"_qs })
                                            << u"--port takes a number from 0 to 65535"_qs;
        QTest::newRow("a port with a blank") << (files + QStringList { u"--port"_qs, u"1 "_qs })
                                             << u"--port takes a number from 0 to 65535"_qs;
        // An empty argument is still a value, so the complaint is about the number and not "needs
        // a value".
        QTest::newRow("an empty port") << (files + QStringList { u"--port"_qs, QString() })
                                       << u"--port takes a number from 0 to 65535"_qs;
        // 2147483648 is 2 to the 31st, one past what a signed 32-bit number holds; its neighbour
        // 2147483647 is accepted above.
        QTest::newRow("a wait past 32 bits")
            << (files + QStringList { u"--wait-ms"_qs, u"2147483648"_qs })
            << u"--wait-ms takes a number of milliseconds from 0 to 2147483647"_qs;
        QTest::newRow("a max-age that is no number")
            << (files + QStringList { u"--hsts-max-age"_qs, u"1y"_qs })
            << u"--hsts-max-age takes a number of seconds from 0 to 2147483647"_qs;
        // Arguments are taken from left to right and the first decisive one settles the outcome,
        // so --bogus wins here; with the two swapped, the help test expects Help.
        QTest::newRow("help after something wrong")
            << QStringList { u"--bogus"_qs, u"--help"_qs } << u"unknown option --bogus"_qs;
    }

    void wrongArgumentsAreNamed()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        ServiceOptions options;
        const CommandLine line = Parse(arguments, options);
        QCOMPARE(line.outcome, CommandLine::Outcome::Wrong);
        // Only the beginning is compared, since the usage text may follow; on failure the full
        // message is printed.
        QVERIFY2(QString::fromStdString(line.message).startsWith(message), line.message.c_str());
    }

    void helpListsEveryOptionOnce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList { u"--help"_qs };
        QTest::newRow("-h") << QStringList { u"-h"_qs };
        QTest::newRow("--help before something wrong")
            << QStringList { u"--help"_qs, u"--bogus"_qs };
    }

    void helpListsEveryOptionOnce()
    {
        QFETCH(QStringList, arguments);
        ServiceOptions options;
        const CommandLine line = Parse(arguments, options);
        QCOMPARE(line.outcome, CommandLine::Outcome::Help);
        const QString help = QString::fromStdString(line.message);
        QCOMPARE(help, QString::fromStdString(Usage()));
        QVERIFY(help.startsWith(u"usage: quorell-service --cert FILE --key FILE [--port N]"_qs));
        // Each option once in the synopsis (but --help) and once in the list below it.
        const QStringList parts = help.split(u"\n\n"_qs);
        // A blank line parts the synopsis from the list, so the usage text may hold no other blank
        // line.
        QCOMPARE(parts.size(), 2);
        for (const QString &option : { u"--cert"_qs, u"--key"_qs, u"--port"_qs, u"--bind"_qs,
                 u"--help-host"_qs, u"--wait-ms"_qs, u"--hsts-max-age"_qs, u"--log"_qs }) {
            // The lookahead refuses a hyphen or word character after the name, so --log would not
            // be counted inside a longer option such as --log-file.
            const QRegularExpression named(QRegularExpression::escape(option) + u"(?![-\\w])"_qs);
            QCOMPARE(parts[0].count(named), 1);
            // Anchored to a line start plus two blanks, so an option mentioned in another one's
            // description does not count.
            QCOMPARE(parts[1].count(QRegularExpression(
                         u"^  "_qs + named.pattern(), QRegularExpression::MultilineOption)),
                1);
        }
        // Nothing runs past 100 columns.
        for (const QString &text : help.split(u'\n'))
            QVERIFY2(text.size() <= 100, qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
