#include <QTest>

#include "base/bytes.h"
#include "base/files.h"
#include "base/settings.h"
#include "store/store.h"
#include "support/testing.h"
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
#include <map>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;

namespace {

// Only the two literal digests in passwordDigestIsKeyedHmacInLowerCaseHex_data depend on this
// value; the other checks compute both sides with it. Changing it means making those two digests
// anew.
constexpr std::string_view kKey = "vermilotask";

// Gives the names as a QStringList, so that a failing QCOMPARE can show where the lists differ.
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
        // The whole text must match: a message with a path or an error number added to it fails
        // the check.
        return error.what() == text
            ? kPassed
            : ChildFailure("got \"" + std::string(error.what()) + "\" instead of \"" + text + "\"");
    } catch (...) {
        // Other exceptions become a failure code as well, so none of them travels up through the
        // child's copy of the test.
        return ChildFailure("an exception other than StoreError");
    }
    return ChildFailure("no error although \"" + text + "\" was expected");
}

// Replaces what path held, or creates it. It also writes the /proc/self maps below, which the
// kernel accepts only as one single write; hence one write call and no loop, with a short write
// counted as failure.
bool WriteText(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // The close stands first in the condition, so the descriptor is released after a failed write
    // too, and an error reported only at closing still gives false.
    return ::close(fd) == 0 && written;
}

// Runs check in a child inside a mount namespace of its own, where it may mount small volumes
// without touching the machine's. Root needs only the new namespace; an ordinary user needs
// a user namespace as well, where it is root of its own mounts.
int InPrivateMountNamespace(const std::function<int()> &check)
{
    // Both ids are read before the child enters its user namespace: inside it, until the maps are
    // written, the process sees the overflow ids instead of its own.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return RunInChild([&] {
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0)
                return kSkipped;
        } else {
            // The order matters: the kernel refuses an unprivileged gid_map until setgroups is
            // denied. Each map line reads inside id, outside id, count, so user 1000 writes "0
            // 1000 1" and is root inside while staying 1000 for the machine. A refusal at any step
            // means the check cannot be made here, which is a skip and not a failure.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0
                || !WriteText("/proc/self/setgroups", "deny")
                || !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
                || !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return kSkipped;
        }
        // Without this the mounts below would propagate back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kSkipped;
        // Still in the child: whatever check mounts disappears with the namespace when the child
        // ends, so it needs no unmounting.
        return check();
    });
}

// Temporary directories live under /tmp and are open to every user, so that a check that has
// become "nobody" can reach them.
std::unique_ptr<QTemporaryDir> OpenTemporaryDir()
{
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tst_store-XXXXXX"));
    // QTemporaryDir makes its folder for the owner alone, so it has to be opened afterwards. An
    // invalid directory is returned as it is; callers test isValid().
    if (dir->isValid())
        ::chmod(dir->path().toLocal8Bit().constData(), 0777);
    return dir;
}

std::string Path(const QTemporaryDir &dir, const char *name)
{
    return dir.filePath(QString::fromUtf8(name)).toStdString();
}

// A file that cannot be opened yields a text that equals no expected content, so the comparison in
// the caller fails and shows the reason.
std::string ContentOf(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return "(cannot open)";
    return file.readAll().toStdString();
}

// What a row of storeExistsFollowsLinksAndSkipsDirectories puts at the store's path before asking
// whether a store exists.
enum class Entry { Nothing, File, EmptyFile, Directory, LinkToFile, LinkToDirectory, DanglingLink };

} // namespace

// QtTest carries row values in QVariant, which needs the type declared. The macro specializes a Qt
// template and so must stand at global scope, outside the unnamed namespace.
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
    void writeMakesTheMissingFoldersForOwnerOnly();
    void systemInstallKeepsTheStoreInTheUsersDataFolder_data();
    void systemInstallKeepsTheStoreInTheUsersDataFolder();
    void readStoreTakesTheTrimmedFirstLine_data();
    void readStoreTakesTheTrimmedFirstLine();
    void readStoreTakesAtMost64KiBOfTheFirstLine_data();
    void readStoreTakesAtMost64KiBOfTheFirstLine();
    void storeThatIsNotAFileIsAccessDenied_data();
    void storeThatIsNotAFileIsAccessDenied();
    void readStoreIsReadThroughALink();
    void readStoreOfAMissingFileGivesTheSystemText();
    void writeOverADirectoryIsAccessDenied();
    void firstStoreWrittenStands_data();
    void firstStoreWrittenStands();
    void writeGoesWhereTheLinkLeads_data();
    void writeGoesWhereTheLinkLeads();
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
    // Cutting before the slash would leave an empty string here, so the root is a case of its own.
    QTest::newRow("root stays the root") << std::string("/quorell") << std::string("/");
    QTest::newRow("bundle executable")
        << std::string("/Applications/Quorell.app/Contents/MacOS/quorell")
        << std::string("/Applications/Quorell.app/Contents/MacOS");
    // Without a slash there is nothing to cut; "." keeps the result usable as a directory.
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
    // The slash already there is reused: "/a/b/" must not become "/a/b//ovx-qrl.pwd".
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
    // An empty store still counts as present. It reads as an empty line, which equals no digest,
    // so emptying the file does not make it look like a missing one.
    QTest::newRow("empty file") << Entry::EmptyFile << true;
    QTest::newRow("directory of that name") << Entry::Directory << false;
    QTest::newRow("link to a file") << Entry::LinkToFile << true;
    QTest::newRow("link to a directory") << Entry::LinkToDirectory << false;
    // A dangling link counts as absent, yet WriteStore can still create its target;
    // writeGoesWhereTheLinkLeads covers that half.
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
    // Only the rows with a living link create target; the dangling row makes the same link and
    // leaves target out.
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
    // The mask is 0 here, so the file keeps exactly the permission bits it was created with, and
    // the 0600 checked below must come from WriteStore itself. The mask belongs to the whole
    // process and is put back straight after.
    WriteStore(store, digest);
    ::umask(oldMask);

    const std::string content = ContentOf(store);
    QCOMPARE(content, digest);
    // \z is used because $ would also match before a final newline, and the store must end right
    // after its fortieth digit.
    QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{40}\\z"))
                .match(QString::fromStdString(content))
                .hasMatch());
    struct stat info;
    QCOMPARE(::stat(store.c_str(), &info), 0);
    // 07777 takes in the set-id and sticky bits too, so none of those may be set either.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QVERIFY(StoreExists(store));
    QCOMPARE(ReadStore(store), digest);
    // The store is the sole entry, so a temporary file left by the write would show up here.
    QCOMPARE(QEntriesOf(dir.path()), QStringList { QStringLiteral("ovx-qrl.pwd") });
}

void TestStore::writeMakesTheMissingFoldersForOwnerOnly()
{
    // A fresh account's data folder: neither ~/.local nor ~/.local/share exists yet.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, ".local/share/ovx-qrl.pwd");
    const mode_t oldMask = ::umask(0);
    QCOMPARE(WriteStore(store, PasswordDigest(kKey, "secret")), StoreWrite::Written);
    ::umask(oldMask);
    QCOMPARE(ReadStore(store), PasswordDigest(kKey, "secret"));
    for (const char *folder : { ".local", ".local/share" }) {
        struct stat info;
        QCOMPARE(::stat(Path(dir, folder).c_str(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
    }
}

void TestStore::systemInstallKeepsTheStoreInTheUsersDataFolder_data()
{
    QTest::addColumn<QString>("executableDirectory");
    QTest::addColumn<QString>("systemFolder"); // empty: the build has no system package
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("storeDirectory"); // empty: no folder can be found
    const QString system = u"/usr/lib/quorell"_qs;
    const QStringList home { u"HOME=/home/alice"_qs };
    QTest::newRow("per-user install: beside the executable")
        << u"/home/alice/.local/opt/quorell"_qs << system << home
        << u"/home/alice/.local/opt/quorell"_qs;
    QTest::newRow("a build without a system package: beside the executable")
        << system << QString() << home << system;
    QTest::newRow("system install: the XDG data folder")
        << system << system
        << QStringList { u"HOME=/home/alice"_qs, u"XDG_DATA_HOME=/data/alice"_qs }
        << u"/data/alice"_qs;
    QTest::newRow("system install without XDG_DATA_HOME: ~/.local/share")
        << system << system << home << u"/home/alice/.local/share"_qs;
    QTest::newRow("a relative XDG_DATA_HOME is ignored")
        << system << system << QStringList { u"HOME=/home/alice"_qs, u"XDG_DATA_HOME=data"_qs }
        << u"/home/alice/.local/share"_qs;
    QTest::newRow("an empty XDG_DATA_HOME is ignored")
        << system << system << QStringList { u"HOME=/home/alice"_qs, u"XDG_DATA_HOME="_qs }
        << u"/home/alice/.local/share"_qs;
    QTest::newRow("system install without HOME: no folder")
        << system << system << QStringList() << QString();
    QTest::newRow("system install with a relative HOME: no folder")
        << system << system << QStringList { u"HOME=alice"_qs } << QString();
}

void TestStore::systemInstallKeepsTheStoreInTheUsersDataFolder()
{
    QFETCH(QString, executableDirectory);
    QFETCH(QString, systemFolder);
    QFETCH(QStringList, environment);
    QFETCH(QString, storeDirectory);
    std::map<std::string, std::string> values;
    for (const QString &entry : environment)
        values[entry.section(u'=', 0, 0).toStdString()] = entry.section(u'=', 1).toStdString();
    const Environment lookup = [&values](const char *name) -> const char * {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
    const std::string executable = executableDirectory.toStdString();
    const std::string folder = systemFolder.toStdString();
    if (storeDirectory.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, StoreDirectoryFor(executable, folder, lookup));
        return;
    }
    QCOMPARE(QString::fromStdString(StoreDirectoryFor(executable, folder, lookup)), storeDirectory);
}

void TestStore::readStoreTakesTheTrimmedFirstLine_data()
{
    const std::string digest = PasswordDigest(kKey, "secret");
    QTest::addColumn<std::string>("content");
    QTest::addColumn<std::string>("firstLine");
    // Whether the line read equals the digest of "secret", kept apart from firstLine because a
    // line can be read correctly and still not match.
    QTest::addColumn<bool>("matches");
    QTest::newRow("bare digest") << digest << digest << true;
    QTest::newRow("digest and LF") << digest + "\n" << digest << true;
    QTest::newRow("digest and CR LF") << digest + "\r\n" << digest << true;
    QTest::newRow("CR alone ends the line") << digest + "\rrest" << digest << true;
    QTest::newRow("blanks and tabs around") << "  \t" + digest + " \t " << digest << true;
    // The lengths are given because the second literal starts with a zero byte: built as a C
    // string it would be empty, and the row would lose its trailing control bytes.
    QTest::newRow("control bytes around")
        << std::string("\x01\x1f", 2) + digest + std::string("\x00\x1b", 2) << digest << true;
    QTest::newRow("second line is not read") << digest + "\nother\n" << digest << true;
    // Reading does not fold case, so a digest typed in capitals comes back in capitals and matches
    // nothing.
    QTest::newRow("upper-case digest is read as written")
        << UpperAscii(digest) << UpperAscii(digest) << false;
    // The leading LF ends the first line at once; the digest behind it is never looked at.
    QTest::newRow("digest on the second line reads as empty")
        << "\n" + digest << std::string() << false;
    QTest::newRow("empty file reads as empty") << std::string() << std::string() << false;
    // Trimming works at the ends only: 20 digits, a blank and 20 digits stay 41 bytes.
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

void TestStore::readStoreTakesAtMost64KiBOfTheFirstLine_data()
{
    const std::string digest = PasswordDigest(kKey, "secret");
    QTest::addColumn<std::string>("start");
    QTest::addColumn<qint64>("size"); // the file is cut, or extended with zero bytes, to this
    QTest::addColumn<std::string>("firstLine");
    const std::string full(64 * 1024, 'a');
    // The size is that of the text itself, 65536 + 5 = 65541 bytes, so the truncate call changes
    // nothing and the line end follows directly after the limit.
    QTest::newRow("a first line of 64 KiB is read whole")
        << full + "\nrest" << qint64(full.size() + 5) << full;
    // The first line has 65537 bytes here. It is not cut to 64 KiB but read as empty, so a line
    // that is too long cannot match through its beginning.
    QTest::newRow("one byte more matches nothing")
        << full + "a\nrest" << qint64(full.size() + 6) << std::string();
    // A gigabyte of zero bytes after the digest, with no line end: as if a link led to
    // /dev/zero through a regular file. Only the first 64 KiB are ever read.
    QTest::newRow("digest, then a gigabyte without a line end")
        << digest << (qint64(1) << 30) << std::string();
}

void TestStore::readStoreTakesAtMost64KiBOfTheFirstLine()
{
    QFETCH(std::string, start);
    QFETCH(qint64, size);
    QFETCH(std::string, firstLine);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    QVERIFY(WriteText(store, start));
    QCOMPARE(::truncate(store.c_str(), size), 0); // sparse: no gigabyte is written

    QElapsedTimer timer;
    timer.start();
    // QVERIFY instead of QCOMPARE keeps strings of 64 KiB out of the log when the check fails.
    QVERIFY(ReadStore(store) == firstLine);
    // A generous bound: reading just the start stays far below it, while taking in the whole
    // gigabyte would be likely to exceed it.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void TestStore::storeThatIsNotAFileIsAccessDenied_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO, which would block the start") << u"fifo"_qs;
    QTest::newRow("socket") << u"socket"_qs;
    QTest::newRow("link to /dev/zero, which never ends") << u"zero"_qs;
    // This device would read as empty straight away; it is refused for not being a regular file,
    // not for blocking or being endless.
    QTest::newRow("link to /dev/null") << u"null"_qs;
}

void TestStore::storeThatIsNotAFileIsAccessDenied()
{
    QFETCH(QString, what);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    // Stays -1 in the rows without a socket, which tells the guard below that there is nothing to
    // close.
    int listener = -1;
    const auto closeListener = qScopeGuard([&] {
        if (listener >= 0)
            ::close(listener);
    });
    if (what == u"fifo"_qs) {
        // No process opens the other end, so an ordinary blocking open for reading would wait here
        // for ever.
        QCOMPARE(::mkfifo(store.c_str(), 0600), 0);
    } else if (what == u"socket"_qs) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array; the strict comparison leaves room for the terminating
        // zero that the copy below includes.
        QVERIFY(store.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, store.c_str(), store.size() + 1);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 1), 0);
    } else {
        const std::string device = what == u"zero"_qs ? "/dev/zero" : "/dev/null";
        QCOMPARE(::symlink(device.c_str(), store.c_str()), 0);
    }
    // It is there, so the check path is taken; reading it is refused at once.
    QVERIFY(StoreExists(store));
    // Refusing is not enough: it must also come quickly, since a read that waited or went on for
    // long would hold up the caller.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ExpectStoreError([&] { ReadStore(store); }, "Access denied"), kPassed);
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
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
        // A missing file gives the system's own text for ENOENT, with no path added, unlike the
        // fixed "Access denied" of the cases above.
        QCOMPARE(std::string(error.what()), std::string(std::strerror(ENOENT)));
    }
}

void TestStore::writeOverADirectoryIsAccessDenied()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    QCOMPARE(::mkdir(store.c_str(), 0755), 0);
    // A directory counts as no store, so a caller that asks first would go on to write; the write
    // is where the error has to appear.
    QVERIFY(!StoreExists(store));
    QCOMPARE(ExpectStoreError(
                 [&] { WriteStore(store, PasswordDigest(kKey, "secret")); }, "Access denied"),
        kPassed);
    // The failed write must neither replace the directory nor leave a temporary file beside it.
    QVERIFY(QFileInfo(QString::fromStdString(store)).isDir());
    QCOMPARE(QEntriesOf(dir.path()), QStringList { QStringLiteral("ovx-qrl.pwd") });
}

void TestStore::firstStoreWrittenStands_data()
{
    QTest::addColumn<int>("writers"); // processes writing at once
    QTest::newRow("one after the other") << 1;
    QTest::newRow("eight at once") << 8;
}

// Two first starts that both found no store: the one that writes first stands, and every later
// write leaves it as it is, however close together they come.
void TestStore::firstStoreWrittenStands()
{
    QFETCH(int, writers);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string store = Path(dir, "ovx-qrl.pwd");
    // With one writer the two writes follow each other in this process, so both results can be
    // compared directly.
    if (writers == 1) {
        QCOMPARE(WriteStore(store, PasswordDigest(kKey, "first")), StoreWrite::Written);
        QCOMPARE(WriteStore(store, PasswordDigest(kKey, "second")), StoreWrite::AnotherFirst);
        QCOMPARE(ContentOf(store), PasswordDigest(kKey, "first"));
    } else {
        // Each writer waits on a pipe, so that all of them write at the same moment; each says
        // by its exit code whether it wrote.
        int go[2];
        // A read on the pipe blocks while any process still holds the write end. The children wait
        // on that, and nothing is ever written into it.
        QCOMPARE(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < writers; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                // The child has closed its own copy of the write end by now; had it kept it, no
                // child would ever see the end of file and all would wait for ever.
                char byte;
                (void)!::read(go[0], &byte, 1);
                // The number in the password gives each writer a digest of its own, so the content
                // shows who won. The child then leaves through _exit, which runs no destructors:
                // the temporary directory must outlive it for the parent.
                const std::string digest = PasswordDigest(kKey, "writer " + std::to_string(i));
                ::_exit(WriteStore(store, digest) == StoreWrite::Written ? 0 : 1);
            }
            QVERIFY(child > 0);
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]); // the end of file starts them all
        int wrote = -1, written = 0;
        for (std::size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            QCOMPARE(::waitpid(children[i], &status, 0), children[i]);
            // A writer ended by a signal fails the check here instead of being counted as one that
            // lost the race.
            QVERIFY(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) {
                ++written;
                wrote = int(i);
            }
        }
        QCOMPARE(written, 1);
        // If writer 3 is the one with exit code 0, wrote is 3 and the file must hold the digest of
        // "writer 3" in full, not a mixture and not a later writer's digest.
        QCOMPARE(ContentOf(store), PasswordDigest(kKey, "writer " + std::to_string(wrote)));
    }
    // Nothing else is left beside it.
    QCOMPARE(QEntriesOf(dir.path()), QStringList { QStringLiteral("ovx-qrl.pwd") });
}

void TestStore::writeGoesWhereTheLinkLeads_data()
{
    // Each row makes, in the test folder, "ovx-qrl.pwd" as the first link of a chain; links
    // name their target relative to their own folder unless it starts with "/".
    QTest::addColumn<QStringList>("links"); // each link in the chain and what it names
    QTest::addColumn<QString>("target"); // where the chain ends, relative to the test folder
    QTest::addColumn<QString>("error"); // empty when the write succeeds
    QTest::newRow("link to an existing file: it stands, nothing is written")
        << QStringList { u"ovx-qrl.pwd"_qs, u"kept/store"_qs } << u"kept/store"_qs << QString();
    // The write goes through the link and creates the file it names; it does not put a regular
    // file in the link's place.
    QTest::newRow("link that leads nowhere: its target is made") << QStringList { u"ovx-qrl.pwd"_qs,
        u"kept/new-store"_qs } << u"kept/new-store"_qs << QString();
    // The second link lies in "kept", so its "final" means kept/final and not a file in the test
    // folder itself.
    QTest::newRow("chain of links: the last target is made")
        << QStringList { u"ovx-qrl.pwd"_qs, u"kept/next"_qs, u"kept/next"_qs, u"final"_qs }
        << u"kept/final"_qs << QString();
    QTest::newRow("absolute link") << QStringList { u"ovx-qrl.pwd"_qs, u"ABSOLUTE/kept/abs"_qs }
                                   << u"kept/abs"_qs << QString();
    QTest::newRow("link to a directory: Access denied")
        << QStringList { u"ovx-qrl.pwd"_qs, u"kept"_qs } << u"kept"_qs << u"Access denied"_qs;
    // kept/a leads back up to ovx-qrl.pwd, so following the chain never ends and the system's own
    // text for ELOOP is expected.
    QTest::newRow("links in a loop")
        << QStringList { u"ovx-qrl.pwd"_qs, u"kept/a"_qs, u"kept/a"_qs, u"../ovx-qrl.pwd"_qs }
        << QString() << QString::fromUtf8(std::strerror(ELOOP));
}

void TestStore::writeGoesWhereTheLinkLeads()
{
    QFETCH(QStringList, links);
    QFETCH(QString, target);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(root.mkdir(u"kept"_qs));
    // This target occurs in one row only and marks it as the case where a store already stands.
    if (target == u"kept/store"_qs)
        QVERIFY(WriteText(root.filePath(target).toStdString(), "old content\n"));
    std::vector<std::pair<std::string, std::string>> made;
    // The list holds pairs of link and named target: four entries make two links, at i = 0 and i =
    // 2.
    for (qsizetype i = 0; i + 1 < links.size(); i += 2) {
        QString named = links[i + 1];
        named.replace(u"ABSOLUTE"_qs, dir.path());
        const std::string link = root.filePath(links[i]).toStdString();
        QCOMPARE(::symlink(named.toStdString().c_str(), link.c_str()), 0);
        made.emplace_back(link, named.toStdString());
    }
    const std::string store = Path(dir, "ovx-qrl.pwd");
    const std::string digest = PasswordDigest(kKey, "secret");

    // Three outcomes: an existing target is kept, a missing one is created, and a row with an
    // error text must throw.
    if (target == u"kept/store"_qs) {
        QCOMPARE(WriteStore(store, digest), StoreWrite::AnotherFirst);
        QCOMPARE(ContentOf(root.filePath(target).toStdString()), std::string("old content\n"));
    } else if (error.isEmpty()) {
        QCOMPARE(WriteStore(store, digest), StoreWrite::Written);
        const std::string written = root.filePath(target).toStdString();
        QCOMPARE(ContentOf(written), digest);
        struct stat info;
        // lstat does not follow links, so the end of the chain has to be a regular file itself and
        // not one more link.
        QCOMPARE(::lstat(written.c_str(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(StoreExists(store));
        QCOMPARE(ReadStore(store), digest);
    } else {
        QCOMPARE(
            ExpectStoreError([&] { WriteStore(store, digest); }, error.toStdString()), kPassed);
    }
    // Every link is still the link it was, and no temporary file is left anywhere.
    for (const auto &[link, named] : made) {
        char buffer[PATH_MAX];
        // readlink does not add a terminating zero, so the string below is built from the returned
        // length.
        const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
        QVERIFY2(length > 0, link.c_str());
        QCOMPARE(std::string(buffer, static_cast<std::size_t>(length)), named);
    }
    // Both folders are searched, because a temporary file could lie beside the first link or
    // beside the final target. Only names with a leading dot are rejected; the others belong to
    // the scene.
    for (const QString &folder : { dir.path(), root.filePath(u"kept"_qs) }) {
        for (const QString &name : QEntriesOf(folder))
            QVERIFY2(!name.startsWith(u'.'), qPrintable(name));
    }
}

void TestStore::unreadableStoreIsAccessDenied()
{
    auto dir = OpenTemporaryDir();
    QVERIFY(dir->isValid());
    const std::string store = Path(*dir, "ovx-qrl.pwd");
    QVERIFY(WriteText(store, PasswordDigest(kKey, "secret")));
    QCOMPARE(::chmod(store.c_str(), 0000), 0);
    // Root may read a file of mode 0000, so the check needs an ordinary user. Finding the store
    // takes only search permission on its folder, which is why it must still count as present
    // while reading it fails.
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
    // mkdir cuts its mode by the creation mask: with 077, 0555 would become 0500 and the
    // unprivileged user could not even enter. The chmod sets the exact bits, readable and
    // searchable but not writable.
    QCOMPARE(::chmod(appDir.c_str(), 0555), 0);
    const std::string store = StorePath(appDir);
    const int result = AsUnprivilegedUser([&] {
        return ExpectStoreError(
            [&] { WriteStore(store, PasswordDigest(kKey, "secret")); }, "Access denied");
    });
    QCOMPARE(result, kPassed);
    // Looked at from the parent after the child has ended, so it shows what really stayed on disk.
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

    // The child mounts over the empty folder in its own namespace. The parent never sees that
    // volume, so its contents are also inspected in the child.
    const int result = InPrivateMountNamespace([&] {
        if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0755")
            != 0)
            return kSkipped;
        // The entries expected after the failed write: none on the read-only volume, the filler
        // alone on the full one.
        std::vector<std::string> before;
        if (readOnly) {
            if (::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return ChildFailure(std::string("remount read-only: ") + std::strerror(errno));
        } else {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return ChildFailure(std::string("create filler: ") + std::strerror(errno));
            const std::string block(4096, 'x');
            // Partial writes also count as progress, so the loop ends only when not a single byte
            // more fits.
            while (::write(fd, block.data(), block.size()) > 0) { }
            // Kept before the close, which may overwrite errno.
            const int fillError = errno;
            ::close(fd);
            // Any other error means the volume is not full, and the check below would then test
            // something else.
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
    // Asked before the comparison, since a skip is not kPassed either and would otherwise be
    // reported as a failure.
    if (result == kSkipped)
        QSKIP("no private mount namespace with tmpfs available here");
    QCOMPARE(result, kPassed);
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
