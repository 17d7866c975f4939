#pragma once

// What many tests share: byte strings that QCOMPARE shows byte for byte, files written for a
// test, and the PATH put back however a test ends.

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QMetaType>
#include <QString>

#include <cstddef>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(std::string)

namespace quorell::test {

// A path as the bytes the file system takes.
std::string Local(const QString &path);

// Shown byte for byte by QCOMPARE when they differ.
QByteArray Shown(const std::string &bytes);
QByteArrayList Shown(const std::vector<std::string> &list);

// Every byte value, over and over, so that a lost or moved block shows.
std::string Pattern(std::size_t size);

inline constexpr QFile::Permissions kReadable
    = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
inline constexpr QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner
    | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Writes content as the whole file, with these permissions.
bool WriteFile(
    const QString &path, const QByteArray &content, QFile::Permissions permissions = kReadable);

// The whole file; empty when it cannot be read.
QByteArray ReadAll(const QString &path);

// Whether the read-failure shim (readfault.cpp) is preloaded into this process: then reads of
// a file named "...read-fails-after-N..." fail with EIO past its first N bytes.
bool ReadFaultShimLoaded();

// A temporary path in single quotes, for a shell script (such paths hold no quote).
QByteArray ShellQuoted(const QString &path);

// The names in a directory, sorted, without "." and "..". Plain POSIX, so that checks running
// in a child process can use it too.
std::vector<std::string> EntriesOf(const std::string &directory);

// Makes in folder the entries that stand where a file is expected: "file" (a plain file),
// "directory", "fifo", and the symbolic links "link-to-file", "dangling-link" (to "nowhere"),
// "link-to-directory" and "link-to-zero" (to /dev/zero). False when one could not be made.
bool MakeOddEntries(const QString &folder);

// The guard program the build made (quorell-guard), as the client finds it beside itself.
std::string GuardProgram();

// Puts PATH back as it was, however the test ends.
class PathGuard {
public:
    PathGuard();
    ~PathGuard();
    PathGuard(const PathGuard &) = delete;
    PathGuard &operator=(const PathGuard &) = delete;

private:
    bool wasSet_;
    QByteArray saved_;
};

} // namespace quorell::test
