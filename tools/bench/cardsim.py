#!/usr/bin/python3
"""Driver-card simulator of the test bench.

Serves one Unix socket per reader (readerI.sock, spoken to by the pcscd
reader driver) and a control socket (ctl.sock, JSON lines, spoken to by
tools/virtual-reader) in its state directory. Each reader may hold a card
made from a ".ddd" download file: the data records are the contents of the
card's elementary files, the signature records are replayed when no key is
given.
"""

import argparse
import hashlib
import json
import os
import signal
import socket
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dddfile  # noqa: E402

TACHO_AID = bytes.fromhex("FF544143484F")
TACHO_DF = 0x0500
MF = 0x3F00
MF_EFS = (0x0002, 0x0005)
WRITABLE_EFS = (0x050E,)
DOWNLOAD_TIME_EF = 0x050E
PULL_DELAY = 0.1  # seconds from the last answer of a card set to be pulled


def make_atr():
    # T=1 only, IFSC 254; historical bytes name the card.
    hist = b"TACHOGRAPH-CARD"
    body = bytes([0x90 | len(hist), 0x96, 0x81, 0x31, 0xFE, 0x45]) + hist
    tck = 0
    for b in body:
        tck ^= b
    return bytes([0x3B]) + body + bytes([tck])


DEFAULT_ATR = make_atr()


def sw(value):
    return bytes([value >> 8, value & 0xFF])


class FaultError(ValueError):
    pass


KINDS = ("select", "read", "update", "hash", "sign", "getresponse", "other", "any")


class Selector:
    """KIND[.FID][#N]: which commands a fault applies to; every match
    without #N, only the Nth match with it."""

    def __init__(self, text, default_kind):
        self.kind = default_kind
        self.fid = None
        self.nth = None
        self.seen = 0
        rest = text
        if "#" in rest:
            rest, nth = rest.split("#", 1)
            try:
                self.nth = int(nth)
            except ValueError:
                raise FaultError("bad count '#%s'" % nth)
            if self.nth < 1:
                raise FaultError("counts start at #1")
        if "." in rest:
            rest, fid = rest.split(".", 1)
            try:
                self.fid = bytes.fromhex(fid)
            except ValueError:
                raise FaultError("bad file identifier '%s'" % fid)
            if not self.fid:
                raise FaultError("empty file identifier")
        if rest:
            if rest not in KINDS:
                raise FaultError("unknown command kind '%s' (one of %s)" % (rest, ", ".join(KINDS)))
            self.kind = rest

    def hit(self, kind, fid):
        """Counts a matching command; True when the fault applies to it."""
        if self.kind != "any" and self.kind != kind:
            return False
        if self.fid is not None and self.fid != fid:
            return False
        self.seen += 1
        return self.nth is None or self.seen == self.nth


def parse_int(text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise FaultError("bad %s '%s'" % (what, text))


class Faults:
    """FAULTS := ITEM[,ITEM...]; see the usage of tools/virtual-reader."""

    def __init__(self, text):
        self.sw = []       # (selector, status word)
        self.short = []    # (selector, bytes fewer)
        self.wrongle = []  # (selector, SW2 or None)
        self.chain = []    # (selector, chunk size or None)
        self.remove_after = None
        self.no_tacho = False
        self.atr = None
        for item in (text or "").split(","):
            item = item.strip()
            if item:
                self._parse(item)

    def _parse(self, item):
        name, _, value = item.partition("=")
        name, _, sel = name.partition(":")
        if name == "sw":
            if not value or len(value) != 4 or any(c not in "0123456789abcdefABCDEF" for c in value):
                raise FaultError("'%s': sw needs =XXXX, four hex digits" % item)
            self.sw.append((Selector(sel, "any"), bytes.fromhex(value)))
        elif name == "short":
            count = parse_int(value, "byte count") if value else 1
            if count < 1:
                raise FaultError("'%s': short needs at least 1 byte fewer" % item)
            self.short.append((Selector(sel, "read"), count))
        elif name == "6c":
            if value and not (len(value) == 2 and all(c in "0123456789abcdefABCDEF" for c in value)):
                raise FaultError("'%s': 6c takes =XX, two hex digits" % item)
            self.wrongle.append((Selector(sel, "read"), int(value, 16) if value else None))
        elif name == "chain":
            chunk = parse_int(value, "chunk size") if value else None
            if chunk is not None and not 1 <= chunk <= 256:
                raise FaultError("'%s': chunk size is 1 to 256" % item)
            self.chain.append((Selector(sel, "any"), chunk))
        elif name == "remove-after":
            if not value:
                raise FaultError("'%s': remove-after needs =N" % item)
            self.remove_after = parse_int(value, "command count")
        elif name == "no-tacho":
            self.no_tacho = True
        elif name == "atr":
            try:
                self.atr = bytes.fromhex(value)
            except ValueError:
                raise FaultError("bad ATR '%s'" % value)
            if not 2 <= len(self.atr) <= 33:
                raise FaultError("an ATR has 2 to 33 bytes")
        else:
            raise FaultError("unknown fault '%s' (sw, short, 6c, chain, remove-after, no-tacho, atr)" % name)

    @staticmethod
    def first(entries, kind, fid):
        found = None
        for selector, value in entries:
            # Every selector counts the command, so later items keep their own numbering.
            if selector.hit(kind, fid) and found is None:
                found = (value,)
        return found


class Card:
    def __init__(self, image, key=None, faults=None):
        self.efs = {}
        self.sigs = {}
        for fid, kind, value in dddfile.parse(image):
            if kind == dddfile.TYPE_DATA:
                self.efs[fid] = bytearray(value)
            else:
                self.sigs[fid] = value
        self.efs.setdefault(DOWNLOAD_TIME_EF, bytearray(4))
        self.key = key
        self.faults = faults or Faults("")
        self.atr = self.faults.atr or DEFAULT_ATR
        self.commands = 0
        self.reset()

    def reset(self):
        self.df = MF
        self.ef = None
        self.hashed = None
        self.pending = b""
        self.chunk = None

    def has_tacho(self):
        return not self.faults.no_tacho

    def ef_exists(self, fid):
        if fid in MF_EFS:
            return self.df == MF and fid in self.efs
        return self.df == TACHO_DF and fid in self.efs

    # -- command processing --------------------------------------------

    @staticmethod
    def parse_apdu(apdu):
        """(cla, ins, p1, p2, data, le) with le None when absent, 256 for 00."""
        if len(apdu) < 4:
            return None
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        if not body:
            return cla, ins, p1, p2, b"", None
        if len(body) == 1:
            return cla, ins, p1, p2, b"", body[0] or 256
        lc = body[0]
        if lc == 0:
            return None  # extended lengths are not spoken by this card
        if len(body) == 1 + lc:
            return cla, ins, p1, p2, bytes(body[1:]), None
        if len(body) == 2 + lc:
            return cla, ins, p1, p2, bytes(body[1:1 + lc]), body[-1] or 256
        return None

    @staticmethod
    def kind_of(apdu):
        if len(apdu) < 4:
            return "other"
        ins = apdu[1]
        if ins == 0xA4:
            return "select"
        if ins == 0xB0:
            return "read"
        if ins == 0xD6:
            return "update"
        if ins == 0xC0:
            return "getresponse"
        if ins == 0x2A and apdu[2] == 0x90:
            return "hash"
        if ins == 0x2A and apdu[2] == 0x9E:
            return "sign"
        return "other"

    def fault_fid(self, kind, parsed):
        if kind == "select":
            return parsed[4] if parsed else b""
        return sw(self.ef) if self.ef is not None else b""

    def process(self, apdu):
        """Answers one command APDU (bytes) with a response APDU."""
        self.commands += 1
        kind = self.kind_of(apdu)
        parsed = self.parse_apdu(apdu)
        fid = self.fault_fid(kind, parsed)
        faults = self.faults
        forced = Faults.first(faults.sw, kind, fid)
        if forced is not None:
            return forced[0]
        if parsed is None:
            return sw(0x6700)
        data, status = self.execute(kind, parsed)
        if data and status in (0x9000, 0x6282):
            wrong = Faults.first(faults.wrongle, kind, fid)
            if wrong is not None:
                return sw(0x6C00 | ((wrong[0] if wrong[0] is not None else len(data)) & 0xFF))
        if status == 0x9000 and data:
            fewer = Faults.first(faults.short, kind, fid) if kind == "read" else None
            if fewer is not None:
                data = data[:max(0, len(data) - fewer[0])]
            chained = Faults.first(faults.chain, kind, fid) if kind != "getresponse" else None
            if chained is not None:
                self.pending = bytes(data)
                self.chunk = chained[0]
                return sw(0x6100 | (len(data) & 0xFF))
        return bytes(data) + sw(status)

    def execute(self, kind, parsed):
        cla, ins, p1, p2, data, le = parsed
        if kind == "hash":
            if cla != 0x80 or p2 != 0x00:
                return b"", 0x6E00 if cla != 0x80 else 0x6A86
            return self.perform_hash(data, le)
        if cla != 0x00:
            return b"", 0x6E00
        if kind == "select":
            return self.select(p1, p2, data)
        if kind == "read":
            return self.read_binary(p1, p2, data, le)
        if kind == "update":
            return self.update_binary(p1, p2, data, le)
        if kind == "getresponse":
            return self.get_response(p1, p2, data, le)
        if kind == "sign":
            return self.sign(p2, data, le)
        return b"", 0x6D00

    def select(self, p1, p2, data):
        if p2 not in (0x00, 0x0C):
            return b"", 0x6A86
        if p1 == 0x04:
            if data == TACHO_AID and self.has_tacho():
                self.df, self.ef, self.hashed = TACHO_DF, None, None
                return b"", 0x9000
            return b"", 0x6A82
        if p1 == 0x00 and not data:
            self.df, self.ef, self.hashed = MF, None, None
            return b"", 0x9000
        if p1 not in (0x00, 0x02):
            return b"", 0x6A86
        if len(data) != 2:
            return b"", 0x6700
        fid = (data[0] << 8) | data[1]
        if fid == MF:
            self.df, self.ef, self.hashed = MF, None, None
            return b"", 0x9000
        if p1 == 0x00 and fid == TACHO_DF and self.has_tacho():
            self.df, self.ef, self.hashed = TACHO_DF, None, None
            return b"", 0x9000
        if self.ef_exists(fid):
            self.ef, self.hashed = fid, None
            return b"", 0x9000
        return b"", 0x6A82

    def read_binary(self, p1, p2, data, le):
        if data or le is None:
            return b"", 0x6700
        if p1 & 0x80:
            # Short EF identifier in P1, offset in P2.
            sfi = p1 & 0x1F
            matches = [f for f in self.efs if (f & 0x1F) == sfi and self.ef_exists(f)]
            if not matches:
                return b"", 0x6A82
            self.ef, self.hashed = matches[0], None
            offset = p2
        else:
            offset = (p1 << 8) | p2
        if self.ef is None:
            return b"", 0x6986
        content = self.efs[self.ef]
        if offset >= len(content):
            return b"", 0x6B00
        chunk = content[offset:offset + le]
        if len(chunk) < le and le != 256:
            return bytes(chunk), 0x6282
        return bytes(chunk), 0x9000

    def update_binary(self, p1, p2, data, le):
        if not data or le is not None:
            return b"", 0x6700
        if p1 & 0x80:
            return b"", 0x6A86
        if self.ef is None:
            return b"", 0x6986
        if self.ef not in WRITABLE_EFS:
            return b"", 0x6982
        offset = (p1 << 8) | p2
        content = self.efs[self.ef]
        if offset > len(content):
            return b"", 0x6B00
        if offset + len(data) > len(content):
            return b"", 0x6A84
        content[offset:offset + len(data)] = data
        return b"", 0x9000

    def get_response(self, p1, p2, data, le):
        if p1 or p2:
            return b"", 0x6A86
        if data or le is None:
            return b"", 0x6700
        if not self.pending:
            return b"", 0x6985
        give = min(le, len(self.pending))
        if self.chunk:
            give = min(give, self.chunk)
        out, self.pending = self.pending[:give], self.pending[give:]
        if self.pending:
            return out, 0x6100 | (len(self.pending) & 0xFF)
        return out, 0x9000

    def perform_hash(self, data, le):
        if data or le is not None:
            return b"", 0x6700
        if self.ef is None:
            return b"", 0x6986
        self.hashed = (self.ef, hashlib.sha1(bytes(self.efs[self.ef])).digest())
        return b"", 0x9000

    def sign(self, p2, data, le):
        if p2 != 0x9A:
            return b"", 0x6A86
        if data or le is None:
            return b"", 0x6700
        if self.hashed is None:
            return b"", 0x6985
        fid, digest = self.hashed
        if self.key is not None:
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import padding, utils
            signature = self.key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA1()))
        elif fid in self.sigs:
            signature = self.sigs[fid]
        else:
            return b"", 0x6A88
        if le != 256 and le < len(signature):
            return b"", 0x6C00 | (len(signature) & 0xFF)
        return signature, 0x9000


class Reader:
    def __init__(self, index, path):
        self.index = index
        self.path = path
        self.card = None
        self.present = False
        self.version = 0          # bumped on every insertion and removal
        self.reported = None      # version of the last presence answer
        self.reported_card = None  # the card pcscd was last told about
        self.acked = 0            # version pcscd has fully taken in
        self.log = []
        self.pull_pending = None  # card to pull at its next command
        self.links = 0
        self.polled = False
        self.cond = threading.Condition()
        self.listener = None
        self.closed = False

    def change(self):
        self.version += 1
        self.cond.notify_all()


class Simulator:
    def __init__(self, directory):
        self.dir = directory
        self.readers = {}
        self.next_index = 0
        self.lock = threading.Lock()
        self.stopping = False

    # -- reader links ----------------------------------------------------

    def add_reader(self, index=None):
        with self.lock:
            if index is None:
                # Indexes are never reused, so a reader keeps its number for the run.
                index = self.next_index
            self.next_index = max(self.next_index, index + 1)
            if index in self.readers:
                raise ValueError("reader %d exists" % index)
            path = os.path.join(self.dir, "reader%d.sock" % index)
            if os.path.exists(path):
                os.unlink(path)
            reader = Reader(index, path)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)
            sock.listen(16)
            reader.listener = sock
            self.readers[index] = reader
        threading.Thread(target=self.accept_links, args=(reader,), daemon=True).start()
        return reader

    def drop_reader(self, index):
        with self.lock:
            reader = self.readers.pop(index, None)
        if reader is None:
            raise ValueError("no reader %d" % index)
        with reader.cond:
            reader.closed = True
            reader.cond.notify_all()
        try:
            reader.listener.close()
            os.unlink(reader.path)
        except OSError:
            pass

    def accept_links(self, reader):
        while True:
            try:
                conn, _ = reader.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_link, args=(reader, conn), daemon=True).start()

    @staticmethod
    def read_exact(conn, n):
        buf = b""
        while len(buf) < n:
            part = conn.recv(n - len(buf))
            if not part:
                raise EOFError
            buf += part
        return buf

    def serve_link(self, reader, conn):
        with reader.cond:
            reader.links += 1
            reader.cond.notify_all()
        try:
            while True:
                header = self.read_exact(conn, 3)
                length = (header[1] << 8) | header[2]
                payload = self.read_exact(conn, length) if length else b""
                status, answer = self.handle(reader, chr(header[0]), payload)
                conn.sendall(bytes([status, len(answer) >> 8, len(answer) & 0xFF]) + answer)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
            with reader.cond:
                reader.links -= 1
                if reader.links == 0:
                    # The next pcscd has to poll the reader anew.
                    reader.polled = False
                reader.cond.notify_all()

    def handle(self, reader, kind, payload):
        with reader.cond:
            if kind == "P":
                reader.polled = True
                card_changed = reader.present and reader.reported_card is not None \
                    and reader.reported_card is not reader.card
                if reader.reported == reader.version and not card_changed:
                    reader.acked = reader.version
                if card_changed:
                    # A new card without a removal in between: show the removal first.
                    reader.reported_card = None
                    return 1, b""
                reader.reported = reader.version
                reader.reported_card = reader.card if reader.present else None
                return (0, b"") if reader.present else (1, b"")
            if kind == "W":
                if reader.reported == reader.version:
                    reader.acked = reader.version
                    reader.cond.notify_all()
                ms = int.from_bytes(payload[:4], "big") if len(payload) >= 4 else 1000
                deadline = time.monotonic() + min(ms, 2000) / 1000.0
                start = reader.version
                # Something pcscd has not been told yet: let it poll at once.
                if reader.reported != reader.version or (
                        reader.present and reader.reported_card is not reader.card):
                    return 0, b""
                while reader.version == start and not reader.closed:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    reader.cond.wait(left)
                return 0, b""
            if kind == "U":
                if not reader.present:
                    return 1, b""
                reader.card.reset()
                return 0, reader.card.atr
            if kind == "D":
                if reader.present:
                    reader.card.reset()
                return 0, b""
            if kind == "T":
                if not reader.present:
                    return 1, b""
                card = reader.card
                limit = card.faults.remove_after
                if limit is not None and card.commands >= limit:
                    # The command meets a card pulled while it was on its way.
                    self.pull(reader)
                    return 1, b""
                try:
                    response = card.process(payload)
                except Exception:  # a fault of the simulator must not look like a pulled card
                    traceback.print_exc()
                    response = sw(0x6F00)
                reader.log.append((payload.hex(), response.hex()))
                if limit is not None and card.commands >= limit:
                    # Pulled right after this answer: hold the answer back until
                    # pcscd has seen the card go, so that the next command meets
                    # a removed card, as it does when a real card is pulled.
                    # Pulled after this answer. pcscd cannot look at the slot while
                    # a command runs, so a command sent right after would race its
                    # event thread; it is refused instead, and without a next
                    # command the slot empties a moment later.
                    reader.pull_pending = card
                    timer = threading.Timer(PULL_DELAY, self.pull_later, args=(reader, card))
                    timer.daemon = True
                    timer.start()
                return 0, response
            return 2, b""

    @staticmethod
    def pull(reader):
        reader.pull_pending = None
        reader.present = False
        reader.change()

    def pull_later(self, reader, card):
        with reader.cond:
            if reader.pull_pending is card and reader.card is card and reader.present:
                self.pull(reader)

    # -- control ---------------------------------------------------------

    def reader(self, request):
        index = int(request.get("reader", 0))
        with self.lock:
            reader = self.readers.get(index)
        if reader is None:
            raise ValueError("there is no reader %d (readers: %s)" % (
                index, ", ".join(str(i) for i in sorted(self.readers)) or "none"))
        return reader

    def wait_acked(self, reader, timeout=10.0):
        deadline = time.monotonic() + timeout
        with reader.cond:
            while reader.acked != reader.version:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                reader.cond.wait(min(left, 0.05))
        return True

    def control(self, request):
        cmd = request.get("cmd")
        if cmd == "status":
            with self.lock:
                readers = list(self.readers.values())
            return {"readers": [{"index": r.index, "links": r.links, "polled": r.polled,
                                 "present": r.present, "acked": r.acked == r.version}
                                for r in readers]}
        if cmd == "insert":
            reader = self.reader(request)
            with open(request["image"], "rb") as f:
                image = f.read()
            key = None
            if request.get("key"):
                from cryptography.hazmat.primitives import serialization
                with open(request["key"], "rb") as f:
                    key = serialization.load_pem_private_key(f.read(), password=None)
            try:
                card = Card(image, key, Faults(request.get("fault")))
            except (dddfile.DddError, FaultError) as e:
                raise ValueError(str(e))
            with reader.cond:
                reader.card = card
                reader.present = True
                reader.pull_pending = None
                reader.log = []
                reader.change()
            if not self.wait_acked(reader):
                raise ValueError("pcscd did not take in the card within 10 s")
            return {}
        if cmd == "remove":
            reader = self.reader(request)
            with reader.cond:
                was = reader.present
                reader.present = False
                reader.pull_pending = None
                if was:
                    reader.change()
            if was and not self.wait_acked(reader):
                raise ValueError("pcscd did not notice the removal within 10 s")
            return {"was_present": was}
        if cmd == "ef":
            reader = self.reader(request)
            fid = int(request["fid"], 16)
            with reader.cond:
                if reader.card is None:
                    raise ValueError("reader %d has no card" % reader.index)
                if fid not in reader.card.efs:
                    raise ValueError("the card has no EF %04x" % fid)
                return {"hex": bytes(reader.card.efs[fid]).hex()}
        if cmd == "apdus":
            reader = self.reader(request)
            with reader.cond:
                return {"log": list(reader.log)}
        if cmd == "add-reader":
            reader = self.add_reader()
            return {"index": reader.index, "path": reader.path}
        if cmd == "drop-reader":
            self.drop_reader(int(request["reader"]))
            return {}
        if cmd == "quit":
            self.stopping = True
            return {}
        raise ValueError("unknown control command %r" % cmd)

    def serve_control(self, path):
        if os.path.exists(path):
            os.unlink(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(8)
        sock.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.control_link, args=(conn,), daemon=True).start()
        sock.close()
        os.unlink(path)

    def control_link(self, conn):
        with conn:
            conn.settimeout(None)
            data = b""
            while not data.endswith(b"\n"):
                part = conn.recv(65536)
                if not part:
                    return
                data += part
            try:
                answer = self.control(json.loads(data))
                answer["ok"] = True
            except Exception as e:  # every fault goes back to the caller as text
                answer = {"ok": False, "error": str(e) or e.__class__.__name__}
            conn.sendall(json.dumps(answer).encode() + b"\n")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def watch_owner(sim, owner):
    """Ends the bench when the process that started it is gone, so that a
    test that crashed leaves no pcscd behind."""
    while not sim.stopping:
        time.sleep(0.5)
        if alive(owner):
            continue
        pidfile = os.path.join(sim.dir, "pcscd.pid")
        try:
            with open(pidfile) as f:
                pid = int(f.read().strip())
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                ours = os.path.join(sim.dir, "conf").encode() in f.read().split(b"\0")
        except (OSError, ValueError):
            ours = False
        if ours:
            os.kill(pid, signal.SIGTERM)
            for _ in range(100):
                if not alive(pid):
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
        print("owner %d is gone: bench stopped" % owner, file=sys.stderr)
        sim.stopping = True


def main():
    parser = argparse.ArgumentParser(description="driver-card simulator of the test bench")
    parser.add_argument("--dir", required=True, help="state directory")
    parser.add_argument("--readers", type=int, default=1)
    parser.add_argument("--owner", type=int, help="stop the bench when this process ends")
    args = parser.parse_args()
    sim = Simulator(os.path.abspath(args.dir))
    for _ in range(args.readers):
        sim.add_reader()
    signal.signal(signal.SIGTERM, lambda *_: setattr(sim, "stopping", True))
    if args.owner:
        threading.Thread(target=watch_owner, args=(sim, args.owner), daemon=True).start()
    sim.serve_control(os.path.join(sim.dir, "ctl.sock"))


if __name__ == "__main__":
    main()
