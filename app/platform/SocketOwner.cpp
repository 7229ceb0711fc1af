#include "SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// What the kernel said to one lookup: error 0 with the socket's owner and
// inode, or the error number of the answer or of the failed call.
struct Answer {
    int error = 0;
    uint32_t uid = 0;
    uint32_t inode = 0;
};

// Errors with which the system turns down the question itself, whichever
// socket it is about.
bool refusedBySystem(int error)
{
    switch (error) {
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
    case EINVAL:
    case EPERM:
    case EACCES:
    case ENOSYS:
        return true;
    default:
        return false;
    }
}

// Whether `address` of the kernel's answer is the IPv4 address `wanted`. A
// client's IPv6 socket that connected to an IPv4 address is found by the
// IPv4 query too, and is named in the mapped form ::ffff:a.b.c.d.
bool sameAddress(const inet_diag_msg &message, const __be32 (&address)[4], in_addr_t wanted)
{
    if (message.idiag_family == AF_INET)
        return address[0] == wanted;
    return message.idiag_family == AF_INET6 && address[0] == 0 && address[1] == 0
        && address[2] == htonl(0xffff) && address[3] == wanted;
}

Answer ask(const sockaddr_in &local, const sockaddr_in &remote)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return {errno};
    // The kernel answers while it takes the request; the bound only keeps
    // a kernel that does otherwise from stalling the caller.
    const timeval bound{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof request)) {
        const int error = sent < 0 ? errno : EIO;
        close(fd);
        return {error};
    }

    alignas(nlmsghdr) char buffer[4096];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got;
    do
        got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    while (got < 0 && errno == EINTR);
    const int receiveError = errno;
    close(fd);
    if (got < 0)
        return {receiveError};

    // Only the kernel's word counts: another process may send to our port
    // too, and would claim to be us.
    const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
    if (from.nl_pid != 0 || !NLMSG_OK(header, size_t(got)) || header->nlmsg_seq != request.header.nlmsg_seq)
        return {EBADMSG};
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return {EBADMSG};
        const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
        return {error > 0 ? error : EBADMSG};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {EBADMSG};
    const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    if (!sameAddress(*message, message->id.idiag_src, local.sin_addr.s_addr)
        || !sameAddress(*message, message->id.idiag_dst, remote.sin_addr.s_addr)
        || message->id.idiag_sport != local.sin_port || message->id.idiag_dport != remote.sin_port)
        return {EBADMSG};
    return {0, message->idiag_uid, message->idiag_inode};
}

// Whether the kernel answers these lookups at all. A missing socket and a
// kernel without the family give the same answer, so it is asked about a
// listening socket of our own, which is there for sure. 1 yes, 0 no, -1
// not known this time (out of files); a yes or no holds for the run.
int systemAnswers()
{
    static std::atomic<int> known{-1};
    if (known.load() != -1)
        return known.load();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in nobody{};
    nobody.sin_family = AF_INET;
    const Answer answer = ask(address, nobody);
    close(fd);
    const int result = answer.error == 0 ? 1 : (answer.error == ENOENT || refusedBySystem(answer.error)) ? 0 : -1;
    if (result != -1)
        known.store(result);
    return result;
}

// A small file of /proc read whole into `buffer`, NUL-terminated; its
// length, or -1.
ssize_t readSmallFile(const char *path, char *buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total + 1 < size) {
        const ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += size_t(got);
    }
    close(fd);
    buffer[total] = '\0';
    return ssize_t(total);
}

// Reads the decimal number at `*text`, skipping blanks before it.
bool readNumber(const char *&text, unsigned long long &value)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + unsigned(*text++ - '0');
    return true;
}

// True when users the kernel names by the same number as us might be
// others. Inside a user namespace every user without a name there is
// given the overflow uid; when that is ours, any of them would pass for us.
bool ownNameShared(uid_t own)
{
    char text[4096];
    unsigned long long overflow = 65534;
    if (readSmallFile("/proc/sys/kernel/overflowuid", text, sizeof text) > 0) {
        const char *at = text;
        readNumber(at, overflow);
    }
    if (own != overflow)
        return false;
    // Every user has a name here only when the map covers all of them,
    // as in the first namespace of the machine.
    if (readSmallFile("/proc/self/uid_map", text, sizeof text) < 0)
        return true;
    unsigned long long named = 0;
    for (const char *at = text; *at;) {
        unsigned long long inside, outside, count;
        if (!readNumber(at, inside) || !readNumber(at, outside) || !readNumber(at, count))
            break;
        named += count;
        while (*at == ' ' || *at == '\t' || *at == '\n')
            ++at;
    }
    return named < 0xffffffffULL;
}

} // namespace

SocketOwner::Result SocketOwner::of(const sockaddr_in &local, const sockaddr_in &remote)
{
    const Answer answer = ask(local, remote);
    if (answer.error == 0) {
        // A socket no process holds any more (closed, or waiting out its
        // last packets) has no inode, and the kernel names root as its owner.
        if (answer.inode == 0)
            return {Status::NotFound};
        return {Status::Found, answer.uid};
    }
    if (refusedBySystem(answer.error))
        return {Status::Unsupported};
    if (answer.error == ENOENT) {
        switch (systemAnswers()) {
        case 1:
            return {Status::NotFound};
        case 0:
            return {Status::Unsupported};
        default:
            return {Status::Failed};
        }
    }
    return {Status::Failed};
}

SocketOwner::Result SocketOwner::ofPeer(int fd)
{
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownLength) != 0
        || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 || own.sin_family != AF_INET
        || peer.sin_family != AF_INET)
        return {Status::Failed};
    return of(peer, own);
}

SocketOwner::PeerUser SocketOwner::peerUser(int fd)
{
    const Result result = ofPeer(fd);
    switch (result.status) {
    case Status::Found: {
        // The kernel names the owner as our user namespace does, so the
        // effective uid of this namespace is the one to compare.
        const uid_t own = geteuid();
        if (result.uid != own)
            return PeerUser::Other;
        return ownNameShared(own) ? PeerUser::Unknowable : PeerUser::Own;
    }
    case Status::Unsupported:
        return PeerUser::Unknowable;
    case Status::NotFound:
    case Status::Failed:
        break;
    }
    return PeerUser::Other;
}
