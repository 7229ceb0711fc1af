#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Why a talk with the FTP server failed, as a value: the texts the user
// reads are chosen from it, never from the wording of curl's messages.
struct ServerFailure {
    enum class Cause {
        None,
        Unreachable,        // unknown name, no route, refused, or no answer in time
        NoTls,              // the server offers no TLS
        LoginRefused,       // user name or password refused
        CertificateChanged, // another certificate than the trusted one
        NameMismatch,       // the trusted certificate, but not made out to the address
        Expired,            // the trusted certificate, past its validity
        NotYetValid,        // the trusted certificate, before its validity
        Unverified,         // any other refusal of the certificate check
        NoCertificate,      // TLS offered, yet no certificate came
        AccessDenied,
        StorageFull,
        NotStored,          // the server refused the file for another reason
        ConnectionLost,
        Other,              // only the technical text says more
    };
    Cause cause = Cause::None;
    // curl's exit code when curl ran to its end, else -1.
    int curlExit = -1;
    // The technical line: curl's own last word, or how a program run ended.
    QString detail;
    // NameMismatch: the names the certificate carries, and the address used.
    QStringList names;
    QString address;
    // Expired, NotYetValid: the certificate's validity.
    QDateTime validFrom;
    QDateTime validUntil;
    // Unverified: why the check failed, as curl words it.
    QString reason;

    bool failed() const { return cause != Cause::None; }
    // The short German cause; empty for None and Other.
    QString causeText() const;
    // The cause, a line feed and the technical line; the line alone when
    // there is no cause to tell.
    QString userText() const;
    // One line for a failure: the cause, else the technical line.
    QString headline() const;
};
