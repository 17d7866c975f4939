#include "toolfixture.h"

#include <QDir>

namespace quorell::test {
namespace {

const QByteArray kIdentityScript = "#!/bin/sh\ncat \"$(dirname \"$0\")/identity-output\"\n";
const QByteArray kProfilerScript = "#!/bin/sh\nexit 0\n";
// Records its arguments and standard input, and prints the reply.
const QByteArray kCurlScript
    = "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/curl-args\"\n"
      "cat > \"$d/stdin\"\ncat \"$d/reply\"\n";

} // namespace

ToolFixture::ToolFixture()
    : originalPath(qgetenv("PATH"))
{
    ok = Valid() && RestoreDefaults();
    // The old PATH stays behind the folder because the scripts themselves need cat and dirname
    // from it.
    qputenv("PATH", QFile::encodeName(Folder()) + ':' + originalPath);
}

ToolFixture::~ToolFixture()
{
    qputenv("PATH", originalPath);
}

void ToolFixture::UseIn(Settings &settings) const
{
    settings.identityTool = Path("identity").toStdString();
    settings.profilerTool = Path("profiler").toStdString();
}

bool ToolFixture::SetIdentityOutput(const QByteArray &output)
{
    return WriteFile(Path("identity-output"), output);
}

bool ToolFixture::SetReply(const QByteArray &reply)
{
    return WriteFile(Path("reply"), reply);
}

bool ToolFixture::SetScript(const char *tool, const QByteArray &script)
{
    return WriteScript(tool, script);
}

bool ToolFixture::RestoreDefaults()
{
    return SetIdentityOutput(kFixtureIdentityOutput) && SetReply("1|ok")
        && SetScript("identity", kIdentityScript) && SetScript("profiler", kProfilerScript)
        && SetScript("curl", kCurlScript);
}

QByteArray ToolFixture::CurlRequest() const
{
    QByteArray request = Read("curl-args");
    if (request.isEmpty())
        return request;
    // Splitting comes before decoding, so an encoded & stays inside its value, and + becomes a
    // space before percent decoding, so %2B survives as a plus: a=1%2B2+3 becomes a=1+2 3.
    for (QByteArray pair : Read("stdin").split('&')) {
        pair.replace('+', ' ');
        request += QByteArray::fromPercentEncoding(pair) + '\n';
    }
    return request;
}

FakeTool::FakeTool()
{
    QDir(Folder()).mkpath(QStringLiteral("out"));
    // The shell's printf repeats its format for each argument, so arguments a and b give the log
    // line [a][b] and the key a_b_, which is the file name Prints writes for a_b.
    ok_ = Valid()
        && WriteScript("tool",
            "#!/bin/sh\n"
            "here="
                + ShellQuoted(Folder())
                + "\n"
                  "for argument do printf '[%s]' \"$argument\"; done >> \"$here/log\"\n"
                  "echo >> \"$here/log\"\n"
                  "key=$(printf '%s_' \"$@\")\n"
                  "if [ -f \"$here/out/$key\" ]; then cat \"$here/out/$key\"; fi\n");
}

std::string FakeTool::Path() const
{
    // Qualified because this class's own Path() hides the one that takes a name.
    return Local(ScriptFolder::Path("tool"));
}

bool FakeTool::Prints(const QByteArray &joinedArguments, const std::string &output)
{
    return output.empty()
        || WriteFile(Folder() + QStringLiteral("/out/") + QString::fromUtf8(joinedArguments) + u'_',
            Shown(output));
}

} // namespace quorell::test
