/*
 * Checks SHA-1, HMAC-SHA1 and CRC-32 against published values, against a second HMAC built here,
 * and against themselves when the input is split. ReferenceHmac rests on SHA1String, so its
 * comparisons mean something only while the SHA-1 vectors pass. Most checks compare printed text,
 * and the tests of SHA1Print and CRC32Print pin down that format. The tests share no state and can
 * run in any order.
 */
#include <QTest>

#include "digest/digest.h"
#include "support/testing.h"

#include <random>

using namespace quorell;

namespace {

std::string Repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Gives the 20 raw bytes, where SHA1Print gives 40 hex characters. The length is passed along, so
// a zero byte inside a digest does not cut the string short.
std::string Bytes(const TSHA1Digest &digest)
{
    return std::string(reinterpret_cast<const char *>(digest.data()), digest.size());
}

// HMAC-SHA1 straight from RFC 2104, built on SHA-1 alone, to check the library's HMAC
// against for key lengths around the 64-byte block.
std::string ReferenceHmac(std::string key, std::string_view message)
{
    // A key of exactly 64 bytes is used as it is; from 65 bytes on, its 20-byte digest takes its
    // place.
    if (key.size() > 64)
        key = Bytes(SHA1String(key));
    // Comes after the hashing, so a long key ends up as 20 digest bytes and 44 zeros.
    key.resize(64, '\0');
    // Both pads start from the same padded key, so the copies are taken before either is changed.
    std::string inner(key), outer(key);
    for (char &c : inner)
        c = static_cast<char>(c ^ 0x36);
    for (char &c : outer)
        c = static_cast<char>(c ^ 0x5c);
    // The outer hash takes the inner digest as raw bytes; its hex text would give another result.
    const std::string innerDigest = Bytes(SHA1String(inner + std::string(message)));
    return SHA1Print(SHA1String(outer + innerDigest));
}

} // namespace

class TestDigest : public QObject {
    Q_OBJECT

private slots:
    void sha1MatchesPublishedVectors_data();
    void sha1MatchesPublishedVectors();
    void hmacMatchesRfc2202_data();
    void hmacMatchesRfc2202();
    void hmacKeyLengthsAroundTheBlock_data();
    void hmacKeyLengthsAroundTheBlock();
    void hmacTakesKeyFirst();
    void hexTextKeyIsUsedAsItsFortyCharacters();
    void textIsDigestedAsUtf8Bytes();
    void sha1PrintIsFortyLowerCaseDigits();
    void crc32MatchesZlibConvention();
    void crc32BlockByBlockEqualsOneUpdate();
    void crc32PrintIsEightUpperCaseDigits();
};

void TestDigest::sha1MatchesPublishedVectors_data()
{
    QTest::addColumn<std::string>("input");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << std::string() << u"da39a3ee5e6b4b0d3255bfef95601890afd80709"_qs;
    QTest::newRow("abc") << std::string("abc") << u"a9993e364706816aba3e25717850c26c9cd0d89d"_qs;
    // 56 bytes leave no room in a 64-byte block for the end marker and the 8-byte length (56 + 1 +
    // 8 = 65), so the padding spills into a second block.
    QTest::newRow("448 bits") << std::string(
        "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                              << u"84983e441c3bd26ebaae4aa1f95129e5e54670f1"_qs;
    // A million bytes are exactly 15625 blocks, so the padding gets a block of its own. The next
    // vector, 640 bytes or 10 blocks, ends on a boundary as well.
    QTest::newRow("a million a") << std::string(1000000, 'a')
                                 << u"34aa973cd4c4daa4f61eeb2bdbad27316534016f"_qs;
    QTest::newRow("RFC 3174 test 4")
        << Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10)
        << u"dea356a2cddd90c7a7ecedc5ebb563934f460452"_qs;
}

void TestDigest::sha1MatchesPublishedVectors()
{
    QFETCH(std::string, input);
    QFETCH(QString, digest);
    QCOMPARE(QString::fromStdString(SHA1Print(SHA1String(input))), digest);
}

void TestDigest::hmacMatchesRfc2202_data()
{
    QTest::addColumn<std::string>("key");
    QTest::addColumn<std::string>("message");
    QTest::addColumn<QString>("digest");
    // The 25 bytes 0x01 to 0x19, in rising order.
    std::string key4;
    for (char c = 1; c <= 25; ++c)
        key4 += c;
    QTest::newRow("1") << std::string(20, '\x0b') << std::string("Hi There")
                       << u"b617318655057264e28bc0b6fb378c8ef146be00"_qs;
    QTest::newRow("2") << std::string("Jefe") << std::string("what do ya want for nothing?")
                       << u"effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"_qs;
    QTest::newRow("3") << std::string(20, '\xaa') << std::string(50, '\xdd')
                       << u"125d7342b9ac11cd91a39af48aa17b4f63f175d3"_qs;
    QTest::newRow("4") << key4 << std::string(50, '\xcd')
                       << u"4c9007f4026250c6bc8414f9bf50c86c2d7235da"_qs;
    QTest::newRow("5") << std::string(20, '\x0c') << std::string("Test With Truncation")
                       << u"4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"_qs;
    QTest::newRow("6: 80-byte key")
        << std::string(80, '\xaa')
        << std::string("Test Using Larger Than Block-Size Key - Hash Key First")
        << u"aa4ae5e15272d00e95705637ce8a3b55ed402112"_qs;
    // Both sides pass one block: the key has 80 bytes and the message 73.
    QTest::newRow("7: 80-byte key, long data")
        << std::string(80, '\xaa')
        << std::string("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")
        << u"e8e99d0f45237d786d6bbaa7965c7808bbff1a91"_qs;
    QTest::newRow("empty key, empty message")
        << std::string() << std::string() << u"fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"_qs;
}

void TestDigest::hmacMatchesRfc2202()
{
    QFETCH(std::string, key);
    QFETCH(std::string, message);
    QFETCH(QString, digest);
    QCOMPARE(QString::fromStdString(SHA1Print(HMACSHA1Digest(key, message))), digest);
}

void TestDigest::hmacKeyLengthsAroundTheBlock_data()
{
    QTest::addColumn<int>("keyLength");
    // 63, 64 and 65 lie around the block size; 20 and 40 are the lengths of a digest as raw bytes
    // and as hex text.
    for (int length : { 0, 1, 20, 40, 63, 64, 65, 300 })
        QTest::addRow("%d-byte key", length) << length;
}

void TestDigest::hmacKeyLengthsAroundTheBlock()
{
    QFETCH(int, keyLength);
    std::string key;
    // The first byte is zero, so the key's length must be carried along and not found by looking
    // for a terminator. At 300 the values wrap: byte 256 is 0 again.
    for (int i = 0; i < keyLength; ++i)
        key += static_cast<char>(i);
    const std::string message = "msg";
    QCOMPARE(SHA1Print(HMACSHA1Digest(key, message)), ReferenceHmac(key, message));
}

void TestDigest::hmacTakesKeyFirst()
{
    std::string key64, key65;
    for (int i = 0; i < 64; ++i)
        key64 += static_cast<char>(i);
    // 0x40 is 64, the next value in the row, so the two keys differ only in length.
    key65 = key64 + '\x40';
    // Values computed independently (Python's hmac module).
    QCOMPARE(SHA1Print(HMACSHA1Digest(key64, "msg")),
        std::string("582eb65f0e0acba88371c9e302817c2b7c18e501"));
    QCOMPARE(SHA1Print(HMACSHA1Digest(key65, "msg")),
        std::string("fd6e2eb5c5f10da322d1c2b373a2ad8371a7154a"));
    // A 64-byte key is used as it is, a 65-byte key is replaced by its digest.
    QVERIFY(HMACSHA1Digest(key64, "msg") != HMACSHA1Digest(Bytes(SHA1String(key64)), "msg"));
    QCOMPARE(HMACSHA1Digest(key65, "msg"), HMACSHA1Digest(Bytes(SHA1String(key65)), "msg"));
    // Both parameters take text, so the compiler would not notice a swap; this does.
    QVERIFY(HMACSHA1Digest("Jefe", "what do ya want for nothing?")
        != HMACSHA1Digest("what do ya want for nothing?", "Jefe"));
}

// A digest printed as hex serves as a key by its 40 characters and is not turned back into 20
// bytes. The end-to-end test relies on this, where one HMAC's hex text keys the next.
void TestDigest::hexTextKeyIsUsedAsItsFortyCharacters()
{
    const TSHA1Digest raw = SHA1String("abc");
    const std::string text = SHA1Print(raw);
    QCOMPARE(text.size(), std::size_t(40));
    QCOMPARE(SHA1Print(HMACSHA1Digest(text, "message")), ReferenceHmac(text, "message"));
    QVERIFY(HMACSHA1Digest(text, "message") != HMACSHA1Digest(Bytes(raw), "message"));
}

void TestDigest::textIsDigestedAsUtf8Bytes()
{
    // Written as escapes, so the result does not depend on how the source file is encoded.
    const std::string eAcute = "\xc3\xa9"; // é
    QCOMPARE(
        SHA1Print(SHA1String(eAcute)), std::string("bf15be717ac1b080b4f1c456692825891ff5073d"));
    QVERIFY(SHA1String(eAcute) != SHA1String("\xe9")); // not Latin-1
}

void TestDigest::sha1PrintIsFortyLowerCaseDigits()
{
    TSHA1Digest digest {};
    // The last value is 19 * 13 + 10 = 257, which wraps to 1 and has to print as 01.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(i * 13 + 0x0a);
    digest[0] = 0x0a;
    // 0a needs its leading zero and ff must come out in lower case, so the text begins with 0aff.
    digest[1] = 0xff;
    const std::string text = SHA1Print(digest);
    QCOMPARE(text.size(), std::size_t(40));
    QCOMPARE(text.substr(0, 4), std::string("0aff"));
    QVERIFY(text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

void TestDigest::crc32MatchesZlibConvention()
{
    const std::uint32_t start = quorell::crc32(0, nullptr, 0);
    QCOMPARE(start, 0u);
    QCOMPARE(quorell::crc32(0xDEADBEEF, nullptr, 0), 0u); // no block: 0 whatever the value
    const std::string check = "123456789";
    const auto *bytes = reinterpret_cast<const unsigned char *>(check.data());
    QCOMPARE(CRC32Print(quorell::crc32(start, bytes, 9)), std::string("CBF43926"));
    // A null block asks for the start value, while a real pointer with length 0 keeps the running
    // one. The block-by-block test depends on that difference.
    QCOMPARE(quorell::crc32(0x1234, bytes, 0), 0x1234u); // an empty block changes nothing
}

void TestDigest::crc32BlockByBlockEqualsOneUpdate()
{
    std::mt19937 random(42);
    // 677 bytes: five blocks of 128 and a rest of 37. The fixed seed above gives the same bytes on
    // each run.
    std::string data(128 * 5 + 37, '\0');
    for (char &c : data)
        c = static_cast<char>(random());
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    const std::uint32_t whole = quorell::crc32(0, bytes, static_cast<std::uint32_t>(data.size()));
    // With 640 the loop uses up everything and the last update gets length 0; with 677 it gets 37
    // bytes.
    for (std::size_t length : { std::size_t(128 * 5), data.size() }) {
        std::uint32_t running = quorell::crc32(0, nullptr, 0);
        std::size_t at = 0;
        for (; at + 128 <= length; at += 128)
            running = quorell::crc32(running, bytes + at, 128);
        running = quorell::crc32(running, bytes + at, static_cast<std::uint32_t>(length - at));
        QCOMPARE(running, quorell::crc32(0, bytes, static_cast<std::uint32_t>(length)));
    }
    // Also splits after the first byte, so the result cannot depend on blocks of 128.
    QCOMPARE(whole,
        quorell::crc32(
            quorell::crc32(0, bytes, 1), bytes + 1, static_cast<std::uint32_t>(data.size() - 1)));
}

// Small values are filled up to eight digits, so 0xABCD gives 0000ABCD, and a value with its top
// bit set must not grow longer through sign extension.
void TestDigest::crc32PrintIsEightUpperCaseDigits()
{
    QCOMPARE(CRC32Print(0), std::string("00000000"));
    QCOMPARE(CRC32Print(0xABCDu), std::string("0000ABCD"));
    QCOMPARE(CRC32Print(0xCBF43926u), std::string("CBF43926"));
    QCOMPARE(CRC32Print(0xFFFFFFFFu), std::string("FFFFFFFF"));
}

// Needs no display, since nothing here uses the GUI.
QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
