// The machine identity probe: the identity tool and the profiler run as the system's tools
// would be, and what their output gives.

#include <QTest>

#include "signin/probe.h"
#include "support/childtestmain.h"
#include "support/testing.h"
#include "support/toolfixture.h"

#include <QTemporaryDir>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Whitespace only, yet not empty: the tables use it beside "" so that a tool that prints blanks
// and one that prints nothing are both covered. It serves as identity output, as a plain listing
// and as an XML listing.
const std::string kBlank = " \n\t\r\n  \n";

// Long enough for any fixture tool; a tool that hangs fails the test instead of hanging it.
const ToolOptions kToolOptions { 30s, {}, {} };

} // namespace

// Three kinds of test share this class. The parsers are called directly on strings; the readers
// run against a FakeTool that gives prepared output and logs its arguments; the path checks use
// real entries in dir_. Qt Test runs a slot once for each row of the slot with the same name plus
// "_data", so the two names must change together, and each QFETCH must match a column's name and
// type.
class TestProbe : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once, before any table or test, so the entries in dir_ are shared by all
    // rows. The tests only look at them; one that changed an entry would affect those after it.
    void initTestCase();

    void extractBetweenTakesFirstStartAndNextEnd_data();
    void extractBetweenTakesFirstStartAndNextEnd();
    void platformUuidFromIdentityOutput_data();
    void platformUuidFromIdentityOutput();
    void diskSerialFromProfilerListing_data();
    void diskSerialFromProfilerListing();
    void identityToolReceivesItsFourArguments();
    void identityOutputDecidesUniqueId_data();
    void identityOutputDecidesUniqueId();
    void unstartableIdentityToolMeansNoUniqueId_data();
    void unstartableIdentityToolMeansNoUniqueId();
    void plainSataListingChoosesBetweenSataAndNvme_data();
    void plainSataListingChoosesBetweenSataAndNvme();
    void unstartableProfilerGivesEmptySerial_data();
    void unstartableProfilerGivesEmptySerial();
    void identityToolPresentOnlyForFiles_data();
    void identityToolPresentOnlyForFiles();
    void identityToolLogSaysWhatStandsThere_data();
    void identityToolLogSaysWhatStandsThere();

private:
    // Only joins the name to the directory and does not check that anything is there, which is how
    // "nowhere" gives the path of a missing file.
    QString at(const QString &relative) const { return dir_.filePath(relative); }

    // Deletes the directory and its entries when the test object is destroyed, so paths from at()
    // hold for the whole run.
    QTemporaryDir dir_;
};

void TestProbe::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The tables below refer to these entries by name. "nowhere" has to stay unused, since it
    // stands for a missing path.
    QVERIFY(MakeOddEntries(dir_.path()));
}

// The rule the rows pin down: find the first start marker, then the first end marker at or after
// the start marker's last byte, and return what lies between. If either is not found the result is
// empty, the same as for an empty value.
void TestProbe::extractBetweenTakesFirstStartAndNextEnd_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("start");
    QTest::addColumn<std::string>("end");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("value between the markers") << "aXbYc"s
                                               << "X"s
                                               << "Y"s
                                               << "b"s;
    // Start is at 1 and the search for the end begins at 2, where Y stands at once: a value of
    // length 0.
    QTest::newRow("markers side by side") << "aXYc"s
                                          << "X"s
                                          << "Y"s
                                          << ""s;
    // X is at 3, so only "c" is searched for Y. A search from the beginning would find Y at 1,
    // before the value could start.
    QTest::newRow("only end marker lies before the start") << "aYbXc"s
                                                           << "X"s
                                                           << "Y"s
                                                           << ""s;
    // The first X is at 0 and Y at 5, so bytes 1 to 4 are the value, second X included.
    QTest::newRow("later start markers are part of the value") << "X1 X2Y"s
                                                               << "X"s
                                                               << "Y"s
                                                               << "1 X2"s;
    QTest::newRow("next end marker, not the last") << "aXbYcYd"s
                                                   << "X"s
                                                   << "Y"s
                                                   << "b"s;
    QTest::newRow("start marker missing") << "abYc"s
                                          << "X"s
                                          << "Y"s
                                          << ""s;
    QTest::newRow("end marker missing") << "aXbc"s
                                        << "X"s
                                        << "Y"s
                                        << ""s;
    QTest::newRow("empty text") << ""s
                                << "X"s
                                << "Y"s
                                << ""s;
    // The value starts after the whole marker, not one byte on: "</k>" is at 4 and is 4 bytes
    // long, so the value is the single byte at 8.
    QTest::newRow("multi-byte markers") << "<k>a</k>v</s>"s
                                        << "</k>"s
                                        << "</s>"s
                                        << "v"s;
    // "ab" covers bytes 0 and 1, and "ba" begins at 1. From byte 2 on only "a" is left, so no end
    // marker is found.
    QTest::newRow("end marker overlapping the start marker does not count") << "aba"s
                                                                            << "ab"s
                                                                            << "ba"s
                                                                            << ""s;
    // Both markers begin with the byte c2, so matching has to compare the whole marker. Positions
    // count bytes, not characters.
    QTest::newRow("UTF-8 markers and value") << "x\xc2\xab\xc3\xbc\xc2\xbby"s
                                             << "\xc2\xab"s
                                             << "\xc2\xbb"s
                                             << "\xc3\xbc"s;
}

void TestProbe::extractBetweenTakesFirstStartAndNextEnd()
{
    QFETCH(std::string, text);
    QFETCH(std::string, start);
    QFETCH(std::string, end);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ExtractBetween(text, start, end)), Shown(expected));
}

// The value runs from the key to the next closing string tag; opening string tags are then removed
// and the ends trimmed. A missing key or closing tag gives an empty string.
void TestProbe::platformUuidFromIdentityOutput_data()
{
    QTest::addColumn<std::string>("output");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("line break and two tabs before the string element")
        << "<dict>\n<key>IOPlatformUUID</key>\n\t\t<string>ABC</string>\n</dict>\n"s
        << "ABC"s;
    QTest::newRow("string element directly behind the key")
        << "<key>IOPlatformUUID</key><string>ABC</string>"s
        << "ABC"s;
    QTest::newRow("first of two keys") << "<key>IOPlatformUUID</key><string>FIRST</string>\n"
                                          "<key>IOPlatformUUID</key><string>SECOND</string>\n"s
                                       << "FIRST"s;
    // The extracted text is "<string><string> A B ". Without the tags it is " A B ", and trimming
    // takes the outer blanks only. A disk serial would lose the inner one too.
    QTest::newRow("every string tag removed, blanks inside kept")
        << "<key>IOPlatformUUID</key><string><string> A B </string>"s
        << "A B"s;
    // Removing the inner "<string>" joins "<str" and "ing>" into a new tag. The result is not
    // scanned again, so that tag stays in the UUID.
    QTest::newRow("tags removed in one pass, so a tag joined by a removal stays")
        << "<key>IOPlatformUUID</key><str<string>ing>ABC</string>"s
        << "<string>ABC"s;
    QTest::newRow("no key") << "<key>IOPlatformSerialNumber</key><string>X</string>"s
                            << ""s;
    QTest::newRow("key without closing string tag") << "<key>IOPlatformUUID</key><string>ABC"s
                                                    << ""s;
    QTest::newRow("key in another case does not match")
        << "<key>ioplatformuuid</key><string>ABC</string>"s
        << ""s;
}

void TestProbe::platformUuidFromIdentityOutput()
{
    QFETCH(std::string, output);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ParsePlatformUUID(output)), Shown(expected));
}

// Extraction works as for the UUID, but with the device_serial key, and blanks are removed
// everywhere, not just at the ends.
void TestProbe::diskSerialFromProfilerListing_data()
{
    QTest::addColumn<std::string>("listing");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("blanks inside and around removed")
        << "<dict>\n\t<key>device_serial</key>\n\t<string>  AB-1234 5678  </string>\n</dict>\n"s
        << "AB-12345678"s;
    // The XML is searched as text and not parsed, so "&amp;" is not turned into "&".
    QTest::newRow("character reference kept as is")
        << "<key>device_serial</key><string>A&amp;B</string>"s
        << "A&amp;B"s;
    QTest::newRow("first device only") << "<key>device_serial</key><string>ONE</string>"
                                          "<key>device_serial</key><string>TWO</string>"s
                                       << "ONE"s;
    // S is not a hexadecimal digit, so the escape \x01 ends before it. A letter from A to F there
    // would be read as part of the escape.
    QTest::newRow("control bytes other than blanks trimmed at the ends")
        << "<key>device_serial</key><string>\x01SN\x02</string>"s
        << "SN"s;
    QTest::newRow("no device_serial key") << "<key>device_model</key><string>M</string>"s
                                          << ""s;
    QTest::newRow("no closing string tag") << "<key>device_serial</key><string>SN"s
                                           << ""s;
}

void TestProbe::diskSerialFromProfilerListing()
{
    QFETCH(std::string, listing);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ParseDiskSerial(listing)), Shown(expected));
}

// The prepared output is filed under the arguments joined by underscores, while the log puts each
// argument in its own brackets and each run on its own line. The comparison therefore proves four
// separate arguments in this order and exactly one run.
void TestProbe::identityToolReceivesItsFourArguments()
{
    FakeTool tool;
    QVERIFY(tool.Ok());
    QVERIFY(tool.Prints("-d2_-a_-c_IOPlatformExpertDevice",
        "<key>IOPlatformUUID</key>\n\t\t<string>ABC</string>\n"));
    const std::optional<std::string> uuid = ReadPlatformUUID(tool.Path(), kToolOptions);
    QVERIFY(uuid.has_value());
    QCOMPARE(Shown(*uuid), Shown("ABC"));
    QCOMPARE(tool.Log(), QByteArray("[-d2][-a][-c][IOPlatformExpertDevice]\n"));
}

// Two results must stay apart: no value when the output is blank once trimmed, and an empty UUID
// when the tool printed something without the key. Only the first means that there is no unique
// ID.
void TestProbe::identityOutputDecidesUniqueId_data()
{
    QTest::addColumn<std::string>("output");
    QTest::addColumn<bool>("unique");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("nothing printed") << ""s << false << ""s;
    QTest::newRow("blanks and line breaks only") << kBlank << false << ""s;
    QTest::newRow("control bytes only") << "\x01\x02\n"s << false << ""s;
    QTest::newRow("no key gives an empty UUID and goes on")
        << "<dict><key>IOPlatformSerialNumber</key><string>X</string></dict>\n"s << true << ""s;
    QTest::newRow("UUID behind the key")
        << "<dict>\n\t<key>IOPlatformUUID</key>\n\t<string>1A2B-3C</string>\n</dict>\n"s << true
        << "1A2B-3C"s;
}

void TestProbe::identityOutputDecidesUniqueId()
{
    QFETCH(std::string, output);
    QFETCH(bool, unique);
    QFETCH(std::string, expected);

    FakeTool tool;
    QVERIFY(tool.Ok());
    QVERIFY(tool.Prints("-d2_-a_-c_IOPlatformExpertDevice", output));
    const std::optional<std::string> uuid = ReadPlatformUUID(tool.Path(), kToolOptions);
    QCOMPARE(uuid.has_value(), unique);
    // Rows without a value leave expected unused, and the optional may be dereferenced only when
    // it holds one. The comparison above ends the test on a mismatch, so an empty optional never
    // gets here.
    if (unique)
        QCOMPARE(Shown(*uuid), Shown(expected));
}

void TestProbe::unstartableIdentityToolMeansNoUniqueId_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("missing") << QStringLiteral("nowhere");
    QTest::newRow("not executable") << QStringLiteral("file");
    // A directory can carry execute permission and still cannot be run as a program, so this
    // differs from the row before.
    QTest::newRow("directory") << QStringLiteral("directory");
}

void TestProbe::unstartableIdentityToolMeansNoUniqueId()
{
    QFETCH(QString, tool);
    QCOMPARE(ReadPlatformUUID(Local(at(tool)), kToolOptions).has_value(), false);
}

// The plain SATA listing alone picks the bus. If it has text, the SATA XML is asked for and its
// answer is final; if it is blank, the plain NVMe listing is tried, and its XML is read only if
// that has text. The runs column holds the expected log, so a needless or misplaced run fails even
// when the serial is right.
void TestProbe::plainSataListingChoosesBetweenSataAndNvme_data()
{
    QTest::addColumn<std::string>("sata");
    QTest::addColumn<std::string>("sataXml");
    QTest::addColumn<std::string>("nvme");
    QTest::addColumn<std::string>("nvmeXml");
    QTest::addColumn<std::string>("expected");
    QTest::addColumn<QByteArray>("runs");

    // The serials differ between the buses, SA 1 and NV 2, so the result shows which one was read.
    // Both contain a blank, so "SA1" and "NV2" also show that it was removed.
    const std::string sata = "SATA/SATA Express:\n\n    Intel ICH:\n      Serial Number: SA 1\n";
    const std::string sataXml = "<array><dict>\n\t<key>device_serial</key>\n"
                                "\t<string>   SA 1   </string>\n</dict></array>\n";
    const std::string nvme = "NVMExpress:\n\n    Generic SSD Controller:\n      Serial: NV 2\n";
    const std::string nvmeXml = "<array><dict>\n\t<key>device_serial</key>\n"
                                "\t<string>NV 2</string>\n</dict></array>\n";
    const std::string noSerialXml = "<array><dict><key>device_model</key><string>M</string>"
                                    "</dict></array>\n";
    const QByteArray sataRuns = "[SPSerialATADataType]\n[-XML][SPSerialATADataType]\n";
    const QByteArray nvmeRuns = "[SPSerialATADataType]\n[SPNVMeDataType]\n[-XML][SPNVMeDataType]\n";

    QTest::newRow("SATA listing commits to the SATA XML")
        << sata << sataXml << nvme << nvmeXml << "SA1"s << sataRuns;
    // The NVMe outputs do hold a serial here. An empty result with only the SATA runs shows that
    // there is no second try.
    QTest::newRow("SATA XML without serial gives empty, NVMe never asked")
        << sata << noSerialXml << nvme << nvmeXml << ""s << sataRuns;
    QTest::newRow("blank SATA XML gives empty")
        << sata << kBlank << nvme << nvmeXml << ""s << sataRuns;
    QTest::newRow("blank SATA listing falls to NVMe")
        << kBlank << sataXml << nvme << nvmeXml << "NV2"s << nvmeRuns;
    QTest::newRow("silent SATA listing falls to NVMe")
        << ""s << sataXml << nvme << nvmeXml << "NV2"s << nvmeRuns;
    QTest::newRow("NVMe XML without serial gives empty")
        << ""s << sataXml << nvme << noSerialXml << ""s << nvmeRuns;
    // nvmeXml would give NV2, but a blank plain listing means that it is never requested.
    QTest::newRow("both listings blank, two runs") << kBlank << sataXml << kBlank << nvmeXml << ""s
                                                   << QByteArray("[SPSerialATADataType]\n"
                                                                 "[SPNVMeDataType]\n");
}

void TestProbe::plainSataListingChoosesBetweenSataAndNvme()
{
    QFETCH(std::string, sata);
    QFETCH(std::string, sataXml);
    QFETCH(std::string, nvme);
    QFETCH(std::string, nvmeXml);
    QFETCH(std::string, expected);
    QFETCH(QByteArray, runs);

    FakeTool profiler;
    QVERIFY(profiler.Ok());
    // All four outputs are prepared in every row, even those that should not be requested: a wrong
    // choice then gives a wrong serial or log instead of passing by chance.
    QVERIFY(profiler.Prints("SPSerialATADataType", sata));
    QVERIFY(profiler.Prints("-XML_SPSerialATADataType", sataXml));
    QVERIFY(profiler.Prints("SPNVMeDataType", nvme));
    QVERIFY(profiler.Prints("-XML_SPNVMeDataType", nvmeXml));
    QCOMPARE(Shown(ReadDiskSerial(profiler.Path(), kToolOptions)), Shown(expected));
    QCOMPARE(profiler.Log(), runs);
}

// Unlike the UUID, the serial comes back as a plain string, so a profiler that cannot start looks
// the same as a disk without a serial.
void TestProbe::unstartableProfilerGivesEmptySerial_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("missing") << QStringLiteral("nowhere");
    QTest::newRow("not executable") << QStringLiteral("file");
}

void TestProbe::unstartableProfilerGivesEmptySerial()
{
    QFETCH(QString, tool);
    QCOMPARE(Shown(ReadDiskSerial(Local(at(tool)), kToolOptions)), Shown(""));
}

// Links are judged by what they lead to, so a link to a file counts and a dangling one or one to a
// directory does not.
void TestProbe::identityToolPresentOnlyForFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
    // This is the entry that the tables above use as "not executable": presence asks only for a
    // regular file, so a tool can be present and still fail to start.
    QTest::newRow("file") << QStringLiteral("file") << true;
    QTest::newRow("symbolic link to a file") << QStringLiteral("link-to-file") << true;
    QTest::newRow("dangling symbolic link") << QStringLiteral("dangling-link") << false;
    QTest::newRow("directory") << QStringLiteral("directory") << false;
    QTest::newRow("symbolic link to a directory") << QStringLiteral("link-to-directory") << false;
    QTest::newRow("missing") << QStringLiteral("nowhere") << false;
    // Neither could be fingerprinted: a FIFO blocks its reader, /dev/zero never ends.
    QTest::newRow("FIFO") << QStringLiteral("fifo") << false;
    QTest::newRow("symbolic link to /dev/zero") << QStringLiteral("link-to-zero") << false;
}

void TestProbe::identityToolPresentOnlyForFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, present);
    QCOMPARE(IdentityToolPresent(Local(at(name))), present);
}

// The table holds full paths, which works because dir_ is already filled when Qt Test calls this.
// The words in parentheses are the system's own error texts.
void TestProbe::identityToolLogSaysWhatStandsThere_data()
{
    QTest::addColumn<std::string>("path");
    QTest::addColumn<std::string>("said");
    QTest::newRow("file") << Local(at(u"file"_qs)) << "is a file"s;
    QTest::newRow("missing") << Local(at(u"nowhere"_qs))
                             << "is missing (No such file or directory)"s;
    QTest::newRow("directory") << Local(at(u"directory"_qs)) << "is a folder"s;
    QTest::newRow("FIFO") << Local(at(u"fifo"_qs)) << "is not a regular file"s;
    // The name of 5000 characters is over the file system's limit, so the lookup itself fails. Any
    // such failure must still give a description with its reason, here a different one from the
    // plain missing file.
    QTest::newRow("a path longer than the system takes")
        << Local(at(QString(5000, u'x'))) << "is missing (File name too long)"s;
}

void TestProbe::identityToolLogSaysWhatStandsThere()
{
    QFETCH(std::string, path);
    QFETCH(std::string, said);
    QCOMPARE(Shown(DescribeIdentityTool(path)), Shown(said));
}

// The moc include that follows is needed because the Q_OBJECT class is defined in this source
// file; without it the class's meta-object code would be missing at link time.
QUORELL_CHILD_TEST_MAIN(TestProbe)
#include "tst_probe.moc"
