#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>

class QNetworkReply;

// A manifest is a few lines; anything larger is refused unread.
inline constexpr qint64 MAX_MANIFEST_SIZE = 64 * 1024;
inline constexpr char MANIFEST_TOO_LARGE[] =
    "Failed to check for updates: Update manifest was larger than 64 KiB";

// Aborts `reply` (a manifest request) as soon as it announces or has
// received more than MAX_MANIFEST_SIZE bytes, so that a huge reply never
// fills memory; manifestTooLarge() then tells the aborted reply apart.
void limitManifestReply(QNetworkReply *reply);
bool manifestTooLarge(const QNetworkReply *reply);

// The version of this program, shown in the About box and the update dialog
// and compared with the version offered by the update manifest.
inline constexpr char PROGRAM_VERSION[] = "4.21";

// Address of the update manifest. Built once at program start from the
// compiled-in address; the environment variable QWZ_UPDATE_MANIFEST_URL
// replaces it (used by test runs against a local server).
extern QUrl UPDATE_MANIFEST_URL;

// The parsed update manifest:
//   line 1  "Tessaplon update manifest version ..."
//   line 2  offered version, major.minor
//   line 3  installer address
//   line 4  SHA-256 of the installer, hexadecimal
class Update {
public:
    // Throws std::runtime_error when the text is not a usable manifest (also
    // when it is larger than MAX_MANIFEST_SIZE).
    explicit Update(const QByteArray &manifest);

    // True when version names a newer program than PROGRAM_VERSION.
    bool isUpdateNewer() const;

    QByteArray version;
    QUrl installerUrl;
    QByteArray sha256;  // lower case
    std::optional<QByteArray> installerData;
};
