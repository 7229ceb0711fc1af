#pragma once

// Drives the pcscd bench (tools/virtual-reader) from a test and builds
// driver-card images for it. The test binary runs inside tools/isolate, so
// the bench's pcscd is its own.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <VirtualReader.h>

#include <exception>

namespace bench {

inline QString buildDir()
{
    return qEnvironmentVariable("QWZ_BUILD_DIR");
}

inline QByteArray record(quint16 fid, const QByteArray &value, bool signature = false)
{
    QByteArray r;
    r.append(char(fid >> 8));
    r.append(char(fid & 0xff));
    r.append(char(signature ? 1 : 0));
    r.append(char(value.size() >> 8));
    r.append(char(value.size() & 0xff));
    return r + value;
}

inline QByteArray filled(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 31) & 0xff);
    return b;
}

// A name field: code page byte, then 35 bytes padded with blanks.
inline QByteArray nameField(quint8 codePage, const QByteArray &name)
{
    QByteArray f(1, char(codePage));
    f += name.left(35);
    f += QByteArray(36 - f.size(), ' ');
    return f;
}

// EF Identification (143 bytes) with the given card number and names in
// ISO 8859-1.
inline QByteArray identification(const QByteArray &cardNumber, const QByteArray &surnameLatin1,
                                 const QByteArray &firstNamesLatin1)
{
    QByteArray id;
    id.append(char(0x0d)); // issuing member state
    id += (cardNumber + QByteArray(16, ' ')).left(16);
    id += nameField(1, "KBA");
    id += QByteArray::fromHex("5f0000005f0000006a000000"); // issue, validity, expiry
    id += nameField(1, surnameLatin1);
    id += nameField(1, firstNamesLatin1);
    id += QByteArray::fromHex("19700101");
    id += "de";
    Q_ASSERT(id.size() == 143);
    return id;
}

// A complete image in download order: the simulator answers from it and,
// without a key, replays its signature records.
inline QByteArray driverCardImage(const QByteArray &cardNumber, const QByteArray &surnameLatin1,
                                  const QByteArray &firstNamesLatin1)
{
    // 1 event and 1 fault per type, 200 activity bytes, 2 vehicles, 2 places.
    const QByteArray appId = QByteArray::fromHex("010002010100c8000202");
    const QByteArray app = appId.left(10);
    QByteArray img;
    img += record(0x0002, filled(25, 1));
    img += record(0x0005, filled(8, 2));
    img += record(0x0501, app);
    img += record(0x0501, filled(128, 19), true);
    img += record(0xC100, filled(194, 3));
    img += record(0xC108, filled(194, 4));
    struct Signed {
        quint16 fid;
        QByteArray value;
    };
    const Signed files[] = {
        {0x0520, identification(cardNumber, surnameLatin1, firstNamesLatin1)},
        {0x0521, filled(53, 5)},
        {0x0502, filled(144, 6)},
        {0x0503, filled(48, 7)},
        {0x0504, filled(0x00c8 + 4, 8)},
        {0x0505, filled(2 * 31 + 2, 9)},
        {0x0506, filled(2 * 10 + 1, 10)},
        {0x0507, filled(19, 11)},
        {0x0508, filled(46, 12)},
        {0x0522, filled(280, 13)},
    };
    int seed = 20;
    for (const Signed &f : files) {
        img += record(f.fid, f.value);
        img += record(f.fid, filled(128, seed++), true);
    }
    return img;
}

// The bench of one test binary, over the bench's own helper; failures come
// back as false with a warning, so that Qt Test can report them.
class Bench {
public:
    template <typename F> bool attempt(F &&f)
    {
        try {
            f();
            return true;
        } catch (const std::exception &e) {
            qWarning() << "bench:" << e.what();
            return false;
        }
    }

    bool start(int readers = 1) { return attempt([&] { vr.start(readers); }); }
    void stop() { attempt([&] { vr.stop(); }); }

    // Writes the image into the bench's folder and puts it in a reader.
    bool insert(const QByteArray &image, int reader = 0, const QString &fault = QString())
    {
        const QString file = QDir(QString::fromStdString(vr.stateDir()))
                                 .filePath(QString("card%1.ddd").arg(serial++));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
            return false;
        f.close();
        return attempt([&] { vr.insert(file.toStdString(), "", reader, fault.toStdString()); });
    }
    bool remove(int reader = 0) { return attempt([&] { vr.remove(reader); }); }
    int addReader()
    {
        int index = -1;
        attempt([&] { index = vr.addReader(); });
        return index;
    }
    bool removeReader(int reader) { return attempt([&] { vr.removeReader(reader); }); }

    // Content of an EF of the card last inserted into a reader.
    QByteArray ef(const QString &fid, int reader = 0)
    {
        QByteArray out;
        attempt([&] {
            for (std::uint8_t b : vr.ef(fid.toStdString(), reader))
                out.append(char(b));
        });
        return out;
    }
    // The commands the card received since insertion, lower-case hex.
    QStringList apdus(int reader = 0)
    {
        QStringList out;
        attempt([&] {
            for (const std::string &c : vr.apdus(reader))
                out << QString::fromStdString(c);
        });
        return out;
    }
    static QString readerName(int reader)
    {
        return QString::fromStdString(qwzbench::VirtualReader::readerNamePrefix(reader));
    }

private:
    qwzbench::VirtualReader vr;
    int serial = 0;
};

} // namespace bench
