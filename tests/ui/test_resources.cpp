// Every picture that a window, dialog or form of the program names must be
// in the resources: a missing one shows as an empty button, or ends the
// program where a state picture is loaded.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void everyNamedPictureLoads()
    {
        Q_INIT_RESOURCE(app);
        const QDir app(QDir(qEnvironmentVariable("QWZ_SOURCE_DIR")).filePath("app"));
        QVERIFY(app.exists());
        const QRegularExpression named(QStringLiteral(":/icons/[A-Za-z0-9_./-]+"));
        QSet<QString> pictures;
        QDirIterator it(app.path(), {"*.cpp", "*.h", "*.ui"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile source(it.next());
            QVERIFY(source.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(source.readAll());
            for (const QRegularExpressionMatch &m : named.globalMatch(text))
                pictures.insert(m.captured());
        }
        // The main window's and the settings dialog's pictures at least.
        QVERIFY(pictures.contains(":/icons/img/png/unknown.png"));
        QVERIFY(pictures.contains(":/icons/img/file_explorer.svg"));
        QStringList missing;
        for (const QString &picture : std::as_const(pictures)) {
            if (QPixmap(picture).isNull() || QIcon(picture).pixmap(QSize(28, 28)).isNull())
                missing << picture;
        }
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
    }
};

QTEST_MAIN(TestResources)
#include "test_resources.moc"
