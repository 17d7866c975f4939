#include "diagnostics.h"

#include "qtext.h"
#include "store/store.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace quorell {

Q_LOGGING_CATEGORY(lcPress, "quorell.press", QtWarningMsg)
Q_LOGGING_CATEGORY(lcChild, "quorell.child", QtWarningMsg)
Q_LOGGING_CATEGORY(lcStore, "quorell.store", QtWarningMsg)

namespace {

// An argument as a shell would need it, so that the logged line can be read back exactly.
QString Quoted(const std::string &argument)
{
    const QString text = FromUtf8(argument);
    // The test for empty comes first because all_of is true of no characters; an empty argument
    // must show as ''.
    const bool plain = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.isLetterOrNumber() || QStringLiteral("-_./=:@%+,").contains(c);
    });
    if (plain)
        return text;
    QString quoted = text;
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

void LogRun(const RunReport &report)
{
    if (!lcChild().isInfoEnabled())
        return;
    const RunResult &result = report.result;
    QString command = Quoted(result.path.empty() ? std::string(report.program) : result.path);
    for (const std::string &argument : report.arguments)
        command += u' ' + Quoted(argument);
    qCInfo(lcChild).noquote() << command << "->" << FromUtf8(report.ended) << "after"
                              << result.duration.count() << "ms," << result.outputBytes
                              << "bytes of output";
    if (!result.containment.empty())
        qCInfo(lcChild).noquote() << FromUtf8(report.program) << "ran"
                                  << FromUtf8(result.containment);
    if (!report.input.empty())
        qCInfo(lcChild).noquote() << FromUtf8(report.program)
                                  << "read on its standard input:" << FromUtf8(report.input);
    // The first line is the program's own error text; curl follows it with advice.
    const QString said = FromUtf8(result.errorOutput).trimmed().section(u'\n', 0, 0).trimmed();
    if (!said.isEmpty())
        qCInfo(lcChild).noquote() << FromUtf8(report.program) << "said:" << said;
}

PressLog::PressLog()
    : exceptions_(std::uncaught_exceptions())
{
    press_.start();
    stage_.start();
    qCInfo(lcPress) << "press started";
}

PressLog::~PressLog()
{
    // Compared with the count taken at construction, not with zero, so a press begun while another
    // exception unwinds is not taken for a failed one.
    const bool byError = std::uncaught_exceptions() > exceptions_;
    qCInfo(lcPress).noquote() << (byError ? "press ended by an error after" : "press ended after")
                              << press_.elapsed() << "ms";
}

void PressLog::Stage(const char *stage, const QString &outcome)
{
    // restart() also sets the clock back to zero: stages ending 200 and 500 ms into the press log
    // 200 and 300.
    qCInfo(lcPress).noquote() << stage << "->" << outcome << "after" << stage_.restart() << "ms";
}

void LogStore(const std::string &path, const std::function<const char *()> &operation)
{
    const char *done = nullptr;
    try {
        done = operation();
    } catch (const StoreError &error) {
        const QString why = QString::fromLocal8Bit(std::strerror(error.Error()));
        qCInfo(lcStore).noquote() << "store" << FromUtf8(path) << "refused:" << error.what()
                                  << u'(' + why + u')';
        throw;
    }
    if (done != nullptr && *done != '\0')
        qCInfo(lcStore).noquote() << "store" << FromUtf8(path) << done;
}

void LogGate(const std::string &path, const GateOutcome &outcome)
{
    if (outcome.storeDid.empty())
        return;
    // Zero means there is no system error to explain, so the line carries no reason in brackets.
    if (outcome.readError == 0) {
        qCInfo(lcStore).noquote() << "store" << FromUtf8(path) << FromUtf8(outcome.storeDid);
        return;
    }
    const QString why = QString::fromLocal8Bit(std::strerror(outcome.readError));
    qCInfo(lcStore).noquote() << "store" << FromUtf8(path)
                              << FromUtf8(outcome.storeDid) + u" (" + why + u')';
}

} // namespace quorell
