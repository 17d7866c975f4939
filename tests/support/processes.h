#pragma once

// What a test can tell about other processes and about its own memory, from /proc.

#include <QByteArray>
#include <QtGlobal>

#include <sys/types.h>

#include <vector>

namespace quorell::test {

// Whether pid still runs: a zombie, or a process that is gone, does not.
bool Alive(pid_t pid);

// Whether pid ends within the time: a killed process whose parent died is reaped by whoever
// adopts it, so its end shows a moment later.
bool GoneWithin(pid_t pid, int milliseconds);

// The guards a client runs: the processes named "quorell-guard" started for it (their command
// line names the client) that have not ended.
std::vector<pid_t> GuardsOf(pid_t client);

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB; -1 when it cannot be read.
qint64 StatusKb(const QByteArray &key);

// Brings the peak (VmHWM) down to what is resident now, so that a later peak measures what
// came after.
bool ResetPeakMemory();

} // namespace quorell::test
