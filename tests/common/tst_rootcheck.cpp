#include "drives.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The root check decides whether a drive is listed: it must find the first
// visible entry of any kind, and nothing in a root without one.
class TestRootCheck : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entries_data();
    void entries();
    void manyHiddenBeforeTheFirstVisible();
    void answerFollowsChanges();
};

void TestRootCheck::entries_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("directories");
    QTest::addColumn<QString>("special");
    QTest::addColumn<bool>("hasEntries");

    QTest::addRow("empty") << QStringList() << QStringList() << QString() << false;
    QTest::addRow("hidden file only") << QStringList{QStringLiteral(".hidden")} << QStringList() << QString() << false;
    QTest::addRow("hidden directory only") << QStringList() << QStringList{QStringLiteral(".Trash-0")} << QString() << false;
    QTest::addRow("one file") << QStringList{QStringLiteral("a.txt")} << QStringList() << QString() << true;
    QTest::addRow("one directory") << QStringList() << QStringList{QStringLiteral("lost+found")} << QString() << true;
    QTest::addRow("non-ASCII name") << QStringList{QStringLiteral("Ä résumé")} << QStringList() << QString() << true;
    QTest::addRow("broken symlink") << QStringList() << QStringList() << QStringLiteral("symlink") << true;
    QTest::addRow("fifo") << QStringList() << QStringList() << QStringLiteral("fifo") << true;
}

void TestRootCheck::entries()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, directories);
    QFETCH(QString, special);
    QFETCH(bool, hasEntries);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString &name : files) {
        QFile file(root.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    for (const QString &name : directories)
        QVERIFY(QDir(root.path()).mkdir(name));
    const QByteArray specialPath = QFile::encodeName(root.filePath(QStringLiteral("special")));
    if (special == QLatin1String("symlink"))
        QCOMPARE(::symlink("/nonexistent/target", specialPath.constData()), 0);
    else if (special == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(specialPath.constData(), 0600), 0);

    QCOMPARE(DirectoryHasEntries(root.path()), hasEntries);
    QCOMPARE(DirectoryHasEntries(root.path() + u'/'), hasEntries);
}

void TestRootCheck::manyHiddenBeforeTheFirstVisible()
{
    // More hidden names than one small read holds, so the search must go on.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (int i = 0; i < 300; ++i) {
        QFile file(root.filePath(QStringLiteral(".hidden-with-a-long-name-%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(!DirectoryHasEntries(root.path()));
    QFile visible(root.filePath(QStringLiteral("visible")));
    QVERIFY(visible.open(QIODevice::WriteOnly));
    QVERIFY(DirectoryHasEntries(root.path()));

    QVERIFY(!DirectoryHasEntries(root.filePath(QStringLiteral("visible")))); // a file is no directory
    QVERIFY(!DirectoryHasEntries(root.filePath(QStringLiteral("missing"))));
}

namespace {
// Gives a directory an old modification time, as a root nobody touched has.
bool age(const QString &path)
{
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}
} // namespace

void TestRootCheck::answerFollowsChanges()
{
    // The answer may be remembered while the root is unchanged; every change
    // to the root, and another directory in its place, must be seen at once.
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString root = parent.filePath(QStringLiteral("root"));
    QVERIFY(QDir().mkdir(root));
    QVERIFY(age(root));
    QVERIFY(!DirectoryHasEntries(root));
    QVERIFY(!DirectoryHasEntries(root));

    QFile file(root + QLatin1String("/new"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(DirectoryHasEntries(root));
    QVERIFY(age(root));
    QVERIFY(DirectoryHasEntries(root));
    QVERIFY(file.remove());
    QVERIFY(!DirectoryHasEntries(root));

    // Another, full directory with the very same old time takes the place.
    const QString other = parent.filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkdir(other));
    QFile inside(other + QLatin1String("/x"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    QVERIFY(age(root));
    QVERIFY(age(other));
    QVERIFY(!DirectoryHasEntries(root));
    QVERIFY(QDir().rename(root, parent.filePath(QStringLiteral("old"))));
    QVERIFY(QDir().rename(other, root));
    QVERIFY(age(root));
    QVERIFY(DirectoryHasEntries(root));
}

QTEST_GUILESS_MAIN(TestRootCheck)
#include "tst_rootcheck.moc"
