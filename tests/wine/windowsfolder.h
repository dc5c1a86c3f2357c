#pragma once

// What the Windows program's folder holds, in the zip and once installed
// from the MSI alike: the program, the DLLs it needs, all stripped, and the
// licence texts of everything in it.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

namespace WindowsFolder {

// The number of COFF symbols a PE file still carries: 0 once stripped.
// -1 when the file is no PE file.
inline qint64 symbolCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    const auto read32 = [&bytes](qsizetype at) -> qint64 {
        if (at < 0 || at + 4 > bytes.size())
            return -1;
        return qint64(quint8(bytes[at])) | qint64(quint8(bytes[at + 1])) << 8 | qint64(quint8(bytes[at + 2])) << 16
               | qint64(quint8(bytes[at + 3])) << 24;
    };
    if (!bytes.startsWith("MZ"))
        return -1;
    const qint64 header = read32(0x3c);
    if (header < 0 || bytes.mid(header, 4) != QByteArray("PE\0\0", 4))
        return -1;
    // The COFF file header follows the signature; NumberOfSymbols is at offset 12 in it.
    return read32(header + 4 + 12);
}

// Every file below folder, relative to it, sorted.
inline QStringList files(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

inline const QStringList &programFiles()
{
    static const QStringList list = {
        QStringLiteral("KivvleHelper.exe"),    QStringLiteral("Qt6Core.dll"),
        QStringLiteral("Qt6Gui.dll"),          QStringLiteral("Qt6Network.dll"),
        QStringLiteral("Qt6Widgets.dll"),      QStringLiteral("libgcc_s_seh-1.dll"),
        QStringLiteral("libstdc++-6.dll"),     QStringLiteral("libwinpthread-1.dll"),
        QStringLiteral("platforms/qwindows.dll"),
    };
    return list;
}

// A licence file and words it must hold.
struct Licence
{
    QString file;
    QStringList words;
};

// qtSource: Qt's source folder as scripts/qt-windows.sh unpacked it, for
// the Debian version and the patches the note must name.
inline QList<Licence> licences(const QString &qtSource)
{
    QStringList readme = {QStringLiteral("qt6-base"), QStringLiteral("scripts/qt-windows.sh"),
                          QStringLiteral("LGPL-3.0.txt")};
    QFile changelog(qtSource + QStringLiteral("/debian/changelog"));
    if (changelog.open(QIODevice::ReadOnly)) {
        // "qt6-base (6.4.2+dfsg-10) unstable; urgency=medium"
        const QByteArray first = changelog.readLine();
        readme << QString::fromUtf8(first.mid(first.indexOf('(') + 1, first.indexOf(')') - first.indexOf('(') - 1));
    } else {
        readme << QStringLiteral("(no %1)").arg(changelog.fileName());
    }
    QFile series(qtSource + QStringLiteral("/debian/patches/series"));
    if (series.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : series.readAll().split('\n')) {
            if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                readme << QString::fromUtf8(line.trimmed());
        }
    }
    return {
        {QStringLiteral("LICENSE.txt"), {QStringLiteral("MIT License"), QStringLiteral("The Kivvle developers")}},
        {QStringLiteral("licenses/GPL-3.0.txt"), {QStringLiteral("GNU GENERAL PUBLIC LICENSE"), QStringLiteral("Version 3")}},
        {QStringLiteral("licenses/LGPL-3.0.txt"),
         {QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE"), QStringLiteral("Version 3")}},
        {QStringLiteral("licenses/README.txt"), readme},
        {QStringLiteral("licenses/gcc-runtime.txt"), {QStringLiteral("GCC RUNTIME LIBRARY EXCEPTION")}},
        {QStringLiteral("licenses/mingw-w64-runtime.txt"), {QStringLiteral("winpthreads")}},
    };
}

// Empty when folder holds exactly the program's files, stripped, and the
// licences with what they must say; else what is wrong.
inline QString check(const QString &folder, const QString &qtSource)
{
    const QStringList all = files(folder);
    QStringList program, thirdParty;
    const QList<Licence> texts = licences(qtSource);
    QStringList licenceFiles;
    for (const Licence &licence : texts)
        licenceFiles << licence.file;
    for (const QString &file : all) {
        if (file.startsWith(QLatin1String("licenses/Qt-third-party/")))
            thirdParty << file;
        else if (!licenceFiles.contains(file))
            program << file;
    }
    if (program != programFiles())
        return QStringLiteral("program files: %1, expected %2").arg(program.join(u' '), programFiles().join(u' '));
    for (const QString &file : program) {
        if (symbolCount(folder + u'/' + file) != 0)
            return QStringLiteral("%1: %2 symbols").arg(file).arg(symbolCount(folder + u'/' + file));
    }
    for (const Licence &licence : texts) {
        QFile text(folder + u'/' + licence.file);
        if (!text.open(QIODevice::ReadOnly))
            return QStringLiteral("no %1").arg(licence.file);
        const QString content = QString::fromUtf8(text.readAll());
        for (const QString &word : licence.words) {
            if (!content.contains(word))
                return QStringLiteral("%1 does not say \"%2\"").arg(licence.file, word);
        }
    }
    // The notices of the libraries inside Qt's DLLs (zlib, PCRE2, libpng, ...).
    for (const QString &name : {QStringLiteral("zlib-"), QStringLiteral("pcre2-"), QStringLiteral("libpng-"),
                                QStringLiteral("harfbuzz-ng-")}) {
        bool found = false;
        for (const QString &file : thirdParty) {
            if (file.mid(int(qstrlen("licenses/Qt-third-party/"))).startsWith(name) && QFile(folder + u'/' + file).size() > 0)
                found = true;
        }
        if (!found)
            return QStringLiteral("no notice of %1 in licenses/Qt-third-party").arg(name.chopped(1));
    }
    return {};
}

} // namespace WindowsFolder
