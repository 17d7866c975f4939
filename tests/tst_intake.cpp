// Code intake: the typed code trimmed, checked for a hyphen, and its prefix.

#include <QTest>

#include "signin/intake.h"
#include "support/testing.h"

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Checks IntakeCode against a table of typed texts. Qt Test pairs the test with the function of
// the same name ending in _data and runs it once for each row, so a new case needs only a new row.
// A row holds the typed text, then the expected verdict, trimmed code and prefix.
class TestIntake : public QObject {
    Q_OBJECT

private slots:
    void intakeTrimsAndTakesUpperCasePrefix_data();
    void intakeTrimsAndTakesUpperCasePrefix();
};

void TestIntake::intakeTrimsAndTakesUpperCasePrefix_data()
{
    // Rows must stream their values in this column order and with these exact types. The s suffix
    // matters: a plain literal would be stored as a QString and not match a std::string column.
    QTest::addColumn<std::string>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<std::string>("signincode");
    QTest::addColumn<std::string>("codeprefix");

    QTest::newRow("two blanks around ab-12") << "  ab-12  "s << true << "ab-12"s
                                             << "AB"s;
    // The prefix ends at the first hyphen, so it is AB and not AB-CD.
    QTest::newRow("only the first piece is the prefix, code keeps its case")
        << "ab-cd-ef"s << true << "ab-cd-ef"s
        << "AB"s;
    QTest::newRow("leading hyphen gives an empty prefix") << "-12"s << true << "-12"s
                                                          << ""s;
    QTest::newRow("trailing hyphen") << "ab-"s << true << "ab-"s
                                     << "AB"s;
    QTest::newRow("hyphen alone") << "-"s << true << "-"s
                                  << ""s;
    // A refused code still comes back as typed, but its prefix stays empty.
    QTest::newRow("no hyphen") << "ab12"s << false << "ab12"s
                               << ""s;
    QTest::newRow("empty") << ""s << false << ""s
                           << ""s;
    QTest::newRow("blanks only, box left empty") << " \t  "s << false << ""s
                                                 << ""s;
    QTest::newRow("tab and line feed at the ends removed") << "\tab-1\n"s << true << "ab-1"s
                                                           << "AB"s;
    QTest::newRow("CR LF at the ends removed") << "\r\nab-1\r\n"s << true << "ab-1"s
                                               << "AB"s;
    // Trimming stops at the first byte it does not take: 0x01 and 0x1f go from the front, while
    // the 0x7f at the end stays and keeps the 0x1f before it. The literal is split because a and b
    // are hex digits and would be read into the \x1f escape.
    QTest::newRow("other control bytes at the ends removed") << "\x01\x1f"
                                                                "ab-1\x1f\x7f"s
                                                             << true << "ab-1\x1f\x7f"s
                                                             << "AB"s;
    QTest::newRow("tab, line feed and CR inside kept") << "a\tb-1\n2\r3"s << true << "a\tb-1\n2\r3"s
                                                       << "A\tB"s;
    QTest::newRow("no-break space at either end kept") << "\xc2\xa0"
                                                          "ab-1\xc2\xa0"s
                                                       << true
                                                       << "\xc2\xa0"
                                                          "ab-1\xc2\xa0"s
                                                       << "\xc2\xa0"
                                                          "AB"s;
    // Only ASCII letters are raised: the bytes c3 a9 stay as they are and do not become c3 89.
    QTest::newRow("non-ASCII letter in the prefix unchanged")
        << "\xc3\xa9-1"s << true << "\xc3\xa9-1"s
        << "\xc3\xa9"s;
    QTest::newRow("digits and punctuation in the prefix unchanged")
        << "x1_y.z-9"s << true << "x1_y.z-9"s
        << "X1_Y.Z"s;
    // The hyphen must be the single byte 0x2d; the three bytes e2 80 93 hold none.
    QTest::newRow("en dash is not a hyphen") << "ab\xe2\x80\x93"
                                                "12"s
                                             << false
                                             << "ab\xe2\x80\x93"
                                                "12"s
                                             << ""s;
    QTest::newRow("minus sign is not a hyphen") << "ab\xe2\x88\x92"
                                                   "12"s
                                                << false
                                                << "ab\xe2\x88\x92"
                                                   "12"s
                                                << ""s;
}

void TestIntake::intakeTrimsAndTakesUpperCasePrefix()
{
    QFETCH(std::string, typed);
    QFETCH(bool, accepted);
    QFETCH(std::string, signincode);
    QFETCH(std::string, codeprefix);

    const CodeIntake code = IntakeCode(typed);
    // A failed QCOMPARE returns at once, so a wrong verdict hides the two comparisons below for
    // that row.
    QCOMPARE(code.accepted, accepted);
    QCOMPARE(Shown(code.signincode), Shown(signincode));
    QCOMPARE(Shown(code.codeprefix), Shown(codeprefix));
}

QTEST_GUILESS_MAIN(TestIntake)
#include "tst_intake.moc"
