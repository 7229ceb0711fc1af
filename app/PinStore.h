#pragma once

#include <QString>

// The pinned server certificate: the only certificate that transfers and
// login tests trust. Every look at it that leads to a change, and every
// change, happens under the pin's lock, which is held only while the file
// is looked at and written, never while a program runs: the window's thread
// takes it too.
class PinStore {
public:
    // "trusted_certificate.pem" in the per-user application data folder.
    static QString path();

    // Taken before the server address is read for a fetch: pinFetched
    // stores the result only when the saved server has not changed, and
    // the pin has not been set or dropped, since.
    static quint64 version();
    // Pins what a fetch brought, unless a pin exists by now or the version
    // moved on since `versionBeforeFetch`. True when the pin exists afterwards.
    static bool pinFetched(const QString &pem, quint64 versionBeforeFetch);

    // The settings dialog's OK, in one step. `serverChanged`: the saved
    // address changed, which ends the right of every fetch begun before to
    // pin, whether or not a pin exists. `tested`: the certificate that a
    // successful login test fetched from the address saved now (empty:
    // none); it becomes the pin when the server changed or none exists.
    // Otherwise a changed server drops the pin. `server` is for the log.
    static void takeOver(bool serverChanged, const QString &tested, const QString &server);
};
