#include <QtTest>

#include "base/bytes.h"
#include "masterpass/store.h"
#include "support/unprivileged.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;

Q_DECLARE_METATYPE(std::string)

namespace {

constexpr std::string_view kKey = "vermilotask";

// The names in a directory, sorted, without "." and "..". Plain POSIX, so that checks running
// in a child process can use it too.
std::vector<std::string> EntriesOf(const std::string &directory)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(directory.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

QStringList QEntriesOf(const QString &directory)
{
    QStringList names;
    for (const std::string &name : EntriesOf(directory.toStdString()))
        names << QString::fromStdString(name);
    return names;
}

// Expects operation to throw StoreError with exactly text; for checks in a child process.
int ExpectStoreError(const std::function<void()> &operation, const std::string &text)
{
    try {
        operation();
    } catch (const StoreError &error) {
        return error.what() == text
            ? kPassed
            : ChildFailure("got \"" + std::string(error.what()) + "\" instead of \"" + text + "\"");
    } catch (...) {
        return ChildFailure("an exception other than StoreError");
    }
    return ChildFailure("no error although \"" + text + "\" was expected");
}

bool WriteText(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
}

// Runs check in a child inside a mount namespace of its own, where it may mount small volumes
// without touching the machine's. Root needs only the new namespace; an ordinary user needs
// a user namespace as well, where it is root of its own mounts.
int InPrivateMountNamespace(const std::function<int()> &check)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return RunInChild([&] {
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0)
                return kSkipped;
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0
                || !WriteText("/proc/self/setgroups", "deny")
                || !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
                || !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return kSkipped;
        }
        // Without this the mounts below would propagate back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kSkipped;
        return check();
    });
}

// Temporary directories live under /tmp and are open to every user, so that a check that has
// become "nobody" can reach them.
std::unique_ptr<QTemporaryDir> OpenTemporaryDir()
{
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tst_store-XXXXXX"));
    if (dir->isValid())
        ::chmod(dir->path().toLocal8Bit().constData(), 0777);
    return dir;
}

std::string Path(const QTemporaryDir &dir, const char *name)
{
    return dir.filePath(QString::fromUtf8(name)).toStdString();
}

std::string ContentOf(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return "(cannot open)";
    return file.readAll().toStdString();
}

enum class Entry { Nothing, File, EmptyFile, Directory, LinkToFile, LinkToDirectory, DanglingLink };

} // namespace

Q_DECLARE_METATYPE(Entry)

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void directoryOfCutsBeforeTheLastSlash_data();
    void directoryOfCutsBeforeTheLastSlash();
    void storePathAddsOneSlashAndTheFileName_data();
    void storePathAddsOneSlashAndTheFileName();
    void passwordDigestIsKeyedHmacInLowerCaseHex_data();
    void passwordDigestIsKeyedHmacInLowerCaseHex();
    void storeExistsFollowsLinksAndSkipsDirectories_data();
    void storeExistsFollowsLinksAndSkipsDirectories();
    void writtenStoreIsFortyLowerCaseHexBytesForOwnerOnly();
    void readStoreTakesTheTrimmedFirstLine_data();
    void readStoreTakesTheTrimmedFirstLine();
    void readStoreTakesAVeryLongFirstLineWhole();
    void readStoreStopsAtTheFirstLineEnd();
    void readStoreIsReadThroughALink();
    void readStoreOfAMissingFileGivesTheSystemText();
    void writeOverADirectoryIsAccessDenied();
    void unreadableStoreIsAccessDenied();
    void unwritableDirectoryIsAccessDeniedAndLeavesNothing();
    void writeOnAnUnusableVolumeFailsAndLeavesNothing_data();
    void writeOnAnUnusableVolumeFailsAndLeavesNothing();
};

void TestStore::directoryOfCutsBeforeTheLastSlash_data()
{
    QTest::addColumn<std::string>("executable");
    QTest::addColumn<std::string>("directory");
    QTest::newRow("nested directory") << std::string("/a/b/quorell") << std::string("/a/b");
    QTest::newRow("root stays the root") << std::string("/quorell") << std::string("/");
    QTest::newRow("bundle executable")
        << std::string("/Applications/Quorell.app/Contents/MacOS/quorell")
        << std::string("/Applications/Quorell.app/Contents/MacOS");
    QTest::newRow("bare name is the current directory")
        << std::string("quorell") << std::string(".");
}

void TestStore::directoryOfCutsBeforeTheLastSlash()
{
    QFETCH(std::string, executable);
    QFETCH(std::string, directory);
    QCOMPARE(DirectoryOf(executable), directory);
}

void TestStore::storePathAddsOneSlashAndTheFileName_data()
{
    QTest::addColumn<std::string>("directory");
    QTest::addColumn<std::string>("path");
    QTest::newRow("directory without slash")
        << std::string("/a/b") << std::string("/a/b/ovx-qrl.pwd");
    QTest::newRow("root") << std::string("/") << std::string("/ovx-qrl.pwd");
    QTest::newRow("directory ending in a slash")
        << std::string("/a/b/") << std::string("/a/b/ovx-qrl.pwd");
}

void TestStore::storePathAddsOneSlashAndTheFileName()
{
    QFETCH(std::string, directory);
    QFETCH(std::string, path);
    QCOMPARE(StorePath(directory), path);
}

void TestStore::passwordDigestIsKeyedHmacInLowerCaseHex_data()
{
    // Expected values made outside the client with Python's hmac module, e.g.
    // python3 -c "import
    // hmac,hashlib;print(hmac.new(b'vermilotask',b'secret',hashlib.sha1).hexdigest())"
    QTest::addColumn<std::string>("password");
    QTest::addColumn<std::string>("digest");
    QTest::newRow("ASCII password")
        << std::string("secret") << std::string("6a747ae168fc1fe3a1f1f6c096328ad217984f5b");
    QTest::newRow("UTF-8 password digests its bytes") << std::string(
        "p\xc3\xa4sswort") << std::string("996d4c0855e1de9939e5f99aa901713497899bfd");
}

void TestStore::passwordDigestIsKeyedHmacInLowerCaseHex()
{
    QFETCH(std::string, password);
    QFETCH(std::string, digest);
    QCOMPARE(PasswordDigest(kKey, password), digest);
}

void TestStore::storeExistsFollowsLinksAndSkipsDirectories_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<bool>("exists");
    QTest::newRow("nothing there") << Entry::Nothing << false;
    QTest::newRow("file") << Entry::File << true;
    QTest::newRow("empty file") << Entry::EmptyFile << true;
    QTest::newRow("directory of that name") << Entry::Directory << false;
    QTest::newRow("link to a file") << Entry::LinkToFile << true;
    QTest::newRow("link to a directory") << Entry::LinkToDirectory << false;
    QTest::newRow("link that leads nowhere") << Entry::DanglingLink << false;
}

void TestStore::storeExistsFollowsLinksAndSkipsDirectories()
{
    QFETCH(Entry, entry);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    const std::string target = Path(dir, "target");
    switch (entry) {
    case Entry::Nothing:
        break;
    case Entry::File:
        QVERIFY(WriteText(store, PasswordDigest(kKey, "secret")));
        break;
    case Entry::EmptyFile:
        QVERIFY(WriteText(store, ""));
        break;
    case Entry::Directory:
        QCOMPARE(::mkdir(store.c_str(), 0755), 0);
        break;
    case Entry::LinkToFile:
        QVERIFY(WriteText(target, "x"));
        QCOMPARE(::symlink(target.c_str(), store.c_str()), 0);
        break;
    case Entry::LinkToDirectory:
        QCOMPARE(::mkdir(target.c_str(), 0755), 0);
        QCOMPARE(::symlink(target.c_str(), store.c_str()), 0);
        break;
    case Entry::DanglingLink:
        QCOMPARE(::symlink(target.c_str(), store.c_str()), 0);
        break;
    }
    QCOMPARE(StoreExists(store), exists);
}

void TestStore::writtenStoreIsFortyLowerCaseHexBytesForOwnerOnly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    const std::string digest = PasswordDigest(kKey, "secret");

    // The mode must not depend on the creation mask: the file holds a password digest.
    const mode_t oldMask = ::umask(0);
    WriteStore(store, digest);
    ::umask(oldMask);

    const std::string content = ContentOf(store);
    QCOMPARE(content, digest);
    QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{40}\\z"))
                .match(QString::fromStdString(content))
                .hasMatch());
    struct stat info;
    QCOMPARE(::stat(store.c_str(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QVERIFY(StoreExists(store));
    QCOMPARE(ReadStore(store), digest);
    QCOMPARE(QEntriesOf(dir.path()), QStringList { QStringLiteral("ovx-qrl.pwd") });
}

void TestStore::readStoreTakesTheTrimmedFirstLine_data()
{
    const std::string digest = PasswordDigest(kKey, "secret");
    QTest::addColumn<std::string>("content");
    QTest::addColumn<std::string>("firstLine");
    QTest::addColumn<bool>("matches");
    QTest::newRow("bare digest") << digest << digest << true;
    QTest::newRow("digest and LF") << digest + "\n" << digest << true;
    QTest::newRow("digest and CR LF") << digest + "\r\n" << digest << true;
    QTest::newRow("CR alone ends the line") << digest + "\rrest" << digest << true;
    QTest::newRow("blanks and tabs around") << "  \t" + digest + " \t " << digest << true;
    QTest::newRow("control bytes around")
        << std::string("\x01\x1f", 2) + digest + std::string("\x00\x1b", 2) << digest << true;
    QTest::newRow("second line is not read") << digest + "\nother\n" << digest << true;
    QTest::newRow("upper-case digest is read as written")
        << UpperAscii(digest) << UpperAscii(digest) << false;
    QTest::newRow("digest on the second line reads as empty")
        << "\n" + digest << std::string() << false;
    QTest::newRow("empty file reads as empty") << std::string() << std::string() << false;
    QTest::newRow("inner blank stays") << digest.substr(0, 20) + " " + digest.substr(20) + "\n"
                                       << digest.substr(0, 20) + " " + digest.substr(20) << false;
}

void TestStore::readStoreTakesTheTrimmedFirstLine()
{
    QFETCH(std::string, content);
    QFETCH(std::string, firstLine);
    QFETCH(bool, matches);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    QVERIFY(WriteText(store, content));
    QVERIFY(StoreExists(store));
    const std::string read = ReadStore(store);
    QCOMPARE(read, firstLine);
    QCOMPARE(read == PasswordDigest(kKey, "secret"), matches);
}

void TestStore::readStoreTakesAVeryLongFirstLineWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    std::string line(5 * 1024 * 1024 + 7, 'a');
    line.back() = 'z';
    QVERIFY(WriteText(store, line + "\nsecond line"));
    const std::string read = ReadStore(store);
    QCOMPARE(read.size(), line.size());
    QVERIFY(read == line);
}

void TestStore::readStoreStopsAtTheFirstLineEnd()
{
    // A pipe standing in the store's place keeps its writer open after the first line: the read
    // must return at the line end instead of waiting for the end of the data.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    QCOMPARE(::mkfifo(store.c_str(), 0600), 0);
    int release[2];
    QCOMPARE(::pipe2(release, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t writer = ::fork();
    QVERIFY(writer >= 0);
    if (writer == 0) {
        ::close(release[1]);
        const int fd = ::open(store.c_str(), O_WRONLY);
        const std::string content = PasswordDigest(kKey, "secret") + "\nmore to come";
        if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size()))
            ::_exit(kFailed);
        pollfd wait { release[0], POLLIN, 0 };
        ::poll(&wait, 1, 10000); // until the test is done, or at most 10 s
        ::_exit(kPassed);
    }
    ::close(release[0]);
    QElapsedTimer timer;
    timer.start();
    std::string read;
    try {
        read = ReadStore(store);
    } catch (const StoreError &error) {
        read = std::string("StoreError: ") + error.what();
    }
    const qint64 elapsed = timer.elapsed();
    ::close(release[1]);
    int status = 0;
    while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) { }
    QCOMPARE(read, PasswordDigest(kKey, "secret"));
    QVERIFY2(elapsed < 5000, "the read waited for the end of the data");
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), kPassed);
}

void TestStore::readStoreIsReadThroughALink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    const std::string target = Path(dir, "elsewhere.txt");
    const std::string digest = PasswordDigest(kKey, "secret");
    QVERIFY(WriteText(target, digest + "\n"));
    QCOMPARE(::symlink(target.c_str(), store.c_str()), 0);
    QVERIFY(StoreExists(store));
    QCOMPARE(ReadStore(store), digest);
}

void TestStore::readStoreOfAMissingFileGivesTheSystemText()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    try {
        ReadStore(Path(dir, "ovx-qrl.pwd"));
        QFAIL("no error reading a missing file");
    } catch (const StoreError &error) {
        QCOMPARE(std::string(error.what()), std::string(std::strerror(ENOENT)));
    }
}

void TestStore::writeOverADirectoryIsAccessDenied()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    QCOMPARE(::mkdir(store.c_str(), 0755), 0);
    QVERIFY(!StoreExists(store));
    QCOMPARE(ExpectStoreError(
                 [&] { WriteStore(store, PasswordDigest(kKey, "secret")); }, "Access denied"),
        kPassed);
    QVERIFY(QFileInfo(QString::fromStdString(store)).isDir());
    QCOMPARE(QEntriesOf(dir.path()), QStringList { QStringLiteral("ovx-qrl.pwd") });
}

void TestStore::unreadableStoreIsAccessDenied()
{
    auto dir = OpenTemporaryDir();
    QVERIFY(dir->isValid());
    const std::string store = Path(*dir, "ovx-qrl.pwd");
    QVERIFY(WriteText(store, PasswordDigest(kKey, "secret")));
    QCOMPARE(::chmod(store.c_str(), 0000), 0);
    const int result = AsUnprivilegedUser([&] {
        if (!StoreExists(store))
            return ChildFailure("an unreadable store counts as absent");
        return ExpectStoreError([&] { ReadStore(store); }, "Access denied");
    });
    QCOMPARE(result, kPassed);
}

void TestStore::unwritableDirectoryIsAccessDeniedAndLeavesNothing()
{
    auto dir = OpenTemporaryDir();
    QVERIFY(dir->isValid());
    const std::string appDir = Path(*dir, "app");
    QCOMPARE(::mkdir(appDir.c_str(), 0555), 0);
    QCOMPARE(::chmod(appDir.c_str(), 0555), 0);
    const std::string store = StorePath(appDir);
    const int result = AsUnprivilegedUser([&] {
        return ExpectStoreError(
            [&] { WriteStore(store, PasswordDigest(kKey, "secret")); }, "Access denied");
    });
    QCOMPARE(result, kPassed);
    QCOMPARE(QEntriesOf(QString::fromStdString(appDir)), QStringList());
}

void TestStore::writeOnAnUnusableVolumeFailsAndLeavesNothing_data()
{
    // Real volumes: a tiny tmpfs mounted in a private mount namespace of a child process, filled
    // up or made read-only. This runs as root in CI and, where user namespaces are allowed, for
    // an ordinary user too; no shim stands in for the kernel's own errors.
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<std::string>("text");
    QTest::newRow("full volume is Disk Full") << false << std::string("Disk Full");
    QTest::newRow("read-only volume is Access denied") << true << std::string("Access denied");
}

void TestStore::writeOnAnUnusableVolumeFailsAndLeavesNothing()
{
    QFETCH(bool, readOnly);
    QFETCH(std::string, text);
    auto dir = OpenTemporaryDir();
    QVERIFY(dir->isValid());
    const std::string volume = Path(*dir, "volume");
    QCOMPARE(::mkdir(volume.c_str(), 0755), 0);
    const std::string store = StorePath(volume);
    const std::string filler = volume + "/filler";

    const int result = InPrivateMountNamespace([&] {
        if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0755")
            != 0)
            return kSkipped;
        std::vector<std::string> before;
        if (readOnly) {
            if (::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return ChildFailure(std::string("remount read-only: ") + std::strerror(errno));
        } else {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return ChildFailure(std::string("create filler: ") + std::strerror(errno));
            const std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) { }
            const int fillError = errno;
            ::close(fd);
            if (fillError != ENOSPC)
                return ChildFailure(std::string("fill: ") + std::strerror(fillError));
            before.push_back("filler");
        }
        const int code
            = ExpectStoreError([&] { WriteStore(store, PasswordDigest(kKey, "secret")); }, text);
        if (code != kPassed)
            return code;
        if (EntriesOf(volume) != before)
            return ChildFailure("the failed write left entries behind");
        return kPassed;
    });
    if (result == kSkipped)
        QSKIP("no private mount namespace with tmpfs available here");
    QCOMPARE(result, kPassed);
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
