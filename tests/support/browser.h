#pragma once

// Debian's headless Chromium, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands on descriptor 3 and writes replies on
// 4, each a JSON text ended by a NUL byte), so that a test can load a page, let its scripts run
// and read what the page shows. The browser gets a fresh profile and a HOME of its own in a
// temporary folder, where the test CA is trusted through an NSS database (certutil), as a user
// would trust it: the page is loaded over real, verified HTTPS. Every wait has a deadline, and
// the browser is always ended and reaped.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace quorell::test {

inline constexpr char kChromium[] = "/usr/bin/chromium";

class HeadlessChromium {
public:
    HeadlessChromium() = default;
    ~HeadlessChromium() { Quit(); }
    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    const QString &Error() const { return error_; }
    // What the browser wrote to its standard error, for a failing test's message.
    QByteArray Log() const
    {
        QFile log(dir_.filePath(QStringLiteral("chromium.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll().right(4000) : QByteArray();
    }

    // Trusts caFile, starts the browser on url and attaches to its page.
    bool Start(const QString &caFile, const QString &url)
    {
        if (!dir_.isValid())
            return Fail(QStringLiteral("no temporary folder"));
        const QString home = dir_.filePath(QStringLiteral("home"));
        const QString nssdb = home + QStringLiteral("/.pki/nssdb");
        if (!QDir().mkpath(nssdb))
            return Fail(QStringLiteral("cannot make ") + nssdb);
        const QString db = QStringLiteral("sql:") + nssdb;
        if (!Certutil({ QStringLiteral("-d"), db, QStringLiteral("-N"),
                QStringLiteral("--empty-password") })
            || !Certutil({ QStringLiteral("-d"), db, QStringLiteral("-A"), QStringLiteral("-t"),
                QStringLiteral("C,,"), QStringLiteral("-n"), QStringLiteral("Quorell test CA"),
                QStringLiteral("-i"), caFile }))
            return false;

        // As root the sandbox cannot start; without the background-networking switches the
        // browser keeps trying hosts of its own, which this closed network refuses.
        const QStringList arguments = { QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
            QStringLiteral("--no-proxy-server"), QStringLiteral("--remote-debugging-pipe"),
            QStringLiteral("--user-data-dir=") + dir_.filePath(QStringLiteral("profile")), url };
        if (!Spawn(arguments, home))
            return false;

        const std::optional<QJsonObject> targets
            = Call(QStringLiteral("Target.getTargets"), {}, {});
        if (!targets)
            return false;
        for (const QJsonValue &target : (*targets)[QStringLiteral("targetInfos")].toArray()) {
            if (target[QStringLiteral("type")].toString() != QStringLiteral("page"))
                continue;
            const std::optional<QJsonObject> attached
                = Call(QStringLiteral("Target.attachToTarget"),
                    { { QStringLiteral("targetId"), target[QStringLiteral("targetId")] },
                        { QStringLiteral("flatten"), true } },
                    {});
            if (!attached)
                return false;
            session_ = (*attached)[QStringLiteral("sessionId")].toString();
            return true;
        }
        return Fail(QStringLiteral("the browser has no page"));
    }

    // The value of a JavaScript expression in the page, or nothing (with Error) when it threw
    // or the browser did not answer.
    std::optional<QJsonValue> Evaluate(const QString &expression)
    {
        const std::optional<QJsonObject> result = Call(QStringLiteral("Runtime.evaluate"),
            { { QStringLiteral("expression"), expression },
                { QStringLiteral("returnByValue"), true } },
            session_);
        if (!result)
            return std::nullopt;
        if (result->contains(QStringLiteral("exceptionDetails"))) {
            Fail(QStringLiteral("the expression threw: ")
                + QString::fromUtf8(
                    QJsonDocument((*result)[QStringLiteral("exceptionDetails")].toObject())
                        .toJson(QJsonDocument::Compact)));
            return std::nullopt;
        }
        return (*result)[QStringLiteral("result")][QStringLiteral("value")];
    }

    // Evaluates expression until it gives a non-empty string, for up to timeoutMs.
    QString WaitForText(const QString &expression, int timeoutMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < timeoutMs) {
            const std::optional<QJsonValue> value = Evaluate(expression);
            if (value && !value->toString().isEmpty())
                return value->toString();
            ::usleep(100 * 1000);
        }
        return {};
    }

    // Asks the browser to close, then ends it if it has not gone within 5 s.
    void Quit()
    {
        if (pid_ <= 0)
            return;
        if (toBrowser_ >= 0)
            Call(QStringLiteral("Browser.close"), {}, {}, 2000);
        CloseFd(toBrowser_);
        CloseFd(fromBrowser_);
        for (int waited = 0; waited < 50; ++waited) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ::usleep(100 * 1000);
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
        pid_ = -1;
    }

private:
    bool Fail(const QString &what)
    {
        error_ = what;
        return false;
    }

    static void CloseFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool Certutil(const QStringList &arguments)
    {
        QProcess certutil;
        certutil.setProcessChannelMode(QProcess::MergedChannels);
        certutil.start(QStringLiteral("certutil"), arguments);
        if (!certutil.waitForFinished(30000) || certutil.exitStatus() != QProcess::NormalExit
            || certutil.exitCode() != 0) {
            return Fail(QStringLiteral("certutil %1 failed: %2%3")
                            .arg(arguments.join(QLatin1Char(' ')), certutil.errorString(),
                                QString::fromLocal8Bit(certutil.readAll())));
        }
        return true;
    }

    bool Spawn(const QStringList &arguments, const QString &home)
    {
        int commands[2] = { -1, -1 }; // we write, the browser reads on 3
        int replies[2] = { -1, -1 }; // the browser writes on 4, we read
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
            return Fail(QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno)));
        // The browser's ends move above 4 first, so that placing one on 3 or 4 cannot
        // overwrite the other.
        for (int *end : { &commands[0], &replies[1] }) {
            const int high = ::fcntl(*end, F_DUPFD_CLOEXEC, 10);
            ::close(*end);
            *end = high;
        }

        std::vector<std::string> argv = { kChromium };
        for (const QString &argument : arguments)
            argv.push_back(argument.toStdString());
        std::vector<char *> argvPointers;
        for (std::string &argument : argv)
            argvPointers.push_back(argument.data());
        argvPointers.push_back(nullptr);

        // The machine's environment, with HOME (and so the NSS database) the test's own and no
        // proxy.
        std::vector<std::string> environment;
        for (char **variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "HOME" && name.find("proxy") == std::string::npos
                && name.find("PROXY") == std::string::npos)
                environment.push_back(entry);
        }
        environment.push_back("HOME=" + home.toStdString());
        std::vector<char *> environmentPointers;
        for (std::string &entry : environment)
            environmentPointers.push_back(entry.data());
        environmentPointers.push_back(nullptr);

        const std::string log = dir_.filePath(QStringLiteral("chromium.log")).toStdString();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
        const int failure = posix_spawn(
            &pid_, kChromium, &actions, nullptr, argvPointers.data(), environmentPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(commands[0]);
        ::close(replies[1]);
        toBrowser_ = commands[1];
        fromBrowser_ = replies[0];
        if (failure != 0) {
            pid_ = -1;
            return Fail(QStringLiteral("cannot start %1: %2")
                            .arg(QString::fromLatin1(kChromium),
                                QString::fromLocal8Bit(std::strerror(failure))));
        }
        return true;
    }

    // Sends one command and waits for its reply, passing over the events in between.
    std::optional<QJsonObject> Call(const QString &method, const QJsonObject &params,
        const QString &session, int timeoutMs = 20000)
    {
        const int id = ++lastId_;
        QJsonObject command { { QStringLiteral("id"), id }, { QStringLiteral("method"), method },
            { QStringLiteral("params"), params } };
        if (!session.isEmpty())
            command.insert(QStringLiteral("sessionId"), session);
        QByteArray message = QJsonDocument(command).toJson(QJsonDocument::Compact);
        message.append('\0');
        for (qsizetype written = 0; written < message.size();) {
            const ssize_t put = ::write(toBrowser_, message.constData() + written,
                static_cast<std::size_t>(message.size() - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                Fail(QStringLiteral("the browser stopped reading its commands"));
                return std::nullopt;
            }
            written += put;
        }
        QElapsedTimer elapsed;
        elapsed.start();
        for (;;) {
            const qsizetype end = pending_.indexOf('\0');
            if (end >= 0) {
                const QJsonObject reply = QJsonDocument::fromJson(pending_.left(end)).object();
                pending_.remove(0, end + 1);
                if (reply[QStringLiteral("id")].toInt() != id)
                    continue;
                if (reply.contains(QStringLiteral("error"))) {
                    Fail(method + QStringLiteral(" failed: ")
                        + QString::fromUtf8(QJsonDocument(reply[QStringLiteral("error")].toObject())
                                                .toJson(QJsonDocument::Compact)));
                    return std::nullopt;
                }
                return reply[QStringLiteral("result")].toObject();
            }
            const qint64 left = timeoutMs - elapsed.elapsed();
            pollfd ready { fromBrowser_, POLLIN, 0 };
            const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0) {
                Fail(method + QStringLiteral(": no reply from the browser"));
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t got = ::read(fromBrowser_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                Fail(method + QStringLiteral(": the browser has gone"));
                return std::nullopt;
            }
            pending_.append(buffer, got);
        }
    }

    QTemporaryDir dir_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int lastId_ = 0;
    QByteArray pending_;
    QString session_;
    QString error_;
};

} // namespace quorell::test
