#pragma once

// Stand-ins for the identity tool, the system profiler and curl, written at test time into a
// temporary folder that goes first in PATH. Each prints what its file beside it holds, so a
// test sets a tool's output by writing that file.

#include "base/settings.h"
#include "testing.h"

#include <QTemporaryDir>

namespace quorell::test {

// A temporary folder of scripts that stand in for programs, and of the files they read and
// write.
class ScriptFolder {
public:
    bool Valid() const { return dir_.isValid(); }
    QString Folder() const { return dir_.path(); }
    QString Path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }
    bool WriteScript(const char *name, const QByteArray &script) const
    {
        return WriteFile(Path(name), script, kExecutable);
    }
    QByteArray Read(const char *name) const { return ReadAll(Path(name)); }

private:
    QTemporaryDir dir_;
};

inline const QByteArray kFixtureIdentityOutput
    = "<plist><dict>\n\t<key>IOPlatformUUID</key>\n\t<string>UUID-1</string>\n</dict></plist>\n";

class ToolFixture : public ScriptFolder {
public:
    ToolFixture();
    ~ToolFixture();
    ToolFixture(const ToolFixture &) = delete;
    ToolFixture &operator=(const ToolFixture &) = delete;

    // Points the settings' identity tool and profiler at the stand-ins.
    void UseIn(Settings &settings) const;
    bool SetIdentityOutput(const QByteArray &output);
    bool SetReply(const QByteArray &reply);
    // Replaces a tool with a script of the test's own.
    bool SetScript(const char *tool, const QByteArray &script);
    // Puts back the three stand-ins and their outputs as a new fixture has them.
    bool RestoreDefaults();
    // What the stand-in curl was given at its last run: its arguments, then the pairs of the
    // body it read on its standard input, decoded, each "name=value" on a line of its own.
    // Empty when the file of its arguments is missing (removed before a press that must not
    // reach curl).
    QByteArray CurlRequest() const;

    bool ok = false;
    const QByteArray originalPath;
};

// A stand-in for the identity tool or the profiler that records how it was run: every run
// appends its arguments, each in brackets, as one line to "log", and prints the file
// out/<arguments joined by "_">_ when there is one.
class FakeTool : private ScriptFolder {
public:
    FakeTool();

    bool Ok() const { return ok_; }
    std::string Path() const;
    // Nothing is printed for an argument list without output.
    bool Prints(const QByteArray &joinedArguments, const std::string &output);
    QByteArray Log() const { return Read("log"); }

private:
    bool ok_ = false;
};

} // namespace quorell::test
