#pragma once

#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>

#include <malloc.h>

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes in use now. Under AddressSanitizer the resident size also holds
// freed memory in quarantine, so it would not tell what the program keeps.
inline qint64 heapInUse()
{
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The most the heap grew above its size at the start while this lives,
// sampled from the event loop.
class HeapGrowth {
public:
    HeapGrowth()
    {
        QObject::connect(&sampler, &QTimer::timeout, [this] { peak = std::max(peak, heapInUse()); });
        sampler.start(5);
    }
    qint64 most() const { return std::max(peak, heapInUse()) - before; }
    QString text() const { return QString::number(most()); }

private:
    const qint64 before = heapInUse();
    qint64 peak = before;
    QTimer sampler;
};
