/*
 * Holds the byte-string helpers to fixed inputs and exact expected bytes. Trimming and splitting
 * are driven by tables: Qt Test calls the slot ending in _data first, then runs its namesake once
 * per row, where QFETCH reads the columns by name and type. The other slots compare directly, and
 * no slot leaves state for another.
 */
#include <QTest>

#include "base/bytes.h"
#include "base/settings.h"
#include "support/testing.h"

using quorell::Split;
using quorell::Trim;
using quorell::UpperAscii;

class TestBytes : public QObject {
    Q_OBJECT

private slots:
    void trimRemovesControlBytesOnly_data();
    void trimRemovesControlBytesOnly();
    void upperCasesAsciiLettersOnly();
    void splitKeepsEmptyPieces_data();
    void splitKeepsEmptyPieces();
    void appKeyIsSeventeenCharactersFromTheTenth();
    void relativeToolPathsResolveAgainstDirectory();
    void hexAndMarkupHaveOneHome();
};

// Despite the name, the rows expect blanks to go from both ends along with control bytes, while
// anything between kept characters stays.
void TestBytes::trimRemovesControlBytesOnly_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("expected");
    QTest::newRow("blanks around") << std::string("  ab-12  ") << std::string("ab-12");
    QTest::newRow("tab, CR, LF go") << std::string("\t\r\nab\n\r\t") << std::string("ab");
    // The explicit length is needed because a bare literal would end at its first NUL and give an
    // empty input. The 9 takes in the literal's own terminating NUL.
    QTest::newRow("NUL and other controls go")
        << std::string("\x00\x01\x1f x \x1b\x00", 9) << std::string("x");
    QTest::newRow("inner blanks and tabs stay") << std::string(" a \t b ") << std::string("a \t b");
    // A byte escape ends where the next piece begins: "\xa0" + "ab", not "\xa0ab".
    const std::string noBreakAround = std::string("\xc2\xa0") + "ab\xc2\xa0";
    // Where char is signed these bytes are negative, so a plain comparison with ' ' would wrongly
    // trim them.
    QTest::newRow("no-break space at either end stays") << noBreakAround << noBreakAround;
    // iscntrl counts DEL as a control character, so this row fails a Trim built on it.
    const std::string delAround = std::string("\x7f") + "a\x7f";
    QTest::newRow("DEL stays") << delAround << delAround;
    QTest::newRow("only blanks gives empty") << std::string(" \t\r\n ") << std::string();
    QTest::newRow("empty stays empty") << std::string() << std::string();
}

void TestBytes::trimRemovesControlBytesOnly()
{
    QFETCH(std::string, input);
    QFETCH(std::string, expected);
    QCOMPARE(Trim(input), expected);
}

void TestBytes::upperCasesAsciiLettersOnly()
{
    QCOMPARE(UpperAscii("ab-cd_1z"), std::string("AB-CD_1Z"));
    QCOMPARE(UpperAscii(std::string("\xc3\xa9") + "e"), std::string("\xc3\xa9") + "E"); // é stays é
    // A range one too wide would show here: taking 0x20 from '`' gives '@', and from '{' gives
    // '['.
    QCOMPARE(UpperAscii("`{@["), std::string("`{@[")); // the neighbours of a-z and A-Z
    QCOMPARE(UpperAscii(""), std::string());
}

void TestBytes::splitKeepsEmptyPieces_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("empty text is one empty piece") << std::string() << QStringList { QString() };
    QTest::newRow("no separator is one piece") << std::string("ab12") << QStringList { u"ab12"_qs };
    QTest::newRow("one separator") << std::string("ab-12") << QStringList { u"ab"_qs, u"12"_qs };
    QTest::newRow("leading separator") << std::string("-12") << QStringList { QString(), u"12"_qs };
    QTest::newRow("trailing separator")
        << std::string("ab-") << QStringList { u"ab"_qs, QString() };
    // There is always one piece more than there are separators, so three dashes give four empty
    // pieces.
    QTest::newRow("only separators")
        << std::string("---") << QStringList { QString(), QString(), QString(), QString() };
    QTest::newRow("three pieces") << std::string("ab-cd-ef")
                                  << QStringList { u"ab"_qs, u"cd"_qs, u"ef"_qs };
}

void TestBytes::splitKeepsEmptyPieces()
{
    QFETCH(std::string, input);
    QFETCH(QStringList, pieces);
    QStringList actual;
    for (const std::string &piece : Split(input, '-'))
        actual << QString::fromStdString(piece);
    QCOMPARE(actual, pieces);
}

void TestBytes::appKeyIsSeventeenCharactersFromTheTenth()
{
    // Nine characters to skip, seventeen to take, then filler. The size check below catches a
    // literal edited to another length.
    const std::string text = "abcdefghi"
                             "0123456789abcdefg"
                             "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
    QCOMPARE(text.size(), std::size_t(62));
    QCOMPARE(quorell::AppKeyFrom(text), std::string("0123456789abcdefg"));
}

void TestBytes::relativeToolPathsResolveAgainstDirectory()
{
    QCOMPARE(quorell::ResolveAgainst("/usr/sbin/ioreg", "/opt/q"), std::string("/usr/sbin/ioreg"));
    QCOMPARE(quorell::ResolveAgainst("quorell-identity", "/opt/q"),
        std::string("/opt/q/quorell-identity"));
    // A directory that already ends in a slash must not give "//tool".
    QCOMPARE(quorell::ResolveAgainst("tool", "/"), std::string("/tool"));
}

// The digits and the escaper the digests, the service's pages and the Linux helper share.
void TestBytes::hexAndMarkupHaveOneHome()
{
    using quorell::EscapeMarkup, quorell::HexText, quorell::Markup;
    // 0x00 and 0x0f show that each byte keeps its leading zero, and 0xa5 and 0xff show the letter
    // case, which the third argument switches.
    const unsigned char bytes[] = { 0x00, 0x0f, 0xa5, 0xff };
    QCOMPARE(QByteArray::fromStdString(HexText(bytes, sizeof bytes)), QByteArray("000fa5ff"));
    QCOMPARE(QByteArray::fromStdString(HexText(bytes, sizeof bytes, true)), QByteArray("000FA5FF"));
    QCOMPARE(QByteArray::fromStdString(EscapeMarkup("a&<b>\"c'", Markup::Html)),
        QByteArray("a&amp;&lt;b&gt;&quot;c&#39;"));
    // Only the apostrophe differs between the two kinds: &#39; for Html, &apos; for Xml.
    QCOMPARE(QByteArray::fromStdString(EscapeMarkup("a&<b>\"c'", Markup::Xml)),
        QByteArray("a&amp;&lt;b&gt;&quot;c&apos;"));
    QCOMPARE(QByteArray::fromStdString(EscapeMarkup("plain \xc3\xa9", Markup::Xml)),
        QByteArray("plain \xc3\xa9"));
}

QTEST_GUILESS_MAIN(TestBytes)
#include "tst_bytes.moc"
