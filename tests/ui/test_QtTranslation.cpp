// Qt's own standard buttons in German, as the program loads them at start.

#include "QtTranslation.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

// Installs the translation once, before the first case, then compares the caption of each data
// row's button in a QDialogButtonBox and in a QMessageBox. In the expected texts, & marks the
// keyboard mnemonic.
class TestQtTranslation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installQtTranslation()); }

    void standardButtonsSpeakGerman_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << "Abbrechen";
        QTest::newRow("Yes") << int(QDialogButtonBox::Yes) << "&Ja";
        QTest::newRow("No") << int(QDialogButtonBox::No) << "&Nein";
    }
    void standardButtonsSpeakGerman()
    {
        QFETCH(int, button);
        QFETCH(QString, text);
        const auto which = QDialogButtonBox::StandardButton(button);
        QDialogButtonBox box(which);
        QCOMPARE(box.button(which)->text(), text);
        QMessageBox message;
        // Both classes give their standard buttons the same numeric values, so the one int of the
        // row serves for either enum.
        message.setStandardButtons(QMessageBox::StandardButton(button));
        QCOMPARE(message.button(QMessageBox::StandardButton(button))->text(), text);
    }
};

QTEST_MAIN(TestQtTranslation)
#include "test_QtTranslation.moc"
