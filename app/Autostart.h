#pragma once

#include <QString>

// The program's entry in the user's desktop autostart:
// $XDG_CONFIG_HOME/autostart/<application name>.desktop (~/.config/...).
class Autostart {
public:
    // true writes (or replaces) the entry for this program file, false
    // removes it; a missing entry is no error. Failures are only logged.
    void setAutostart(bool enabled);

    // True when the entry exists, whatever it holds.
    bool isAutostart();

    QString appName();

    // The program file in double quotes, then " --autostart".
    QString appPath();

    // Path of the entry file.
    static QString entryPath();

    // Content of the entry for the given program file, its Exec line quoted
    // by the Desktop Entry rules.
    static QString desktopEntry(const QString &programPath);
};
