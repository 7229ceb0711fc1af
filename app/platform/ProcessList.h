#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// One entry of the process list that the single-instance rule looks at.
class QProcessInfo {
public:
    QProcessInfo() = default;

    uint32_t pid() const { return m_pid; }
    QString name() const { return m_name; }
    QString windowTitle() const { return m_windowTitle; }
    QString commandLine() const { return m_commandLine; }

    void setPid(uint32_t pid) { m_pid = pid; }
    void setName(const QString &name) { m_name = name; }
    void setWindowTitle(const QString &title) { m_windowTitle = title; }
    void setCommandLine(const QString &commandLine) { m_commandLine = commandLine; }

    // The live processes of the calling user, in /proc order. The name is
    // the base name of the executable (/proc/PID/exe), or the kernel's comm
    // when the link cannot be read. Zombies are left out: they have ended.
    // Window titles are not known on this platform; asking for them leaves
    // them empty.
    static QList<QProcessInfo> enumerate(bool withWindowTitles);

private:
    uint32_t m_pid = 0;
    QString m_name;
    QString m_windowTitle;
    QString m_commandLine;
};

// True when process `a` started before process `b`: by the start time in
// /proc, and by the pid within the same clock tick. False when `a` has
// ended (nothing to compare); true when `b` has, so that a process that
// cannot be judged still counts against `b`.
bool startedBefore(uint32_t a, uint32_t b);

// Blocks until the process with this id has ended, looking every 100 ms.
// Returns at once when there is no such process or it cannot be watched.
void waitForProcessEnd(uint32_t pid);
