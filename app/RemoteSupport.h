#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class Downloader;
class QProcess;
class QWidget;

// "Fernwartung öffnen": fetches the remote-support tool (the vendor's Linux
// build) and its detached OpenPGP signature into a private cache folder,
// checks the signature with gpgv against the built-in keyring, and only
// then makes the tool executable and starts it detached. A file that fails
// the check is deleted, so the next request downloads it anew.
class RemoteSupport : public QObject {
    Q_OBJECT
public:
    struct Source {
        QUrl toolUrl;
        QUrl signatureUrl;
        QString keyring;   // binary keyring (gpg --export) with the vendor's key
        QString gpgv;      // the gpgv program
        QString cacheDir;  // private folder (0700) that keeps the tool

        // The compiled-in addresses, keyring and gpgv; the cache folder
        // below the user's cache location.
        static Source builtIn();
    };

    // The downloader must outlive this object; messages to the user are
    // modal boxes over parent.
    RemoteSupport(Downloader &downloader, QWidget *parent);
    RemoteSupport(Downloader &downloader, QWidget *parent, Source source);

    // Starts the tool, downloading it first when it is not kept yet. A second
    // call while the first is under way starts over.
    void start();

    QString toolPath() const;
    QString signaturePath() const;

private:
    enum class Phase { Idle, Signature, Tool };

    void fileWritten(const QString &path);
    void startAnyDesk(const QString &path);
    void verifyAndStart(const QString &path, unsigned generation);
    void verified(QProcess *check, const QString &path, unsigned generation);
    void discard();
    void tellUser(const QString &text);
    bool ensureCacheDir();

    Downloader &downloader;
    QWidget *parentWidget;
    Source source;
    Phase phase = Phase::Idle;
    unsigned generation = 0;
    QPointer<QProcess> check;
};
