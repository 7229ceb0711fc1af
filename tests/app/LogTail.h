#pragma once

#include "Log.h"

#include <QFile>
#include <QStringList>

// Reads the log file of this process piece by piece: each call returns the
// lines written since the previous one.
class LogTail {
public:
    QStringList newLines()
    {
        QFile f(Log::logFile.fileName());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(seen);
        const QByteArray data = f.readAll();
        seen += data.size();
        QStringList lines = QString::fromUtf8(data).split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private:
    qint64 seen = 0;
};
