#include "drives.h"
#include "filenames.h"
#include "mounttable_linux.h"
#include "spaceinfo.h"
#include "volumeinfo.h"
#include "volumeinfo_linux_p.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Runs a tool to its end; empty on success, else what went wrong.
QString Run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return program + u": "_s + process.errorString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + u' ' + arguments.join(u' ') + u": "_s + QString::fromLocal8Bit(process.readAll());
    return {};
}

struct StatVfs {
    bool ok = false;
    qlonglong total = 0;
    qlonglong free = 0;
};

StatVfs ReadStatVfs(const QString &path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {true, qlonglong(st.f_blocks) * qlonglong(st.f_frsize), qlonglong(st.f_bavail) * qlonglong(st.f_frsize)};
}

// Everything mounted here is unmounted again when this goes, newest first,
// whichever way the test ends.
class Mounts
{
public:
    ~Mounts() { UnmountAll(); }

    QString Mount(const QStringList &arguments, const QString &mountPoint)
    {
        if (!QDir().mkpath(mountPoint))
            return u"cannot make "_s + mountPoint;
        const QString error = Run(u"mount"_s, arguments + QStringList{mountPoint});
        if (error.isEmpty())
            m_mountPoints.prepend(mountPoint);
        return error;
    }

    void UnmountAll()
    {
        for (const QString &mountPoint : std::as_const(m_mountPoints)) {
            if (!Run(u"umount"_s, {mountPoint}).isEmpty())
                Run(u"umount"_s, {u"-l"_s, mountPoint});
        }
        m_mountPoints.clear();
    }

private:
    QStringList m_mountPoints;
};

} // namespace

class TestVolumes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void listDrivesHasTheNewVolumes();
    void volumeName_data();
    void volumeName();
    void spaceInfo_data();
    void spaceInfo();
    void spaceInfoFailsForMissingPath();
    void labelFollowsTheImageOnAReusedLoopDevice();
    void labelChangedWhileMounted();
    void tableParsedAgainOnlyAfterAChange();
    void labelFromUdevLinks();
    void mountPointNotUtf8();

private:
    QString MakeVolume(const QString &name, const QString &label, const QStringList &options = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Mounts> m_mounts;
    QStringList m_drivesBefore;
    QString m_full;     // filled to about 97 %
    QString m_readOnly;
    QString m_odd;      // blank, double quote and non-ASCII in its name
    QString m_bind;     // bind mount of m_full
    QString m_tmpfs;
};

QString TestVolumes::MakeVolume(const QString &name, const QString &label, const QStringList &options)
{
    const QString image = m_dir->filePath(u"images/"_s + name + u".img"_s);
    const QString mountPoint = m_dir->filePath(name);
    QString error = Run(u"truncate"_s, {u"-s"_s, u"20M"_s, image});
    if (error.isEmpty())
        error = Run(u"mkfs.ext4"_s, {u"-q"_s, u"-F"_s, u"-L"_s, label, image});
    if (error.isEmpty())
        error = m_mounts->Mount(QStringList{u"-o"_s, (QStringList{u"loop"_s} + options).join(u',')} << image, mountPoint);
    return error;
}

void TestVolumes::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("These tests mount loop images and need root; run them as root (CI does).");

    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/tst_volumes-XXXXXX"_s);
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath(u"images"_s)));
    m_mounts = std::make_unique<Mounts>();
    m_drivesBefore = ListDrives();

    m_full = m_dir->filePath(u"full"_s);
    m_readOnly = m_dir->filePath(u"readonly"_s);
    m_odd = m_dir->filePath(u"My \"Disk\" Ä"_s);
    m_bind = m_dir->filePath(u"bind"_s);
    m_tmpfs = m_dir->filePath(u"tmpfs"_s);

    QString error = MakeVolume(u"full"_s, u"DataFull"_s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QDir().mkpath(m_full + u"/sub/deeper"_s));
    // Leave 3 % of the volume free for the user.
    const StatVfs empty = ReadStatVfs(m_full);
    QVERIFY(empty.ok);
    const qlonglong fill = empty.free - empty.total * 3 / 100;
    error = Run(u"fallocate"_s, {u"-l"_s, QString::number(fill), m_full + u"/fill.bin"_s});
    QVERIFY2(error.isEmpty(), qPrintable(error));

    error = MakeVolume(u"readonly"_s, u"DataRO"_s, {u"ro"_s});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = MakeVolume(u"My \"Disk\" Ä"_s, u"Daten Ä"_s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = m_mounts->Mount({u"--bind"_s, m_full}, m_bind);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = m_mounts->Mount({u"-t"_s, u"tmpfs"_s, u"-o"_s, u"size=4M"_s, u"tmpfs"_s}, m_tmpfs);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestVolumes::cleanupTestCase()
{
    if (m_mounts)
        m_mounts->UnmountAll();
}

void TestVolumes::listDrivesHasTheNewVolumes()
{
    QStringList added;
    for (const QString &drive : ListDrives()) {
        if (!m_drivesBefore.contains(drive))
            added << drive;
    }
    // The bind mount repeats a listed device and the tmpfs lives in memory.
    const QStringList expected{m_full + u'/', m_readOnly + u'/', m_odd + u'/'};
    QCOMPARE(added, expected);
    QCOMPARE(DriveName(expected.last()), m_odd);
}

void TestVolumes::volumeName_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("label");

    QTest::addRow("filled volume") << m_full + u'/' << u"DataFull"_s;
    QTest::addRow("read-only volume") << m_readOnly + u'/' << u"DataRO"_s;
    QTest::addRow("odd mount point, non-ASCII label") << m_odd + u'/' << u"Daten Ä"_s;
    QTest::addRow("root without its slash") << m_full << u"DataFull"_s;
    QTest::addRow("bind mount names its file system") << m_bind + u'/' << u"DataFull"_s;
    QTest::addRow("tmpfs has none") << m_tmpfs + u'/' << QString();
    QTest::addRow("directory below a root") << m_full + u"/sub/"_s << QString();
    QTest::addRow("no such path") << m_full + u"/missing/"_s << QString();
    QTest::addRow("relative path") << u"full/"_s << QString();
    QTest::addRow("empty path") << QString() << QString();
}

void TestVolumes::volumeName()
{
    QFETCH(QString, root);
    QFETCH(QString, label);

    QCOMPARE(GetVolumeName(root), label);
}

void TestVolumes::spaceInfo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("volume");
    QTest::addColumn<bool>("readOnly");

    QTest::addRow("filled volume") << m_full + u'/' << m_full << false;
    QTest::addRow("read-only volume") << m_readOnly + u'/' << m_readOnly << true;
    QTest::addRow("odd mount point") << m_odd + u'/' << m_odd << false;
    QTest::addRow("directory below a root") << m_full + u"/sub/deeper/"_s << m_full << false;
    QTest::addRow("tmpfs") << m_tmpfs + u'/' << m_tmpfs << false;
}

void TestVolumes::spaceInfo()
{
    QFETCH(QString, path);
    QFETCH(QString, volume);
    QFETCH(bool, readOnly);

    const StatVfs expected = ReadStatVfs(volume);
    QVERIFY(expected.ok);
    const QVariantMap info = GetSpaceInfo(path);
    // "ReadOnly" only where nothing can be written.
    const QStringList keys = readOnly ? QStringList{u"FreeSpace"_s, u"ReadOnly"_s, u"TotalSpace"_s}
                                      : QStringList{u"FreeSpace"_s, u"TotalSpace"_s};
    QCOMPARE(info.keys(), keys);
    QCOMPARE(SpaceInfo::fromMap(info).readOnly, readOnly);
    QCOMPARE(info.value(u"TotalSpace"_s).typeId(), QMetaType::LongLong);
    QCOMPARE(info.value(u"FreeSpace"_s).typeId(), QMetaType::LongLong);
    QCOMPARE(info.value(u"TotalSpace"_s).toLongLong(), expected.total);
    QCOMPARE(info.value(u"FreeSpace"_s).toLongLong(), expected.free);
    if (volume == m_full) {
        // Low by the program's own rule: at most 5 % left.
        const double freeShare = double(expected.free) / double(expected.total);
        QVERIFY2(freeShare > 0.01 && freeShare <= 0.05, qPrintable(QString::number(freeShare)));
    }
}

void TestVolumes::spaceInfoFailsForMissingPath()
{
    QVERIFY(GetSpaceInfo(m_full + u"/missing/"_s).isEmpty());
    QVERIFY(GetSpaceInfo(QString()).isEmpty());
}

void TestVolumes::labelFollowsTheImageOnAReusedLoopDevice()
{
    // Unmounting frees the loop device and the next loop mount takes it
    // again, now holding another file system.
    const QString mountPoint = m_dir->filePath(u"reused"_s);
    for (const QString &label : {u"First"_s, u"Second"_s}) {
        const QString image = m_dir->filePath(u"images/"_s + label + u".img"_s);
        QString error = Run(u"truncate"_s, {u"-s"_s, u"20M"_s, image});
        if (error.isEmpty())
            error = Run(u"mkfs.ext4"_s, {u"-q"_s, u"-F"_s, u"-L"_s, label, image});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        Mounts mounts;
        error = mounts.Mount({u"-o"_s, u"loop"_s, image}, mountPoint);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(GetVolumeName(mountPoint + u'/'), label);
    }
}

// e2label on a mounted volume: the next question has the new label, as the
// device's superblock has it too.
void TestVolumes::labelChangedWhileMounted()
{
    const QString error = MakeVolume(u"relabelled"_s, u"Before"_s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString root = m_dir->filePath(u"relabelled/"_s);
    QCOMPARE(GetVolumeName(root), u"Before"_s);
    const std::optional<MountEntry> mount = FindMount(ReadMountTable(), QDir::cleanPath(root));
    QVERIFY(mount);
    for (const QString &label : {u"After"_s, u"Daten \u00c4"_s}) {
        const QString relabelled = Run(u"e2label"_s, {mount->source, label});
        QVERIFY2(relabelled.isEmpty(), qPrintable(relabelled));
        QCOMPARE(GetVolumeName(root), label);
        QProcess blkid;
        blkid.start(u"blkid"_s, {u"-p"_s, u"-o"_s, u"value"_s, u"-s"_s, u"LABEL"_s, mount->source});
        QVERIFY(blkid.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(blkid.readAllStandardOutput()).trimmed(), label);
    }
}

// The kept table is the same object until something is mounted or
// unmounted, and then holds the change at once.
void TestVolumes::tableParsedAgainOnlyAfterAChange()
{
    MountTableCache cache;
    const std::shared_ptr<const MountSnapshot> first = cache.current();
    QVERIFY(first->drives.contains(m_full + u'/'));
    QCOMPARE(cache.current().get(), first.get());
    QCOMPARE(cache.current().get(), first.get());

    const QString extra = m_dir->filePath(u"extra"_s);
    Mounts mounts;
    const QString error = mounts.Mount({u"--bind"_s, m_full}, extra);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const std::shared_ptr<const MountSnapshot> mounted = cache.current();
    QVERIFY(mounted.get() != first.get());
    QVERIFY(FindMount(mounted->entries, extra));
    QCOMPARE(cache.current().get(), mounted.get());

    mounts.UnmountAll();
    const std::shared_ptr<const MountSnapshot> unmounted = cache.current();
    QVERIFY(unmounted.get() != mounted.get());
    QVERIFY(!FindMount(unmounted->entries, extra));
}

// Where the device cannot be read (not root), the label is the name of
// udev's link to it, escapes undone; links elsewhere do not count.
void TestVolumes::labelFromUdevLinks()
{
    const std::optional<MountEntry> full = FindMount(MountTableCache::system().current()->entries, m_full);
    QVERIFY(full && full->source.startsWith(u"/dev/loop"_s));
    const QString links = m_dir->filePath(u"by-label"_s);
    QVERIFY(QDir().mkpath(links));
    QVERIFY(QFile::link(u"/dev/null"_s, links + u"/Other"_s));
    // udev's links are relative: "../../loop3".
    QVERIFY(QFile::link(QDir(links).relativeFilePath(full->source), links + u"/My\\x20Disk\\x2f\\xc3\\xa4"_s));
    QCOMPARE(LabelFromLinks(full->source, links), u"My Disk/ä"_s);
    QCOMPARE(LabelFromLinks(u"/dev/zero"_s, links), QString());
    QCOMPARE(LabelFromLinks(full->source, m_dir->filePath(u"no-such-dir"_s)), QString());
}

// A volume mounted where the name is not UTF-8 ("caf\xe9", written under a
// Latin-1 locale) is listed, and every query reaches it by its own bytes.
void TestVolumes::mountPointNotUtf8()
{
    const QByteArray mountPoint = EncodeFileName(m_dir->path()) + "/caf\xe9";
    const QString image = m_dir->filePath(u"images/latin1.img"_s);
    QString error = Run(u"truncate"_s, {u"-s"_s, u"20M"_s, image});
    if (error.isEmpty())
        error = Run(u"mkfs.ext4"_s, {u"-q"_s, u"-F"_s, u"-L"_s, u"Caf\u00e9"_s, image});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(::mkdir(mountPoint.constData(), 0755), 0);
    // QDir would encode the name as UTF-8 and could not remove it.
    const auto removeDir = qScopeGuard([&] { ::rmdir(mountPoint.constData()); });
    // mount(8) would be handed the name as UTF-8: losetup and mount(2) take the bytes.
    QProcess losetup;
    losetup.start(u"losetup"_s, {u"--find"_s, u"--show"_s, image});
    QVERIFY(losetup.waitForFinished(30000) && losetup.exitCode() == 0);
    const QByteArray device = losetup.readAllStandardOutput().trimmed();
    const auto detach = qScopeGuard([&] { Run(u"losetup"_s, {u"-d"_s, QString::fromLatin1(device)}); });
    QCOMPARE(::mount(device.constData(), mountPoint.constData(), "ext4", 0, nullptr), 0);
    // QDir would encode the name as UTF-8 and could not remove it.
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const int file = ::open(QByteArray(mountPoint + "/photo.jpg").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    QVERIFY(file >= 0);
    ::close(file);

    const QString drive = DecodeFileName(mountPoint + '/');
    QCOMPARE(drive.right(5), u"caf"_s + QChar(char16_t(0xdce9)) + u"/"_s);
    QVERIFY(ListDrives().contains(drive));
    QVERIFY(DirectoryHasEntries(drive));
    QCOMPARE(GetVolumeName(drive), u"Caf\u00e9"_s);
    struct statvfs st {};
    QCOMPARE(::statvfs(mountPoint.constData(), &st), 0);
    const QVariantMap space = GetSpaceInfo(drive);
    QCOMPARE(space.value(u"TotalSpace"_s).toLongLong(), qlonglong(st.f_blocks) * qlonglong(st.f_frsize));
    QCOMPARE(space.value(u"FreeSpace"_s).toLongLong(), qlonglong(st.f_bavail) * qlonglong(st.f_frsize));
}

QTEST_GUILESS_MAIN(TestVolumes)
#include "tst_volumes.moc"
