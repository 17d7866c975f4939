// The password store is a file anyone with access to the client's folder can edit.
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// At most 64 KiB of the store's first line is read; a second file puts the input across that
// bound, so a line end on either side of it is met. Such a file costs some forty short ones under
// the sanitizers, so only inputs whose length is a multiple of 8 take it: still one in eight,
// and a run stays repeatable.
constexpr std::size_t kBlock = 64 * 1024;

// One file for the whole run, made on first use and removed at exit. A plain array, so that it
// is still there when the exit handler runs.
char storeFile[] = "/tmp/quorell-fuzz-store-XXXXXX";

const char *StoreFile()
{
    static const bool made = [] {
        const int fd = ::mkstemp(storeFile);
        if (fd < 0)
            std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(storeFile); });
        return true;
    }();
    (void)made;
    return storeFile;
}

// Overwrites in place and then cuts to length: ext4 flushes a file that was truncated to zero
// and written again when it is closed, which makes each run some ten times slower.
void WriteWhole(const char *path, std::string_view contents)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t done = ::pwrite(
            fd, contents.data() + written, contents.size() - written, static_cast<off_t>(written));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            std::abort();
        written += static_cast<std::size_t>(done);
    }
    if (::ftruncate(fd, static_cast<off_t>(contents.size())) != 0)
        std::abort();
    ::close(fd);
}

// The first line (up to CR or LF) with every byte <= 32 taken off both ends, worked out here
// apart from the code under test. A first line longer than 64 KiB is not a digest and reads
// as nothing.
std::string_view ExpectedStore(std::string_view contents)
{
    std::string_view line = contents.substr(0, contents.find_first_of("\r\n"));
    if (line.size() > kBlock)
        return {};
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32)
        line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32)
        line.remove_suffix(1);
    return line;
}

// A StoreError escaping here is a finding too: the file is there and readable.
void Check(std::string_view contents)
{
    WriteWhole(StoreFile(), contents);
    if (quorell::ReadStore(StoreFile()) != ExpectedStore(contents))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    Check(input);

    if (size % 8 == 0) {
        std::string straddling(kBlock - std::min(size, kBlock) / 2, 'x');
        straddling.append(input);
        Check(straddling);
    }
    return 0;
}
