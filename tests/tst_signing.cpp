// Request signing: the clock read twice, and the chain of HMAC-SHA1 digests that gives the five
// fields, checked against OpenSSL called directly.

#include <QTest>

#include "base/clock.h"
#include "signin/signing.h"
#include "support/testing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Flattens a request in the order dqrl, v, ts, crc, mp, so a single QCOMPARE covers all five. The
// literal list in signedRequestForFixedInputs has to keep this order.
QByteArrayList Fields(const SignedRequest &request)
{
    return { Shown(request.dqrl), Shown(request.v), Shown(request.ts), Shown(request.crc),
        Shown(request.mp) };
}

// HMAC-SHA1 straight from OpenSSL, as 40 lower-case digits.
std::string ReferenceHmac(std::string_view key, std::string_view message)
{
    // An empty view may have a null data(). Pointing at a real byte with length 0 passes OpenSSL
    // an empty key rather than a null one, which the rows with an empty code prefix need.
    static const unsigned char kNoKey = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : static_cast<const void *>(key.data()),
        static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
        message.size(), digest, &length);
    // HMAC sets length to the bytes it wrote, 20 for SHA-1, so only that part of the larger buffer
    // becomes the 40 digits.
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length))
        .toHex()
        .toStdString();
}

// The five fields built by hand from the date pieces and the time stamp.
SignedRequest Expected(const SigningInputs &in, int day, int month, int year, std::int64_t stamp)
{
    const std::string ts = std::to_string(stamp);
    // Day and month are not zero-padded, and the order is day, key, year, month, stamp. For 1
    // March 2024 the pieces are "1", the app key, "2024", "3" and the stamp.
    const std::string timekey
        = std::to_string(day) + in.appkey + std::to_string(year) + std::to_string(month) + ts;
    const std::string codedigest = ReferenceHmac(timekey, in.codeprefix);
    // The 40-digit text of the first digest is the key here, not its 20 raw bytes. Code, UUID and
    // serial are joined with no separator in the message, unlike in dqrl.
    const std::string devicedigest
        = ReferenceHmac(codedigest, in.signincode + in.platformuuid + in.diskserial);
    // In the last digest the code prefix is the key and the password the message, the reverse of
    // its role in codedigest, so mp depends on neither the clock nor the full code.
    return { in.signincode + ",2," + in.platformuuid + "," + devicedigest + "," + in.diskserial,
        "1.5", ts, in.crc, ReferenceHmac(in.codeprefix, in.masterpwd) };
}

constexpr std::string_view kAppKey = "k3m5x86orweuapsjj";

// The prefix is set by hand, not derived from the code, so a test that changes one must set the
// other itself if they are to agree.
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

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name without that ending.
class TestSigning : public QObject {
    Q_OBJECT

private slots:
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
};

void TestSigning::utcDateAndLocalTimeStamp_data()
{
    QTest::addColumn<qint64>("utcMilliseconds");
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<qint64>("stamp");

    const qint64 worked = kWorkedUnix * 1000 + 700;
    // The offset moves the stamp but not the date: 1709321400 + 19800 = 1709341200, which reads as
    // 2 March, while the expected day stays 1.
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
    // The qint64 casts are needed because a value streamed into a row must have exactly its
    // column's type, and a plain 0 is an int.
    QTest::newRow("epoch") << qint64(0) << 0 << 1970 << 1 << 1 << qint64(0);
    // Seconds round down, not towards zero: -1 ms belongs to second -1 on 31 December 1969, where
    // plain integer division would give 0 and the wrong day.
    QTest::newRow("one millisecond before 1970")
        << qint64(-1) << 0 << 1969 << 12 << 31 << qint64(-1);
    QTest::newRow("exactly one day before 1970")
        << qint64(-86'400'000) << 0 << 1969 << 12 << 31 << qint64(-86400);
    // One millisecond past the exact day boundary floors to -86401, which falls on 30 December,
    // while -86400000 ms divides evenly and stays on the 31st.
    QTest::newRow("one millisecond more before 1970")
        << qint64(-86'400'001) << 0 << 1969 << 12 << 30 << qint64(-86401);
}

void TestSigning::utcDateAndLocalTimeStamp()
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
    QCOMPARE(date.month, static_cast<unsigned>(month));
    QCOMPARE(date.day, static_cast<unsigned>(day));
    QCOMPARE(TimeStamp(reading), stamp);
}

// Expected values computed once with Python's hmac module.
void TestSigning::signedRequestForFixedInputs()
{
    // These literals do not pass through ReferenceHmac or Expected, so they would also expose a
    // mistake that the helper and the tested code had in common.
    const ClockReading worked { kWorkedUnix * 1000 + 700, 19800 };
    const SignedRequest request = SignRequest(SampleInputs(), worked, worked);
    // timekey "1" "k3m5x86orweuapsjj" "2024" "3" "1709341200"
    QCOMPARE(Fields(request),
        QByteArrayList({ "ab-12,2,1A2B3C4D-0000-4000-8000-00000000ABCD,"
                         "c48d957507419ab85a9486c21db5fcd04a979f38,S3R1AL",
            "1.5", "1709341200", "CBF43926", "bd50e269271704b54068e6b5122792c9a9022c10" }));
}

void TestSigning::signedRequestMatchesHandBuiltDigests_data()
{
    QTest::addColumn<std::string>("signincode");
    QTest::addColumn<std::string>("codeprefix");
    QTest::addColumn<std::string>("platformuuid");
    QTest::addColumn<std::string>("diskserial");
    // The dqrl layout itself has four commas. The second row adds two from the code and two from
    // the serial, giving 8; the comma in the prefix does not count, as the prefix is not part of
    // dqrl.
    QTest::addColumn<int>("commas");

    // The s suffix makes each cell a std::string, to match the column type.
    QTest::newRow("ordinary") << "ab-12"s
                              << "AB"s
                              << "UUID-1"s
                              << "SER1"s << 4;
    QTest::newRow("commas in code and serial not escaped") << "a,b-1,2"s
                                                           << "A,B"s
                                                           << "UUID-1"s
                                                           << "S,E,R"s << 8;
    QTest::newRow("empty UUID and serial") << "ab-12"s
                                           << "AB"s
                                           << ""s
                                           << ""s << 4;
    QTest::newRow("empty prefix and multi-byte code") << "-\xc3\xa9 \"&=@+%"s
                                                      << ""s
                                                      << "U"s
                                                      << "\xe2\x82\xac"s << 4;
    // Only the four columns are empty; the app key, crc and password still come from SampleInputs.
    // The result is ",2,,", the 40 digits and a last comma.
    QTest::newRow("everything empty") << ""s
                                      << ""s
                                      << ""s
                                      << ""s << 4;
}

void TestSigning::signedRequestMatchesHandBuiltDigests()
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
    // The fixed part is 45 bytes: ",2," is 3, the digest 40, and the commas around the digest 2.
    // Sizes are in bytes, so the three-byte serial in the multi-byte row counts as 3.
    QCOMPARE(request.dqrl.size(), signincode.size() + platformuuid.size() + diskserial.size() + 45);
    QCOMPARE(static_cast<int>(std::count(request.dqrl.begin(), request.dqrl.end(), ',')), commas);
    // An empty serial must still leave its separator in place.
    if (diskserial.empty())
        QCOMPARE(request.dqrl.back(), ',');
}

void TestSigning::codeCaseChangesDqrlButNotMp()
{
    SigningInputs lower = SampleInputs();
    lower.signincode = "ab-12";
    SigningInputs upper = lower;
    upper.signincode = "AB-12";
    // Guards the premise of the test: with equal prefixes, the case of the code is the only
    // difference between the two inputs.
    QCOMPARE(Shown(lower.codeprefix), Shown(upper.codeprefix));
    const ClockReading reading { kWorkedUnix * 1000, 0 };
    const SignedRequest fromLower = SignRequest(lower, reading, reading);
    const SignedRequest fromUpper = SignRequest(upper, reading, reading);

    QCOMPARE(Shown(fromLower.mp), Shown(fromUpper.mp));
    QVERIFY(fromLower.dqrl != fromUpper.dqrl);
    // One codedigest keys the device digests of both.
    const std::string codedigest = ReferenceHmac(
        "1" + std::string(kAppKey) + "2024" + "3" + std::to_string(kWorkedUnix), "AB");
    // The code is part of the device digest's message, so its case changes dqrl twice, in the
    // leading text and in the digest. Checking both against one codedigest shows that the key
    // itself did not change.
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
void TestSigning::longCodePrefixIsAValidMpKey()
{
    SigningInputs in = SampleInputs();
    // 300 bytes exceed SHA-1's 64-byte block, so HMAC hashes this key down before using it. The
    // same prefix is also the message of codedigest, which the comparison with Expected covers.
    in.codeprefix = std::string(300, 'A');
    in.signincode = in.codeprefix + "-1";
    const ClockReading reading { kWorkedUnix * 1000, 0 };
    const SignedRequest request = SignRequest(in, reading, reading);
    QCOMPARE(Shown(request.mp), Shown("ad030316a33cb2ff7ed6f6f61585dc9567c77579"));
    QCOMPARE(Fields(request), Fields(Expected(in, 1, 3, 2024, kWorkedUnix)));
}

void TestSigning::dateFromEarlierReadingStampFromLater()
{
    // The readings straddle UTC midnight: 23:59:59.999 on 1 March, then 00:00:01 on 2 March. The
    // expected request mixes them, day 1 with stamp 1709337601.
    const ClockReading beforeMidnight { kLastSecondOfMarch1 * 1000 + 999, 0 };
    const ClockReading afterMidnight { (kLastSecondOfMarch1 + 2) * 1000, 0 };
    const SignedRequest request = SignRequest(SampleInputs(), beforeMidnight, afterMidnight);
    QCOMPARE(Shown(request.ts), Shown(std::to_string(kLastSecondOfMarch1 + 2)));
    QCOMPARE(
        Fields(request), Fields(Expected(SampleInputs(), 1, 3, 2024, kLastSecondOfMarch1 + 2)));
}

void TestSigning::clockIsReadTwiceDateFirst()
{
    const std::vector<ClockReading> readings {
        { kLastSecondOfMarch1 * 1000 + 999, 0 },
        { (kLastSecondOfMarch1 + 2) * 1000, 0 },
    };
    std::size_t reads = 0;
    // The index stops at the last reading, so an extra read would repeat it and fail the count
    // check below instead of throwing from at(). Were the two reads used in the opposite order,
    // the day would be 2 and the stamp 1709337599.
    const SignedRequest request = SignRequest(
        SampleInputs(), [&] { return readings.at(std::min(reads++, readings.size() - 1)); });
    QCOMPARE(reads, std::size_t { 2 });
    QCOMPARE(
        Fields(request), Fields(Expected(SampleInputs(), 1, 3, 2024, kLastSecondOfMarch1 + 2)));
}

void TestSigning::sameSecondGivesIdenticalFields()
{
    // Both readings fall in one second, 998 ms apart, and give the stamp 1709321400 + 3600 =
    // 1709325000, so milliseconds must not reach any field.
    const ClockReading early { kWorkedUnix * 1000 + 1, 3600 };
    const ClockReading late { kWorkedUnix * 1000 + 999, 3600 };
    QCOMPARE(Fields(SignRequest(SampleInputs(), early, early)),
        Fields(SignRequest(SampleInputs(), late, late)));
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
