// quorell-guard: the first process of the user namespace in which an ordinary user's runs make
// their PID namespaces (systools/guard.h). The client starts it in a new user namespace, writes
// the namespace's id maps while it waits, holds on to the namespace, and closes its standard
// input; it then ends. It does nothing else: it is a program of its own only because a process
// must have run one before its id maps may be written.

#include <cerrno>
#include <unistd.h>

int main()
{
    char byte;
    ssize_t got;
    while ((got = ::read(STDIN_FILENO, &byte, 1)) > 0 || (got < 0 && errno == EINTR)) { }
    return 0;
}
