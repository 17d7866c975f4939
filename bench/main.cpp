// The benchmarks: the client against floors that do the same work with nothing else, side
// by side in one run.
//   quorell-bench            # every figure
//   quorell-bench 1 3        # only these
// Exits with 1 when a figure misses its target, 2 when a measurement could not be made.

#include "bench/figures.h"
#include "gui/application.h"
#include "gui/waitcursor.h"
#include "support/testing.h"
#include "systools/guard.h"

#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace {

constexpr int kFigures = 7;

QtMessageHandler defaultHandler = nullptr;

// Drops two notes the offscreen platform prints on every window and every start, which would
// bury the table; everything else is shown.
void QuietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QStringLiteral("This plugin does not support propagateSizeHints"))
        || message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    // As the client does at its start: the press's children are told to the guard.
    quorell::GuardChildren(quorell::test::GuardProgram());
    defaultHandler = qInstallMessageHandler(QuietHandler);
    // The client's windows here and in the programs started for figure 2 draw off screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    quorell::TApplication application(argc, argv);
    const quorell::WaitCursorModule waitCursor;

    std::set<int> chosen;
    for (int i = 1; i < argc; ++i) {
        const int figure = std::atoi(argv[i]);
        if (figure < 1 || figure > kFigures) {
            std::fprintf(stderr, "usage: %s [1|2|3|4|5|6|7]...\n", argv[0]);
            return 2;
        }
        chosen.insert(figure);
    }
    const auto wanted = [&](int figure) { return chosen.empty() || chosen.count(figure) > 0; };

    using Measure = std::vector<quorell::bench::Figure> (*)();
    const Measure measures[kFigures] = { quorell::bench::PressFigures,
        quorell::bench::StartupFigures, quorell::bench::CrcFigures, quorell::bench::RunnerFigures,
        quorell::bench::EndlessReplyFigures, quorell::bench::WebFigures,
        quorell::bench::AttackerFigures };
    bool allPassed = true;
    char today[32] = "";
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::printf(
        "%s, %d processors; medians of alternating runs\n\n", today, QThread::idealThreadCount());
    quorell::bench::PrintHeader();
    try {
        for (int figure = 1; figure <= kFigures; ++figure) {
            if (!wanted(figure))
                continue;
            for (const quorell::bench::Figure &result : measures[figure - 1]()) {
                quorell::bench::PrintFigure(result);
                allPassed = allPassed && result.Passed();
            }
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return allPassed ? 0 : 1;
}
