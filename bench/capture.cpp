// Captures the output of `head -c BYTES /dev/zero` with the client's command runner and
// nothing else, and prints "<bytes captured> <resident KiB before> <peak resident KiB>": the
// peak counts from just before the capture.
//   quorell-bench-capture BYTES

#include "systools/runner.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB.
long StatusKb(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BYTES\n", argv[0]);
        return 2;
    }
    const std::string head = quorell::FindProgram("head");
    // Brings the peak down to what is resident now, so that it measures the capture alone.
    std::ofstream("/proc/self/clear_refs") << "5\n";
    const long before = StatusKb("VmRSS:");
    const std::string output = quorell::RunCommand(head, { "-c", argv[1], "/dev/zero" });
    const long peak = StatusKb("VmHWM:");
    std::printf("%zu %ld %ld\n", output.size(), before, peak);
    return output.empty() ? 1 : 0;
}
