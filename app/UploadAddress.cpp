#include "UploadAddress.h"

#include "Config.h"

#include <QSettings>

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace uploadaddress {

QString curlEscape(QString text)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw std::runtime_error("Failed to init curl!");
    const QByteArray utf8 = text.toUtf8();
    char *escaped = curl_easy_escape(curl.get(), utf8.constData(), int(utf8.size()));
    if (!escaped)
        return QString();
    const QString result = QString::fromLatin1(escaped);
    curl_free(escaped);
    return result;
}

QString createURL(const QString &fileName, bool withYearFolder, const QDate &today)
{
    const QString folder = curlEscape("Fahrerdaten_" + today.toString("yyyy"));
    const QString name = curlEscape(fileName);
    const QString path = withYearFolder ? folder + "/" + name : name;
    QSettings settings;
    const QString server = curlEscape(settings.value("upload/addr").toString());
    const QString user = curlEscape(settings.value("upload/user").toString());
    const QString pass = curlEscape(readUploadPass());
    return "ftp://" + user + ":" + pass + "@" + server + "/" + path;
}

QString createURL(const QString &fileName, bool withYearFolder)
{
    return createURL(fileName, withYearFolder, QDate::currentDate());
}

QString createLoginURL(const QString &user, const QString &password, const QString &server)
{
    return "ftp://" + curlEscape(user) + ":" + curlEscape(password) + "@" + curlEscape(server);
}

QString urlWithoutPassword(const QString &url)
{
    // Escaped parts hold no ":" or "@", so the first of each after the
    // scheme are the separators.
    const int start = url.indexOf("://");
    const int from = start < 0 ? 0 : start + 3;
    const int colon = url.indexOf(':', from);
    const int at = url.indexOf('@', from);
    if (colon < 0 || at < 0 || colon > at)
        return url;
    return url.left(colon) + url.mid(at);
}

} // namespace uploadaddress
