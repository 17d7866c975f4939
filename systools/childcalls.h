#pragma once

// The system calls of the client's children between clone and exec, and of the runs' PID
// namespace's first process all its life: they share the client's memory, and may touch neither
// the C library's state nor the sanitizers' (Linux's extras only).

#include "base/platform.h"

#if QUORELL_LINUX_EXTRAS

#include <cerrno>
#include <cstdint>

namespace quorell {

// The kernel's struct sigaction; all zero is SIG_DFL with no flags and no mask.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
inline constexpr unsigned long kSigsetBytes = 8;

// The children, from clone to exec: system calls only (no libc state, no sanitizer hooks), on
// stacks of their own.
#if defined(__clang__)
#define QUORELL_SYSCALLS_ONLY __attribute__((no_sanitize("address", "undefined"), noinline))
#else
#define QUORELL_SYSCALLS_ONLY __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))
#endif

QUORELL_SYSCALLS_ONLY inline long Call(long result, long &error)
{
    error = result < 0 ? errno : 0;
    return result;
}

// A system call made without the C library, which would set errno: the namespace's first
// process runs beside the client, and errno belongs to a thread of the client's. The result,
// or minus the error.
__attribute__((always_inline)) inline long Raw(
    long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

template <typename T> __attribute__((always_inline)) inline long Address(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}

} // namespace quorell

#endif
