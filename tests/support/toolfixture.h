#pragma once

// Stand-ins for the identity tool, the system profiler and curl, written at test time into a
// temporary folder that goes first in PATH. Each prints what its file beside it holds, so a
// test sets a tool's output by writing that file.

#include "base/settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace quorell::test {

inline bool WriteFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return false;
    file.close();
    return !executable
        || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline const QByteArray kFixtureIdentityOutput
    = "<plist><dict>\n\t<key>IOPlatformUUID</key>\n\t<string>UUID-1</string>\n</dict></plist>\n";

class ToolFixture {
public:
    ToolFixture()
        : originalPath(qgetenv("PATH"))
    {
        ok = dir.isValid() && SetIdentityOutput(kFixtureIdentityOutput) && SetReply("1|ok")
            && WriteFile(
                Path("identity"), "#!/bin/sh\ncat \"$(dirname \"$0\")/identity-output\"\n", true)
            && WriteFile(Path("profiler"), "#!/bin/sh\nexit 0\n", true)
            && WriteFile(Path("curl"),
                "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/curl-args\"\n"
                "cat > \"$d/stdin\"\ncat \"$d/reply\"\n",
                true);
        qputenv("PATH", QFile::encodeName(Folder()) + ':' + originalPath);
    }
    ~ToolFixture() { qputenv("PATH", originalPath); }
    ToolFixture(const ToolFixture &) = delete;
    ToolFixture &operator=(const ToolFixture &) = delete;

    QString Folder() const { return dir.path(); }
    // Points the settings' identity tool and profiler at the stand-ins.
    void UseIn(Settings &settings) const
    {
        settings.identityTool = Path("identity").toStdString();
        settings.profilerTool = Path("profiler").toStdString();
    }
    QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    bool SetIdentityOutput(const QByteArray &output)
    {
        return WriteFile(Path("identity-output"), output);
    }
    bool SetReply(const QByteArray &reply) { return WriteFile(Path("reply"), reply); }
    // Replaces a tool with a script of the test's own.
    bool SetScript(const char *tool, const QByteArray &script)
    {
        return WriteFile(Path(tool), script, true);
    }
    QByteArray CurlArguments() const
    {
        QFile file(Path("curl-args"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool ok = false;
    const QByteArray originalPath;

private:
    QTemporaryDir dir;
};

} // namespace quorell::test
