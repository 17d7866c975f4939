// Stands in for the system profiler on Linux: lists the machine's SATA or NVMe disks, plain or
// as an XML property list, in the forms the client reads.
#include "systools/linux/linuxprobe.h"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageError = 2;

std::optional<quorell::DiskKind> KindOf(std::string_view dataType)
{
    if (dataType == "SPSerialATADataType")
        return quorell::DiskKind::Sata;
    if (dataType == "SPNVMeDataType")
        return quorell::DiskKind::NVMe;
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool xml = args.size() == 2 && args.front() == "-XML";
    if (xml)
        args.erase(args.begin());
    const std::optional<quorell::DiskKind> kind
        = args.size() == 1 ? KindOf(args.front()) : std::nullopt;
    if (!kind)
        return kUsageError;

    try {
        const std::vector<quorell::Disk> disks = quorell::ListDisks("/");
        const std::string out
            = xml ? quorell::ProfilerXml(disks, *kind) : quorell::ProfilerListing(disks, *kind);
        return quorell::WriteToStdout(out) ? 0 : 1;
    } catch (const std::exception &) {
        return 1;
    }
}
