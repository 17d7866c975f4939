/*
 * Runs a check in a forked child and turns the child's end into one int: the check's own code,
 * kFailed for an exception, 128 plus the number for a signal, or -1 when fork fails. Only root
 * takes this path through AsUnprivilegedUser.
 */
#include "unprivileged.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorell::test {

int ChildFailure(const std::string &what)
{
    std::fprintf(stderr, "check in child process failed: %s\n", what.c_str());
    return kFailed;
}

int RunInChild(const std::function<int()> &check)
{
    // Fork copies unwritten stdio buffers, so text left here could be printed twice if the child
    // flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = kFailed;
        try {
            code = check();
        } catch (...) {
            code = ChildFailure("unexpected exception");
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AsUnprivilegedUser(const std::function<int()> &check)
{
    if (::geteuid() != 0)
        return check();
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd *nobody = ::getpwnam("nobody")) { // looked up before fork: NSS may lock
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    return RunInChild([&] {
        // Groups go first: after setuid the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return ChildFailure(std::string("cannot become nobody: ") + std::strerror(errno));
        return check();
    });
}

} // namespace quorell::test
