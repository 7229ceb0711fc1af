/*
 * Feeds manifests as bytes to the constructor of Update, which parses them and throws
 * std::runtime_error with the text for the user when it cannot. One group of rows checks which
 * versions count as newer than the running one, another how the lines are split and cleaned, and a
 * single case checks what reaches the log. No server and no files are involved.
 */
#include "MessageLog.h"
#include "Update.h"

#include <QTest>

#include <stdexcept>

namespace {

// The version is the second line, after the format line and before address and digest. The other
// cases use a first line ending in 2, and both are accepted.
QByteArray manifestWith(const QByteArray &version)
{
    return "Tessaplon update manifest version 1\n" + version + "\nhttps://example.org/i.exe\nabc\n";
}

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    // The rows take 4.21 as the running version, as "same" shows; with another one, many of the
    // expected results change.
    void versionComparison_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("newer");
        QTest::newRow("4.22") << QByteArray("4.22") << true;
        QTest::newRow("same") << QByteArray("4.21") << false;
        // Major and minor are compared as whole numbers: 3 is less than 21, although 4.3 is
        // greater than 4.21 as a decimal fraction or as text.
        QTest::newRow("4.3 minor is a number") << QByteArray("4.3") << false;
        QTest::newRow("4.30") << QByteArray("4.30") << true;
        QTest::newRow("5.0") << QByteArray("5.0") << true;
        QTest::newRow("10.0") << QByteArray("10.0") << true;
        QTest::newRow("3.99") << QByteArray("3.99") << false;
        QTest::newRow("4.21.5") << QByteArray("4.21.5") << false;
        QTest::newRow("trailing blank") << QByteArray("4.21 ") << false;
        // Without a dot the major number decides alone: 5 is above 4, and 4 is not newer than
        // 4.21.
        QTest::newRow("no dot, 5") << QByteArray("5") << true;
        QTest::newRow("no dot, 4") << QByteArray("4") << false;
        // Text that does not begin with a number is never newer, so a malformed version offers no
        // update.
        QTest::newRow("leading v") << QByteArray("v5.0") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("leading blanks and sign") << QByteArray("  +4.22") << true;
        // The number is far too large for 64 bits. It has to stay large, and its negative small,
        // instead of wrapping round to some other value.
        QTest::newRow("huge major does not wrap") << QByteArray("99999999999999999999999.0") << true;
        QTest::newRow("huge negative") << QByteArray("-99999999999999999999999.0") << false;
    }
    void versionComparison()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, newer);
        const Update update(manifestWith(version));
        // The version is kept as it came, with its blanks or its v; only the comparison reads
        // numbers from it.
        QCOMPARE(update.version, version);
        QCOMPARE(update.isUpdateNewer(), newer);
    }

    void parsing_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("error");  // empty: parses
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QByteArray>("sha256");

        const QByteArray head = "Tessaplon update manifest version 2\n";
        QTest::newRow("upper-case digest")
            << head + "4.22\nhttps://h.example/a b.exe\nABCDEF0123\n" << QString() << QByteArray("4.22")
            << QUrl("https://h.example/a%20b.exe") << QByteArray("abcdef0123");
        QTest::newRow("no final LF, fifth line ignored")
            << head + "4.22\nhttps://h.example/i.exe\nff\nignored\nalso" << QString() << QByteArray("4.22")
            << QUrl("https://h.example/i.exe") << QByteArray("ff");
        QTest::newRow("CR LF")
            << QByteArray("Tessaplon update manifest version 2\r\n4.22\r\nhttps://h.example/i.exe\r\nAB\r\n"
                          "734003200\r\n")
            << QString() << QByteArray("4.22") << QUrl("https://h.example/i.exe") << QByteArray("ab");
        // Of the two CRs before the LF one belongs to the line end, and the other stays in the
        // version.
        QTest::newRow("only the last CR goes")
            << head + "4.22\r\r\nhttps://h.example/i.exe\nab" << QString() << QByteArray("4.22\r")
            << QUrl("https://h.example/i.exe") << QByteArray("ab");
        // Four LFs make four lines, three of them empty, so this parses with empty values. In
        // "three lines" the final LF ends the third line and does not begin a fourth.
        QTest::newRow("empty lines count")
            << head + "\n\n\n" << QString() << QByteArray() << QUrl() << QByteArray();
        QTest::newRow("address up to NUL")
            << head + "4.22\nhttps://h.example/i.exe" + QByteArray(1, '\0') + "junk\nab\n" << QString()
            << QByteArray("4.22") << QUrl("https://h.example/i.exe") << QByteArray("ab");
        QTest::newRow("three lines")
            << head + "4.22\nhttps://h.example/i.exe\n"
            << "Failed to check for updates: Update manifest was not at least 4 lines long" << QByteArray()
            << QUrl() << QByteArray();
        // The first line is wrong here too, yet the error is about the number of lines, so that
        // check comes first. "error page" has four lines for this reason, the last one empty, to
        // get as far as the format check.
        QTest::newRow("empty body")
            << QByteArray() << "Failed to check for updates: Update manifest was not at least 4 lines long"
            << QByteArray() << QUrl() << QByteArray();
        QTest::newRow("prefix in other case")
            << QByteArray("tessaplon Update manifest version 2\n4.22\nx\ny\n")
            << "Failed to check for updates: Update manifest had invalid format, first line: "
               "tessaplon Update manifest version 2"
            << QByteArray() << QUrl() << QByteArray();
        const QByteArray whole = head + "4.22\nhttps://h.example/i.exe\nab\n";
        // Fills up to exactly 64 KiB: whole has 68 bytes, so 65467 times x and an LF make 65536.
        // The limit is inclusive, and one more byte must fail.
        const QByteArray filled = whole + QByteArray(64 * 1024 - whole.size() - 1, 'x') + "\n";
        QTest::newRow("64 KiB") << filled << QString() << QByteArray("4.22") << QUrl("https://h.example/i.exe")
                                << QByteArray("ab");
        QTest::newRow("one byte more than 64 KiB")
            << filled + "x" << "Failed to check for updates: Update manifest was larger than 64 KiB" << QByteArray()
            << QUrl() << QByteArray();
        QTest::newRow("error page")
            << QByteArray("<html>\n<body>404</body>\n</html>\n\n")
            << "Failed to check for updates: Update manifest had invalid format, first line: <html>"
            << QByteArray() << QUrl() << QByteArray();
    }
    // The comparison is with the whole list, so address, version and digest must not be logged on
    // lines of their own either. The oversized manifest must be refused before anything of it is
    // logged, which keeps the count at 1.
    void logsOnlyTheFirstLine()
    {
        MessageLog log;
        const Update update("Tessaplon update manifest version 2\n4.22\nhttps://h.example/secret-path.exe\nab\n");
        QCOMPARE(MessageLog::lines(), QStringList{"Update manifest:\n \"Tessaplon update manifest version 2\""});
        try {
            const Update tooLarge(QByteArray(64 * 1024 + 1, 'x'));
            QFAIL("a manifest over 64 KiB was taken");
        } catch (const std::runtime_error &) {
        }
        QCOMPARE(MessageLog::lines().size(), 1);
    }

    void parsing()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, error);
        QFETCH(QByteArray, version);
        QFETCH(QUrl, url);
        QFETCH(QByteArray, sha256);
        try {
            const Update update(manifest);
            QVERIFY2(error.isEmpty(), "parsed although it should not");
            QCOMPARE(update.version, version);
            QCOMPARE(update.installerUrl, url);
            QCOMPARE(update.sha256, sha256);
        } catch (const std::runtime_error &e) {
            // Also catches a manifest that should have parsed: the expected text is then empty,
            // and the comparison fails and prints the reason.
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "test_update.moc"
