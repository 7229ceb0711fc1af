#include "DataProtection.h"

#include "PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int KEY_SIZE = 32;
constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;
// First byte of every blob: lets a later format live beside this one.
constexpr char FORMAT_VERSION = 1;

QMutex keyMutex;

// The key bytes, wiped when dropped.
struct Key {
    unsigned char bytes[KEY_SIZE];
    Key() { std::memset(bytes, 0, sizeof bytes); }
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string errnoText(const char *what, const QString &path)
{
    return std::string(what) + " " + QFile::encodeName(path).toStdString() + ": " + std::strerror(errno);
}

bool isPrivate(const struct stat &st)
{
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The key folder: made 0700 when missing (and asked to); refused when it
// is a link, not ours, or open to others.
void checkKeyDir(const QString &dirPath, bool create)
{
    const QByteArray d = QFile::encodeName(dirPath);
    if (create) {
        const QString parent = QFileInfo(dirPath).absolutePath();
        if (!PrivateFiles::makeFolder(parent))
            throw std::runtime_error("Cannot create folder " + QFile::encodeName(parent).toStdString());
        // Made when missing, never widened nor narrowed: one open to others
        // is refused below, its key may have been read.
        struct stat st;
        if (lstat(d.constData(), &st) != 0 && errno == ENOENT && !PrivateFiles::makeFolder(dirPath))
            throw std::runtime_error(errnoText("Cannot create key folder", dirPath));
    }
    struct stat st;
    if (lstat(d.constData(), &st) != 0)
        throw std::runtime_error(errnoText("Cannot inspect key folder", dirPath));
    if (!S_ISDIR(st.st_mode) || !isPrivate(st))
        throw std::runtime_error("Key folder is not private to this user: " + d.toStdString());
}

// Reads the key; false when the file does not exist. Throws when it exists
// but cannot be trusted.
bool readKey(const QString &path, Key &key)
{
    const QByteArray p = QFile::encodeName(path);
    // A FIFO or a device would block the open or do worse: only a regular
    // file is opened, and non-blocking in case it was swapped meanwhile.
    struct stat st;
    if (lstat(p.constData(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        throw std::runtime_error(errnoText("Cannot inspect key file", path));
    }
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("Key file is not a regular file: " + p.toStdString());
    const int fd = open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw std::runtime_error(errnoText("Cannot open key file", path));
    }
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && isPrivate(st) && st.st_size == KEY_SIZE;
    if (ok) {
        ssize_t got = 0;
        while (got < KEY_SIZE) {
            const ssize_t n = read(fd, key.bytes + got, KEY_SIZE - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        ok = got == KEY_SIZE;
    }
    close(fd);
    if (!ok)
        throw std::runtime_error("Key file is not private to this user or damaged: " + p.toStdString());
    return true;
}

// Makes a new key: written completely into a private temporary file, then
// linked under the final name, which fails when another process was faster
// (its key is then the one to use).
void createKey(const QString &path)
{
    Key fresh;
    if (RAND_bytes(fresh.bytes, KEY_SIZE) != 1)
        throw std::runtime_error("No random bytes for a new key");
    QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
    const int fd = PrivateFiles::createUnique(tmpl);
    if (fd < 0)
        throw std::runtime_error(errnoText("Cannot create key file", path));
    bool ok = write(fd, fresh.bytes, KEY_SIZE) == KEY_SIZE && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && link(tmpl.constData(), QFile::encodeName(path).constData()) != 0 && errno != EEXIST)
        ok = false;
    const int savedErrno = errno;
    unlink(tmpl.constData());
    if (!ok) {
        errno = savedErrno;
        throw std::runtime_error(errnoText("Cannot write key file", path));
    }
}

void loadKey(Key &key, bool create)
{
    QMutexLocker lock(&keyMutex);
    const QString path = DataProtection::keyFilePath();
    checkKeyDir(QFileInfo(path).absolutePath(), create);
    if (readKey(path, key))
        return;
    if (!create)
        throw std::runtime_error("No key file");
    createKey(path);
    if (!readKey(path, key))
        throw std::runtime_error("Key file vanished");
}

} // namespace

QString DataProtection::keyFilePath()
{
    // Per user, also in portable mode: the protection belongs to the user,
    // not to the folder the program runs in.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath("keys/upload.key");
}

QByteArray DataProtection::protect(const QByteArray &plain)
{
    Key key;
    loadKey(key, true);

    unsigned char nonce[NONCE_SIZE];
    if (RAND_bytes(nonce, NONCE_SIZE) != 1)
        throw std::runtime_error("No random bytes for a nonce");

    QByteArray out(1 + NONCE_SIZE + plain.size() + TAG_SIZE, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    o[0] = FORMAT_VERSION;
    std::memcpy(o + 1, nonce, NONCE_SIZE);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    const bool ok = ctx
        && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &len, o, 1) == 1
        && EVP_EncryptUpdate(ctx.get(), o + 1 + NONCE_SIZE, &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) == 1
        && (total = len, true)
        && EVP_EncryptFinal_ex(ctx.get(), o + 1 + NONCE_SIZE + total, &len) == 1
        && (total += len, total == plain.size())
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, o + 1 + NONCE_SIZE + total) == 1;
    if (!ok)
        throw std::runtime_error("Encryption failed");
    return out;
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray &blob)
{
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || blob.at(0) != FORMAT_VERSION)
        return std::nullopt;
    Key key;
    try {
        loadKey(key, false);
    } catch (const std::exception &e) {
        qWarning() << "Upload password key refused:" << e.what();
        return std::nullopt;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(blob.constData());
    const int ctSize = int(blob.size()) - 1 - NONCE_SIZE - TAG_SIZE;
    QByteArray plain(ctSize, Qt::Uninitialized);
    auto *p = reinterpret_cast<unsigned char *>(plain.data());
    unsigned char tag[TAG_SIZE];
    std::memcpy(tag, b + 1 + NONCE_SIZE + ctSize, TAG_SIZE);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    const bool ok = ctx
        && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, b + 1) == 1
        && EVP_DecryptUpdate(ctx.get(), nullptr, &len, b, 1) == 1
        && EVP_DecryptUpdate(ctx.get(), p, &len, b + 1 + NONCE_SIZE, ctSize) == 1
        && (total = len, true)
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) == 1
        && EVP_DecryptFinal_ex(ctx.get(), p + total, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}
