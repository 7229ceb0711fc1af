#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>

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
    // Throws std::runtime_error when the text is not a usable manifest.
    explicit Update(const QByteArray &manifest);

    // True when version names a newer program than PROGRAM_VERSION.
    bool isUpdateNewer() const;

    QByteArray version;
    QUrl installerUrl;
    QByteArray sha256;  // lower case
    std::optional<QByteArray> installerData;
};
