#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Records the text of every log message while it lives, and passes each on
// to the handler that was installed before (the test's own output).
class MessageLog {
public:
    MessageLog()
    {
        {
            QMutexLocker lock(&mutex());
            recorded().clear();
        }
        previous = qInstallMessageHandler(&MessageLog::record);
    }
    ~MessageLog() { qInstallMessageHandler(previous); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    static QStringList lines()
    {
        QMutexLocker lock(&mutex());
        return recorded();
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        {
            QMutexLocker lock(&mutex());
            recorded() << msg;
        }
        if (previous)
            previous(type, context, msg);
    }
    static QStringList &recorded()
    {
        static QStringList list;
        return list;
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }

    static inline QtMessageHandler previous = nullptr;
};
