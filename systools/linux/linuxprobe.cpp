#include "linuxprobe.h"

#include "base/bytes.h"
#include "base/files.h"

#include <cstdio>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorell {
namespace {

// sysfs attributes are at most a page; a udev database entry is a few lines.
constexpr std::size_t kSysfsCap = 4096;
constexpr std::size_t kUdevCap = 64 * 1024;

// The fixed application key that machine-ids are hashed with, so that the UUID sent is this
// client's own and tells nothing about the machine-id itself.
constexpr std::array<unsigned char, 16> kAppId = { 0xf4, 0x34, 0xd2, 0xbd, 0x35, 0xa1, 0x4d, 0xb4,
    0x91, 0x1e, 0xda, 0x92, 0x12, 0x52, 0x82, 0xea };

constexpr std::string_view kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                        "<plist version=\"1.0\">\n";
constexpr std::string_view kPlistTail = "</plist>\n";

// Up to cap bytes of a regular file; empty when it is missing, unreadable or not a regular
// file (a FIFO or device in the tree must not block or be touched).
std::string ReadCapped(const fs::path &path, std::size_t cap)
{
    const UniqueFd file(OpenRetrying(path.string(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info { };
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    std::string data(cap, '\0');
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ReadRetrying(file.Get(), data.data() + got, cap - got);
        if (n < 0)
            return {}; // a failed read makes the whole value unknown
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

std::string ReadValue(const fs::path &path)
{
    return Trim(ReadCapped(path, kSysfsCap));
}

// Firmware without a real UUID fills the field with all zeros or all ones.
bool IsPlaceholderUuid(std::string_view uuid)
{
    std::string digits;
    for (char c : uuid) {
        if (c != '-')
            digits += c;
    }
    const auto allOf = [&digits](std::string_view set) {
        return digits.find_first_not_of(set) == std::string::npos;
    };
    return allOf("0") || allOf("fF");
}

std::string EscapeXml(std::string_view text)
{
    return EscapeMarkup(text, Markup::Xml);
}

void AppendKeyString(
    std::string &out, std::string_view indent, std::string_view key, std::string_view value)
{
    out.append(indent).append("<key>").append(EscapeXml(key)).append("</key>\n");
    out.append(indent).append("<string>").append(EscapeXml(value)).append("</string>\n");
}

// Compares names the way the kernel numbers them: digit runs by value (nvme2n1 before
// nvme10n1), letter runs shorter first (sdz before sdaa).
bool KernelNameLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitsA = IsAsciiDigit(a[i]);
        const bool digitsB = IsAsciiDigit(b[j]);
        if (digitsA != digitsB)
            return digitsA;
        std::size_t endA = i;
        while (endA < a.size() && IsAsciiDigit(a[endA]) == digitsA)
            ++endA;
        std::size_t endB = j;
        while (endB < b.size() && IsAsciiDigit(b[endB]) == digitsB)
            ++endB;
        std::string_view runA = a.substr(i, endA - i);
        std::string_view runB = b.substr(j, endB - j);
        if (digitsA) {
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
        }
        if (runA.size() != runB.size())
            return runA.size() < runB.size();
        if (runA != runB)
            return runA < runB;
        i = endA;
        j = endB;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b;
}

// nvme0n1 -> nvme0, the controller under /sys/class/nvme; empty for an unexpected name.
std::string NvmeController(std::string_view name)
{
    constexpr std::string_view prefix = "nvme";
    std::size_t end = prefix.size();
    while (end < name.size() && IsAsciiDigit(name[end]))
        ++end;
    return end > prefix.size() ? std::string(name.substr(0, end)) : std::string();
}

// A namespace's device link leads to its controller; with native multipath it leads to the
// subsystem, which may lack the attribute, so the controller under /sys/class/nvme is next.
std::string NvmeAttribute(
    const fs::path &root, const fs::path &block, std::string_view name, const char *attribute)
{
    std::string value = ReadValue(block / "device" / attribute);
    const std::string controller = NvmeController(name);
    if (value.empty() && !controller.empty())
        value = ReadValue(root / "sys/class/nvme" / controller / attribute);
    return value;
}

std::string UdevSerial(const fs::path &root, const fs::path &block)
{
    // "major:minor", checked so that the file name cannot lead out of the udev database.
    const std::string dev = ReadValue(block / "dev");
    const std::size_t colon = dev.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == dev.size()
        || !std::all_of(dev.begin(), dev.end(), [](char c) { return IsAsciiDigit(c) || c == ':'; })
        || dev.find(':', colon + 1) != std::string::npos)
        return {};
    constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
    const std::string data = ReadCapped(root / "run/udev/data" / ("b" + dev), kUdevCap);
    for (const std::string &line : Split(data, '\n')) {
        if (line.starts_with(kKey))
            return Trim(std::string_view(line).substr(kKey.size()));
    }
    return {};
}

std::vector<Disk> DisksOf(const std::vector<Disk> &disks, DiskKind kind)
{
    std::vector<Disk> result;
    std::copy_if(disks.begin(), disks.end(), std::back_inserter(result),
        [kind](const Disk &disk) { return disk.kind == kind; });
    return result;
}

std::string_view DataType(DiskKind kind)
{
    return kind == DiskKind::NVMe ? "SPNVMeDataType" : "SPSerialATADataType";
}

} // namespace

std::string MachineIdUuid(std::string_view machineId)
{
    if (machineId.size() != 32 || !std::all_of(machineId.begin(), machineId.end(), IsHexDigit))
        return {};
    std::array<unsigned char, 16> id {};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<unsigned char>(
            HexValue(machineId[2 * i]) * 16 + HexValue(machineId[2 * i + 1]));

    std::array<unsigned char, EVP_MAX_MD_SIZE> mac {};
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), kAppId.data(), kAppId.size(),
            mac.data(), &macLength)
            == nullptr
        || macLength < 16)
        return {};
    // A random-based (version 4, RFC 4122 variant) UUID, as systemd makes it.
    mac[6] = static_cast<unsigned char>((mac[6] & 0x0f) | 0x40);
    mac[8] = static_cast<unsigned char>((mac[8] & 0x3f) | 0x80);

    std::string uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            uuid += '-';
        uuid += HexDigit(mac[i] >> 4u, true);
        uuid += HexDigit(mac[i], true);
    }
    return uuid;
}

std::string ReadMachineUuid(const fs::path &root)
{
    const std::string dmi = ReadValue(root / "sys/class/dmi/id/product_uuid");
    if (!dmi.empty() && !IsPlaceholderUuid(dmi))
        return UpperAscii(dmi);
    for (const char *file : { "etc/machine-id", "var/lib/dbus/machine-id" }) {
        std::string uuid = MachineIdUuid(ReadValue(root / file));
        if (!uuid.empty())
            return uuid;
    }
    return {};
}

std::vector<Disk> ListDisks(const fs::path &root)
{
    std::vector<Disk> disks;
    std::error_code error;
    fs::directory_iterator entries(root / "sys/block", error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // Only whole disks are listed here, so partitions need no filtering; loop, zram,
        // dm-, md, ram, sr and fd devices never carry these prefixes.
        Disk disk;
        disk.name = entries->path().filename().string();
        if (disk.name.starts_with("nvme"))
            disk.kind = DiskKind::NVMe;
        else if (disk.name.starts_with("sd"))
            disk.kind = DiskKind::Sata;
        else
            continue;
        const fs::path block = entries->path();
        if (ReadValue(block / "removable") == "1")
            continue;
        if (disk.kind == DiskKind::NVMe) {
            disk.model = NvmeAttribute(root, block, disk.name, "model");
            disk.serial = NvmeAttribute(root, block, disk.name, "serial");
        } else {
            disk.model = ReadValue(block / "device/model");
            disk.serial = UdevSerial(root, block);
            if (disk.serial.empty())
                disk.serial = ReadValue(block / "device/serial");
        }
        disks.push_back(std::move(disk));
    }
    std::sort(disks.begin(), disks.end(),
        [](const Disk &a, const Disk &b) { return KernelNameLess(a.name, b.name); });
    return disks;
}

std::string IdentityPlist(std::string_view uuid)
{
    if (uuid.empty())
        return {};
    std::string out(kPlistHead);
    out += "<array>\n\t<dict>\n";
    AppendKeyString(out, "\t\t", "IOObjectClass", "IOPlatformExpertDevice");
    AppendKeyString(out, "\t\t", "IOPlatformUUID", uuid);
    AppendKeyString(out, "\t\t", "IORegistryEntryName", "Linux");
    out += "\t</dict>\n</array>\n";
    out += kPlistTail;
    return out;
}

std::string ProfilerListing(const std::vector<Disk> &disks, DiskKind kind)
{
    const std::vector<Disk> listed = DisksOf(disks, kind);
    if (listed.empty())
        return {};
    std::string out = kind == DiskKind::NVMe ? "NVMExpress:\n\n" : "SATA/SATA Express:\n\n";
    for (const Disk &disk : listed) {
        out.append("    ").append(disk.name).append(":\n\n");
        out.append("      Model: ").append(disk.model).append("\n");
        out.append("      Serial Number: ").append(disk.serial).append("\n");
        out.append("      BSD Name: ").append(disk.name).append("\n\n");
    }
    return out;
}

std::string ProfilerXml(const std::vector<Disk> &disks, DiskKind kind)
{
    const std::vector<Disk> listed = DisksOf(disks, kind);
    std::string out(kPlistHead);
    out += "<array>\n\t<dict>\n";
    AppendKeyString(out, "\t\t", "_dataType", DataType(kind));
    out += "\t\t<key>_items</key>\n";
    if (listed.empty()) {
        out += "\t\t<array/>\n";
    } else {
        out += "\t\t<array>\n";
        for (const Disk &disk : listed) {
            out += "\t\t\t<dict>\n";
            AppendKeyString(out, "\t\t\t\t", "_name", disk.name);
            AppendKeyString(out, "\t\t\t\t", "bsd_name", disk.name);
            AppendKeyString(out, "\t\t\t\t", "device_model", disk.model);
            AppendKeyString(out, "\t\t\t\t", "device_serial", disk.serial);
            out += "\t\t\t</dict>\n";
        }
        out += "\t\t</array>\n";
    }
    out += "\t</dict>\n</array>\n";
    out += kPlistTail;
    return out;
}

bool WriteToStdout(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size()
        && std::fflush(stdout) == 0;
}

} // namespace quorell
