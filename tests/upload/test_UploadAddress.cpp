#include "UploadAddress.h"
#include "UploadTestEnv.h"

#include <QtTest>

using namespace uploadaddress;

class TestUploadAddress : public QObject {
    Q_OBJECT
private slots:
    void createURL_data();
    void createURL();
    void createURLToday();
    void loginURL();
    void withoutPassword_data();
    void withoutPassword();
};

void TestUploadAddress::createURL_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("year");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("url");

    const QDate d2025(2025, 6, 30);
    QTest::newRow("yearly folder") << "ftp.example.com" << "bob" << "pw" << "a.ddd" << true << d2025
                                   << "ftp://bob:pw@ftp.example.com/Fahrerdaten_2025/a.ddd";
    QTest::newRow("login folder") << "ftp.example.com" << "bob" << "pw" << "a.ddd" << false << d2025
                                  << "ftp://bob:pw@ftp.example.com/a.ddd";
    QTest::newRow("first minute of a year") << "10.0.0.1" << "bob" << "pw" << "a.ddd" << true << QDate(2026, 1, 1)
                                            << "ftp://bob:pw@10.0.0.1/Fahrerdaten_2026/a.ddd";
    QTest::newRow("empty password keeps the colon") << "h" << "bob" << "" << "a.ddd" << false << d2025
                                                    << "ftp://bob:@h/a.ddd";
    QTest::newRow("address syntax in user and password")
        << "h" << "a@b:c/d e" << "p@ss:w/rd x" << "a.ddd" << false << d2025
        << "ftp://a%40b%3Ac%2Fd%20e:p%40ss%3Aw%2Frd%20x@h/a.ddd";
    QTest::newRow("quote and backslash") << "h" << "u" << "a\"b\\c" << "a.ddd" << false << d2025
                                         << "ftp://u:a%22b%5Cc@h/a.ddd";
    QTest::newRow("umlaut from UTF-8") << "h" << "jörg" << "ä" << "Müller.ddd" << false << d2025
                                       << "ftp://j%C3%B6rg:%C3%A4@h/M%C3%BCller.ddd";
    QTest::newRow("space in file name") << "h" << "u" << "p" << "a b.ddd" << false << d2025
                                        << "ftp://u:p@h/a%20b.ddd";
    QTest::newRow("brackets and braces") << "h" << "u" << "p" << "C_[1]{2}.ddd" << true << d2025
                                         << "ftp://u:p@h/Fahrerdaten_2025/C_%5B1%5D%7B2%7D.ddd";
    QTest::newRow("unreserved kept") << "h" << "u" << "p" << "a-b.c_d~e.ddd" << false << d2025
                                     << "ftp://u:p@h/a-b.c_d~e.ddd";
    QTest::newRow("port is escaped too") << "host:2121" << "u" << "p" << "a.ddd" << false << d2025
                                         << "ftp://u:p@host%3A2121/a.ddd";
}

void TestUploadAddress::createURL()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(QString, file);
    QFETCH(bool, year);
    QFETCH(QDate, today);
    QFETCH(QString, url);
    UploadEnv env;
    env.configure(user, pass, server);
    QCOMPARE(uploadaddress::createURL(file, year, today), url);
}

void TestUploadAddress::createURLToday()
{
    UploadEnv env;
    env.configure("u", "p", "h");
    QCOMPARE(uploadaddress::createURL("a.ddd", true), "ftp://u:p@h/" + UploadEnv::yearFolder() + "/a.ddd");
}

void TestUploadAddress::loginURL()
{
    QCOMPARE(createLoginURL("a@b", "p:w/x", "ftp.example.com"), QString("ftp://a%40b:p%3Aw%2Fx@ftp.example.com"));
}

void TestUploadAddress::withoutPassword_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("yearly") << "ftp://bob:s%40cret@h/Fahrerdaten_2025/a.ddd" << "ftp://bob@h/Fahrerdaten_2025/a.ddd";
    QTest::newRow("empty password") << "ftp://bob:@h/a.ddd" << "ftp://bob@h/a.ddd";
    QTest::newRow("colon in file name") << "ftp://bob:pw@h/a%3Ab.ddd" << "ftp://bob@h/a%3Ab.ddd";
}

void TestUploadAddress::withoutPassword()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(urlWithoutPassword(url), shown);
}

QTEST_GUILESS_MAIN(TestUploadAddress)
#include "test_UploadAddress.moc"
