#include <QTest>

#include "base/clock.h"
#include "digest/digest.h"
#include "signin/fingerprint.h"
#include "signin/intake.h"
#include "signin/probe.h"
#include "signin/reply.h"
#include "signin/signing.h"
#include "signin/transport.h"
#include "support/testing.h"
#include "support/toolfixture.h"
#include "support/unprivileged.h"
#include "systools/guard.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// QtTest carries table cells in QVariant, so a type used with addColumn and QFETCH must be known
// to the meta-type system. The macro specialises a template of Qt's own, so it must stand at
// global scope and name the type in full.
Q_DECLARE_METATYPE(quorell::ChecksumBounds)
Q_DECLARE_METATYPE(quorell::ReadEnd)

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The longest cool-down a reply can hold Proceed for, as the build's default.
constexpr std::chrono::milliseconds kCap = 600s;

// Flattens a request into a list so that one QCOMPARE covers all five fields and a failure tells
// the index that differs: 0 is dqrl, 1 is v, 2 is ts, 3 is crc, 4 is mp. SampleRequest and
// Expected fill the struct in this same order.
QByteArrayList Fields(const SignedRequest &request)
{
    return { Shown(request.dqrl), Shown(request.v), Shown(request.ts), Shown(request.crc),
        Shown(request.mp) };
}

// Reference value for the file checksums: the whole content goes through crc32 in one call from a
// start value of 0. A checksum built up over several reads has to arrive at the same number. The
// size is narrowed to 32 bits, which is ample for test contents of about a megabyte.
std::uint32_t OneCallCrc(const QByteArray &content)
{
    return quorell::crc32(0, reinterpret_cast<const unsigned char *>(content.constData()),
        static_cast<std::uint32_t>(content.size()));
}

// HMAC-SHA1 straight from OpenSSL, as 40 lower-case digits.
std::string ReferenceHmac(std::string_view key, std::string_view message)
{
    // The data() of an empty view may be null, and OpenSSL's HMAC interface can take a null key as
    // "no new key" instead of a key of length zero. The address of this byte stands in for it;
    // with a key size of 0 the byte itself is not read. Rows with an empty code prefix depend on
    // this.
    static const unsigned char kNoKey = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : static_cast<const void *>(key.data()),
        static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
        message.size(), digest, &length);
    // SHA-1 fills 20 bytes of the larger buffer, so only the first length bytes are converted;
    // toHex writes lower-case digits, two per byte, which makes 40.
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length))
        .toHex()
        .toStdString();
}

// The five fields built by hand from the date pieces and the time stamp.
SignedRequest Expected(const SigningInputs &in, int day, int month, int year, std::int64_t stamp)
{
    // The stamp is used twice, as the ts field and as the tail of the time key, so both must come
    // from this one string.
    const std::string ts = std::to_string(stamp);
    // Day, key, year, month and stamp are joined without separators or zero padding. For 1 March
    // 2024 and stamp 1709341200 the parts are "1", the app key, "2024", "3" and "1709341200";
    // writing "01" or "03" would change every digest derived from it.
    const std::string timekey
        = std::to_string(day) + in.appkey + std::to_string(year) + std::to_string(month) + ts;
    // The digests are chained: the time key signs the code prefix, and the resulting 40 hex
    // digits, as text and not as 20 raw bytes, are the key for the device digest. The device
    // digest therefore changes with the date and the stamp as well as with the machine.
    const std::string codedigest = ReferenceHmac(timekey, in.codeprefix);
    const std::string devicedigest
        = ReferenceHmac(codedigest, in.signincode + in.platformuuid + in.diskserial);
    // The fields inside dqrl are joined by bare commas, with no escaping of commas in the values.
    // The mp digest is keyed by the code prefix alone, so neither the clock nor the machine
    // identifiers affect it.
    return { in.signincode + ",2," + in.platformuuid + "," + devicedigest + "," + in.diskserial,
        "1.5", ts, in.crc, ReferenceHmac(in.codeprefix, in.masterpwd) };
}

constexpr std::string_view kAppKey = "k3m5x86orweuapsjj";

// A complete set of inputs that tests copy and then alter field by field. The code prefix is set
// by hand to what the intake would derive from "ab-12", so a test that changes signincode must set
// codeprefix as well if the two are to agree. The crc is plain text that signing passes through
// unchanged.
SigningInputs SampleInputs()
{
    SigningInputs in;
    in.signincode = "ab-12";
    in.codeprefix = "AB";
    in.platformuuid = "1A2B3C4D-0000-4000-8000-00000000ABCD";
    in.diskserial = "S3R1AL";
    in.crc = "CBF43926";
    in.masterpwd = "correct horse";
    in.appkey = std::string(kAppKey);
    return in;
}

// 2024-03-01 19:30:00 UTC, which is 01:00:00 on 2 March at +05:30.
constexpr qint64 kWorkedUnix = 1709321400;
// 2024-03-01 23:59:59 UTC, one second before UTC midnight.
constexpr qint64 kLastSecondOfMarch1 = 1709337599;

// Tool output with several lines but nothing printable in it. The probes must treat it like no
// output at all, which a simple test for an empty string would miss.
const std::string kBlank = " \n\t\r\n  \n";

// Long enough for any fixture tool; a tool that hangs fails the test instead of hanging it.
const ToolOptions kToolOptions { 30s, {}, {} };

} // namespace

// QtTest finds the private slots through the meta-object and runs them in order of declaration.
// Slots ending in _data are not run as tests of their own: each is called before the test it is
// named after, to fill that test's table. A renamed test needs its table slot renamed with it, or
// it runs without rows and its QFETCH fails.
class TestSignin : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void intakeTrimsAndTakesUpperCasePrefix_data();
    void intakeTrimsAndTakesUpperCasePrefix();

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

    void crcOfKnownContents_data();
    void crcOfKnownContents();
    void crcDoesNotDependOnReadBlocks_data();
    void crcDoesNotDependOnReadBlocks();
    void crcFollowsSymbolicLink();
    void crcOfReplacedFileIsTheNewOne();
    void checksumStopsAtItsBounds_data();
    void checksumStopsAtItsBounds();
    void partialReadGivesTheCrcOfTheBytesRead();
    void nonRegularFileThrowsWithoutBlocking_data();
    void nonRegularFileThrowsWithoutBlocking();
    void missingFileThrowsOpenError();
    void unreadableFileThrowsOpenError();
    void directoryThrowsInsteadOfGivingACrc();

    void utcDateAndLocalTimeStamp_data();
    void utcDateAndLocalTimeStamp();
    void signedRequestForFixedInputs();
    void signedRequestMatchesHandBuiltDigests_data();
    void signedRequestMatchesHandBuiltDigests();
    void codeCaseChangesDqrlButNotMp();
    void longCodePrefixIsAValidMpKey();
    void dateFromEarlierReadingStampFromLater();
    void clockIsReadTwiceDateFirst();
    void sameSecondGivesIdenticalFields();

    void curlArgumentsHoldNothingOfTheRequest();
    void formBodyEncodesEachValueAsCurlDoes_data();
    void formBodyEncodesEachValueAsCurlDoes();
    void enterUrlIsHttpsToTheEnterPage();
    void postRequestFeedsTheBodyOnStandardInputAndKeepsReply();
    void requestHoldingANulByteIsNotSent();
    void postRequestPastTimeoutIsEmpty();
    void postRequestWithoutCurlIsEmpty();

    void replySplitsAtBars_data();
    void replySplitsAtBars();
    void cooldownForAPositiveDecimalHeldToTheCap_data();
    void cooldownForAPositiveDecimalHeldToTheCap();

private:
    // Turns a fixture name into a path under the temporary directory. The table slots use it too,
    // which works because initTestCase has already run by then.
    QString at(const QString &relative) const { return dir_.filePath(relative); }

    // Holds the fixtures from initTestCase and the files that single tests write. It is shared by
    // all the tests, so each test picks a file name of its own; the directory is removed with its
    // contents when the test object is destroyed.
    QTemporaryDir dir_;
};

// Builds the fixtures once, before the first test; if a check here fails, QtTest does not go on to
// the test functions. The name "nowhere" is deliberately not created, since the tests for missing
// files, and the dangling link, need it to be absent.
void TestSignin::initTestCase()
{
    QVERIFY(dir_.isValid());
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("directory")));
    // Serves two purposes: a regular file for the presence checks, and a tool that exists but
    // cannot be started. Giving it execute permission would break the second.
    QVERIFY(WriteFile(at(QStringLiteral("file")), "plain file, not executable"));
    QCOMPARE(::symlink(Local(at(QStringLiteral("file"))).c_str(),
                 Local(at(QStringLiteral("link-to-file"))).c_str()),
        0);
    // symlink() does not check its target, so a link to a missing name is created without error
    // and then fails to resolve.
    QCOMPARE(::symlink(Local(at(QStringLiteral("nowhere"))).c_str(),
                 Local(at(QStringLiteral("dangling-link"))).c_str()),
        0);
    QCOMPARE(::symlink(Local(at(QStringLiteral("directory"))).c_str(),
                 Local(at(QStringLiteral("link-to-directory"))).c_str()),
        0);
    // No process opens this FIFO for writing, so an ordinary blocking open for reading would wait
    // without end.
    QCOMPARE(::mkfifo(Local(at(QStringLiteral("fifo"))).c_str(), 0600), 0);
    // A link reaches a character device without the privilege that mknod would need. It also shows
    // that the checks judge the target and not the link.
    QCOMPARE(::symlink("/dev/zero", Local(at(QStringLiteral("link-to-zero"))).c_str()), 0);
}

// --- Code intake ---

void TestSignin::intakeTrimsAndTakesUpperCasePrefix_data()
{
    QTest::addColumn<std::string>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<std::string>("signincode");
    QTest::addColumn<std::string>("codeprefix");

    QTest::newRow("two blanks around ab-12") << "  ab-12  "s << true << "ab-12"s
                                             << "AB"s;
    QTest::newRow("only the first piece is the prefix, code keeps its case")
        << "ab-cd-ef"s << true << "ab-cd-ef"s
        << "AB"s;
    // Acceptance depends on a hyphen being present and not on a prefix before it: "-12" is
    // accepted with nothing in front of the hyphen, and signing then has to cope with an empty
    // HMAC key.
    QTest::newRow("leading hyphen gives an empty prefix") << "-12"s << true << "-12"s
                                                          << ""s;
    QTest::newRow("trailing hyphen") << "ab-"s << true << "ab-"s
                                     << "AB"s;
    QTest::newRow("hyphen alone") << "-"s << true << "-"s
                                  << ""s;
    // A code without a hyphen is refused, yet its trimmed text is still handed back while the
    // prefix stays empty. Callers must look at accepted and not at whether signincode is empty.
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
    // Trimming takes the bytes 0x01 and 0x1f off the front but stops at once at the back, because
    // the last byte is DEL, 0x7f, which is not trimmed and so shields the 0x1f before it. The
    // literal is split because the letters a and b are hex digits and would otherwise be read as
    // part of the escape.
    QTest::newRow("other control bytes at the ends removed") << "\x01\x1f"
                                                                "ab-1\x1f\x7f"s
                                                             << true << "ab-1\x1f\x7f"s
                                                             << "AB"s;
    QTest::newRow("tab, line feed and CR inside kept") << "a\tb-1\n2\r3"s << true << "a\tb-1\n2\r3"s
                                                       << "A\tB"s;
    // The two bytes of a UTF-8 no-break space lie above the ASCII range, so they are not taken for
    // blanks. They stay in the code, and the leading pair becomes part of the prefix, so this code
    // does not get the same prefix as "ab-1".
    QTest::newRow("no-break space at either end kept") << "\xc2\xa0"
                                                          "ab-1\xc2\xa0"s
                                                       << true
                                                       << "\xc2\xa0"
                                                          "ab-1\xc2\xa0"s
                                                       << "\xc2\xa0"
                                                          "AB"s;
    // Upper-casing applies to ASCII letters only: the two bytes of the accented letter must come
    // out as they went in. A conversion that follows the locale or Unicode would give another
    // prefix and with it other digests.
    QTest::newRow("non-ASCII letter in the prefix unchanged")
        << "\xc3\xa9-1"s << true << "\xc3\xa9-1"s
        << "\xc3\xa9"s;
    QTest::newRow("digits and punctuation in the prefix unchanged")
        << "x1_y.z-9"s << true << "x1_y.z-9"s
        << "X1_Y.Z"s;
    // Only the ASCII hyphen splits a code. Look-alikes that a word processor may put in its place
    // leave the code refused rather than silently converted, and the text is returned as typed.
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

// All three results are checked in the refused rows too, since the text and the empty prefix are
// part of what the intake promises there.
void TestSignin::intakeTrimsAndTakesUpperCasePrefix()
{
    QFETCH(std::string, typed);
    QFETCH(bool, accepted);
    QFETCH(std::string, signincode);
    QFETCH(std::string, codeprefix);

    const CodeIntake code = IntakeCode(typed);
    QCOMPARE(code.accepted, accepted);
    QCOMPARE(Shown(code.signincode), Shown(signincode));
    QCOMPARE(Shown(code.codeprefix), Shown(codeprefix));
}

// --- Machine identity probe ---

void TestSignin::extractBetweenTakesFirstStartAndNextEnd_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("start");
    QTest::addColumn<std::string>("end");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("value between the markers") << "aXbYc"s
                                               << "X"s
                                               << "Y"s
                                               << "b"s;
    // An empty value between two markers gives the same result as a missing marker, so the caller
    // cannot tell these cases apart from the returned string.
    QTest::newRow("markers side by side") << "aXYc"s
                                          << "X"s
                                          << "Y"s
                                          << ""s;
    // The search for the end marker starts behind the start marker. In "aYbXc" the Y comes before
    // the X and so does not count, and the result is empty instead of a negative range.
    QTest::newRow("only end marker lies before the start") << "aYbXc"s
                                                           << "X"s
                                                           << "Y"s
                                                           << ""s;
    // The first start marker wins: in "X1 X2Y" the value begins after the X at position 0 and runs
    // to the Y, giving "1 X2" with the second X inside it.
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
    QTest::newRow("multi-byte markers") << "<k>a</k>v</s>"s
                                        << "</k>"s
                                        << "</s>"s
                                        << "v"s;
    // In "aba" the start marker "ab" covers positions 0 and 1, so the search for "ba" begins at
    // position 2 and finds only "a". Searching from position 1 would wrongly find the marker
    // there.
    QTest::newRow("end marker overlapping the start marker does not count") << "aba"s
                                                                            << "ab"s
                                                                            << "ba"s
                                                                            << ""s;
    QTest::newRow("UTF-8 markers and value") << "x\xc2\xab\xc3\xbc\xc2\xbby"s
                                             << "\xc2\xab"s
                                             << "\xc2\xbb"s
                                             << "\xc3\xbc"s;
}

void TestSignin::extractBetweenTakesFirstStartAndNextEnd()
{
    QFETCH(std::string, text);
    QFETCH(std::string, start);
    QFETCH(std::string, end);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ExtractBetween(text, start, end)), Shown(expected));
}

void TestSignin::platformUuidFromIdentityOutput_data()
{
    QTest::addColumn<std::string>("output");
    QTest::addColumn<std::string>("expected");

    // The value is everything from the key's closing tag to the next closing string tag, here a
    // line feed, two tabs, the opening tag and ABC. Removing the tag and then trimming leaves
    // "ABC", so the layout between key and value does not matter.
    QTest::newRow("line break and two tabs before the string element")
        << "<dict>\n<key>IOPlatformUUID</key>\n\t\t<string>ABC</string>\n</dict>\n"s
        << "ABC"s;
    QTest::newRow("string element directly behind the key")
        << "<key>IOPlatformUUID</key><string>ABC</string>"s
        << "ABC"s;
    QTest::newRow("first of two keys") << "<key>IOPlatformUUID</key><string>FIRST</string>\n"
                                          "<key>IOPlatformUUID</key><string>SECOND</string>\n"s
                                       << "FIRST"s;
    // Both opening tags go, leaving " A B ", and trimming then takes the outer blanks only. The
    // disk serial differs here: it loses its inner blanks as well.
    QTest::newRow("every string tag removed, blanks inside kept")
        << "<key>IOPlatformUUID</key><string><string> A B </string>"s
        << "A B"s;
    // Taking out the inner tag joins "<str" and "ing>" into a new tag. The text is not scanned
    // again from the start, so this one remains in the result.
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

void TestSignin::platformUuidFromIdentityOutput()
{
    QFETCH(std::string, output);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ParsePlatformUUID(output)), Shown(expected));
}

void TestSignin::diskSerialFromProfilerListing_data()
{
    QTest::addColumn<std::string>("listing");
    QTest::addColumn<std::string>("expected");

    // "  AB-1234 5678  " becomes "AB-12345678": unlike the platform UUID, the serial loses the
    // blank in its middle too. The serial is part of the signed text, so keeping that blank would
    // change the device digest.
    QTest::newRow("blanks inside and around removed")
        << "<dict>\n\t<key>device_serial</key>\n\t<string>  AB-1234 5678  </string>\n</dict>\n"s
        << "AB-12345678"s;
    // The listing is searched as text and not parsed as XML, so character references reach the
    // signature undecoded.
    QTest::newRow("character reference kept as is")
        << "<key>device_serial</key><string>A&amp;B</string>"s
        << "A&amp;B"s;
    QTest::newRow("first device only") << "<key>device_serial</key><string>ONE</string>"
                                          "<key>device_serial</key><string>TWO</string>"s
                                       << "ONE"s;
    // Control bytes outside the usual blanks are also removed at both ends, so that they do not
    // end up in the signed text.
    QTest::newRow("control bytes other than blanks trimmed at the ends")
        << "<key>device_serial</key><string>\x01SN\x02</string>"s
        << "SN"s;
    QTest::newRow("no device_serial key") << "<key>device_model</key><string>M</string>"s
                                          << ""s;
    QTest::newRow("no closing string tag") << "<key>device_serial</key><string>SN"s
                                           << ""s;
}

void TestSignin::diskSerialFromProfilerListing()
{
    QFETCH(std::string, listing);
    QFETCH(std::string, expected);
    QCOMPARE(Shown(ParseDiskSerial(listing)), Shown(expected));
}

void TestSignin::identityToolReceivesItsFourArguments()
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

// Separates two outcomes that look alike: no value at all when the tool printed nothing visible,
// and an empty string when it printed something that holds no UUID. The first means there is no
// unique identifier, while the second lets sign-in go on with an empty field.
void TestSignin::identityOutputDecidesUniqueId_data()
{
    QTest::addColumn<std::string>("output");
    QTest::addColumn<bool>("unique");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("nothing printed") << ""s << false << ""s;
    QTest::newRow("blanks and line breaks only") << kBlank << false << ""s;
    // Control bytes count as nothing printed, just as blanks do, so this output does not pass for
    // an answer without a key.
    QTest::newRow("control bytes only") << "\x01\x02\n"s << false << ""s;
    QTest::newRow("no key gives an empty UUID and goes on")
        << "<dict><key>IOPlatformSerialNumber</key><string>X</string></dict>\n"s << true << ""s;
    QTest::newRow("UUID behind the key")
        << "<dict>\n\t<key>IOPlatformUUID</key>\n\t<string>1A2B-3C</string>\n</dict>\n"s << true
        << "1A2B-3C"s;
}

void TestSignin::identityOutputDecidesUniqueId()
{
    QFETCH(std::string, output);
    QFETCH(bool, unique);
    QFETCH(std::string, expected);

    FakeTool tool;
    QVERIFY(tool.Ok());
    QVERIFY(tool.Prints("-d2_-a_-c_IOPlatformExpertDevice", output));
    const std::optional<std::string> uuid = ReadPlatformUUID(tool.Path(), kToolOptions);
    QCOMPARE(uuid.has_value(), unique);
    // The value is read only where one is expected. The comparison before it has already ended the
    // test if has_value() differed from the table, so the optional is not dereferenced while
    // empty.
    if (unique)
        QCOMPARE(Shown(*uuid), Shown(expected));
}

// Three ways in which starting a program fails: no such name, no execute permission, and a
// directory. Each must end in an empty optional, the same result as a tool that prints nothing,
// and not in an exception.
void TestSignin::unstartableIdentityToolMeansNoUniqueId_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("missing") << QStringLiteral("nowhere");
    QTest::newRow("not executable") << QStringLiteral("file");
    QTest::newRow("directory") << QStringLiteral("directory");
}

void TestSignin::unstartableIdentityToolMeansNoUniqueId()
{
    QFETCH(QString, tool);
    QCOMPARE(ReadPlatformUUID(Local(at(tool)), kToolOptions).has_value(), false);
}

// The choice rests on the plain SATA listing alone. If it holds anything visible, the SATA XML is
// read and its answer is final; if it is blank, the plain NVMe listing is asked, and its XML only
// when that listing is not blank. The runs column fixes which calls are made and in which order.
void TestSignin::plainSataListingChoosesBetweenSataAndNvme_data()
{
    QTest::addColumn<std::string>("sata");
    QTest::addColumn<std::string>("sataXml");
    QTest::addColumn<std::string>("nvme");
    QTest::addColumn<std::string>("nvmeXml");
    QTest::addColumn<std::string>("expected");
    QTest::addColumn<QByteArray>("runs");

    const std::string sata = "SATA/SATA Express:\n\n    Intel ICH:\n      Serial Number: SA 1\n";
    const std::string sataXml = "<array><dict>\n\t<key>device_serial</key>\n"
                                "\t<string>   SA 1   </string>\n</dict></array>\n";
    const std::string nvme = "NVMExpress:\n\n    Generic SSD Controller:\n      Serial: NV 2\n";
    const std::string nvmeXml = "<array><dict>\n\t<key>device_serial</key>\n"
                                "\t<string>NV 2</string>\n</dict></array>\n";
    // Valid output that names a model but no serial, to show that a missing serial does not send
    // the search on to the other bus.
    const std::string noSerialXml = "<array><dict><key>device_model</key><string>M</string>"
                                    "</dict></array>\n";
    // One log line per run: the plain listing comes first, then the XML of the same data type. A
    // SATA machine thus costs two runs, and an NVMe machine three, since the blank SATA listing is
    // asked first.
    const QByteArray sataRuns = "[SPSerialATADataType]\n[-XML][SPSerialATADataType]\n";
    const QByteArray nvmeRuns = "[SPSerialATADataType]\n[SPNVMeDataType]\n[-XML][SPNVMeDataType]\n";

    QTest::newRow("SATA listing commits to the SATA XML")
        << sata << sataXml << nvme << nvmeXml << "SA1"s << sataRuns;
    // Working NVMe answers are on offer in this row and must stay unused. Falling through to them
    // would give "NV2" in place of the empty serial.
    QTest::newRow("SATA XML without serial gives empty, NVMe never asked")
        << sata << noSerialXml << nvme << nvmeXml << ""s << sataRuns;
    QTest::newRow("blank SATA XML gives empty")
        << sata << kBlank << nvme << nvmeXml << ""s << sataRuns;
    // The SATA XML would yield a serial if it were asked for, so a result of "NV2" proves that the
    // blank plain listing alone turned the choice.
    QTest::newRow("blank SATA listing falls to NVMe")
        << kBlank << sataXml << nvme << nvmeXml << "NV2"s << nvmeRuns;
    QTest::newRow("silent SATA listing falls to NVMe")
        << ""s << sataXml << nvme << nvmeXml << "NV2"s << nvmeRuns;
    QTest::newRow("NVMe XML without serial gives empty")
        << ""s << sataXml << nvme << noSerialXml << ""s << nvmeRuns;
    // With both plain listings blank neither XML listing is requested, although both are prepared
    // with a serial. The serial is empty after two runs.
    QTest::newRow("both listings blank, two runs") << kBlank << sataXml << kBlank << nvmeXml << ""s
                                                   << QByteArray("[SPSerialATADataType]\n"
                                                                 "[SPNVMeDataType]\n");
}

// Prepares all four outputs whatever the row expects, so that a wrong turn finds a plausible
// answer and shows up in the serial or in the log. The log is compared after the call, when all
// the runs are in it.
void TestSignin::plainSataListingChoosesBetweenSataAndNvme()
{
    QFETCH(std::string, sata);
    QFETCH(std::string, sataXml);
    QFETCH(std::string, nvme);
    QFETCH(std::string, nvmeXml);
    QFETCH(std::string, expected);
    QFETCH(QByteArray, runs);

    FakeTool profiler;
    QVERIFY(profiler.Ok());
    QVERIFY(profiler.Prints("SPSerialATADataType", sata));
    QVERIFY(profiler.Prints("-XML_SPSerialATADataType", sataXml));
    QVERIFY(profiler.Prints("SPNVMeDataType", nvme));
    QVERIFY(profiler.Prints("-XML_SPNVMeDataType", nvmeXml));
    QCOMPARE(Shown(ReadDiskSerial(profiler.Path(), kToolOptions)), Shown(expected));
    QCOMPARE(profiler.Log(), runs);
}

// Failure to start gives an empty string here and not an absent value as for the UUID: the serial
// is optional to sign-in and an empty one is signed as it is.
void TestSignin::unstartableProfilerGivesEmptySerial_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("missing") << QStringLiteral("nowhere");
    QTest::newRow("not executable") << QStringLiteral("file");
}

void TestSignin::unstartableProfilerGivesEmptySerial()
{
    QFETCH(QString, tool);
    QCOMPARE(Shown(ReadDiskSerial(Local(at(tool)), kToolOptions)), Shown(""));
}

// The check follows symbolic links and judges what they lead to, so a link to a file counts as
// present while a link to a directory or to nothing does not.
void TestSignin::identityToolPresentOnlyForFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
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

void TestSignin::identityToolPresentOnlyForFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, present);
    QCOMPARE(IdentityToolPresent(Local(at(name))), present);
}

void TestSignin::identityToolLogSaysWhatStandsThere_data()
{
    QTest::addColumn<std::string>("path");
    QTest::addColumn<std::string>("said");
    QTest::newRow("file") << Local(at(u"file"_qs)) << "is a file"s;
    QTest::newRow("missing") << Local(at(u"nowhere"_qs))
                             << "is missing (No such file or directory)"s;
    QTest::newRow("directory") << Local(at(u"directory"_qs)) << "is a folder"s;
    QTest::newRow("FIFO") << Local(at(u"fifo"_qs)) << "is not a regular file"s;
    // A single name of 5000 characters exceeds what file systems accept, so looking it up fails
    // with another error than "no such file". The text in brackets must come from the actual error
    // and not be a fixed phrase.
    QTest::newRow("a path longer than the system takes")
        << Local(at(QString(5000, u'x'))) << "is missing (File name too long)"s;
}

void TestSignin::identityToolLogSaysWhatStandsThere()
{
    QFETCH(std::string, path);
    QFETCH(std::string, said);
    QCOMPARE(Shown(DescribeIdentityTool(path)), Shown(said));
}

// --- Identity-tool fingerprint ---

void TestSignin::crcOfKnownContents_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    // No bytes leave the CRC at its start value of 0, and printing pads it to eight digits, so the
    // result is "00000000" and not "0".
    QTest::newRow("empty file") << QByteArray() << QByteArray("00000000");
    // CBF43926 is the published check value of the common CRC-32 for the digits 1 to 9. It pins
    // the polynomial, the bit order and the upper-case printing at once, which a comparison with
    // the same crc32 routine could not do.
    QTest::newRow("check value") << QByteArray("123456789") << QByteArray("CBF43926");
}

void TestSignin::crcOfKnownContents()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const QString path = at(QStringLiteral("known"));
    QVERIFY(WriteFile(path, content));
    QCOMPARE(Shown(CRC32Print(FileCRC32(Local(path)))), expected);
}

void TestSignin::crcDoesNotDependOnReadBlocks_data()
{
    QTest::addColumn<int>("length");
    // The lengths lie on and beside likely buffer sizes: 127, 128 and 129, then 65536 and 65537.
    // The last, 1048579, is a megabyte plus 3 bytes, so that many full blocks are followed by a
    // short one.
    for (int length : { 1, 127, 128, 129, 256, 65536, 65537, 1024 * 1024 + 3 })
        QTest::addRow("%d bytes", length) << length;
}

// Compares the checksum built up while reading with the one taken in a single call. A lost,
// repeated or wrongly sized last block makes the two differ.
void TestSignin::crcDoesNotDependOnReadBlocks()
{
    QFETCH(int, length);
    const QByteArray content = QByteArray::fromStdString(Pattern(static_cast<std::size_t>(length)));
    const QString path = at(QStringLiteral("sized"));
    QVERIFY(WriteFile(path, content));
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc(content));
}

void TestSignin::crcFollowsSymbolicLink()
{
    const QByteArray content = QByteArray::fromStdString(Pattern(1000));
    QVERIFY(WriteFile(at(QStringLiteral("target")), content));
    const QString link = at(QStringLiteral("link-to-target"));
    // symlink() fails when the name already exists, so anything left under it is removed first.
    // The result is ignored because normally there is nothing to remove.
    QFile::remove(link);
    QCOMPARE(::symlink(Local(at(QStringLiteral("target"))).c_str(), Local(link).c_str()), 0);
    QCOMPARE(FileCRC32(Local(link)), OneCallCrc(content));
}

// rename() puts a different file under the same path in one step, as an update of the tool would.
// A checksum remembered by path would still give the value of "first content" at the second
// comparison.
void TestSignin::crcOfReplacedFileIsTheNewOne()
{
    const QString path = at(QStringLiteral("replaced"));
    QVERIFY(WriteFile(path, "first content"));
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc("first content"));

    const QString next = at(QStringLiteral("replaced.new"));
    QVERIFY(WriteFile(next, "second content"));
    QCOMPARE(::rename(Local(next).c_str(), Local(path).c_str()), 0);
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc("second content"));
}

void TestSignin::checksumStopsAtItsBounds_data()
{
    QTest::addColumn<ChecksumBounds>("bounds");
    QTest::addColumn<ReadEnd>("end");
    QTest::addColumn<int>("bytesRead");
    // The bound of 1 << 20 is 1048576 bytes, well above the 200000 in the file, so the end of the
    // file is what stops the reading.
    QTest::newRow("whole file within the bounds")
        << ChecksumBounds { 1 << 20, 10s } << ReadEnd::Whole << 200000;
    // Reading stops at exactly 100000 bytes and not at the end of the block that crosses the
    // bound, so the checksum does not depend on the block size.
    QTest::newRow("size bound") << ChecksumBounds { 100000, 10s } << ReadEnd::PastSizeBound
                                << 100000;
    // With no time allowed the reading ends before its first block: 0 bytes are counted, and the
    // CRC is that of empty content.
    QTest::newRow("time bound") << ChecksumBounds { 1 << 20, 0ms } << ReadEnd::PastTimeBound << 0;
}

// A bound that is hit is reported through end and is not an exception. The CRC must then cover
// exactly the bytes counted, which is why it is compared with the same leading part of the
// content.
void TestSignin::checksumStopsAtItsBounds()
{
    QFETCH(ChecksumBounds, bounds);
    QFETCH(ReadEnd, end);
    QFETCH(int, bytesRead);
    const QByteArray content = QByteArray::fromStdString(Pattern(200000));
    QVERIFY(WriteFile(at(QStringLiteral("bounded")), content));
    const FileChecksum sum = ChecksumFile(Local(at(QStringLiteral("bounded"))), bounds);
    QCOMPARE(sum.end, end);
    QCOMPARE(sum.bytesRead, std::uint64_t(bytesRead));
    QCOMPARE(sum.crc, OneCallCrc(content.left(bytesRead)));
}

// A read that fails part way ends the reading: the CRC covers what was read, and nothing is
// thrown. The failure is real, from the read-failure shim preloaded into this test.
void TestSignin::partialReadGivesTheCrcOfTheBytesRead()
{
    // Without the preloaded shim the read would simply succeed and the comparisons below would
    // fail for no fault of the reader, so the test is skipped.
    if (!ReadFaultShimLoaded())
        QSKIP("the read-failure shim is not preloaded (sanitizer build)");
    const QByteArray content = QByteArray::fromStdString(Pattern(300000));
    // The name carries the byte count that the results below expect. 100001 is odd, so it is no
    // multiple of a power-of-two block size, and the bytes of an incomplete block have to be
    // counted and included in the CRC too.
    const QString path = at(QStringLiteral("tool-read-fails-after-100001"));
    QVERIFY(WriteFile(path, content));
    const FileChecksum sum = ChecksumFile(Local(path));
    QCOMPARE(sum.end, ReadEnd::Failed);
    QCOMPARE(sum.error, EIO);
    QCOMPARE(sum.bytesRead, std::uint64_t(100001));
    QCOMPARE(sum.crc, OneCallCrc(content.left(100001)));
    // FileCRC32 returns the partial value without any sign that the read failed; only ChecksumFile
    // tells, through end and error. A caller that must know whether the whole file was covered has
    // to use the latter.
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc(content.left(100001)));
}

// Neither a FIFO nor a device is opened for good or read: the refusal is immediate.
void TestSignin::nonRegularFileThrowsWithoutBlocking_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("FIFO with no writer") << QStringLiteral("fifo");
    QTest::newRow("symbolic link to /dev/zero") << QStringLiteral("link-to-zero");
}

// Expects the same message for both kinds and times the refusal. Opening the FIFO in the ordinary
// blocking way would wait for a writer, and reading /dev/zero would not reach an end, so the file
// type has to be established without doing either.
void TestSignin::nonRegularFileThrowsWithoutBlocking()
{
    QFETCH(QString, name);
    const std::string path = Local(at(name));
    QElapsedTimer timer;
    timer.start();
    try {
        FileCRC32(path);
        QFAIL("no exception for a file that is not regular");
    } catch (const std::runtime_error &error) {
        QCOMPARE(
            Shown(error.what()), Shown("Unable to open file \"" + path + "\": Not a regular file"));
    }
    // One second is far more than a refusal needs, which leaves room for a slow machine, while
    // still catching a read that is ended only by a time bound of a second or more.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void TestSignin::missingFileThrowsOpenError()
{
    const std::string path = Local(at(QStringLiteral("nowhere")));
    try {
        FileCRC32(path);
        QFAIL("no exception for a missing file");
    } catch (const std::runtime_error &error) {
        QCOMPARE(Shown(error.what()),
            Shown("Unable to open file \"" + path + "\": No such file or directory"));
    }
}

void TestSignin::unreadableFileThrowsOpenError()
{
    // Under /tmp and open to all, so that an unprivileged child can reach the file.
    QTemporaryDir open(QStringLiteral("/tmp/tst_signin-XXXXXX"));
    QVERIFY(open.isValid());
    // QTemporaryDir creates its directory for the owner alone. Without wider permission the child
    // could not get as far as the file, and the refusal would come from the directory instead of
    // from the file's own mode.
    QCOMPARE(::chmod(Local(open.path()).c_str(), 0777), 0);
    const std::string path = Local(open.filePath(QStringLiteral("locked")));
    QVERIFY(WriteFile(QFile::decodeName(path.c_str()), "secret"));
    // The mode is taken away after the content is written, because a file with mode 0000 could not
    // be opened for writing by an ordinary user. The later clean-up still works, since deleting a
    // file needs permission on the directory and not on the file.
    QCOMPARE(::chmod(path.c_str(), 0000), 0);
    const std::string expected = "Unable to open file \"" + path + "\": Permission denied";

    // Root reads any file whatever its mode: then the check runs as nobody in a child.
    const int result = AsUnprivilegedUser([&] {
        // The outcome is returned as a status because this code may run in a child process, where
        // a QtTest check would record its failure out of the parent's sight. The QtTest macros
        // also return without a value and so do not fit a function that returns int.
        try {
            FileCRC32(path);
        } catch (const std::runtime_error &error) {
            return expected == error.what()
                ? kPassed
                : ChildFailure("got \"" + std::string(error.what()) + "\" instead");
        }
        return ChildFailure("no exception for an unreadable file");
    });
    QCOMPARE(result, kPassed);
}

// A directory opens for reading but cannot be read: a CRC of nothing must never come out.
void TestSignin::directoryThrowsInsteadOfGivingACrc()
{
    // On Linux open() succeeds on a directory and the first read() fails with EISDIR. That is
    // unlike the failure part way through a file, which yields a partial CRC: here nothing can be
    // read, and returning 0 would pass for the checksum of an empty file.
    const std::string path = Local(at(QStringLiteral("directory")));
    try {
        FileCRC32(path);
        QFAIL("no exception for a directory");
    } catch (const std::runtime_error &error) {
        const QByteArray text = error.what();
        QVERIFY2(text.contains(Shown("\"" + path + "\": ")), text.constData());
        // The middle of the message is left open. Only the quoted path and the system's text for
        // EISDIR at the end are required, so the wording does not have to say whether opening or
        // reading failed.
        QVERIFY2(text.endsWith(std::strerror(EISDIR)), text.constData());
    }
}

// --- Request signing ---

void TestSignin::utcDateAndLocalTimeStamp_data()
{
    // The date comes from the UTC milliseconds alone, while the stamp is the whole UTC seconds
    // plus the offset. The two may thus name different days, and no row lets the offset move the
    // date.
    QTest::addColumn<qint64>("utcMilliseconds");
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<qint64>("stamp");

    // Has 700 ms on top of the whole second, so each row that uses it also checks that the
    // fraction is dropped. With 19800 seconds added, the first row gives 1709321400 + 19800 =
    // 1709341200.
    const qint64 worked = kWorkedUnix * 1000 + 700;
    QTest::newRow("+05:30, 01:00 local on 2 March is 1 March in UTC")
        << worked << 19800 << 2024 << 3 << 1 << kWorkedUnix + 19800;
    QTest::newRow("5 hours west") << worked << -18000 << 2024 << 3 << 1 << kWorkedUnix - 18000;
    QTest::newRow("UTC") << worked << 0 << 2024 << 3 << 1 << kWorkedUnix;
    QTest::newRow(".001 dropped") << kWorkedUnix * 1000 + 1 << 0 << 2024 << 3 << 1 << kWorkedUnix;
    QTest::newRow(".999 dropped, not rounded")
        << kWorkedUnix * 1000 + 999 << 0 << 2024 << 3 << 1 << kWorkedUnix;
    QTest::newRow("last millisecond of a UTC day")
        << kLastSecondOfMarch1 * 1000 + 999 << 0 << 2024 << 3 << 1 << kLastSecondOfMarch1;
    QTest::newRow("first millisecond of the next UTC day")
        << (kLastSecondOfMarch1 + 1) * 1000 << 0 << 2024 << 3 << 2 << kLastSecondOfMarch1 + 1;
    QTest::newRow("leap day") << (kWorkedUnix - 86400) * 1000 << 0 << 2024 << 2 << 29
                              << kWorkedUnix - 86400;
    QTest::newRow("epoch") << qint64(0) << 0 << 1970 << 1 << 1 << qint64(0);
    // Division must round down and not towards zero: -1 ms is second -1, on 31 December 1969.
    // Plain integer division would give second 0 and so 1 January 1970.
    QTest::newRow("one millisecond before 1970")
        << qint64(-1) << 0 << 1969 << 12 << 31 << qint64(-1);
    // -86400000 ms is exactly midnight at the start of 31 December 1969, so rounding down must not
    // take off a further day when nothing is left over.
    QTest::newRow("exactly one day before 1970")
        << qint64(-86'400'000) << 0 << 1969 << 12 << 31 << qint64(-86400);
    // One millisecond earlier crosses into the day before: -86400001 ms rounds down to second
    // -86401, which is 23:59:59 on 30 December.
    QTest::newRow("one millisecond more before 1970")
        << qint64(-86'400'001) << 0 << 1969 << 12 << 30 << qint64(-86401);
}

void TestSignin::utcDateAndLocalTimeStamp()
{
    QFETCH(qint64, utcMilliseconds);
    QFETCH(int, offsetSeconds);
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(qint64, stamp);

    const ClockReading reading { utcMilliseconds, offsetSeconds };
    const DateParts date = UtcDate(reading);
    QCOMPARE(date.year, year);
    // The table holds plain ints while the date parts are unsigned, and QCOMPARE needs the same
    // type on both sides.
    QCOMPARE(date.month, static_cast<unsigned>(month));
    QCOMPARE(date.day, static_cast<unsigned>(day));
    QCOMPARE(TimeStamp(reading), stamp);
}

// Expected values computed once with Python's hmac module.
void TestSignin::signedRequestForFixedInputs()
{
    // The same reading serves for both date and stamp, which leaves out the midnight case that has
    // tests of its own. The offset of 19800 seconds makes the stamp local time while the date
    // remains 1 March.
    const ClockReading worked { kWorkedUnix * 1000 + 700, 19800 };
    const SignedRequest request = SignRequest(SampleInputs(), worked, worked);
    // timekey "1" "k3m5x86orweuapsjj" "2024" "3" "1709341200"
    QCOMPARE(Fields(request),
        QByteArrayList({ "ab-12,2,1A2B3C4D-0000-4000-8000-00000000ABCD,"
                         "c48d957507419ab85a9486c21db5fcd04a979f38,S3R1AL",
            "1.5", "1709341200", "CBF43926", "bd50e269271704b54068e6b5122792c9a9022c10" }));
}

void TestSignin::signedRequestMatchesHandBuiltDigests_data()
{
    QTest::addColumn<std::string>("signincode");
    QTest::addColumn<std::string>("codeprefix");
    QTest::addColumn<std::string>("platformuuid");
    QTest::addColumn<std::string>("diskserial");
    // Four commas separate the five parts of dqrl; any above that come from the values themselves.
    QTest::addColumn<int>("commas");

    QTest::newRow("ordinary") << "ab-12"s
                              << "AB"s
                              << "UUID-1"s
                              << "SER1"s << 4;
    // The code holds two commas and the serial two more, so 4 + 4 = 8. A receiver cannot simply
    // split such a text at the commas, but the signature is defined over it as it stands.
    QTest::newRow("commas in code and serial not escaped") << "a,b-1,2"s
                                                           << "A,B"s
                                                           << "UUID-1"s
                                                           << "S,E,R"s << 8;
    QTest::newRow("empty UUID and serial") << "ab-12"s
                                           << "AB"s
                                           << ""s
                                           << ""s << 4;
    // Quotes, ampersands, plus and percent signs go into the signed text as they are. Encoding
    // happens later, when the form body is built, and must not reach the digests.
    QTest::newRow("empty prefix and multi-byte code") << "-\xc3\xa9 \"&=@+%"s
                                                      << ""s
                                                      << "U"s
                                                      << "\xe2\x82\xac"s << 4;
    // With nothing filled in, dqrl is still ",2,," then the 40 digits and a last comma. The mp
    // digest is computed with an empty key, which must not be treated as an error.
    QTest::newRow("everything empty") << ""s
                                      << ""s
                                      << ""s
                                      << ""s << 4;
}

void TestSignin::signedRequestMatchesHandBuiltDigests()
{
    QFETCH(std::string, signincode);
    QFETCH(std::string, codeprefix);
    QFETCH(std::string, platformuuid);
    QFETCH(std::string, diskserial);
    QFETCH(int, commas);

    SigningInputs in = SampleInputs();
    in.signincode = signincode;
    in.codeprefix = codeprefix;
    in.platformuuid = platformuuid;
    in.diskserial = diskserial;
    const ClockReading reading { kWorkedUnix * 1000 + 700, 19800 };
    const SignedRequest request = SignRequest(in, reading, reading);

    QCOMPARE(Fields(request), Fields(Expected(in, 1, 3, 2024, kWorkedUnix + 19800)));
    // The fixed part is 45 characters: ",2," is 3, the commas around the digest are 2, and the
    // digest is 40. The "ordinary" row therefore gives 5 + 6 + 4 + 45 = 60. Sizes are in bytes, so
    // a multi-byte character counts more than once.
    QCOMPARE(request.dqrl.size(), signincode.size() + platformuuid.size() + diskserial.size() + 45);
    QCOMPARE(static_cast<int>(std::count(request.dqrl.begin(), request.dqrl.end(), ',')), commas);
    // With an empty serial the last separator must remain, so that the receiver still finds five
    // parts.
    if (diskserial.empty())
        QCOMPARE(request.dqrl.back(), ',');
}

// The prefix is upper-cased before signing but the code is not. Codes that differ only in case
// thus share their prefix, and with it mp, while dqrl contains the code as typed, both in the open
// and within the device digest.
void TestSignin::codeCaseChangesDqrlButNotMp()
{
    SigningInputs lower = SampleInputs();
    lower.signincode = "ab-12";
    SigningInputs upper = lower;
    upper.signincode = "AB-12";
    // Guards the premise of the test: if the prefixes differed, equal mp values further down would
    // not be expected.
    QCOMPARE(Shown(lower.codeprefix), Shown(upper.codeprefix));
    const ClockReading reading { kWorkedUnix * 1000, 0 };
    const SignedRequest fromLower = SignRequest(lower, reading, reading);
    const SignedRequest fromUpper = SignRequest(upper, reading, reading);

    QCOMPARE(Shown(fromLower.mp), Shown(fromUpper.mp));
    QVERIFY(fromLower.dqrl != fromUpper.dqrl);
    // One codedigest keys the device digests of both.
    const std::string codedigest = ReferenceHmac(
        "1" + std::string(kAppKey) + "2024" + "3" + std::to_string(kWorkedUnix), "AB");
    for (const auto &[in, request] :
        { std::pair { lower, fromLower }, std::pair { upper, fromUpper } }) {
        const std::string devicedigest
            = ReferenceHmac(codedigest, in.signincode + in.platformuuid + in.diskserial);
        QCOMPARE(Shown(request.dqrl),
            Shown(in.signincode + ",2," + in.platformuuid + "," + devicedigest + ","
                + in.diskserial));
    }
}

// Expected value computed with Python's hmac module.
void TestSignin::longCodePrefixIsAValidMpKey()
{
    // The prefix is 300 bytes, longer than SHA-1's 64-byte block. HMAC then hashes the key down to
    // 20 bytes first, so a key cut off at some buffer size, or one refused for its length, would
    // show in the fixed digest.
    SigningInputs in = SampleInputs();
    in.codeprefix = std::string(300, 'A');
    in.signincode = in.codeprefix + "-1";
    const ClockReading reading { kWorkedUnix * 1000, 0 };
    const SignedRequest request = SignRequest(in, reading, reading);
    QCOMPARE(Shown(request.mp), Shown("ad030316a33cb2ff7ed6f6f61585dc9567c77579"));
    QCOMPARE(Fields(request), Fields(Expected(in, 1, 3, 2024, kWorkedUnix)));
}

// The date comes from the first argument and the stamp from the second. Here they lie on either
// side of midnight: the date is 1 March while the stamp, 1709337601, is one second into 2 March.
// Taking both from one reading would give another time key.
void TestSignin::dateFromEarlierReadingStampFromLater()
{
    const ClockReading beforeMidnight { kLastSecondOfMarch1 * 1000 + 999, 0 };
    const ClockReading afterMidnight { (kLastSecondOfMarch1 + 2) * 1000, 0 };
    const SignedRequest request = SignRequest(SampleInputs(), beforeMidnight, afterMidnight);
    QCOMPARE(Shown(request.ts), Shown(std::to_string(kLastSecondOfMarch1 + 2)));
    QCOMPARE(
        Fields(request), Fields(Expected(SampleInputs(), 1, 3, 2024, kLastSecondOfMarch1 + 2)));
}

void TestSignin::clockIsReadTwiceDateFirst()
{
    const std::vector<ClockReading> readings {
        { kLastSecondOfMarch1 * 1000 + 999, 0 },
        { (kLastSecondOfMarch1 + 2) * 1000, 0 },
    };
    std::size_t reads = 0;
    // Each call takes the next reading, at index 0 and then 1. The index is held at the last
    // entry, so a third read would not throw from at() but would show as a wrong count in the
    // comparison that follows.
    const SignedRequest request = SignRequest(
        SampleInputs(), [&] { return readings.at(std::min(reads++, readings.size() - 1)); });
    QCOMPARE(reads, std::size_t { 2 });
    QCOMPARE(
        Fields(request), Fields(Expected(SampleInputs(), 1, 3, 2024, kLastSecondOfMarch1 + 2)));
}

// The readings are 998 ms apart within one second, so both give stamp 1709321400 + 3600 =
// 1709325000. The request must depend on nothing finer than seconds and hold nothing random.
void TestSignin::sameSecondGivesIdenticalFields()
{
    const ClockReading early { kWorkedUnix * 1000 + 1, 3600 };
    const ClockReading late { kWorkedUnix * 1000 + 999, 3600 };
    QCOMPARE(Fields(SignRequest(SampleInputs(), early, early)),
        Fields(SignRequest(SampleInputs(), late, late)));
}

// --- Request transport ---

namespace {

// A ready-made request with fixed fields, so that the transport tests depend on neither the
// signing code nor the clock. The device digest in it is a made-up run of 40 digits.
SignedRequest SampleRequest()
{
    return { "ab-12,2,UUID,0123456789abcdef0123456789abcdef01234567,SER", "1.5", "1709341200",
        "CBF43926", "bd50e269271704b54068e6b5122792c9a9022c10" };
}

} // namespace

// Other processes can see a command line, so the body is read from standard input through "@-"
// instead of being passed as an argument. curl honours -q only as its first argument, where it
// stops the user's configuration file from being read; --data-binary sends the body without
// stripping line ends. The time limit is given in seconds, so 3500 ms becomes "3.500".
void TestSignin::curlArgumentsHoldNothingOfTheRequest()
{
    QCOMPARE(Shown(CurlArguments("https://h/enter/index.php", 3500ms)),
        QByteArrayList({ "-q", "-s", "-S", "--max-time", "3.500", "-X", "POST",
            "https://h/enter/index.php", "--data-binary", "@-" }));
}

// Encoding works byte by byte: letters, digits and the four signs -._~ stand, a blank becomes a
// plus, and any other byte becomes a percent sign with two upper-case hex digits.
void TestSignin::formBodyEncodesEachValueAsCurlDoes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("letters, digits and -._~ stand")
        << QByteArray("aZ09-._~") << QByteArray("aZ09-._~");
    QTest::newRow("a blank is a plus") << QByteArray("a b") << QByteArray("a+b");
    // An unescaped & or = in a value would be read as the start of another field, and a bare plus
    // would come back as a blank, so each must turn into its percent form.
    QTest::newRow("the form's own signs are escaped")
        << QByteArray("&=+%,@\"'") << QByteArray("%26%3D%2B%25%2C%40%22%27");
    QTest::newRow("control bytes and DEL")
        << QByteArray("\t\n\r\x01\x7f") << QByteArray("%09%0A%0D%01%7F");
    // The byte 0xff cannot occur in UTF-8, but it is still encoded as %FF and neither dropped nor
    // replaced, so the server gets the same bytes that were signed.
    QTest::newRow("UTF-8 and bytes that are not")
        << QByteArray("\xc3\xa9\xff") << QByteArray("%C3%A9%FF");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

// Checks the encoder by itself and then within a whole body, where the value is placed in dqrl.
// The field names, their order and the & between them are fixed, and an empty value still leaves
// "dqrl=" in place.
void TestSignin::formBodyEncodesEachValueAsCurlDoes()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(Shown(FormEncode(value.toStdString())), encoded);
    SignedRequest request = SampleRequest();
    request.dqrl = value.toStdString();
    QCOMPARE(Shown(FormBody(request)),
        "dqrl=" + encoded
            + "&v=1.5&ts=1709341200&crc=CBF43926&mp=bd50e269271704b54068e6b5122792c9a9022c10");
}

void TestSignin::enterUrlIsHttpsToTheEnterPage()
{
    // The port stays attached to the host, so the one string can name either a plain host or a
    // host with a port.
    QCOMPARE(Shown(EnterUrl("h:8443")), Shown("https://h:8443/enter/index.php"));
    QCOMPARE(Shown(EnterUrl("sign.example")), Shown("https://sign.example/enter/index.php"));
}

void TestSignin::postRequestFeedsTheBodyOnStandardInputAndKeepsReply()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // Holds outer blanks, CR LF, a NUL byte, a byte that is not valid UTF-8 and final line feeds:
    // all that a trimming or text-decoding reader would lose. The s suffix keeps the length, so
    // the NUL does not cut the literal short.
    const QByteArray reply = Shown("  7000|Welcome\r\n\0\xff|x \n\n"s);
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("reply")), reply));
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("curl")),
        "#!/bin/sh\n"
        "here="
            + ShellQuoted(bin.path())
            + "\n"
              "for argument do printf '%s\\000' \"$argument\"; done > \"$here/arguments\"\n"
              "cat > \"$here/stdin\"\n"
              "cat \"$here/reply\"\n",
        kExecutable));

    const SignedRequest request = SampleRequest();
    std::string output;
    {
        PathGuard guard;
        // The temporary directory comes first, so that the name curl leads to the script. The
        // system directories follow because the script itself needs cat.
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        output = PostRequest("h:8443", request, 10s);
    }
    QCOMPARE(Shown(output), reply);
    QCOMPARE(ReadAll(bin.filePath(QStringLiteral("stdin"))), Shown(FormBody(request)));

    // Because the NUL ends each argument rather than separating them, the split leaves one empty
    // piece at the end, which has to be taken off before the lists are compared.
    QByteArrayList received = ReadAll(bin.filePath(QStringLiteral("arguments"))).split('\0');
    QCOMPARE(received.takeLast(), QByteArray()); // after the last argument's terminator
    // The 10 s passed to PostRequest must also reach curl as its own time limit, so the expected
    // list is built with the same value.
    QCOMPARE(received, Shown(CurlArguments("https://h:8443/enter/index.php", 10s)));
}

void TestSignin::requestHoldingANulByteIsNotSent()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // If it runs at all, the script leaves a file named "ran" beside itself and prints a reply
    // that would pass as an answer, so a request sent by mistake shows in both checks.
    QVERIFY(WriteFile(bin.filePath(QStringLiteral("curl")),
        "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\necho '1|sent'\n", kExecutable));
    SignedRequest request = SampleRequest();
    // The s suffix makes a string that goes on after the NUL; without it the value would end at
    // "UU" and hold no NUL byte at all.
    request.dqrl = "ab-12,2,UU\0ID,x,"s;
    std::string ended;
    std::string output;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        // The report callback is what tells this refusal from other failures, since the returned
        // string is empty for all of them.
        output = PostRequest("h:8443", request, 10s, {},
            [&ended](const RunReport &report) { ended = report.ended; });
    }
    QCOMPARE(Shown(output), Shown(""));
    // The absent file proves that no process was started, and not merely that its reply was thrown
    // away.
    QVERIFY(!QFile::exists(bin.filePath(QStringLiteral("ran"))));
    QCOMPARE(Shown(ended), Shown("not started: a value holds a NUL byte"));
}

void TestSignin::postRequestPastTimeoutIsEmpty()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    // exec replaces the shell with sleep, so the process that was started is the one that hangs
    // and no child of the shell is left behind when it is ended.
    QVERIFY(
        WriteFile(bin.filePath(QStringLiteral("curl")), "#!/bin/sh\nexec sleep 30\n", kExecutable));

    QElapsedTimer clock;
    std::string output;
    {
        PathGuard guard;
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        clock.start();
        output = PostRequest("h:8443", SampleRequest(), 300ms);
    }
    QCOMPARE(Shown(output), Shown(""));
    // The limit is 300 ms and the script would sleep for 30 s. Five seconds leaves ample time for
    // ending the process on a busy machine and still shows that the sleep was cut short.
    QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
}

void TestSignin::postRequestWithoutCurlIsEmpty()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    // PATH names just an empty directory, so no curl can be found, not even the system's own. The
    // result must be an empty reply like that of a time-out, and no exception.
    PathGuard guard;
    qputenv("PATH", QFile::encodeName(empty.path()));
    QCOMPARE(Shown(PostRequest("h:8443", SampleRequest(), 10s)), Shown(""));
}

// --- Reply handling ---

void TestSignin::replySplitsAtBars_data()
{
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<bool>("hasWait");
    QTest::addColumn<std::string>("wait");
    QTest::addColumn<std::string>("message");
    // The cooldown column holds 0 where the wait is not usable as a number. The split itself does
    // not judge this: it hands over the text before the first bar as it is, and the conversion
    // decides.
    QTest::addColumn<int>("cooldown"); // 0: none

    QTest::newRow("wait and message") << "5000|text"s << true << "5000"s
                                      << "text"s << 5000;
    QTest::newRow("empty message") << "5000|"s << true << "5000"s
                                   << ""s << 5000;
    QTest::newRow("third piece ignored") << "5000|a|b"s << true << "5000"s
                                         << "a"s << 5000;
    // Blanks and tabs in front of the number are allowed and so is a plus sign, but nothing may
    // follow the digits: "5000 " gives no cool-down at all. The wait text keeps them in either
    // case.
    QTest::newRow("blank before the wait kept verbatim") << " 5000|x"s << true << " 5000"s
                                                         << "x"s << 5000;
    QTest::newRow("tab and plus before the wait") << "\t+5000|x"s << true << "\t+5000"s
                                                  << "x"s << 5000;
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
    // Without a bar the text is an error page or similar and not a reply in the expected form.
    // Both parts stay empty, so its text is not shown as a message and the "500" in it is not
    // taken for a wait.
    QTest::newRow("no bar: not a wait") << "Server error 500\n"s << false << ""s
                                        << ""s << 0;
    QTest::newRow("message keeps its line end") << "5000|Welcome back\r\n"s << true << "5000"s
                                                << "Welcome back\r\n"s << 5000;
    // The message runs from the first bar to the second and is seven bytes long, with two NULs and
    // bytes that are not valid UTF-8 among them. Handling it as a C string would cut it after the
    // "a".
    QTest::newRow("NUL and invalid UTF-8 kept") << "5000|a\0b\xff\xc3(\0|c"s << true << "5000"s
                                                << "a\0b\xff\xc3(\0"s << 5000;
}

void TestSignin::replySplitsAtBars()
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
    // The wait is converted only if there was one. An absent cool-down and one of 0 both come out
    // as 0 here; the next test tells them apart.
    if (hasWait)
        QCOMPARE(CooldownMilliseconds(parsed.wait, kCap).value_or(0ms).count(), cooldown);
}

// Pairs the cool-down used with the text a log may show. The log gives the number as sent, even
// beyond the cap, or just the length if the text is no number, so that no foreign text gets into
// the log.
void TestSignin::cooldownForAPositiveDecimalHeldToTheCap_data()
{
    QTest::addColumn<std::string>("wait");
    QTest::addColumn<int>("cooldown"); // 0: none
    QTest::addColumn<QString>("logged"); // what a log may say of it

    QTest::newRow("plain") << "5000"s << 5000 << u"5000 ms (4 bytes)"_qs;
    QTest::newRow("leading zeros") << "007"s << 7 << u"7 ms (3 bytes)"_qs;
    QTest::newRow("one") << "1"s << 1 << u"1 ms (1 bytes)"_qs;
    // Counts as eight bytes: blank, tab, blank, plus and four digits. The length in the log is
    // that of the whole text, not of the digits.
    QTest::newRow("blanks and tabs then plus") << " \t +5000"s << 5000 << u"5000 ms (8 bytes)"_qs;
    QTest::newRow("at the cap") << "600000"s << 600000 << u"600000 ms (6 bytes)"_qs;
    // The cap of 600 s is 600000 ms, and 600000 itself passes unchanged. One more is held to the
    // cap instead of being refused, while the log still shows the 600001 that was sent.
    QTest::newRow("past the cap: the cap") << "600001"s << 600000 << u"600001 ms (6 bytes)"_qs;
    QTest::newRow("largest 32-bit number: the cap")
        << "2147483647"s << 600000 << u"2147483647 ms (10 bytes)"_qs;
    QTest::newRow("one past 32 bits: the cap")
        << "2147483648"s << 600000 << u"2147483648 ms (10 bytes)"_qs;
    // Twenty nines do not fit into 64 bits. The number must stick at the largest value,
    // 9223372036854775807, rather than wrap round to something small or negative; the log says "or
    // more" because the exact figure is lost.
    QTest::newRow("past 64 bits: the cap")
        << "99999999999999999999"s << 600000 << u"9223372036854775807 ms or more (20 bytes)"_qs;
    QTest::newRow("a thousand digits: the cap")
        << std::string(1000, '9') << 600000 << u"9223372036854775807 ms or more (1000 bytes)"_qs;
    // Zero is a valid number, so the log names it, but it gives no cool-down, just like a negative
    // one.
    QTest::newRow("zero") << "0"s << 0 << u"0 ms (1 bytes)"_qs;
    QTest::newRow("minus zero") << "-0"s << 0 << u"0 ms (2 bytes)"_qs;
    QTest::newRow("negative") << "-5"s << 0 << u"-5 ms (2 bytes)"_qs;
    // The lower limit is the negative of the upper one, ending in 807, and not the lowest 64-bit
    // value, which ends in 808. The 21 bytes are the minus sign and 20 digits.
    QTest::newRow("negative past 64 bits")
        << "-99999999999999999999"s << 0 << u"-9223372036854775807 ms or less (21 bytes)"_qs;
    // Reaching the limit must not end the scan of the text: the letter behind the digits still
    // makes it no number, where stopping early would give the cap.
    QTest::newRow("digits past 64 bits, then a letter")
        << "99999999999999999999x"s << 0 << u"not a number (21 bytes)"_qs;
    QTest::newRow("empty") << ""s << 0 << u"not a number (0 bytes)"_qs;
    QTest::newRow("blanks only") << "  "s << 0 << u"not a number (2 bytes)"_qs;
    QTest::newRow("blank between sign and digits") << "+ 5"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("two signs") << "+-5"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("line end before the digits") << "\n5000"s << 0 << u"not a number (5 bytes)"_qs;
    QTest::newRow("trailing tab") << "5000\t"s << 0 << u"not a number (5 bytes)"_qs;
    QTest::newRow("octal with &") << "&10"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("binary with %") << "%10"s << 0 << u"not a number (3 bytes)"_qs;
    QTest::newRow("decimal point") << "5.5"s << 0 << u"not a number (3 bytes)"_qs;
    // These two bytes are the Arabic-Indic digit five in UTF-8. Only the ASCII digits count, so
    // the length in the log is 2 and the text is no number.
    QTest::newRow("non-ASCII digit") << "\xd9\xa5"s << 0 << u"not a number (2 bytes)"_qs;
    // The text holds terminal escapes and a line feed followed by what looks like a log entry.
    // Only its length of 46 bytes may appear, so that the log keeps one line and its own words.
    QTest::newRow("escape codes and a forged log line")
        << "\x1b[2J\x1b[31m TOKEN \n quorell.press: 9 forged line"s << 0
        << u"not a number (46 bytes)"_qs;
}

void TestSignin::cooldownForAPositiveDecimalHeldToTheCap()
{
    QFETCH(std::string, wait);
    QFETCH(int, cooldown);
    QFETCH(QString, logged);
    const std::optional<std::chrono::milliseconds> converted = CooldownMilliseconds(wait, kCap);
    // A wait that gives no cool-down has to come back as an empty optional and not as a value of 0
    // ms. The comparison after it could not tell these apart, as value_or turns both into 0.
    QCOMPARE(converted.has_value(), cooldown != 0);
    QCOMPARE(converted.value_or(0ms).count(), cooldown);
    QCOMPARE(QString::fromStdString(DescribeWait(wait)), logged);
}

// Written out instead of using QTEST_GUILESS_MAIN, because the child guard has to be in place
// before QtTest looks at the signal handlers. The return value of qExec becomes the exit status,
// so a run without failures ends with 0.
int main(int argc, char *argv[])
{
    // Ctrl-C reaches the test and not the children it runs, which lead process groups of their
    // own: the test ends the running one on its way out, as the client does. (QtTest keeps a
    // handler that is already set.)
    quorell::GuardChildren(std::string());
    // Must exist before qExec and outlive it, since Qt's event handling and the test's
    // command-line arguments depend on the application object.
    QCoreApplication app(argc, argv);
    TestSignin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_signin.moc"
