#pragma once

#include "BoundedDownload.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class Downloader;
class QProcess;
class QWidget;

// "Fernwartung öffnen": starts the remote-support tool detached. An
// installed tool ("anydesk" on PATH, from its maker's signed package) is
// started as it is. Otherwise, when a download is configured, the tool (the
// vendor's Linux build) and its detached OpenPGP signature are fetched into
// a private cache folder, the signature is checked with gpgv against the
// configured keyring, and only then is the tool made executable and started.
// A file that fails the check is deleted, so the next request downloads it
// anew. With neither, the user is told to install the tool.
class RemoteSupport : public QObject {
    Q_OBJECT
public:
    struct Source {
        QUrl toolUrl;
        QUrl signatureUrl;
        QString keyring;   // binary keyring (gpg --export) with the vendor's key
        QString gpgv;      // the gpgv program
        QString cacheDir;  // private folder (0700) that keeps the tool

        // Bounds of the two downloads (tests lower them): a download that
        // exceeds one fails like one that found no server.
        BoundedDownload::Limits toolLimits{qint64(256) * 1024 * 1024, 30000, 10 * 60 * 1000};
        BoundedDownload::Limits signatureLimits{64 * 1024, 30000, 60000};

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

    // Shows a message box; the window passes one that waits for a running
    // card download to end. Without one the box comes at once.
    void setPresenter(std::function<void(std::function<void()>)> present) { presenter = std::move(present); }

    QString toolPath() const;
    QString signaturePath() const;

private:
    enum class Phase { Idle, Signature, Tool };

    void fileWritten(const QString &path);
    void startAnyDesk(const QString &path);
    void verifyAndStart(const QString &path, unsigned generation);
    void verified(QProcess *check, const QString &path, unsigned generation);
    void launch(const QString &path);
    bool downloadConfigured() const;
    void discard();
    void tellUser(const QString &text);
    bool usableFolder(const QString &path);

    Downloader &downloader;
    QWidget *parentWidget;
    Source source;
    Phase phase = Phase::Idle;
    unsigned generation = 0;
    QPointer<QProcess> check;
    std::function<void(std::function<void()>)> presenter;
};
