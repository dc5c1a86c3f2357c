#pragma once

// The per-user settings the program reads, as the main application stores
// them: a map under "Application/Settings" in the settings of organisation
// "Ardentile", application "Kivvle" (on Linux in the file
// $XDG_CONFIG_HOME/Ardentile/Kivvle.conf, on Windows under the registry key
// HKEY_CURRENT_USER\Software\Ardentile\Kivvle). The tests' one writer of
// them; the Wine tests' tool writes the registry with setWarning() from
// inside Wine.

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace UserSettings {

inline const QString Organization = QStringLiteral("Ardentile");
inline const QString Application = QStringLiteral("Kivvle");
// The key of the settings map, and the map's entry for warnings.
inline const QString MapKey = QStringLiteral("Application/Settings");
inline const QString WarningEntry = QStringLiteral("HelperWarning");

// Stores the map holding HelperWarning = value (a bool, as the main
// application writes it; odd values show how the program reads them).
inline void setWarning(QSettings &settings, const QVariant &value)
{
    settings.setValue(MapKey, QVariantMap{{WarningEntry, value}});
}

// The settings file below a config folder ($XDG_CONFIG_HOME); an empty
// folder is this process's.
QString filePath(const QString &configDir = {});
// Replaces the settings with ones holding only HelperWarning = value;
// false when they could not be written.
bool writeWarning(const QVariant &value, const QString &configDir = {});
// Replaces them with ones holding value itself under the map's key, as a
// store the main application did not write may hold (not a map, a map
// without the entry); an invalid value leaves the key out, so the settings
// hold another key only.
bool writeStored(const QVariant &value, const QString &configDir = {});
// No settings at all; false when the file could not be removed.
bool remove(const QString &configDir = {});

} // namespace UserSettings
