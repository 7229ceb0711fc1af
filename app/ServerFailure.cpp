#include "ServerFailure.h"

namespace {

// In the user's local time, as German dates are read.
QString shownTime(const QDateTime &t)
{
    return t.toLocalTime().toString("dd.MM.yyyy HH:mm");
}

} // namespace

QString ServerFailure::causeText() const
{
    switch (cause) {
    case Cause::Unreachable:
        return "Der Server ist nicht erreichbar.";
    case Cause::NoTls:
        return "Der Server bietet keine verschlüsselte Verbindung (TLS) an.";
    case Cause::LoginRefused:
        return "Der Server hat die Anmeldung abgelehnt: Nutzername oder Passwort stimmt nicht.";
    case Cause::CertificateChanged:
        return "Der Server hat ein anderes Zertifikat vorgelegt als das gespeicherte; die Verbindung wurde "
               "abgelehnt.";
    case Cause::NameMismatch:
        return QString("Das Zertifikat des Servers ist nicht auf „%1“ ausgestellt, sondern auf: %2")
            .arg(address, names.join(", "));
    case Cause::Expired:
        return QString("Das Zertifikat des Servers ist abgelaufen (gültig vom %1 bis %2).")
            .arg(shownTime(validFrom), shownTime(validUntil));
    case Cause::NotYetValid:
        return QString("Das Zertifikat des Servers ist erst ab %1 gültig (bis %2).")
            .arg(shownTime(validFrom), shownTime(validUntil));
    case Cause::Unverified:
        return reason.isEmpty() ? QString("Das Zertifikat des Servers wurde bei der Prüfung abgelehnt.")
                                : "Das Zertifikat des Servers wurde bei der Prüfung abgelehnt: " + reason;
    case Cause::NoCertificate:
        return "Das Zertifikat des Servers konnte nicht abgerufen werden.";
    case Cause::AccessDenied:
        return "Der Server verweigert den Zugriff.";
    case Cause::StorageFull:
        return "Der Speicherplatz auf dem Server ist voll.";
    case Cause::NotStored:
        return "Der Server hat die Datei nicht gespeichert.";
    case Cause::ConnectionLost:
        return "Die Verbindung zum Server wurde unterbrochen.";
    case Cause::None:
    case Cause::Other:
        break;
    }
    return QString();
}

QString ServerFailure::userText() const
{
    const QString why = causeText();
    return why.isEmpty() ? detail : why + "\n" + detail;
}

QString ServerFailure::headline() const
{
    const QString why = causeText();
    return why.isEmpty() ? detail : why;
}
