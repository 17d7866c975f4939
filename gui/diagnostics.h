#pragma once

#include "store/gate.h"
#include "systools/runner.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <string>

// Why a press or the password store failed, for whoever runs the client with
// QT_LOGGING_RULES="quorell.*=true". Every category is off by default, and nothing secret is
// ever written: no password, mp, application key, device digest, sign-in code or whole reply.
namespace quorell {

Q_DECLARE_LOGGING_CATEGORY(lcPress) // "quorell.press": each stage of a press
Q_DECLARE_LOGGING_CATEGORY(lcChild) // "quorell.child": each program the client runs
Q_DECLARE_LOGGING_CATEGORY(lcStore) // "quorell.store": the password store

// Logs a run: the path and arguments, how it ended, how long it took, how much it wrote, how it
// was contained, and what it said on standard error when that was kept.
void LogRun(const RunReport &report);

// The stages of one press, each logged with its outcome and the time it took.
class PressLog {
public:
    PressLog();
    ~PressLog();
    PressLog(const PressLog &) = delete;
    PressLog &operator=(const PressLog &) = delete;

    void Stage(const char *stage, const QString &outcome);

private:
    QElapsedTimer press_;
    QElapsedTimer stage_;
    int exceptions_;
};

// Runs an operation on the store at path and logs what became of it: the operation's own word
// ("read", "written", ...; nothing when empty), or "refused: Access denied (Permission denied)"
// when it throws a StoreError, which is then passed on.
void LogStore(const std::string &path, const std::function<const char *()> &operation);

// Logs what a step of the start-up gate did to the store at path, in LogStore's words.
void LogGate(const std::string &path, const GateOutcome &outcome);

} // namespace quorell
