#include "usersettings.h"

#include <QFile>
#include <QStandardPaths>

#include <functional>

namespace UserSettings {

namespace {

// Whatever an earlier write left goes first: the settings hold only what fill stores.
bool replace(const QString &configDir, const std::function<void(QSettings &)> &fill)
{
    if (!remove(configDir))
        return false;
    QSettings settings(filePath(configDir), QSettings::IniFormat);
    fill(settings);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace

QString filePath(const QString &configDir)
{
    const QString dir = configDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                            : configDir;
    return dir + u'/' + Organization + u'/' + Application + QStringLiteral(".conf");
}

bool writeWarning(const QVariant &value, const QString &configDir)
{
    return replace(configDir, [&](QSettings &settings) { setWarning(settings, value); });
}

bool writeStored(const QVariant &value, const QString &configDir)
{
    return replace(configDir, [&](QSettings &settings) {
        if (value.isValid())
            settings.setValue(MapKey, value);
        else
            settings.setValue(QStringLiteral("Other/Key"), 1);
    });
}

bool remove(const QString &configDir)
{
    const QString path = filePath(configDir);
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace UserSettings
