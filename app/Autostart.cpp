#include "Autostart.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// One argument of an Exec line: quoted, with the characters that are
// special inside quotes escaped, then the escapes of a string value on top
// (so a backslash ends up as four, a "$" as "\\$"). "%" starts a field code
// and is doubled.
QString quoteExecArgument(const QString &arg)
{
    QString quoted;
    for (const QChar c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    QString out = "\"";
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

} // namespace

QString Autostart::entryPath()
{
    // QStandardPaths honours $XDG_CONFIG_HOME and falls back to ~/.config.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath("autostart/" + QCoreApplication::applicationName() + ".desktop");
}

QString Autostart::desktopEntry(const QString &programPath)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Exec=%2 --autostart\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QCoreApplication::applicationName(), quoteExecArgument(programPath));
}

void Autostart::setAutostart(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        if (QFile::exists(path) && !QFile::remove(path))
            qWarning() << "Cannot remove autostart entry" << path;
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray content = desktopEntry(QCoreApplication::applicationFilePath()).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        qWarning() << "Cannot write autostart entry" << path << file.errorString();
}

bool Autostart::isAutostart()
{
    return QFile::exists(entryPath());
}

QString Autostart::appName()
{
    return QCoreApplication::applicationName();
}

QString Autostart::appPath()
{
    return "\"" + QCoreApplication::applicationFilePath() + "\" --autostart";
}
