// The owner lookup of local TCP sockets, over real loopback connections.

#include "SocketOwner.h"
#include "refuse_sock_diag.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Status = SocketOwner::Status;
using PeerUser = SocketOwner::PeerUser;

// Who asks about the connection, and who holds its other end.
enum class Setup {
    Own,            // this process holds both ends
    OwnDualStack,   // as Own, the other end an IPv6 socket connected to 127.0.0.1
    PeerClosed,     // this process closed the other end
    OtherUser,      // a child running as another user holds the other end
    SockDiagRefused,// asked from a child whose system has no such query
    OwnUidUnnamed,  // asked from a child in a user namespace without a map
};

struct Outcome {
    Status status = Status::Failed;
    uint32_t uid = 0;
    PeerUser peerUser = PeerUser::Other;
};

sockaddr_in loopback(uint16_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int listening(sockaddr_in &address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = loopback();
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return fd;
}

int connected(const sockaddr_in &to)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

Outcome ask(int fd)
{
    const SocketOwner::Result r = SocketOwner::ofPeer(fd);
    return {r.status, r.uid, SocketOwner::peerUser(fd)};
}

bool readAll(int fd, void *data, size_t size)
{
    return read(fd, data, size) == ssize_t(size);
}

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(SocketOwner::Status)
Q_DECLARE_METATYPE(SocketOwner::PeerUser)

class TestSocketOwner : public QObject {
    Q_OBJECT

    // Asks about `fd` from a child that first makes its system as `setup`
    // says. False when the child could not (skipped).
    bool askFromChild(Setup setup, int fd, Outcome &outcome)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            const bool made = setup == Setup::SockDiagRefused ? refuseSockDiag() : unshare(CLONE_NEWUSER) == 0;
            if (made) {
                const Outcome o = ask(fd);
                (void)!write(report[1], &o, sizeof o);
            }
            _exit(0);
        }
        close(report[1]);
        const bool got = child > 0 && readAll(report[0], &outcome, sizeof outcome);
        close(report[0]);
        if (child > 0)
            waitpid(child, nullptr, 0);
        return got;
    }

private slots:
    void lookup_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<SocketOwner::Status>("status");
        QTest::addColumn<SocketOwner::PeerUser>("peerUser");
        QTest::addColumn<qint64>("uid"); // -1: ours; -2: not looked at
        QTest::newRow("own connection") << Setup::Own << Status::Found << PeerUser::Own << qint64(-1);
        QTest::newRow("own dual-stack connection") << Setup::OwnDualStack << Status::Found << PeerUser::Own
                                                   << qint64(-1);
        // The kernel keeps the closed end a while, owned by root and held
        // by nobody: no socket of ours, even when we are root.
        QTest::newRow("peer closed") << Setup::PeerClosed << Status::NotFound << PeerUser::Other << qint64(-2);
        QTest::newRow("another user") << Setup::OtherUser << Status::Found << PeerUser::Other << qint64(65534);
        QTest::newRow("no such query") << Setup::SockDiagRefused << Status::Unsupported << PeerUser::Unknowable
                                       << qint64(-2);
        // Every user without a name in the namespace shows as the overflow
        // uid, which is then ours too.
        QTest::newRow("own uid without a name") << Setup::OwnUidUnnamed << Status::Found << PeerUser::Unknowable
                                                << qint64(65534);
    }

    void lookup()
    {
        QFETCH(Setup, setup);
        QFETCH(SocketOwner::Status, status);
        QFETCH(SocketOwner::PeerUser, peerUser);
        QFETCH(qint64, uid);

        sockaddr_in address;
        const int listener = listening(address);
        QVERIFY(listener >= 0);
        int client = -1;
        pid_t holder = -1;
        int hold[2] = {-1, -1};
        if (setup == Setup::OtherUser) {
            // The child says 'c' once connected and holds its end until
            // the pipe closes; one byte 'u' says it could not drop.
            int report[2];
            QVERIFY(pipe2(report, O_CLOEXEC) == 0);
            QVERIFY(pipe2(hold, O_CLOEXEC) == 0);
            holder = fork();
            if (holder == 0) {
                close(report[0]);
                close(hold[1]);
                if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                    (void)!write(report[1], "u", 1);
                    _exit(3);
                }
                const int fd = connected(address);
                (void)!write(report[1], fd >= 0 ? "c" : "e", 1);
                char c;
                (void)!read(hold[0], &c, 1);
                _exit(0);
            }
            close(report[1]);
            close(hold[0]);
            char c = 0;
            (void)!read(report[0], &c, 1);
            close(report[0]);
            if (c != 'c') {
                close(hold[1]);
                waitpid(holder, nullptr, 0);
                close(listener);
                QVERIFY2(c == 'u', "the other user could not connect");
                // A user namespace maps no other user to switch to.
                QSKIP("could not run a process as another user here");
            }
        } else if (setup == Setup::OwnDualStack) {
            client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0) {
                close(listener);
                QSKIP("no IPv6 sockets here");
            }
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            mapped.sin6_addr.s6_addr[10] = 0xff;
            mapped.sin6_addr.s6_addr[11] = 0xff;
            memcpy(&mapped.sin6_addr.s6_addr[12], &address.sin_addr, 4);
            QVERIFY(::connect(client, reinterpret_cast<const sockaddr *>(&mapped), sizeof mapped) == 0);
        } else {
            client = connected(address);
            QVERIFY(client >= 0);
        }
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(accepted >= 0);
        if (setup == Setup::PeerClosed) {
            close(client);
            client = -1;
        }

        Outcome got;
        bool asked = true;
        if (setup == Setup::SockDiagRefused || setup == Setup::OwnUidUnnamed)
            asked = askFromChild(setup, accepted, got);
        else
            got = ask(accepted);

        close(accepted);
        if (client >= 0)
            close(client);
        if (holder > 0) {
            close(hold[1]);
            waitpid(holder, nullptr, 0);
        }
        close(listener);
        if (!asked)
            QSKIP("this system cannot be made so here");
        QCOMPARE(got.status, status);
        QCOMPARE(got.peerUser, peerUser);
        if (uid == -1)
            QCOMPARE(qint64(got.uid), qint64(geteuid()));
        else if (uid >= 0)
            QCOMPARE(qint64(got.uid), uid);
    }

    // Addresses where no socket is: nothing found, without error, however
    // the table is.
    void noSuchSocket()
    {
        sockaddr_in address;
        const int listener = listening(address);
        QVERIFY(listener >= 0);
        // A port that is bound but neither listens nor connects is in no
        // table the query looks at.
        const int unused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in other = loopback();
        socklen_t length = sizeof other;
        QVERIFY(bind(unused, reinterpret_cast<sockaddr *>(&other), sizeof other) == 0);
        QVERIFY(getsockname(unused, reinterpret_cast<sockaddr *>(&other), &length) == 0);
        QCOMPARE(SocketOwner::of(other, address).status, Status::NotFound);
        // Our own listening socket is found, and is ours.
        const SocketOwner::Result own = SocketOwner::of(address, sockaddr_in{AF_INET, 0, {0}, {}});
        QCOMPARE(own.status, Status::Found);
        QCOMPARE(qint64(own.uid), qint64(geteuid()));
        close(unused);
        close(listener);
    }
};

QTEST_GUILESS_MAIN(TestSocketOwner)
#include "test_SocketOwner.moc"
