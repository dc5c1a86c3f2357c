#include "filenames.h"
#include "mounttable.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A mountinfo line as the kernel writes it; fields are given already escaped.
QByteArray Mount(int id, const char *device, const char *root, const char *mountPoint, const char *type,
                 const char *source, const char *superOptions = "rw")
{
    return QByteArray::number(id) + " 1 " + device + ' ' + root + ' ' + mountPoint + " rw,relatime shared:"
        + QByteArray::number(id) + " - " + type + ' ' + source + ' ' + superOptions + '\n';
}

// A decoded name: "<e9>" stands for the lone surrogate of the byte 0xe9
// that was not UTF-8 (DecodeFileName), which no literal can hold.
QString Escaped(const char *text)
{
    const QList<QByteArray> pieces = QByteArray(text).split('<');
    QString name = QString::fromUtf8(pieces.first());
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        name += QChar(char16_t(0xdc00 + pieces.at(i).left(2).toInt(nullptr, 16)));
        name += QString::fromUtf8(pieces.at(i).mid(3));
    }
    return name;
}

const QByteArray RootLine = Mount(20, "8:2", "/", "/", "ext4", "/dev/sda2");

} // namespace

class TestMountTable : public QObject
{
    Q_OBJECT

private slots:
    void decodeMountField_data();
    void decodeMountField();
    void fileNameBytesKept_data();
    void fileNameBytesKept();
    void parseMountInfoLine_data();
    void parseMountInfoLine();
    void parseMountsLine_data();
    void parseMountsLine();
    void selectDrives_data();
    void selectDrives();
    void selectDrivesFromMounts();
    void findMountGivesTheVisibleOne();
    void readMountTable_data();
    void readMountTable();
};

void TestMountTable::decodeMountField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("decoded");

    QTest::addRow("plain") << "/mnt/data"_ba << u"/mnt/data"_s;
    QTest::addRow("blank") << "/mnt/my\\040disk"_ba << u"/mnt/my disk"_s;
    QTest::addRow("tab") << "/mnt/a\\011b"_ba << u"/mnt/a\tb"_s;
    QTest::addRow("newline") << "/mnt/a\\012b"_ba << u"/mnt/a\nb"_s;
    QTest::addRow("backslash") << "/mnt/a\\134b"_ba << u"/mnt/a\\b"_s;
    QTest::addRow("escaped UTF-8 bytes") << "/mnt/M\\303\\274ller"_ba << u"/mnt/Müller"_s;
    QTest::addRow("raw UTF-8") << "/mnt/Gr\xc3\xb6\xc3\x9f""e"_ba << u"/mnt/Größe"_s;
    QTest::addRow("double quote stays") << "/mnt/\"quoted\""_ba << u"/mnt/\"quoted\""_s;
    QTest::addRow("escape at the end") << "/mnt/end\\040"_ba << u"/mnt/end "_s;
    QTest::addRow("too short to be an escape") << "/mnt/x\\04"_ba << u"/mnt/x\\04"_s;
    QTest::addRow("not octal") << "/mnt/x\\089"_ba << u"/mnt/x\\089"_s;
    QTest::addRow("above one byte") << "/mnt/x\\400"_ba << u"/mnt/x\\400"_s;
    // Bytes that are not UTF-8 each become U+DC80 + (byte - 0x80).
    QTest::addRow("Latin-1 byte") << "/mnt/caf\xe9"_ba << Escaped(u8"/mnt/caf<e9>");
    QTest::addRow("escaped Latin-1 byte") << "/mnt/caf\\351"_ba << Escaped(u8"/mnt/caf<e9>");
    QTest::addRow("Latin-1 byte escaped beside a blank") << "/mnt/caf\\351\\040x"_ba << Escaped(u8"/mnt/caf<e9> x");
}

// Whatever the bytes of a name, decoding and encoding again gives them back,
// and valid UTF-8 decodes as QString::fromUtf8 does.
void TestMountTable::fileNameBytesKept_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("decoded");

    QTest::addRow("ASCII") << "/mnt/data"_ba << u"/mnt/data"_s;
    QTest::addRow("UTF-8") << "/mnt/Gr\xc3\xb6\xc3\x9f""e \xe6\x9d\xb1"_ba << u"/mnt/Größe 東"_s;
    QTest::addRow("UTF-8 outside the BMP") << "/mnt/\xf0\x9f\x92\xbe"_ba << u"/mnt/\U0001F4BE"_s;
    QTest::addRow("Latin-1") << "/mnt/caf\xe9"_ba << Escaped(u8"/mnt/caf<e9>");
    QTest::addRow("Latin-1 then UTF-8") << "/mnt/\xe9t\xe9 \xc3\xa9t\xc3\xa9"_ba << Escaped(u8"/mnt/<e9>t<e9> été");
    QTest::addRow("cut sequence at the end") << "/mnt/x\xc3"_ba << Escaped(u8"/mnt/x<c3>");
    QTest::addRow("cut three-byte sequence") << "/mnt/\xe6\x9d/"_ba << Escaped(u8"/mnt/<e6><9d>/");
    QTest::addRow("overlong slash") << "/mnt/\xc0\xaf"_ba << Escaped(u8"/mnt/<c0><af>");
    QTest::addRow("encoded surrogate") << "/mnt/\xed\xb3\xa9"_ba << Escaped(u8"/mnt/<ed><b3><a9>");
    QTest::addRow("beyond U+10FFFF") << "/mnt/\xf4\x90\x80\x80"_ba << Escaped(u8"/mnt/<f4><90><80><80>");
    QTest::addRow("stray byte after a pair ending in DC80")
        << "\xf0\x90\x82\x80\x80"_ba << Escaped(u8"\U00010080<80>");
    QTest::addRow("every byte above 0x7f alone") << [] {
        QByteArray all;
        for (int b = 0x80; b <= 0xff; ++b)
            all += char(b), all += ' ';
        return all;
    }() << [] {
        QString all;
        for (int b = 0x80; b <= 0xff; ++b)
            all += QChar(char16_t(0xdc00 + b)), all += u' ';
        return all;
    }();
    QTest::addRow("empty") << QByteArray() << QString();
}

void TestMountTable::fileNameBytesKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, decoded);

    QCOMPARE(DecodeFileName(bytes), decoded);
    QCOMPARE(EncodeFileName(decoded), bytes);
    if (QByteArrayView(bytes).isValidUtf8())
        QCOMPARE(decoded, QString::fromUtf8(bytes));
}

void TestMountTable::decodeMountField()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, decoded);

    QCOMPARE(DecodeMountField(field), decoded);
}

void TestMountTable::parseMountInfoLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("deviceNumber");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("mountPoint");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("superOptions");

    QTest::addRow("ext4 with optional fields")
        << "36 35 98:0 / /mnt/data rw,noatime shared:1 master:2 - ext4 /dev/sdb1 rw,errors=continue\n"_ba << true
        << 36 << u"98:0"_s << u"/"_s << u"/mnt/data"_s << u"ext4"_s << u"/dev/sdb1"_s << u"rw,errors=continue"_s;
    QTest::addRow("no optional fields")
        << "21 27 0:20 / /proc rw,relatime - proc proc rw"_ba << true
        << 21 << u"0:20"_s << u"/"_s << u"/proc"_s << u"proc"_s << u"proc"_s << u"rw"_s;
    QTest::addRow("bind mount root")
        << "40 20 8:2 /srv/export /mnt/bind rw - ext4 /dev/sda2 rw"_ba << true
        << 40 << u"8:2"_s << u"/srv/export"_s << u"/mnt/bind"_s << u"ext4"_s << u"/dev/sda2"_s << u"rw"_s;
    QTest::addRow("escaped blank, tab and backslash")
        << "41 20 7:1 / /mnt/a\\040b\\011c\\134d rw - ext4 /dev/loop1 rw"_ba << true
        << 41 << u"7:1"_s << u"/"_s << u"/mnt/a b\tc\\d"_s << u"ext4"_s << u"/dev/loop1"_s << u"rw"_s;
    QTest::addRow("quote and non-ASCII")
        << "42 20 7:2 / /media/\"Stick\"\\040\xc3\x9c" "ber rw - vfat /dev/sdc1 rw"_ba << true
        << 42 << u"7:2"_s << u"/"_s << u"/media/\"Stick\" Über"_s << u"vfat"_s << u"/dev/sdc1"_s << u"rw"_s;
    QTest::addRow("network share source")
        << "43 20 0:50 / /mnt/share rw - nfs4 server:/export\\040dir rw,vers=4.2"_ba << true
        << 43 << u"0:50"_s << u"/"_s << u"/mnt/share"_s << u"nfs4"_s << u"server:/export dir"_s << u"rw,vers=4.2"_s;
    QTest::addRow("no super options")
        << "44 20 0:51 / /mnt/x rw - tmpfs tmpfs"_ba << true
        << 44 << u"0:51"_s << u"/"_s << u"/mnt/x"_s << u"tmpfs"_s << u"tmpfs"_s << QString();
    QTest::addRow("empty line") << ""_ba << false << 0 << QString() << QString() << QString() << QString()
                                << QString() << QString();
    QTest::addRow("no separator") << "36 35 98:0 / /mnt rw ext4 /dev/sdb1 rw"_ba << false << 0 << QString()
                                  << QString() << QString() << QString() << QString() << QString();
    QTest::addRow("nothing after the separator") << "36 35 98:0 / /mnt rw - ext4"_ba << false << 0 << QString()
                                                 << QString() << QString() << QString() << QString() << QString();
    QTest::addRow("id not a number") << "x 35 98:0 / /mnt rw - ext4 /dev/sdb1 rw"_ba << false << 0 << QString()
                                     << QString() << QString() << QString() << QString() << QString();
    QTest::addRow("a /proc/mounts line") << "/dev/sdb1 /mnt ext4 rw 0 0"_ba << false << 0 << QString()
                                         << QString() << QString() << QString() << QString() << QString();
}

void TestMountTable::parseMountInfoLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    const std::optional<MountEntry> entry = ParseMountInfoLine(line);
    QCOMPARE(entry.has_value(), valid);
    if (!valid)
        return;
    QTEST(entry->id, "id");
    QTEST(entry->deviceNumber, "deviceNumber");
    QTEST(entry->root, "root");
    QTEST(entry->mountPoint, "mountPoint");
    QTEST(entry->fsType, "fsType");
    QTEST(entry->source, "source");
    QTEST(entry->superOptions, "superOptions");
}

void TestMountTable::parseMountsLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("mountPoint");
    QTest::addColumn<QString>("fsType");
    QTest::addColumn<QString>("source");

    QTest::addRow("ext4") << "/dev/sdb1 /mnt/data ext4 rw,relatime 0 0"_ba << true << u"/mnt/data"_s << u"ext4"_s
                          << u"/dev/sdb1"_s;
    QTest::addRow("escaped blank") << "/dev/loop0 /mnt/my\\040disk ext4 rw 0 0"_ba << true << u"/mnt/my disk"_s
                                   << u"ext4"_s << u"/dev/loop0"_s;
    QTest::addRow("too few fields") << "/dev/sdb1 /mnt/data"_ba << false << QString() << QString() << QString();
    QTest::addRow("relative mount point") << "/dev/sdb1 mnt ext4 rw 0 0"_ba << false << QString() << QString()
                                          << QString();
}

void TestMountTable::parseMountsLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    const std::optional<MountEntry> entry = ParseMountsLine(line);
    QCOMPARE(entry.has_value(), valid);
    if (!valid)
        return;
    QTEST(entry->mountPoint, "mountPoint");
    QTEST(entry->fsType, "fsType");
    QTEST(entry->source, "source");
    QCOMPARE(entry->deviceNumber, QString());
}

void TestMountTable::selectDrives_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QStringList>("drives");

    QTest::addRow("typical desktop")
        << Mount(21, "0:20", "/", "/proc", "proc", "proc") + Mount(22, "0:21", "/", "/sys", "sysfs", "sysfs")
               + Mount(23, "0:5", "/", "/dev", "devtmpfs", "udev") + Mount(24, "0:22", "/", "/dev/pts", "devpts", "devpts")
               + Mount(25, "0:23", "/", "/run", "tmpfs", "tmpfs") + RootLine
               + Mount(26, "0:24", "/", "/sys/fs/cgroup", "cgroup2", "cgroup2")
               + Mount(27, "8:1", "/", "/boot/efi", "vfat", "/dev/sda1")
               + Mount(28, "8:3", "/", "/home", "ext4", "/dev/sda3")
               + Mount(29, "7:0", "/", "/snap/core22/1033", "squashfs", "/dev/loop0", "ro")
               + Mount(30, "8:17", "/", "/media/anna/USB\\040STICK", "vfat", "/dev/sdb1")
        << QStringList{u"/"_s, u"/home/"_s, u"/media/anna/USB STICK/"_s};
    QTest::addRow("table order kept")
        << RootLine + Mount(30, "8:33", "/", "/mnt/z", "ext4", "/dev/sdc1")
               + Mount(31, "8:17", "/", "/mnt/a", "ext4", "/dev/sdb1")
        << QStringList{u"/"_s, u"/mnt/z/"_s, u"/mnt/a/"_s};
    QTest::addRow("loop-mounted image") << RootLine + Mount(30, "7:3", "/", "/mnt/image", "ext4", "/dev/loop3")
                                        << QStringList{u"/"_s, u"/mnt/image/"_s};
    QTest::addRow("optical disc") << RootLine + Mount(30, "11:0", "/", "/media/cdrom", "iso9660", "/dev/sr0", "ro")
                                  << QStringList{u"/"_s, u"/media/cdrom/"_s};
    QTest::addRow("tmpfs, even from a /dev source")
        << RootLine + Mount(30, "0:40", "/", "/mnt/ram", "tmpfs", "/dev/ram") << QStringList{u"/"_s};
    QTest::addRow("overlay") << RootLine + Mount(30, "0:41", "/", "/var/lib/docker/overlay2/x/merged", "overlay", "overlay")
                             << QStringList{u"/"_s};
    QTest::addRow("squashfs image on a loop device")
        << RootLine + Mount(30, "7:4", "/", "/mnt/live", "squashfs", "/dev/loop4", "ro") << QStringList{u"/"_s};
    QTest::addRow("erofs image on a loop device")
        << RootLine + Mount(30, "7:5", "/", "/mnt/erofs", "erofs", "/dev/loop5", "ro") << QStringList{u"/"_s};
    QTest::addRow("snap, whatever its file system")
        << RootLine + Mount(30, "7:6", "/", "/snap/firefox/2000", "ext4", "/dev/loop6") << QStringList{u"/"_s};
    QTest::addRow("boot partition") << RootLine + Mount(30, "8:1", "/", "/boot", "ext4", "/dev/sda1")
                                    << QStringList{u"/"_s};
    QTest::addRow("EFI partition") << RootLine + Mount(30, "8:1", "/", "/boot/efi", "vfat", "/dev/sda1")
                                   << QStringList{u"/"_s};
    QTest::addRow("bootable-looking name is no boot partition")
        << RootLine + Mount(30, "8:17", "/", "/bootstrap", "ext4", "/dev/sdb1")
        << QStringList{u"/"_s, u"/bootstrap/"_s};
    QTest::addRow("bind mount of a directory")
        << RootLine + Mount(30, "8:17", "/", "/mnt/data", "ext4", "/dev/sdb1")
               + Mount(31, "8:17", "/photos", "/srv/photos", "ext4", "/dev/sdb1")
        << QStringList{u"/"_s, u"/mnt/data/"_s};
    QTest::addRow("bind mount of a device not otherwise mounted")
        << RootLine + Mount(30, "8:49", "/var/lib/hosts", "/etc/hosts", "ext4", "/dev/sdd1") << QStringList{u"/"_s};
    QTest::addRow("same device mounted twice")
        << RootLine + Mount(30, "8:17", "/", "/mnt/data", "ext4", "/dev/sdb1")
               + Mount(31, "8:17", "/", "/mnt/again", "ext4", "/dev/sdb1")
        << QStringList{u"/"_s, u"/mnt/data/"_s};
    QTest::addRow("root device mounted again") << RootLine + Mount(30, "8:2", "/", "/mnt/root", "ext4", "/dev/sda2")
                                               << QStringList{u"/"_s};
    QTest::addRow("btrfs subvolume is a whole volume")
        << RootLine + Mount(30, "0:45", "/@data", "/data", "btrfs", "/dev/sdb1", "rw,subvolid=257,subvol=/@data")
        << QStringList{u"/"_s, u"/data/"_s};
    QTest::addRow("btrfs directory bind is not")
        << RootLine + Mount(30, "0:45", "/@data/sub", "/mnt/sub", "btrfs", "/dev/sdb1", "rw,subvolid=257,subvol=/@data")
        << QStringList{u"/"_s};
    QTest::addRow("nfs") << RootLine + Mount(30, "0:50", "/", "/mnt/nfs", "nfs", "server:/export")
                         << QStringList{u"/"_s, u"/mnt/nfs/"_s};
    QTest::addRow("nfs4") << RootLine + Mount(30, "0:51", "/", "/mnt/nfs4", "nfs4", "server:/")
                          << QStringList{u"/"_s, u"/mnt/nfs4/"_s};
    QTest::addRow("cifs") << RootLine + Mount(30, "0:52", "/", "/mnt/win", "cifs", "//server/share")
                          << QStringList{u"/"_s, u"/mnt/win/"_s};
    QTest::addRow("smb3") << RootLine + Mount(30, "0:53", "/", "/mnt/smb", "smb3", "//server/share")
                          << QStringList{u"/"_s, u"/mnt/smb/"_s};
    QTest::addRow("sshfs") << RootLine + Mount(30, "0:54", "/", "/home/anna/remote", "fuse.sshfs", "anna@host:/")
                           << QStringList{u"/"_s, u"/home/anna/remote/"_s};
    QTest::addRow("other FUSE file system")
        << RootLine + Mount(30, "0:55", "/", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse")
        << QStringList{u"/"_s};
    QTest::addRow("hidden under a later mount")
        << RootLine + Mount(30, "8:17", "/", "/mnt/data", "ext4", "/dev/sdb1")
               + Mount(31, "0:60", "/", "/mnt/data", "tmpfs", "tmpfs")
        << QStringList{u"/"_s};
    QTest::addRow("later mount on the same place listed once")
        << RootLine + Mount(30, "8:17", "/", "/mnt/data", "ext4", "/dev/sdb1")
               + Mount(31, "8:33", "/", "/mnt/data", "ext4", "/dev/sdc1")
        << QStringList{u"/"_s, u"/mnt/data/"_s};
    QTest::addRow("mount point with blank, quote and non-ASCII")
        << RootLine + Mount(30, "7:1", "/", "/mnt/\"My\\040Disk\"\\040\xc3\xa4", "ext4", "/dev/loop1")
        << QStringList{u"/"_s, u"/mnt/\"My Disk\" ä/"_s};
    QTest::addRow("mount point not UTF-8")
        << RootLine + Mount(30, "7:1", "/", "/mnt/caf\\351", "ext4", "/dev/loop1")
        << QStringList{u"/"_s, Escaped(u8"/mnt/caf<e9>/")};
    QTest::addRow("container root on an overlay")
        << Mount(20, "0:30", "/", "/", "overlay", "overlay") + Mount(21, "0:31", "/", "/proc", "proc", "proc")
               + Mount(22, "8:2", "/var/lib/docker/containers/1/hosts", "/etc/hosts", "ext4", "/dev/sda2")
        << QStringList{u"/"_s};
    QTest::addRow("empty table") << QByteArray() << QStringList();
}

void TestMountTable::selectDrives()
{
    QFETCH(QByteArray, table);
    QFETCH(QStringList, drives);

    QCOMPARE(SelectDrives(ParseMountInfo(table)), drives);
}

void TestMountTable::selectDrivesFromMounts()
{
    // Without device numbers the source tells the same device apart.
    const QByteArray table = "proc /proc proc rw 0 0\n"
                             "/dev/sda2 / ext4 rw 0 0\n"
                             "tmpfs /run tmpfs rw 0 0\n"
                             "/dev/sda1 /boot/efi vfat rw 0 0\n"
                             "/dev/sdb1 /mnt/data ext4 rw 0 0\n"
                             "/dev/sdb1 /mnt/data\\040again ext4 rw 0 0\n"
                             "server:/export /mnt/nfs nfs rw 0 0\n";
    QCOMPARE(SelectDrives(ParseMounts(table)), (QStringList{u"/"_s, u"/mnt/data/"_s, u"/mnt/nfs/"_s}));
}

void TestMountTable::findMountGivesTheVisibleOne()
{
    const QList<MountEntry> entries = ParseMountInfo(RootLine + Mount(30, "8:17", "/", "/mnt/data", "ext4", "/dev/sdb1")
                                                     + Mount(31, "8:33", "/", "/mnt/data", "ext4", "/dev/sdc1"));
    const std::optional<MountEntry> data = FindMount(entries, u"/mnt/data"_s);
    QVERIFY(data);
    QCOMPARE(data->source, u"/dev/sdc1"_s);
    QVERIFY(!FindMount(entries, u"/mnt"_s));
    QVERIFY(!FindMount(entries, u"/mnt/data/"_s));
}

void TestMountTable::readMountTable_data()
{
    QTest::addColumn<bool>("haveMountInfo");
    QTest::addColumn<bool>("haveMounts");
    QTest::addColumn<QStringList>("mountPoints");

    QTest::addRow("mountinfo preferred") << true << true << QStringList{u"/"_s, u"/mnt/info"_s};
    QTest::addRow("falls back to mounts") << false << true << QStringList{u"/"_s, u"/mnt/mounts"_s};
    QTest::addRow("neither") << false << false << QStringList();
}

void TestMountTable::readMountTable()
{
    QFETCH(bool, haveMountInfo);
    QFETCH(bool, haveMounts);
    QFETCH(QStringList, mountPoints);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mountInfoPath = dir.filePath(u"mountinfo"_s);
    const QString mountsPath = dir.filePath(u"mounts"_s);
    auto write = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    if (haveMountInfo)
        QVERIFY(write(mountInfoPath, RootLine + Mount(30, "8:17", "/", "/mnt/info", "ext4", "/dev/sdb1")));
    if (haveMounts)
        QVERIFY(write(mountsPath, "/dev/sda2 / ext4 rw 0 0\n/dev/sdc1 /mnt/mounts ext4 rw 0 0\n"));

    QStringList read;
    for (const MountEntry &entry : ReadMountTable(mountInfoPath, mountsPath))
        read << entry.mountPoint;
    QCOMPARE(read, mountPoints);
}

QTEST_GUILESS_MAIN(TestMountTable)
#include "tst_mounttable.moc"
