/*
 * pcscd reader driver of the test bench: one slot per reader, every call
 * forwarded over a Unix socket (the reader.conf DEVICENAME) to the card
 * simulator. pcscd loads it with dlopen, so it keeps to plain C and libc.
 *
 * Frames both ways: 1 byte type/status, 2 bytes big-endian length, payload.
 * Requests: 'P' presence, 'U' power up (answer: ATR), 'D' power down,
 * 'T' transmit (answer: response APDU), 'W' wait for a change (payload:
 * 4-byte timeout in ms). Status 0 is success, 1 means no card, 2 a
 * malformed request.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>

/* Bounds the slot table and is also the value reported for TAG_IFD_SIMULTANEOUS_ACCESS, so the
   driver promises pcscd exactly as many readers as it has room for. */
#define MAX_READERS 32
/* The largest payload length the two length bytes of a frame can carry. exchangeOnce would
   silently cut off anything above it, so callers must check first. */
#define MAX_FRAME 65535

/* One connection to the simulator; the lock keeps its frames whole. */
struct Link {
    /* -1 while there is no connection; exchange then opens one on the next request. */
    int fd;
    pthread_mutex_t lock;
};

/* Everything known about one reader. The fields mean something only while used is set, and a
   released entry is handed out again by IFDHCreateChannelByName. */
struct Slot {
    int used;
    DWORD lun;
    /* As large as sun_path, so a name that fits here with its terminator also fits a socket
       address. It is kept for later reconnects. */
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    /* Presence polls have a link of their own, so that pcscd's event thread
       never waits behind a command that the simulator holds back. */
    struct Link cmd;
    struct Link presence;
    /* The ATR of the last successful power up, served again by TAG_IFD_ATR. atrLength is 0 when
       there is none. */
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLength;
};

/* Static storage starts zeroed, so every entry begins unused. Entries never move, which lets
   findSlot hand out plain pointers into the table. */
static struct Slot slots[MAX_READERS];
/* Guards claiming, releasing and searching slots. It is not held during requests, so a slow
   simulator answer for one reader does not block lookups for the others. */
static pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;

static struct Slot *findSlot(DWORD lun)
{
    struct Slot *found = NULL;
    pthread_mutex_lock(&tableLock);
    for (int i = 0; i < MAX_READERS; ++i) {
        if (slots[i].used && slots[i].lun == lun) {
            found = &slots[i];
            break;
        }
    }
    pthread_mutex_unlock(&tableLock);
    return found;
}

static int connectSocket(const char *path)
{
    /* Close-on-exec keeps the descriptor out of any program the pcscd process may start. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr;
    size_t length = strlen(path);
    /* Using >= leaves at least one byte of sun_path free, and the memset below turns that byte
       into the terminating zero. */
    if (length >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, length);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int writeAll(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        /* send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
           into an error return; otherwise SIGPIPE could end the whole pcscd process. */
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

static int readAll(int fd, unsigned char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        /* A return of 0 means the peer closed the connection. Bytes are still owed at this point,
           so that counts as a failure just like an error. */
        if (n <= 0)
            return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* One request and its answer on an open socket; -1 on a broken link. */
static int exchangeOnce(int fd, unsigned char type, const unsigned char *payload, size_t length,
                        unsigned char *status, unsigned char *answer, size_t *answerLength)
{
    /* The length goes out high byte first: 261 (0x0105) becomes 0x01, 0x05. The same array later
       receives the answer's header. */
    unsigned char header[3] = {type, (unsigned char)(length >> 8), (unsigned char)length};
    if (writeAll(fd, header, 3) != 0 || (length > 0 && writeAll(fd, payload, length) != 0))
        return -1;
    if (readAll(fd, header, 3) != 0)
        return -1;
    size_t got = ((size_t)header[1] << 8) | header[2];
    /* On entry answerLength holds the room in the answer buffer; on success it becomes the number
       of bytes received. */
    if (got > *answerLength) {
        /* Drain the frame so the link stays usable, then report it too long. */
        unsigned char sink[256];
        size_t left = got;
        while (left > 0) {
            /* For example, a 600 byte answer that does not fit is read away in chunks of 256, 256
               and 88. Left unread, those bytes would be taken for the header of the next answer.
               Status 3 is set here by the driver and is not among the protocol's own codes. */
            size_t chunk = left < sizeof sink ? left : sizeof sink;
            if (readAll(fd, sink, chunk) != 0)
                return -1;
            left -= chunk;
        }
        *status = 3;
        *answerLength = 0;
        return 0;
    }
    if (got > 0 && readAll(fd, answer, got) != 0)
        return -1;
    *status = header[0];
    *answerLength = got;
    return 0;
}

/* Forwards one request, reconnecting once when the simulator was restarted. */
static int exchange(struct Slot *slot, struct Link *link, unsigned char type, const unsigned char *payload,
                    size_t length, unsigned char *status, unsigned char *answer, size_t *answerLength)
{
    /* answerLength is both input and output, so the buffer size is saved to give each attempt the
       full room. */
    size_t capacity = *answerLength;
    int rc = -1;
    /* Held across request and answer, since frames carry no identifier: an answer belongs to a
       request only by following it on the same link. */
    pthread_mutex_lock(&link->lock);
    /* The first pass uses the open socket, if there is one. If that fails, the socket is closed
       and the second pass connects anew and sends the whole request again. A failed connect ends
       the loop at once with -1. */
    for (int attempt = 0; attempt < 2 && rc != 0; ++attempt) {
        if (link->fd < 0)
            link->fd = connectSocket(slot->path);
        if (link->fd < 0)
            break;
        *answerLength = capacity;
        rc = exchangeOnce(link->fd, type, payload, length, status, answer, answerLength);
        /* After a failure the position within the stream is unknown, so the socket cannot be
           reused for another frame. */
        if (rc != 0) {
            close(link->fd);
            link->fd = -1;
        }
    }
    pthread_mutex_unlock(&link->lock);
    return rc;
}

static void closeLink(struct Link *link)
{
    /* Waits for an exchange in progress on this link, so the descriptor is not closed in the
       middle of a frame. */
    pthread_mutex_lock(&link->lock);
    if (link->fd >= 0)
        close(link->fd);
    link->fd = -1;
    pthread_mutex_unlock(&link->lock);
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    /* The length check is what makes the strcpy into slot->path fit. */
    if (DeviceName == NULL || strlen(DeviceName) >= sizeof(slots[0].path))
        return IFD_COMMUNICATION_ERROR;
    /* Connecting before taking tableLock keeps lookups for other readers from waiting on it, and a
       reader whose simulator is not running is refused before a slot is taken. */
    int fd = connectSocket(DeviceName);
    if (fd < 0)
        return IFD_COMMUNICATION_ERROR;
    pthread_mutex_lock(&tableLock);
    struct Slot *slot = NULL;
    for (int i = 0; i < MAX_READERS; ++i) {
        if (!slots[i].used) {
            slot = &slots[i];
            break;
        }
    }
    if (slot == NULL) {
        pthread_mutex_unlock(&tableLock);
        /* No slot has taken over the socket yet, so it must be closed here or it would leak. */
        close(fd);
        return IFD_COMMUNICATION_ERROR;
    }
    memset(slot->path, 0, sizeof slot->path);
    strcpy(slot->path, DeviceName);
    slot->lun = Lun;
    slot->cmd.fd = fd;
    /* The presence link is opened by the first IFDHICCPresence call, through the connect step in
       exchange. */
    slot->presence.fd = -1;
    slot->atrLength = 0;
    pthread_mutex_init(&slot->cmd.lock, NULL);
    pthread_mutex_init(&slot->presence.lock, NULL);
    /* Set last and under tableLock, so findSlot can only return a slot whose path and locks are
       ready. */
    slot->used = 1;
    pthread_mutex_unlock(&tableLock);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    (void)Lun;
    (void)Channel;
    /* Every bench reader names its socket in DEVICENAME. */
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    struct Slot *slot = findSlot(Lun);
    /* An unknown Lun counts as already closed. */
    if (slot == NULL)
        return IFD_SUCCESS;
    closeLink(&slot->cmd);
    closeLink(&slot->presence);
    pthread_mutex_lock(&tableLock);
    pthread_mutex_destroy(&slot->cmd.lock);
    pthread_mutex_destroy(&slot->presence.lock);
    slot->used = 0;
    pthread_mutex_unlock(&tableLock);
    return IFD_SUCCESS;
}

/* pcscd obtains this function through TAG_IFD_POLLING_THREAD_WITH_TIMEOUT. Success says only that
   the wait is over, not whether a card came or went; IFDHICCPresence answers that. */
static RESPONSECODE waitForChange(DWORD Lun, int timeout)
{
    struct Slot *slot = findSlot(Lun);
    if (slot == NULL)
        return IFD_NO_SUCH_DEVICE;
    /* A link of its own: the wait must not hold up the commands of the slot. */
    int fd = connectSocket(slot->path);
    /* A timeout of 250 sleeps 250 ms; zero, negative values and anything from 1000 up sleep 400
       ms. */
    if (fd < 0) {
        /* Simulator gone: keep pcscd's event thread from spinning. */
        usleep(timeout > 0 && timeout < 1000 ? (useconds_t)timeout * 1000 : 400000);
        return IFD_SUCCESS;
    }
    /* Zero or a negative timeout is sent as the largest 32-bit value. Otherwise the number goes
       out high byte first: 1000 becomes 00 00 03 E8. */
    uint32_t ms = timeout > 0 ? (uint32_t)timeout : 0xFFFFFFFFu;
    unsigned char payload[4] = {(unsigned char)(ms >> 24), (unsigned char)(ms >> 16),
                                (unsigned char)(ms >> 8), (unsigned char)ms};
    unsigned char status = 0;
    unsigned char answer[16];
    size_t answerLength = sizeof answer;
    /* The result is ignored on purpose: an answer, a timeout and a broken link all just end the
       wait. */
    exchangeOnce(fd, 'W', payload, sizeof payload, &status, answer, &answerLength);
    close(fd);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    struct Slot *slot = findSlot(Lun);
    /* Only the ATR belongs to a slot. The other tags describe the driver as a whole and are
       answered even for an unknown Lun. */
    switch (Tag) {
    case TAG_IFD_ATR:
        if (slot == NULL)
            return IFD_NO_SUCH_DEVICE;
        /* Without a powered card atrLength is 0, so the call succeeds with an empty ATR. */
        if (*Length < slot->atrLength)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        memcpy(Value, slot->atr, slot->atrLength);
        *Length = slot->atrLength;
        return IFD_SUCCESS;
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
    case TAG_IFD_POLLING_THREAD_KILLABLE:
        if (*Length < 1)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        *Length = 1;
        /* Gives 32 for simultaneous access, 0 for slot thread safety and 1 for the other three
           tags. */
        Value[0] = Tag == TAG_IFD_SIMULTANEOUS_ACCESS ? MAX_READERS
                   : Tag == TAG_IFD_SLOT_THREAD_SAFE  ? 0
                                                      : 1;
        return IFD_SUCCESS;
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
        if (*Length < sizeof(void *))
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        {
            RESPONSECODE (*fn)(DWORD, int) = waitForChange;
            /* Value is a plain byte buffer with no promised alignment, so the pointer is copied
               bytewise. */
            memcpy(Value, &fn, sizeof fn);
        }
        *Length = sizeof(void *);
        return IFD_SUCCESS;
    default:
        return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    (void)Lun;
    (void)Tag;
    (void)Length;
    (void)Value;
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3)
{
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    /* Nothing is sent to the simulator; the call only accepts or refuses the protocol. */
    if (findSlot(Lun) == NULL)
        return IFD_NO_SUCH_DEVICE;
    /* The simulated cards speak T=1 only, like the tachograph cards. */
    return Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    struct Slot *slot = findSlot(Lun);
    if (slot == NULL)
        return IFD_NO_SUCH_DEVICE;
    unsigned char status = 0;
    /* Sized like slot->atr, so whatever exchange accepts also fits the copy below. A longer ATR
       comes back as status 3 and ends as IFD_ERROR_POWER_ACTION. */
    unsigned char answer[MAX_ATR_SIZE];
    size_t answerLength = sizeof answer;
    RESPONSECODE rc;
    if (Action == IFD_POWER_DOWN) {
        /* Cleared before the request, so no old ATR remains even if the link fails. */
        slot->atrLength = 0;
        rc = exchange(slot, &slot->cmd, 'D', NULL, 0, &status, answer, &answerLength) == 0
                 ? IFD_SUCCESS
                 : IFD_COMMUNICATION_ERROR;
        if (AtrLength != NULL)
            *AtrLength = 0;
    } else if (Action == IFD_POWER_UP || Action == IFD_RESET) {
        /* Power up and reset send the same request, and both refresh the stored ATR. */
        if (exchange(slot, &slot->cmd, 'U', NULL, 0, &status, answer, &answerLength) != 0) {
            rc = IFD_COMMUNICATION_ERROR;
        } else if (status != 0 || answerLength == 0) {
            rc = IFD_ERROR_POWER_ACTION;
        } else {
            rc = IFD_SUCCESS;
        }
        if (rc == IFD_SUCCESS) {
            memcpy(slot->atr, answer, answerLength);
            slot->atrLength = answerLength;
            if (Atr != NULL)
                memcpy(Atr, answer, answerLength);
            if (AtrLength != NULL)
                *AtrLength = answerLength;
        } else {
            slot->atrLength = 0;
            if (AtrLength != NULL)
                *AtrLength = 0;
        }
    } else {
        /* An unknown action leaves the stored ATR and the caller's outputs untouched. */
        rc = IFD_NOT_SUPPORTED;
    }
    return rc;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    struct Slot *slot = findSlot(Lun);
    /* RxLength brings in the buffer size. It is zeroed right after, so every error return reports
       no response bytes. */
    DWORD capacity = *RxLength;
    *RxLength = 0;
    if (slot == NULL)
        return IFD_NO_SUCH_DEVICE;
    if (TxLength > MAX_FRAME)
        return IFD_COMMUNICATION_ERROR;
    unsigned char status = 0;
    size_t answerLength = capacity;
    int rc = exchange(slot, &slot->cmd, 'T', TxBuffer, TxLength, &status, RxBuffer, &answerLength);
    if (rc != 0)
        return IFD_COMMUNICATION_ERROR;
    if (status == 1)
        return IFD_ICC_NOT_PRESENT;
    /* The oversized response has already been drained, so the next command can use the same link. */
    if (status == 3)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (status != 0)
        return IFD_COMMUNICATION_ERROR;
    *RxLength = (DWORD)answerLength;
    if (RecvPci != NULL)
        RecvPci->Protocol = SendPci.Protocol;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned)
{
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    /* Done before any return, so the caller never reads a stale count. For the feature request, 0
       bytes means an empty list. */
    if (pdwBytesReturned != NULL)
        *pdwBytesReturned = 0;
    if (findSlot(Lun) == NULL)
        return IFD_NO_SUCH_DEVICE;
    /* A plain reader without keypad: it has no features to report. */
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST)
        return IFD_SUCCESS;
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    struct Slot *slot = findSlot(Lun);
    if (slot == NULL)
        return IFD_NO_SUCH_DEVICE;
    unsigned char status = 0;
    unsigned char answer[16];
    size_t answerLength = sizeof answer;
    int rc = exchange(slot, &slot->presence, 'P', NULL, 0, &status, answer, &answerLength);
    if (rc != 0)
        return IFD_COMMUNICATION_ERROR;
    /* Any status but 0 reads as no card; only a broken link is reported as a communication error. */
    return status == 0 ? IFD_SUCCESS : IFD_ICC_NOT_PRESENT;
}
