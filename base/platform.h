#pragma once

// What the client may use beyond POSIX: Linux's extras (PID namespaces, pidfds, pipe2,
// close_range, prctl, clone, renameat2), unless the build asks for the portable branches with
// QUORELL_PORTABLE_POSIX. Those are the branches macOS takes, so that they are compiled and
// tested on Linux as well; only the few calls that exist on Apple's systems alone stay behind
// __APPLE__.
#if defined(__linux__) && !defined(QUORELL_PORTABLE_POSIX)
#define QUORELL_LINUX_EXTRAS 1
#else
#define QUORELL_LINUX_EXTRAS 0
#endif
