#pragma once

#include <QDate>
#include <QString>

// Upload address of a download file on the FTP server:
//   ftp://<user>:<password>@<server>/[Fahrerdaten_<yyyy>/]<file name>
// every part percent-encoded from UTF-8 (RFC 3986 unreserved bytes kept).
// The address carries the password: it goes to curl on its standard input
// only, and is logged through urlWithoutPassword() only.
namespace uploadaddress {

// Percent-encodes `text` with libcurl. Throws std::runtime_error
// "Failed to init curl!" when libcurl gives no handle.
QString curlEscape(QString text);

// The address for `fileName` from "upload/addr", "upload/user" and the
// stored password, with the yearly folder of `today` when asked for.
QString createURL(const QString &fileName, bool withYearFolder, const QDate &today);

// Same, with today's local date.
QString createURL(const QString &fileName, bool withYearFolder);

// "ftp://user:pass@server" escaped the same way, for the login test.
QString createLoginURL(const QString &user, const QString &password, const QString &server);

// The address with the colon and the password after the user name left out.
QString urlWithoutPassword(const QString &url);

} // namespace uploadaddress
