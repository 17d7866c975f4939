// The identity tool's fingerprint: the CRC-32 of its file, read in blocks, within its bounds.

#include <QTest>

#include "digest/digest.h"
#include "signin/fingerprint.h"
#include "support/testing.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// Lets test data columns hold these types. The macro has to stand outside any namespace and before
// the first use of the type in a column.
Q_DECLARE_METATYPE(quorell::ChecksumBounds)
Q_DECLARE_METATYPE(quorell::ReadEnd)

using namespace quorell;
using namespace quorell::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The reference value: the whole content goes through crc32() in one call from a start of 0, with
// no blocks involved. The length must fit in 32 bits, which the contents used here do easily.
std::uint32_t OneCallCrc(const QByteArray &content)
{
    return quorell::crc32(0, reinterpret_cast<const unsigned char *>(content.constData()),
        static_cast<std::uint32_t>(content.size()));
}

} // namespace

// The cases share one temporary directory and keep apart by using different file names; rows of
// one case write the same file again.
class TestFingerprint : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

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

private:
    QString at(const QString &relative) const { return dir_.filePath(relative); }

    QTemporaryDir dir_;
};

void TestFingerprint::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The entries "fifo", "link-to-zero" and "directory" are used below without being made there,
    // so they have to exist before the first case.
    QVERIFY(MakeOddEntries(dir_.path()));
}

void TestFingerprint::crcOfKnownContents_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    // No input leaves the CRC at 0, and it is still printed with all eight digits.
    QTest::newRow("empty file") << QByteArray() << QByteArray("00000000");
    // The usual check input for CRC-32 and its known result, which ties the code to the standard
    // variant and not merely to itself.
    QTest::newRow("check value") << QByteArray("123456789") << QByteArray("CBF43926");
}

void TestFingerprint::crcOfKnownContents()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const QString path = at(QStringLiteral("known"));
    QVERIFY(WriteFile(path, content));
    QCOMPARE(Shown(CRC32Print(FileCRC32(Local(path)))), expected);
}

void TestFingerprint::crcDoesNotDependOnReadBlocks_data()
{
    QTest::addColumn<int>("length");
    // Lengths just below, at and just above 128, at and above 65536, and a little over 1 MiB: a
    // block boundary that loses or repeats a byte changes the result.
    for (int length : { 1, 127, 128, 129, 256, 65536, 65537, 1024 * 1024 + 3 })
        QTest::addRow("%d bytes", length) << length;
}

void TestFingerprint::crcDoesNotDependOnReadBlocks()
{
    QFETCH(int, length);
    const QByteArray content = QByteArray::fromStdString(Pattern(static_cast<std::size_t>(length)));
    const QString path = at(QStringLiteral("sized"));
    QVERIFY(WriteFile(path, content));
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc(content));
}

void TestFingerprint::crcFollowsSymbolicLink()
{
    const QByteArray content = QByteArray::fromStdString(Pattern(1000));
    QVERIFY(WriteFile(at(QStringLiteral("target")), content));
    const QString link = at(QStringLiteral("link-to-target"));
    // symlink() fails if the name is already taken.
    QFile::remove(link);
    QCOMPARE(::symlink(Local(at(QStringLiteral("target"))).c_str(), Local(link).c_str()), 0);
    QCOMPARE(FileCRC32(Local(link)), OneCallCrc(content));
}

void TestFingerprint::crcOfReplacedFileIsTheNewOne()
{
    const QString path = at(QStringLiteral("replaced"));
    QVERIFY(WriteFile(path, "first content"));
    // Taken before the file is replaced, so that a result remembered for this path would show up
    // as a wrong second CRC.
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc("first content"));

    const QString next = at(QStringLiteral("replaced.new"));
    QVERIFY(WriteFile(next, "second content"));
    // rename() puts another file under the same path in one step; the first file is not written
    // to.
    QCOMPARE(::rename(Local(next).c_str(), Local(path).c_str()), 0);
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc("second content"));
}

void TestFingerprint::checksumStopsAtItsBounds_data()
{
    QTest::addColumn<ChecksumBounds>("bounds");
    QTest::addColumn<ReadEnd>("end");
    QTest::addColumn<int>("bytesRead");
    QTest::newRow("whole file within the bounds")
        << ChecksumBounds { 1 << 20, 10s } << ReadEnd::Whole << 200000;
    // The file has 200000 bytes, so the reading has to stop after exactly half of it.
    QTest::newRow("size bound") << ChecksumBounds { 100000, 10s } << ReadEnd::PastSizeBound
                                << 100000;
    // No time at all: the reading ends before the first byte, and the CRC is that of empty
    // content.
    QTest::newRow("time bound") << ChecksumBounds { 1 << 20, 0ms } << ReadEnd::PastTimeBound << 0;
}

void TestFingerprint::checksumStopsAtItsBounds()
{
    QFETCH(ChecksumBounds, bounds);
    QFETCH(ReadEnd, end);
    QFETCH(int, bytesRead);
    const QByteArray content = QByteArray::fromStdString(Pattern(200000));
    QVERIFY(WriteFile(at(QStringLiteral("bounded")), content));
    const FileChecksum sum = ChecksumFile(Local(at(QStringLiteral("bounded"))), bounds);
    QCOMPARE(sum.end, end);
    QCOMPARE(sum.bytesRead, std::uint64_t(bytesRead));
    // Wherever the reading stopped, the CRC must be that of exactly the bytes reported as read,
    // neither more nor fewer.
    QCOMPARE(sum.crc, OneCallCrc(content.left(bytesRead)));
}

// A read that fails part way ends the reading: the CRC covers what was read, and nothing is
// thrown. The failure is real, from the read-failure shim preloaded into this test.
void TestFingerprint::partialReadGivesTheCrcOfTheBytesRead()
{
    if (!ReadFaultShimLoaded())
        QSKIP("the read-failure shim is not preloaded (sanitizer build)");
    const QByteArray content = QByteArray::fromStdString(Pattern(300000));
    // The number in the name is where the read fails. It is odd, so the failure does not fall on
    // the end of a block of even size.
    const QString path = at(QStringLiteral("tool-read-fails-after-100001"));
    QVERIFY(WriteFile(path, content));
    const FileChecksum sum = ChecksumFile(Local(path));
    QCOMPARE(sum.end, ReadEnd::Failed);
    QCOMPARE(sum.error, EIO);
    QCOMPARE(sum.bytesRead, std::uint64_t(100001));
    QCOMPARE(sum.crc, OneCallCrc(content.left(100001)));
    // FileCRC32() gives the same partial CRC but has no way to tell that the reading failed; only
    // ChecksumFile() reports the end and the error.
    QCOMPARE(FileCRC32(Local(path)), OneCallCrc(content.left(100001)));
}

// Neither a FIFO nor a device is opened for good or read: the refusal is immediate.
void TestFingerprint::nonRegularFileThrowsWithoutBlocking_data()
{
    QTest::addColumn<QString>("name");
    // A plain open for reading would wait here until someone opens the other end for writing.
    QTest::newRow("FIFO with no writer") << QStringLiteral("fifo");
    QTest::newRow("symbolic link to /dev/zero") << QStringLiteral("link-to-zero");
}

void TestFingerprint::nonRegularFileThrowsWithoutBlocking()
{
    QFETCH(QString, name);
    const std::string path = Local(at(name));
    QElapsedTimer timer;
    timer.start();
    try {
        FileCRC32(path);
        // QFAIL returns from the function and throws nothing that the handler below would catch,
        // so the missing exception is reported as such.
        QFAIL("no exception for a file that is not regular");
    } catch (const std::runtime_error &error) {
        QCOMPARE(
            Shown(error.what()), Shown("Unable to open file \"" + path + "\": Not a regular file"));
    }
    // Reached only after the expected exception; it tells an immediate refusal from one that came
    // after a wait.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void TestFingerprint::missingFileThrowsOpenError()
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

void TestFingerprint::unreadableFileThrowsOpenError()
{
    // Under /tmp and open to all, so that an unprivileged child can reach the file.
    QTemporaryDir open(QStringLiteral("/tmp/tst_fingerprint-XXXXXX"));
    QVERIFY(open.isValid());
    // QTemporaryDir makes the directory accessible to its owner only, so another user could not
    // even reach the file, whatever the file's own mode.
    QCOMPARE(::chmod(Local(open.path()).c_str(), 0777), 0);
    const std::string path = Local(open.filePath(QStringLiteral("locked")));
    QVERIFY(WriteFile(QFile::decodeName(path.c_str()), "secret"));
    // Comes after the writing, since a user other than root could not open the file for writing
    // any more.
    QCOMPARE(::chmod(path.c_str(), 0000), 0);
    const std::string expected = "Unable to open file \"" + path + "\": Permission denied";

    // Root reads any file whatever its mode: then the check runs as nobody in a child.
    const int result = AsUnprivilegedUser([&] {
        // The result goes back as a number that the parent compares: the test macros cannot be
        // used here, as they return without a value.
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
void TestFingerprint::directoryThrowsInsteadOfGivingACrc()
{
    const std::string path = Local(at(QStringLiteral("directory")));
    try {
        FileCRC32(path);
        QFAIL("no exception for a directory");
    } catch (const std::runtime_error &error) {
        const QByteArray text = error.what();
        // Only the path and the system's text at the end are checked. The error must be the one
        // for a directory, not the "Not a regular file" given for a FIFO.
        QVERIFY2(text.contains(Shown("\"" + path + "\": ")), text.constData());
        QVERIFY2(text.endsWith(std::strerror(EISDIR)), text.constData());
    }
}

QTEST_GUILESS_MAIN(TestFingerprint)
#include "tst_fingerprint.moc"
