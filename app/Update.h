#pragma once

#include <QByteArray>
#include <QUrl>

class QNetworkReply;

// A manifest is a few lines; anything larger is refused unread.
inline constexpr qint64 MAX_MANIFEST_SIZE = 64 * 1024;
inline constexpr char MANIFEST_TOO_LARGE[] =
    "Failed to check for updates: Update manifest was larger than 64 KiB";

// A manifest request that has not finished after this long has failed.
inline constexpr int MANIFEST_TIME_LIMIT_MS = 30000;
inline constexpr char MANIFEST_TIMED_OUT[] =
    "Failed to check for updates: the update server did not answer in time";

// Aborts `reply` (a manifest request) as soon as it announces or has
// received more than MAX_MANIFEST_SIZE bytes, so that a huge reply never
// fills memory, or once it has run for the time limit (MANIFEST_TIME_LIMIT_MS
// unless a test shortens it); manifestTooLarge() and manifestTimedOut() then
// tell the aborted reply apart.
void limitManifestReply(QNetworkReply *reply);
bool manifestTooLarge(const QNetworkReply *reply);
bool manifestTimedOut(const QNetworkReply *reply);
void setManifestTimeLimit(int ms);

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
// Lines after the fourth are ignored. A CR before a line's LF is no part of
// the line.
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
};
