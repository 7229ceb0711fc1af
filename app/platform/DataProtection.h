#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Per-user protection of secrets kept in the settings file: AES-256-GCM with
// a random 32-byte key in a file only the user may read (0600, inside a 0700
// folder under the application data location). A blob made with another
// key, or damaged, does not open.
class DataProtection {
public:
    // Encrypts `plain`. Creates the key file when there is none.
    // Throws std::runtime_error when no usable key is available.
    static QByteArray protect(const QByteArray &plain);

    // Decrypts a blob made by protect(); nothing when it cannot be opened
    // (other key, damaged data, key file missing or not private).
    static std::optional<QByteArray> unprotect(const QByteArray &blob);

    // Absolute path of the key file.
    static QString keyFilePath();
};
