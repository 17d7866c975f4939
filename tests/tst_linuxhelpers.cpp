/*
 * Checks how a machine's UUID and its disk listings are read from sysfs, the machine-id files and
 * the udev database, and that the client's parsers read the resulting text back. Most tests build
 * a fake root in a temporary directory and hand its path to ReadMachineUuid or ListDisks; what
 * those return goes on through IdentityPlist, ProfilerListing or ProfilerXml to ParsePlatformUUID
 * or ParseDiskSerial. Others run programs as child processes and compare exit code and standard
 * output. The tree builders check with QVERIFY, which on failure returns from the builder alone,
 * so several tests ask currentTestFailed before they read the tree.
 */
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "support/testing.h"
#include "support/unprivileged.h"

#include "signin/probe.h"
#include "systools/linux/linuxprobe.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;

namespace {

// The helpers' own application key, as systemd-id128 takes it.
constexpr auto kAppId = "f434d2bd35a14db4911eda92125282ea";

// toStdString gives UTF-8, and on Linux a std::filesystem path keeps those bytes unchanged.
std::filesystem::path FsPath(const QString &path)
{
    return std::filesystem::path(path.toStdString());
}

// Missing parent directories are made first, and a file already there is truncated. The path may
// run through links made earlier, so writing to sys/block/sda/device/serial lands in the SCSI
// device's directory.
void WriteFile(const QDir &root, const QString &relative, const QByteArray &content)
{
    const QString path = root.filePath(relative);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

// A symbolic link at relative pointing at target, as sysfs links its entries.
void Link(const QDir &root, const QString &relative, const QString &target)
{
    const QString path = root.filePath(relative);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // The target is stored as given and need not exist. A relative one is resolved from the
    // directory the link sits in, not from root. QFile::link does not replace an existing entry,
    // so linking the same name twice fails the test.
    QVERIFY2(QFile::link(target, path), qPrintable(path));
}

// An NVMe namespace under controller ctrl, laid out as the kernel does: the block entry links
// into the device tree, and the namespace's device link leads to the controller.
void AddNvmeDisk(const QDir &root, const QString &name, const QString &ctrl,
    const QByteArray &serial, const QByteArray &model = "Fake NVMe SSD")
{
    const QString controller = QStringLiteral("sys/devices/pci0000:00/nvme/") + ctrl;
    const QString disk = controller + QLatin1Char('/') + name;
    WriteFile(root, controller + QStringLiteral("/serial"), serial + "\n");
    WriteFile(root, controller + QStringLiteral("/model"), model + "\n");
    WriteFile(root, disk + QStringLiteral("/removable"), "0\n");
    WriteFile(root, disk + QStringLiteral("/dev"), "259:0\n");
    // Resolved from the disk's own directory: for nvme0n1, two steps up from nvme/nvme0/nvme0n1 is
    // nvme, and from there nvme0 is the controller that holds serial and model.
    Link(root, disk + QStringLiteral("/device"), QStringLiteral("../../") + ctrl);
    Link(root, QStringLiteral("sys/block/") + name,
        QStringLiteral("../devices/pci0000:00/nvme/") + ctrl + QLatin1Char('/') + name);
    // A second namespace on the same controller finds the link already made, and making it again
    // would fail. The check follows the link, which works because the controller's directory was
    // created above.
    if (!QFileInfo::exists(root.filePath(QStringLiteral("sys/class/nvme/") + ctrl)))
        Link(root, QStringLiteral("sys/class/nvme/") + ctrl,
            QStringLiteral("../../devices/pci0000:00/nvme/") + ctrl);
}

// A SCSI disk whose serial sits in the udev database under its major:minor; udevData null
// leaves the database without an entry.
void AddScsiDisk(const QDir &root, const QString &name, const QByteArray &dev,
    const QByteArray &udevData, const QByteArray &removable = "0")
{
    // The disk's name is part of the device path, so that two disks do not share one model file.
    const QString scsi
        = QStringLiteral("sys/devices/pci0000:00/ata1/host0/") + name + QStringLiteral("/0:0:0:0");
    const QString disk = scsi + QStringLiteral("/block/") + name;
    WriteFile(root, scsi + QStringLiteral("/model"), "Fake SATA SSD    \n");
    WriteFile(root, disk + QStringLiteral("/removable"), removable + "\n");
    WriteFile(root, disk + QStringLiteral("/dev"), dev + "\n");
    // From 0:0:0:0/block/sda three steps up is the directory above 0:0:0:0, so the link leads back
    // to the SCSI device that holds the model.
    Link(root, disk + QStringLiteral("/device"), QStringLiteral("../../../0:0:0:0"));
    Link(root, QStringLiteral("sys/block/") + name,
        QStringLiteral("../devices/pci0000:00/ata1/host0/") + name
            + QStringLiteral("/0:0:0:0/block/") + name);
    // Null is not the same as empty here: an empty but non-null array would still write an entry.
    // The entry is named after the number, b8:0 for a dev of 8:0, so disks with udev data need
    // distinct numbers.
    if (!udevData.isNull())
        WriteFile(root, QStringLiteral("run/udev/data/b") + QString::fromLatin1(dev), udevData);
}

// A virtual block device, with nothing but the attributes every block device has.
void AddVirtualDisk(const QDir &root, const QString &name)
{
    const QString disk = QStringLiteral("sys/devices/virtual/block/") + name;
    // There is no device link, and so no model or serial to be found.
    WriteFile(root, disk + QStringLiteral("/removable"), "0\n");
    WriteFile(root, disk + QStringLiteral("/dev"), "7:0\n");
    Link(root, QStringLiteral("sys/block/") + name,
        QStringLiteral("../devices/virtual/block/") + name);
}

// Serials the fake disks carry, so that a listing tells which disk came first.
QByteArray SerialOf(const QString &name)
{
    return "SN-" + name.toLatin1();
}

struct ToolRun {
    // Stays -1 unless the program ended normally. A normal exit on Linux gives 0 to 255, so a
    // helper that did not run cannot pass for one that returned an expected code.
    int exitCode = -1;
    std::string out;
};

ToolRun RunHelper(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    // waitForFinished is also false when the program could not be started. After 30 seconds
    // without an end the run counts as failed, and the QProcess destructor kills the child.
    // Standard error is not collected.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    return run;
}

} // namespace

// Qt Test runs the private slots as tests and takes a slot ending in _data as the table for the
// slot it is named after. The class has no fields: each test sets up what it needs, so none
// depends on another having run.
class TestLinuxHelpers : public QObject {
    Q_OBJECT

private slots:
    void identityTakesDmiThenMachineIdThenDbus_data();
    void identityTakesDmiThenMachineIdThenDbus();
    void machineIdUuidIsSystemdAppSpecificId();
    void profilerListsOnlyItsKindFirstDiskFirst_data();
    void profilerListsOnlyItsKindFirstDiskFirst();
    void scsiSerialComesFromUdevThenDevice_data();
    void scsiSerialComesFromUdevThenDevice();
    void nvmeSerialFallsBackToControllerClass();
    void profilerXmlEscapesValuesAndReadsBackUndecoded_data();
    void profilerXmlEscapesValuesAndReadsBackUndecoded();
    void oddFilesCountAsAbsent();
    void profilerRejectsUnknownArguments_data();
    void profilerRejectsUnknownArguments();
    void helpersOnThisMachineGiveOutputTheClientParses();
};

void TestLinuxHelpers::identityTakesDmiThenMachineIdThenDbus_data()
{
    QTest::addColumn<QByteArray>("dmi"); // null: no file
    QTest::addColumn<bool>("dmiReadable");
    QTest::addColumn<QByteArray>("machineId");
    QTest::addColumn<QByteArray>("dbusId");
    QTest::addColumn<QString>("expected");

    const QByteArray machineId = "0123456789abcdef0123456789abcdef\n";
    // This is not the machine-id with dashes put in but a value derived from it. Like dbusUuid it
    // has the form of a version 4 UUID: the third group starts with 4 and the fourth with a digit
    // from 8 to B.
    const QString machineUuid = QStringLiteral("5434043D-7F63-4B43-B005-1A3345B4D453");
    const QByteArray dbusId = "fedcba9876543210fedcba9876543210\n";
    const QString dbusUuid = QStringLiteral("CBBFF813-BD73-42A1-8B22-414A39CD1461");

    QTest::newRow("readable DMI UUID wins, upper-cased")
        << QByteArray("4c4c4544-0042-3510-8052-b4c04f4e4d32\n") << true << machineId << dbusId
        << QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4D32");
    QTest::newRow("unreadable DMI falls back to machine-id")
        << QByteArray("4c4c4544-0042-3510-8052-b4c04f4e4d32\n") << false << machineId << dbusId
        << machineUuid;
    QTest::newRow("missing DMI falls back to machine-id")
        << QByteArray() << true << machineId << dbusId << machineUuid;
    QTest::newRow("all-zero DMI falls back to machine-id")
        << QByteArray("00000000-0000-0000-0000-000000000000\n") << true << machineId << dbusId
        << machineUuid;
    QTest::newRow("all-F DMI falls back to machine-id")
        << QByteArray("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n") << true << machineId << dbusId
        << machineUuid;
    // This one has neither dashes nor a line break, so the test for a placeholder value has to
    // hold for the bare digits too.
    QTest::newRow("all-f DMI in lower case falls back too")
        << QByteArray("ffffffffffffffffffffffffffffffff") << true << machineId << dbusId
        << machineUuid;
    QTest::newRow("blank DMI falls back to machine-id")
        << QByteArray(" \n") << true << machineId << dbusId << machineUuid;
    // With no dbus file in this row the result can only come from machine-id, so the case of its
    // digits must be evened out before the UUID is derived.
    QTest::newRow("upper-case machine-id gives the same UUID")
        << QByteArray() << true << QByteArray("0123456789ABCDEF0123456789ABCDEF") << QByteArray()
        << machineUuid;
    QTest::newRow("dbus machine-id when there is no other")
        << QByteArray() << true << QByteArray() << dbusId << dbusUuid;
    // A machine-id file that is present but unusable does not end the search; the dbus file is
    // still read.
    QTest::newRow("uninitialized machine-id is skipped")
        << QByteArray() << true << QByteArray("uninitialized\n") << dbusId << dbusUuid;
    QTest::newRow("31 hex digits are skipped")
        << QByteArray() << true << QByteArray("0123456789abcdef0123456789abcde\n") << QByteArray()
        << QString();
    // These are the digits of machineId above, so merely dropping the dashes would give
    // machineUuid. An empty result shows that the form itself is refused.
    QTest::newRow("machine-id already in UUID form is skipped")
        << QByteArray() << true << QByteArray("01234567-89ab-cdef-0123-456789abcdef\n")
        << QByteArray() << QString();
    QTest::newRow("nothing at all gives no output")
        << QByteArray() << true << QByteArray() << QByteArray() << QString();
}

void TestLinuxHelpers::identityTakesDmiThenMachineIdThenDbus()
{
    QFETCH(QByteArray, dmi);
    QFETCH(bool, dmiReadable);
    QFETCH(QByteArray, machineId);
    QFETCH(QByteArray, dbusId);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    // Null leaves the file out, while the blank row is not null and does write one, so a missing
    // file and an empty value are tested apart.
    if (!dmi.isNull()) {
        WriteFile(root, QStringLiteral("sys/class/dmi/id/product_uuid"), dmi);
        // Write permission alone keeps even the file's owner from reading it, unless that owner is
        // root. It is set after the content is written.
        if (!dmiReadable)
            QVERIFY(QFile::setPermissions(
                root.filePath(QStringLiteral("sys/class/dmi/id/product_uuid")),
                QFileDevice::WriteOwner));
    }
    if (!machineId.isNull())
        WriteFile(root, QStringLiteral("etc/machine-id"), machineId);
    if (!dbusId.isNull())
        WriteFile(root, QStringLiteral("var/lib/dbus/machine-id"), dbusId);

    if (QTest::currentTestFailed())
        return; // the fake tree is incomplete
    // QTemporaryDir opens its directory to the owner alone, so another user could not even reach
    // the files below. Others are therefore given read and search rights on it first; otherwise
    // machine-id would be out of reach as well.
    if (!dmiReadable && ::geteuid() == 0) {
        // Root reads a file of mode 000, so the reading is checked as nobody in a child.
        QVERIFY(QFile::setPermissions(dir.path(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const std::string want = expected.toStdString();
        // The comparison is made inside the lambda, which hands back kPassed or a failure that
        // names the value read; QCOMPARE then judges that result out here.
        QCOMPARE(AsUnprivilegedUser([&] {
            const std::string got = ReadMachineUuid(FsPath(dir.path()));
            return got == want ? kPassed : ChildFailure("read \"" + got + "\"");
        }),
            kPassed);
        // For a root run this row ends here; the plist checks below are left to the other rows.
        return;
    }
    const std::string uuid = ReadMachineUuid(FsPath(dir.path()));
    QCOMPARE(QString::fromStdString(uuid), expected);

    const std::string plist = IdentityPlist(uuid);
    // Without a UUID there is no plist at all, not one with an empty string in it.
    if (expected.isEmpty()) {
        QCOMPARE(plist, std::string());
        return;
    }
    QVERIFY(plist.starts_with("<?xml "));
    // Tabs and line breaks are part of the match here and below, so a change of indentation in
    // IdentityPlist fails the test.
    QVERIFY(plist.find("<plist version=\"1.0\">\n<array>\n\t<dict>\n") != std::string::npos);
    QVERIFY(plist.find("<key>IOPlatformUUID</key>\n\t\t<string>" + uuid + "</string>\n")
        != std::string::npos);
    QCOMPARE(ParsePlatformUUID(plist), uuid);
}

void TestLinuxHelpers::machineIdUuidIsSystemdAppSpecificId()
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-id128"));
    QFile machineIdFile(QStringLiteral("/etc/machine-id"));
    // The file is opened only if the tool was found. Either one missing skips the test, since
    // there is then nothing to compare with.
    if (tool.isEmpty() || !machineIdFile.open(QIODevice::ReadOnly))
        QSKIP("needs systemd-id128 and /etc/machine-id");
    const std::string ours = MachineIdUuid(machineIdFile.readAll().trimmed().toStdString());
    if (ours.empty())
        QSKIP("this machine's machine-id is not set");

    // The tool reads the machine-id itself and applies the same application key, so it checks the
    // derivation independently of the fixed values in the table above. The -u option asks for the
    // dashed UUID form.
    const ToolRun systemd = RunHelper(tool,
        { QStringLiteral("machine-id"), QStringLiteral("--app-specific=") + QLatin1String(kAppId),
            QStringLiteral("-u") });
    QCOMPARE(systemd.exitCode, 0);
    // The tool prints lower-case digits and a line break, while MachineIdUuid gives upper case and
    // no break.
    QCOMPARE(QString::fromStdString(systemd.out).trimmed().toUpper(), QString::fromStdString(ours));
}

void TestLinuxHelpers::profilerListsOnlyItsKindFirstDiskFirst_data()
{
    QTest::addColumn<QStringList>("disks");
    QTest::addColumn<QStringList>("sataListed");
    QTest::addColumn<QStringList>("nvmeListed");

    // Disks are created in the reverse of the order expected, so a listing in order of creation
    // would not pass.
    QTest::newRow("NVMe only") << QStringList {
        QStringLiteral("nvme1n1"), QStringLiteral("nvme0n1")
    } << QStringList() << QStringList { QStringLiteral("nvme0n1"), QStringLiteral("nvme1n1") };
    QTest::newRow("SATA only") << QStringList { QStringLiteral("sdb"), QStringLiteral("sda") }
                               << QStringList { QStringLiteral("sda"), QStringLiteral("sdb") }
                               << QStringList();
    QTest::newRow("both kinds, each listed apart")
        << QStringList { QStringLiteral("sdb"), QStringLiteral("nvme1n1"), QStringLiteral("sda"),
               QStringLiteral("nvme0n1") }
        << QStringList { QStringLiteral("sda"), QStringLiteral("sdb") }
        << QStringList { QStringLiteral("nvme0n1"), QStringLiteral("nvme1n1") };
    // Plain string order would put sdaa before sdz and nvme10n1 before nvme2n1. Shorter letter
    // runs and smaller numbers have to come first.
    QTest::newRow("kernel numbering: sdz before sdaa, nvme2 before nvme10")
        << QStringList { QStringLiteral("sdaa"), QStringLiteral("sdz"), QStringLiteral("nvme10n1"),
               QStringLiteral("nvme2n1") }
        << QStringList { QStringLiteral("sdz"), QStringLiteral("sdaa") }
        << QStringList { QStringLiteral("nvme2n1"), QStringLiteral("nvme10n1") };
    QTest::newRow("no disk at all") << QStringList() << QStringList() << QStringList();
    // The word after the blank is a mark for the test, not part of the name: sdc is made as a SCSI
    // disk whose removable file holds 1.
    QTest::newRow("loop, zram, dm, md, ram, sr and a removable disk only")
        << QStringList { QStringLiteral("loop0"), QStringLiteral("zram0"), QStringLiteral("dm-0"),
               QStringLiteral("md0"), QStringLiteral("ram0"), QStringLiteral("sr0"),
               QStringLiteral("sdc removable") }
        << QStringList() << QStringList();
    // vda starts with neither nvme nor sd, so it is built as a virtual disk and must not appear
    // beside sda.
    QTest::newRow("virtio disk is neither kind")
        << QStringList { QStringLiteral("vda"), QStringLiteral("sda") }
        << QStringList { QStringLiteral("sda") } << QStringList();
}

void TestLinuxHelpers::profilerListsOnlyItsKindFirstDiskFirst()
{
    QFETCH(QStringList, disks);
    QFETCH(QStringList, sataListed);
    QFETCH(QStringList, nvmeListed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    // The row without disks would otherwise have no sys/block at all, which is a different case,
    // tested in oddFilesCountAsAbsent.
    QVERIFY(root.mkpath(QStringLiteral("sys/block")));
    int minor = 0;
    for (const QString &entry : disks) {
        const QString name = entry.section(QLatin1Char(' '), 0, 0);
        const bool removable = entry.endsWith(QStringLiteral(" removable"));
        // The counter moves on for every entry, giving 8:0, 8:16, 8:32 and so on. The udev entry
        // is named by this number, so a repeated one would overwrite another disk's serial.
        const QByteArray dev = "8:" + QByteArray::number(16 * minor++);
        // The search for n starts at index 4, past the n that begins nvme. In nvme10n1 it finds
        // index 6, and the six characters before it are the controller, nvme10.
        if (name.startsWith(QStringLiteral("nvme")))
            AddNvmeDisk(root, name, name.left(name.indexOf(QLatin1Char('n'), 4)), SerialOf(name));
        else if (name.startsWith(QStringLiteral("sd")))
            AddScsiDisk(root, name, dev,
                "E:ID_SERIAL=Fake_" + SerialOf(name) + "\nE:ID_SERIAL_SHORT=" + SerialOf(name)
                    + "\n",
                removable ? "1" : "0");
        else
            AddVirtualDisk(root, name);
    }

    if (QTest::currentTestFailed())
        return; // the fake tree is incomplete
    const std::vector<Disk> found = ListDisks(FsPath(dir.path()));
    const std::pair<DiskKind, QStringList> kinds[]
        = { { DiskKind::Sata, sataListed }, { DiskKind::NVMe, nvmeListed } };
    for (const auto &[kind, listed] : kinds) {
        const std::string listing = ProfilerListing(found, kind);
        const std::string xml = ProfilerXml(found, kind);
        QVERIFY(xml.starts_with("<?xml "));
        // With no disk of the kind the two forms differ: the plain listing is entirely empty,
        // while the XML is still a whole document with an empty array.
        if (listed.isEmpty()) {
            QCOMPARE(listing, std::string()); // not even a line break: the client reads blank
            QVERIFY(xml.find("device_serial") == std::string::npos);
            QVERIFY(xml.find("<array/>") != std::string::npos);
            QCOMPARE(ParseDiskSerial(xml), std::string());
            continue;
        }
        QVERIFY(
            listing.starts_with(kind == DiskKind::NVMe ? "NVMExpress:\n" : "SATA/SATA Express:\n"));
        // Each listed disk in order, and nothing of the other kind.
        std::size_t listingAt = 0;
        // Each search starts from the previous hit, so a disk printed too early is not found. If
        // sdb came before sda, sda would be found after it and the search for sdb from there would
        // fail. The closing line break or tag keeps SN-sda from matching SN-sdaa.
        std::size_t xmlAt = 0;
        for (const QString &name : listed) {
            const std::string serial = SerialOf(name).toStdString();
            listingAt = listing.find("Serial Number: " + serial + "\n", listingAt);
            QVERIFY2(listingAt != std::string::npos, qPrintable(name));
            xmlAt = xml.find(
                "<key>device_serial</key>\n\t\t\t\t<string>" + serial + "</string>", xmlAt);
            QVERIFY2(xmlAt != std::string::npos, qPrintable(name));
        }
        // The ordered search passes over extra entries, so the counts are what rule out duplicates
        // and disks that do not belong.
        QCOMPARE(
            QString::fromStdString(listing).count(QStringLiteral("Serial Number:")), listed.size());
        QCOMPARE(QString::fromStdString(xml).count(QStringLiteral("<key>device_serial</key>")),
            listed.size());
        QVERIFY(listing.find("Model: Fake ") != std::string::npos);
        QVERIFY(xml.find("<key>device_model</key>") != std::string::npos);
        // The client takes the first serial in the document, so the order of the disks decides
        // which one it sees.
        QCOMPARE(ParseDiskSerial(xml), SerialOf(listed.first()).toStdString());
    }
}

void TestLinuxHelpers::scsiSerialComesFromUdevThenDevice_data()
{
    QTest::addColumn<QByteArray>("dev");
    QTest::addColumn<QByteArray>("udevData"); // null: no entry
    QTest::addColumn<QByteArray>("deviceSerial"); // null: no file
    QTest::addColumn<std::string>("expected");

    // The device's own serial differs here, so the row also shows that udev's value is preferred.
    QTest::newRow("udev entry, blanks around the value trimmed")
        << QByteArray("8:0")
        << QByteArray("S:disk/by-id/x\nE:ID_SERIAL_SHORT=  S3Z1NB0K  \nE:ID_TYPE=disk\n")
        << QByteArray("OTHER") << std::string("S3Z1NB0K");
    // ID_SERIAL, which here has a name in front of the serial, is not taken in place of
    // ID_SERIAL_SHORT.
    QTest::newRow("udev entry without the short serial falls back to device serial")
        << QByteArray("8:0") << QByteArray("E:ID_SERIAL=Fake_S3Z1\n") << QByteArray(" DEV-1\n")
        << std::string("DEV-1");
    QTest::newRow("no udev entry falls back to device serial")
        << QByteArray("8:0") << QByteArray() << QByteArray("DEV-1") << std::string("DEV-1");
    // The disk stays in the list with an empty serial rather than being dropped.
    QTest::newRow("neither: listed without a serial")
        << QByteArray("8:0") << QByteArray() << QByteArray() << std::string();
    QTest::newRow("dev leading out of the udev database is not followed")
        << QByteArray("../../../x") << QByteArray() << QByteArray() << std::string();
}

void TestLinuxHelpers::scsiSerialComesFromUdevThenDevice()
{
    QFETCH(QByteArray, dev);
    QFETCH(QByteArray, udevData);
    QFETCH(QByteArray, deviceSerial);
    QFETCH(std::string, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    AddScsiDisk(root, QStringLiteral("sda"), dev, udevData);
    // The path passes through the block link and the device link, so the file ends up beside model
    // in the SCSI device's directory.
    if (!deviceSerial.isNull())
        WriteFile(root, QStringLiteral("sys/block/sda/device/serial"), deviceSerial);
    // What a dev file of ../../../x would reach from the database, were it followed.
    QVERIFY(root.mkpath(QStringLiteral("run/udev/data/b..")));
    // Appending the dev value to run/udev/data/b gives run/udev/data/b../../../x. The first part,
    // b.., is an ordinary directory name and has to exist for the path to resolve; two steps up
    // from it is run/udev, where this x lies.
    WriteFile(root, QStringLiteral("run/udev/x"), "E:ID_SERIAL_SHORT=ESCAPED\n");

    if (QTest::currentTestFailed())
        return; // the fake tree is incomplete
    const std::vector<Disk> disks = ListDisks(FsPath(dir.path()));
    QCOMPARE(disks.size(), std::size_t(1));
    QCOMPARE(disks.front().name, std::string("sda"));
    QVERIFY(disks.front().kind == DiskKind::Sata);
    // The model file ends in blanks, which must be gone here.
    QCOMPARE(disks.front().model, std::string("Fake SATA SSD"));
    QCOMPARE(disks.front().serial, expected);
    QCOMPARE(ParseDiskSerial(ProfilerXml(disks, DiskKind::Sata)), expected);
}

void TestLinuxHelpers::nvmeSerialFallsBackToControllerClass()
{
    // With native multipath the namespace's device link leads to the subsystem, which has no
    // serial of its own here; the controller under /sys/class/nvme has it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    const QString subsystem = QStringLiteral("sys/devices/virtual/nvme-subsystem/nvme-subsys0");
    WriteFile(root, subsystem + QStringLiteral("/nvme0n1/removable"), "0\n");
    // From nvme-subsys0/nvme0n1 this leads back to nvme-subsys0, where neither a serial nor a
    // model was written.
    Link(root, subsystem + QStringLiteral("/nvme0n1/device"), QStringLiteral("../../nvme-subsys0"));
    Link(root, QStringLiteral("sys/block/nvme0n1"),
        QStringLiteral("../devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1"));
    // No link leads from the block entry to this directory; what ties the two is that the name
    // nvme0n1 begins with nvme0. The blanks around the serial must be trimmed.
    WriteFile(root, QStringLiteral("sys/devices/pci0000:00/nvme/nvme0/serial"), "  CTRL-SN  \n");
    WriteFile(root, QStringLiteral("sys/devices/pci0000:00/nvme/nvme0/model"), "Ctrl Model\n");
    Link(root, QStringLiteral("sys/class/nvme/nvme0"),
        QStringLiteral("../../devices/pci0000:00/nvme/nvme0"));

    if (QTest::currentTestFailed())
        return; // the fake tree is incomplete
    const std::vector<Disk> disks = ListDisks(FsPath(dir.path()));
    QCOMPARE(disks.size(), std::size_t(1));
    QVERIFY(disks.front().kind == DiskKind::NVMe);
    QCOMPARE(disks.front().serial, std::string("CTRL-SN"));
    QCOMPARE(disks.front().model, std::string("Ctrl Model"));
}

void TestLinuxHelpers::profilerXmlEscapesValuesAndReadsBackUndecoded_data()
{
    // The columns are the raw serial, the element expected in the XML, and what ParseDiskSerial
    // returns. The last keeps the entities as they are, because the client does not decode them.
    QTest::addColumn<std::string>("serial");
    QTest::addColumn<std::string>("inXml");
    QTest::addColumn<std::string>("readBack");

    QTest::newRow("ampersand and angle brackets become entities")
        << std::string("A&B<C>D") << std::string("<string>A&amp;B&lt;C&gt;D</string>")
        << std::string("A&amp;B&lt;C&gt;D");
    QTest::newRow("quotes become entities")
        << std::string("Q\"'Q") << std::string("<string>Q&quot;&apos;Q</string>")
        << std::string("Q&quot;&apos;Q");
    // Unescaped, the value would end at the inner tag and read back as X.
    QTest::newRow("a closing tag in a serial cannot end the value early")
        << std::string("X</string>Y") << std::string("<string>X&lt;/string&gt;Y</string>")
        << std::string("X&lt;/string&gt;Y");
    // The XML keeps the blank, so it is the parser that removes it.
    QTest::newRow("inner blank is dropped by the client")
        << std::string("AB-1234 5678") << std::string("<string>AB-1234 5678</string>")
        << std::string("AB-12345678");
    QTest::newRow("empty serial") << std::string() << std::string("<string></string>")
                                  << std::string();
}

void TestLinuxHelpers::profilerXmlEscapesValuesAndReadsBackUndecoded()
{
    QFETCH(std::string, serial);
    QFETCH(std::string, inXml);
    QFETCH(std::string, readBack);

    // The second disk shows that only the first serial counts, even when it is empty: the last row
    // must read back an empty string and not SECOND.
    const std::vector<Disk> disks = {
        { "nvme0n1", DiskKind::NVMe, "M&M <fast>", serial },
        { "nvme1n1", DiskKind::NVMe, "Other", "SECOND" },
    };
    const std::string xml = ProfilerXml(disks, DiskKind::NVMe);
    QVERIFY2(
        xml.find("<key>device_serial</key>\n\t\t\t\t" + inXml) != std::string::npos, xml.c_str());
    QVERIFY(xml.find("<string>M&amp;M &lt;fast&gt;</string>") != std::string::npos);
    QCOMPARE(ParseDiskSerial(xml), readBack);

    // The identity list escapes the same way.
    if (!serial.empty()) {
        // Cuts the value out from between its tags: it starts after the 8 characters of the
        // opening tag and is 17 shorter than the whole, 8 for that tag and 9 for the closing one.
        const std::string escaped = inXml.substr(
            std::strlen("<string>"), inXml.size() - std::strlen("<string></string>"));
        // The comparison is with the escaped text and not with readBack: for AB-1234 5678
        // ParseDiskSerial drops the blank, but ParsePlatformUUID keeps it.
        QCOMPARE(ParsePlatformUUID(IdentityPlist(serial)), escaped);
    }
}

void TestLinuxHelpers::oddFilesCountAsAbsent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    // A directory where the DMI UUID belongs, a FIFO for machine-id (reading it would block).
    QVERIFY(root.mkpath(QStringLiteral("sys/class/dmi/id/product_uuid")));
    QVERIFY(root.mkpath(QStringLiteral("etc")));
    QCOMPARE(
        ::mkfifo(
            QFile::encodeName(root.filePath(QStringLiteral("etc/machine-id"))).constData(), 0644),
        0);
    // With both earlier sources unusable this one must be reached. It has no closing line break,
    // which must not matter.
    WriteFile(root, QStringLiteral("var/lib/dbus/machine-id"), "fedcba9876543210fedcba9876543210");
    QCOMPARE(
        ReadMachineUuid(FsPath(dir.path())), std::string("CBBFF813-BD73-42A1-8B22-414A39CD1461"));

    // A huge model is read only in part; a block entry that leads nowhere lists without data.
    AddScsiDisk(root, QStringLiteral("sda"), "8:0", "E:ID_SERIAL_SHORT=OK\n");
    // Replaces the model AddScsiDisk wrote with one of 1 MiB; at most 4096 bytes of it may come
    // back.
    WriteFile(root, QStringLiteral("sys/block/sda/device/model"), QByteArray(1 << 20, 'M'));
    // The entry has no removable file to read, yet it must still be listed: an attribute that is
    // missing does not mark the disk as removable.
    Link(root, QStringLiteral("sys/block/sdb"), QStringLiteral("../devices/gone"));
    const std::vector<Disk> disks = ListDisks(FsPath(dir.path()));
    QCOMPARE(disks.size(), std::size_t(2));
    QVERIFY(disks[0].model.size() <= 4096);
    QCOMPARE(disks[0].serial, std::string("OK"));
    QCOMPARE(disks[1].name, std::string("sdb"));
    QCOMPARE(disks[1].serial, std::string());

    // No /sys/block at all, or a file in its place.
    QTemporaryDir empty;
    // This case and the next must both give an empty list and not an exception.
    QCOMPARE(ListDisks(FsPath(empty.path())).size(), std::size_t(0));
    WriteFile(QDir(empty.path()), QStringLiteral("sys/block"), "not a directory");
    QCOMPARE(ListDisks(FsPath(empty.path())).size(), std::size_t(0));
}

void TestLinuxHelpers::profilerRejectsUnknownArguments_data()
{
    // The accepted forms are a known data type alone, or -XML followed by one, as the last test
    // uses them. Each row departs from these in one way: something missing, an unknown type, the
    // wrong order, or one argument too many.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    QTest::newRow("-XML alone") << QStringList { QStringLiteral("-XML") };
    QTest::newRow("another data type") << QStringList { QStringLiteral("SPUSBDataType") };
    QTest::newRow("-XML after the type")
        << QStringList { QStringLiteral("SPNVMeDataType"), QStringLiteral("-XML") };
    QTest::newRow("an extra argument") << QStringList { QStringLiteral("-XML"),
        QStringLiteral("SPNVMeDataType"), QStringLiteral("x") };
}

void TestLinuxHelpers::profilerRejectsUnknownArguments()
{
    QFETCH(QStringList, arguments);
    const ToolRun run = RunHelper(QStringLiteral(QUORELL_PROFILER_HELPER), arguments);
    // A helper that could not be started gives -1, so it cannot pass for one that refused its
    // arguments.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, std::string());
}

// Runs on the real system, where no values are known beforehand, so each helper's output is
// compared with what the same functions return in this process for the root directory.
void TestLinuxHelpers::helpersOnThisMachineGiveOutputTheClientParses()
{
    const ToolRun identity = RunHelper(QStringLiteral(QUORELL_IDENTITY_HELPER),
        { QStringLiteral("-d2"), QStringLiteral("-a"), QStringLiteral("-c"),
            QStringLiteral("IOPlatformExpertDevice") });
    QCOMPARE(identity.exitCode, 0);
    // Either no ID at all, or one the client reads back as this machine's.
    if (!identity.out.empty()) {
        const std::string uuid = ParsePlatformUUID(identity.out);
        QVERIFY(!uuid.empty());
        // Both readings need the same rights: if only one could read product_uuid, one side might
        // give the DMI UUID and the other the derived one.
        QCOMPARE(uuid, ReadMachineUuid("/"));
    }

    // Read once, before the helpers run, so a disk added or removed in the meantime makes the
    // comparisons fail.
    const std::vector<Disk> disks = ListDisks("/");
    const std::pair<const char *, DiskKind> types[]
        = { { "SPSerialATADataType", DiskKind::Sata }, { "SPNVMeDataType", DiskKind::NVMe } };
    for (const auto &[type, kind] : types) {
        const ToolRun plain
            = RunHelper(QStringLiteral(QUORELL_PROFILER_HELPER), { QLatin1String(type) });
        QCOMPARE(plain.exitCode, 0);
        QCOMPARE(plain.out, ProfilerListing(disks, kind));
        const ToolRun xml = RunHelper(QStringLiteral(QUORELL_PROFILER_HELPER),
            { QStringLiteral("-XML"), QLatin1String(type) });
        QCOMPARE(xml.exitCode, 0);
        QCOMPARE(xml.out, ProfilerXml(disks, kind));
        // kind is a structured binding, which a lambda could not capture by name before C++20,
        // hence the copy into wanted.
        const bool anyDisk = std::any_of(disks.begin(), disks.end(),
            [wanted = kind](const Disk &disk) { return disk.kind == wanted; });
        QCOMPARE(plain.out.empty(), !anyDisk);
        // The key is looked for, not a serial, because a disk without one is still written with
        // the key and an empty string.
        QCOMPARE(xml.out.find("<key>device_serial</key>") != std::string::npos, anyDisk);
        if (!anyDisk)
            QCOMPARE(ParseDiskSerial(xml.out), std::string());
    }
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLinuxHelpers)
#include "tst_linuxhelpers.moc"
