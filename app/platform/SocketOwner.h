#pragma once

#include <netinet/in.h>

#include <cstdint>

// Which local user holds a TCP socket of this machine. Asks the kernel's
// socket table for the one socket by its addresses and ports (the netlink
// query that `ss` uses), which answers in one step however many sockets the
// machine holds; the table is never read whole.
class SocketOwner {
public:
    enum class Status {
        Found,       // `uid` holds it, as our user namespace names users
        NotFound,    // no open socket there: never was, or its owner closed it
        Failed,      // this one lookup failed (out of files or memory)
        Unsupported, // the system offers no way to ask
    };
    struct Result {
        Status status = Status::Failed;
        uint32_t uid = 0;
    };

    // The IPv4 TCP socket whose own address is `local` and whose peer is
    // `remote`.
    static Result of(const sockaddr_in &local, const sockaddr_in &remote);

    // The socket at the other end of the connected socket `fd`: the peer's
    // own address is our remote one, and its peer is us.
    static Result ofPeer(int fd);

    enum class PeerUser {
        Own,        // the other end is held by the user we run as
        Other,      // another user's, or no open socket at all, or not known this time
        Unknowable, // the system cannot tell users apart
    };
    // Who holds the other end of the connected socket `fd`. Allocates
    // nothing, so a forked child may ask too.
    static PeerUser peerUser(int fd);
};
