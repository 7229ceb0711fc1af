#pragma once

#include <QString>

// The pinned server certificate: the only certificate that transfers and
// login tests trust. Every change of it takes the pin's lock, which is held
// only while the file is looked at and written, never while a program runs:
// the window's thread takes it too.
class PinStore {
public:
    // "trusted_certificate.pem" in the per-user application data folder.
    static QString path();

    // Taken before a fetch: pinFetched stores the result only when the pin
    // has not been set or dropped from the settings dialog since.
    static quint64 version();
    // Pins what a fetch brought, unless a pin exists by now or was changed
    // since `versionBeforeFetch`. True when the pin exists afterwards.
    static bool pinFetched(const QString &pem, quint64 versionBeforeFetch);
    // The settings dialog's change: pins `pem`, or drops the pin when it
    // is empty. False when that failed.
    static bool setPin(const QString &pem);
};

// Stores `pem` as the pinned certificate, atomically, creating its folder.
// False when it could not be stored. The only writer of the pin: everything
// else goes through PinStore::pinFetched and setPin.
bool saveTrustedCertificate(const QString &pem);
