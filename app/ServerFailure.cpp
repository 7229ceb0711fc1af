#include "ServerFailure.h"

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
    case Cause::NoCertificate:
        return "Das Zertifikat des Servers konnte nicht abgerufen werden.";
    case Cause::AccessDenied:
        return "Der Server verweigert den Zugriff.";
    case Cause::StorageFull:
        return "Der Speicherplatz auf dem Server ist voll.";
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
