#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What the Linux stand-ins for the identity tool and the system profiler read and print.
// Every reader takes the filesystem root ("/" in the programs, a fake tree in tests), never
// throws, and treats a missing, unreadable or odd file as absent.
namespace quorell {

enum class DiskKind { Sata, NVMe };

struct Disk {
    std::string name; // as in /sys/block, e.g. nvme0n1 or sda
    DiskKind kind = DiskKind::Sata;
    std::string model;
    std::string serial; // empty when the system does not tell it
};

// The UUID of a 32-hex-digit machine-id, upper case, 8-4-4-4-12. Not the machine-id itself:
// that one must not leave the machine, so this is an application-specific UUID derived from
// it the way systemd's sd_id128_get_machine_app_specific() does. Empty when machineId is
// not 32 hex digits.
std::string MachineIdUuid(std::string_view machineId);

// The machine's UUID: the DMI product UUID when readable and meaningful, else the UUID of
// /etc/machine-id, else of /var/lib/dbus/machine-id. Empty when there is none.
std::string ReadMachineUuid(const std::filesystem::path &root);

// The whole, fixed SATA and NVMe disks, sorted the way the kernel numbers them.
std::vector<Disk> ListDisks(const std::filesystem::path &root);

// The identity tool's XML property list with uuid as IOPlatformUUID; empty for an empty uuid.
std::string IdentityPlist(std::string_view uuid);

// The profiler's plain listing of the disks of one kind; empty when there is none.
std::string ProfilerListing(const std::vector<Disk> &disks, DiskKind kind);

// The profiler's XML property list of the disks of one kind, each with its device_serial.
std::string ProfilerXml(const std::vector<Disk> &disks, DiskKind kind);

// Writes text to standard output; false when not all of it got there.
bool WriteToStdout(std::string_view text);

} // namespace quorell
