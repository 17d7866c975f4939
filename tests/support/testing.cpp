/*
 * Helpers for tests that touch the file system, the environment and raw bytes. Paths arrive as
 * QString and pass through Local or QFile::encodeName before POSIX calls or shell text see them.
 * WriteFile and MakeOddEntries return false on failure, while ReadAll and EntriesOf return an
 * empty result, which looks the same as an empty file or directory.
 */
#include "testing.h"

#include <QtGlobal>

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorell::test {

bool ReadFaultShimLoaded()
{
    return ::dlsym(RTLD_DEFAULT, "quorell_readfault_loaded") != nullptr;
}

std::string Local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

QByteArray Shown(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes);
}

QByteArrayList Shown(const std::vector<std::string> &list)
{
    QByteArrayList shown;
    for (const std::string &item : list)
        shown << Shown(item);
    return shown;
}

std::string Pattern(std::size_t size)
{
    std::string out(size, '\0');
    // Since 131 is odd, i * 131 runs through all 256 byte values before repeating, and i / 251
    // adds one more after each 251 bytes. Bytes 0, 1 and 2 are 0, 131 and 6; byte 251 is 114. A
    // block displaced by exactly 256 bytes therefore still differs.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

bool WriteFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return false;
    file.close();
    // Set explicitly, since the umask limits a new file's mode and an existing file keeps its old
    // one.
    return file.setPermissions(permissions);
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ShellQuoted(const QString &path)
{
    return '\'' + QFile::encodeName(path) + '\'';
}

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

bool MakeOddEntries(const QString &folder)
{
    const auto at
        = [&folder](const char *name) { return Local(folder + u'/' + QString::fromLatin1(name)); };
    // Stops at the first failure. mkdir, symlink and mkfifo refuse a name that exists, so folder
    // must not hold these entries yet.
    return ::mkdir(at("directory").c_str(), 0755) == 0
        && WriteFile(QString::fromStdString(at("file")), "plain file, not executable")
        && ::symlink(at("file").c_str(), at("link-to-file").c_str()) == 0
        && ::symlink(at("nowhere").c_str(), at("dangling-link").c_str()) == 0
        && ::symlink(at("directory").c_str(), at("link-to-directory").c_str()) == 0
        && ::mkfifo(at("fifo").c_str(), 0600) == 0
        && ::symlink("/dev/zero", at("link-to-zero").c_str()) == 0;
}

std::string GuardProgram()
{
    return QUORELL_GUARD_PROGRAM;
}

PathGuard::PathGuard()
    : wasSet_(qEnvironmentVariableIsSet("PATH"))
    , saved_(qgetenv("PATH"))
{
}

PathGuard::~PathGuard()
{
    // qgetenv gives an empty array for both an unset and an empty PATH, so wasSet_ tells them
    // apart.
    if (wasSet_)
        qputenv("PATH", saved_);
    else
        qunsetenv("PATH");
}

} // namespace quorell::test
