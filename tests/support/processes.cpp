#include "processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

namespace quorell::test {

bool Alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::vector<pid_t> RunningWith(const QByteArray &marker)
{
    std::vector<pid_t> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&number));
        QFile cmdline(proc.filePath(entry) + QStringLiteral("/cmdline"));
        if (number && pid != ::getpid() && cmdline.open(QIODevice::ReadOnly)
            && cmdline.readAll().contains(marker) && Alive(pid))
            found.push_back(pid);
    }
    return found;
}

bool HasZombieChild()
{
    siginfo_t info {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

QList<QByteArray> ChildrenNames()
{
    QList<QByteArray> names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task) + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &child : children.readAll().split(' ')) {
            if (child.trimmed().isEmpty())
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(child.trimmed())));
            names << (comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : child.trimmed());
        }
    }
    return names;
}

bool GoneWithin(pid_t pid, int milliseconds)
{
    QElapsedTimer waited;
    waited.start();
    while (Alive(pid)) {
        if (waited.elapsed() > milliseconds)
            return false;
        QThread::msleep(5);
    }
    return true;
}

qint64 StatusKb(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

bool ResetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5\n") == 2;
}

} // namespace quorell::test
