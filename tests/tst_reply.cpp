// Reply handling: the reply divided at "|" into a wait and a message, and the wait as a cool-down.

#include <QTest>

#include "signin/reply.h"
#include "support/testing.h"

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The longest cool-down a reply can hold Proceed for, as the build's default.
constexpr std::chrono::milliseconds kCap = 600s;

} // namespace

// Qt Test pairs each slot with the `_data` slot of the same name: the table is filled first, then
// the slot runs once per row and fetches its columns by name. A column's name and type must
// therefore match its QFETCH exactly. The first pair covers the split, the second the conversion
// of the wait and its description for a log.
class TestReply : public QObject {
    Q_OBJECT

private slots:
    void replySplitsAtBars_data();
    void replySplitsAtBars();
    void cooldownForAPositiveDecimalHeldToTheCap_data();
    void cooldownForAPositiveDecimalHeldToTheCap();
};

void TestReply::replySplitsAtBars_data()
{
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<bool>("hasWait");
    QTest::addColumn<std::string>("wait");
    QTest::addColumn<std::string>("message");
    QTest::addColumn<int>("cooldown"); // 0: none

    QTest::newRow("wait and message") << "5000|text"s << true << "5000"s
                                      << "text"s << 5000;
    QTest::newRow("empty message") << "5000|"s << true << "5000"s
                                   << ""s << 5000;
    // Nothing after a second bar reaches the message: "5000|a|b" gives the wait "5000" and the
    // message "a", and "b" is dropped.
    QTest::newRow("third piece ignored") << "5000|a|b"s << true << "5000"s
                                         << "a"s << 5000;
    // The split trims nothing, so the blank stays in the wait; it is the conversion that skips it
    // and still finds 5000.
    QTest::newRow("blank before the wait kept verbatim") << " 5000|x"s << true << " 5000"s
                                                         << "x"s << 5000;
    QTest::newRow("tab and plus before the wait") << "\t+5000|x"s << true << "\t+5000"s
                                                  << "x"s << 5000;
    // Blanks are skipped before the number only. After it they spoil the whole wait, so "5000 "
    // gives no cool-down rather than 5000.
    QTest::newRow("blank after the wait") << "5000 |x"s << true << "5000 "s
                                          << "x"s << 0;
    QTest::newRow("line end after the wait") << "5000\n|x"s << true << "5000\n"s
                                             << "x"s << 0;
    QTest::newRow("empty wait") << "|x"s << true << ""s
                                << "x"s << 0;
    QTest::newRow("bar alone") << "|"s << true << ""s
                               << ""s << 0;
    QTest::newRow("letters") << "abc|x"s << true << "abc"s
                             << "x"s << 0;
    QTest::newRow("minus alone") << "-|x"s << true << "-"s
                                 << "x"s << 0;
    QTest::newRow("plus alone") << "+|x"s << true << "+"s
                                << "x"s << 0;
    QTest::newRow("hexadecimal with 0x") << "0x10|x"s << true << "0x10"s
                                         << "x"s << 0;
    QTest::newRow("hexadecimal with $") << "$10|x"s << true << "$10"s
                                        << "x"s << 0;
    // Without a bar the text is neither wait nor message: both stay empty, and the 500 inside it
    // must not turn into a cool-down.
    QTest::newRow("no bar: not a wait") << "Server error 500\n"s << false << ""s
                                        << ""s << 0;
    QTest::newRow("message keeps its line end") << "5000|Welcome back\r\n"s << true << "5000"s
                                                << "Welcome back\r\n"s << 5000;
    // The `s` suffix takes the literal's full length, so the NULs are part of the input; a plain C
    // string would end at the first one. The message runs up to the second bar and includes the
    // NUL just before it.
    QTest::newRow("NUL and invalid UTF-8 kept") << "5000|a\0b\xff\xc3(\0|c"s << true << "5000"s
                                                << "a\0b\xff\xc3(\0"s << 5000;
}

void TestReply::replySplitsAtBars()
{
    QFETCH(std::string, reply);
    QFETCH(bool, hasWait);
    QFETCH(std::string, wait);
    QFETCH(std::string, message);
    QFETCH(int, cooldown);

    const Reply parsed = ParseReply(reply);
    QCOMPARE(parsed.hasWait, hasWait);
    QCOMPARE(Shown(parsed.wait), Shown(wait));
    QCOMPARE(Shown(parsed.message), Shown(message));
    // A reply without a wait has nothing to convert, so its cooldown column goes unchecked. Here a
    // missing cool-down and one of 0 ms look alike; the other test tells them apart.
    if (hasWait)
        QCOMPARE(CooldownMilliseconds(parsed.wait, kCap).value_or(0ms).count(), cooldown);
}

void TestReply::cooldownForAPositiveDecimalHeldToTheCap_data()
{
    QTest::addColumn<std::string>("wait");
    QTest::addColumn<int>("cooldown"); // 0: none
    // The byte count is the size of the whole wait, not of its digits: " \t +5000" has four bytes
    // before the number and four in it, hence 8.
    QTest::addColumn<QString>("logged"); // what a log may say of it

    QTest::newRow("plain") << "5000"s << 5000 << u"5000 ms (4 bytes)"_qs;
    QTest::newRow("leading zeros") << "007"s << 7 << u"7 ms (3 bytes)"_qs;
    QTest::newRow("one") << "1"s << 1 << u"1 ms (1 bytes)"_qs;
    QTest::newRow("blanks and tabs then plus") << " \t +5000"s << 5000 << u"5000 ms (8 bytes)"_qs;
    QTest::newRow("at the cap") << "600000"s << 600000 << u"600000 ms (6 bytes)"_qs;
    // The cap bounds the cool-down but not the description: 600001 is held to 600000, while the
    // log still gives the number that was sent.
    QTest::newRow("past the cap: the cap") << "600001"s << 600000 << u"600001 ms (6 bytes)"_qs;
    QTest::newRow("largest 32-bit number: the cap")
        << "2147483647"s << 600000 << u"2147483647 ms (10 bytes)"_qs;
    QTest::newRow("one past 32 bits: the cap")
        << "2147483648"s << 600000 << u"2147483648 ms (10 bytes)"_qs;
    // A number too large for 64 bits is still a number: it stops at the largest signed 64-bit
    // value, is logged as "or more", and the cap then applies as usual.
    QTest::newRow("past 64 bits: the cap")
        << "99999999999999999999"s << 600000 << u"9223372036854775807 ms or more (20 bytes)"_qs;
    QTest::newRow("a thousand digits: the cap")
        << std::string(1000, '9') << 600000 << u"9223372036854775807 ms or more (1000 bytes)"_qs;
    QTest::newRow("zero") << "0"s << 0 << u"0 ms (1 bytes)"_qs;
    QTest::newRow("minus zero") << "-0"s << 0 << u"0 ms (2 bytes)"_qs;
    QTest::newRow("negative") << "-5"s << 0 << u"-5 ms (2 bytes)"_qs;
    // The lower bound mirrors the upper one, so it ends in 807 and not in the 808 that 64 bits
    // could hold. The 21 bytes are the sign and twenty digits.
    QTest::newRow("negative past 64 bits")
        << "-99999999999999999999"s << 0 << u"-9223372036854775807 ms or less (21 bytes)"_qs;
    // Reaching the limit must not end the reading early: the letter after the digits still makes
    // the wait no number.
    QTest::newRow("digits past 64 bits, then a letter")
        << "99999999999999999999x"s << 0 << u"not a number (21 bytes)"_qs;
    QTest::newRow("empty") << ""s << 0 << u"not a number (0 bytes)"_qs;
    QTest::newRow("blanks only") << "  "s << 0 << u"not a number (2 bytes)"_qs;
    QTest::newRow("blank between sign and digits") << "+ 5"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("two signs") << "+-5"s << 0 << u"not a number (3 bytes)"_qs;
    // Blanks and tabs may come before the digits, but a line end may not.
    QTest::newRow("line end before the digits") << "\n5000"s << 0 << u"not a number (5 bytes)"_qs;
    QTest::newRow("trailing tab") << "5000\t"s << 0 << u"not a number (5 bytes)"_qs;
    QTest::newRow("octal with &") << "&10"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("binary with %") << "%10"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("decimal point") << "5.5"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("non-ASCII digit") << "\xd9\xa5"s << 0 << u"not a number (2 bytes)"_qs;
    // The description holds a number or a fixed phrase with a byte count, never the wait's own
    // text, so escape codes and line ends in a reply cannot reach the terminal or start a log
    // line.
    QTest::newRow("escape codes and a forged log line")
        << "\x1b[2J\x1b[31m TOKEN \n quorell.press: 9 forged line"s << 0
        << u"not a number (46 bytes)"_qs;
}

void TestReply::cooldownForAPositiveDecimalHeldToTheCap()
{
    QFETCH(std::string, wait);
    QFETCH(int, cooldown);
    QFETCH(QString, logged);
    const std::optional<std::chrono::milliseconds> converted = CooldownMilliseconds(wait, kCap);
    // Checked apart from the value, because an optional holding 0 ms would pass the next
    // comparison as well. Zero and negative waits must give no value at all.
    QCOMPARE(converted.has_value(), cooldown != 0);
    QCOMPARE(converted.value_or(0ms).count(), cooldown);
    QCOMPARE(QString::fromStdString(DescribeWait(wait)), logged);
}

QTEST_GUILESS_MAIN(TestReply)
#include "tst_reply.moc"
