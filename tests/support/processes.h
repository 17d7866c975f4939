#pragma once

// What a test can tell about other processes and about its own memory, from /proc.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <sys/types.h>

#include <vector>

namespace quorell::test {

// Whether pid still runs: a zombie, or a process that is gone, does not.
bool Alive(pid_t pid);

// Whether pid ends within the time: a killed process whose parent died is reaped by whoever
// adopts it, so its end shows a moment later.
bool GoneWithin(pid_t pid, int milliseconds);

// The processes that run (zombies apart) whose command line, its arguments joined by NUL bytes,
// holds marker: a test's temporary folder, when what it runs is started by paths inside it.
std::vector<pid_t> RunningWith(const QByteArray &marker);

// Shell words that set $self to the shell's own process id as the test knows it, from inside
// a run's PID namespace too (where "$$" is the namespace's own number): /proc is the test's.
inline constexpr char kReadOwnPid[] = "read -r self rest < /proc/self/stat";

// Whether this process has a child that has ended and waits to be reaped (looked at, not
// reaped).
bool HasZombieChild();

// The names (as ps shows them) of this process's children, those of every thread of it.
QList<QByteArray> ChildrenNames();

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB; -1 when it cannot be read.
qint64 StatusKb(const QByteArray &key);

// Brings the peak (VmHWM) down to what is resident now, so that a later peak measures what
// came after.
bool ResetPeakMemory();

} // namespace quorell::test
