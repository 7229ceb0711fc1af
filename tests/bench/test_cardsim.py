#!/usr/bin/python3
"""The card simulator's answers and the demo card, without pcscd."""

import datetime
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.environ.get("QWZ_SOURCE_DIR") or
                     os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(TOOLS, "bench"))
import cardsim  # noqa: E402
import dddfile  # noqa: E402

TACHO = "00a4040c06ff544143484f"


def image(**efs):
    """An image with the given EFs (fid hex -> bytes), a signature for 0520
    and a 127-byte one for 0501."""
    out = b""
    for fid, content in efs.items():
        out += dddfile.record(int(fid[1:], 16), content)
    return (out + dddfile.record(0x0520, b"S" * 128, signature=True)
            + dddfile.record(0x0501, b"Q" * 127, signature=True))


SMALL = image(x0002=bytes(range(25)), x0005=bytes(8), x0501=bytes([1, 0, 1, 12, 24, 0x35, 0xD0, 0, 200, 112]),
              x0520=bytes(range(143)), x0504=bytes(i % 251 for i in range(600)))


def run(card, commands):
    return [card.process(bytes.fromhex(c)).hex() for c in commands]


class CardAnswers(unittest.TestCase):
    def test_commands_as_a_first_generation_card(self):
        cases = [
            # (commands, answers)
            ([TACHO, "00a4020c020501", "00b000000a"], ["9000", "9000", "0100010c1835d000c870" + "9000"]),
            (["00a4020c020501"], ["6a82"]),                       # EFs of the application need it selected
            ([TACHO, "00a4020c020002"], ["9000", "6a82"]),       # EF ICC lives under the MF
            (["00a4020c020002", "00b0000019"], ["9000", bytes(range(25)).hex() + "9000"]),
            ([TACHO, "00a4020c02050e", "00b0000004"], ["9000", "9000", "000000009000"]),
            ([TACHO, "00a4020c020504", "00b0025801"], ["9000", "9000", "6b00"]),   # offset 600 of 600
            ([TACHO, "00a4020c020504", "00b0025004"], ["9000", "9000", bytes(i % 251 for i in range(592, 596)).hex() + "9000"]),
            ([TACHO, "00a4020c020504", "00b0025510"], ["9000", "9000", bytes(i % 251 for i in range(597, 600)).hex() + "6282"]),
            ([TACHO, "00a4020c020504", "00b0000000"], ["9000", "9000", bytes(i % 251 for i in range(256)).hex() + "9000"]),
            ([TACHO, "00b0000001"], ["9000", "6986"]),           # no current EF
            ([TACHO, "00a4020c020504", "00b00000"], ["9000", "9000", "6700"]),
            ([TACHO, "00a4020c020501", "00d6000001ff"], ["9000", "9000", "6982"]),
            ([TACHO, "00a4020c02050e", "00d600000401020304", "00b0000004"], ["9000", "9000", "9000", "010203049000"]),
            ([TACHO, "00a4020c02050e", "00d600030201ff"], ["9000", "9000", "6a84"]),
            ([TACHO, "00a4020c02050e", "00d60000"], ["9000", "9000", "6700"]),
            ([TACHO, "002a9e9a80"], ["9000", "6985"]),            # no hash yet
            ([TACHO, "00a4020c020520", "802a9000", "002a9e9a80"], ["9000", "9000", "9000", "53" * 128 + "9000"]),
            ([TACHO, "00a4020c020520", "002a9090"], ["9000", "9000", "6e00"]),
            # The image's signature record is replayed as it is, also one of 127 bytes.
            ([TACHO, "00a4020c020501", "802a9000", "002a9e9a80"], ["9000", "9000", "9000", "51" * 127 + "9000"]),
            (["00c0000010"], ["6985"]),                            # nothing to fetch
            (["00ee000000", "80a4000c", "00a4000802"], ["6d00", "6e00", "6a86"]),
            ([TACHO, "00a40000", "00a4020c023f00", "00a4020c020005"], ["9000", "9000", "9000", "9000"]),
            (["00a4040c06ff544143484e"], ["6a82"]),
            ([TACHO, "00a4020c0205"], ["9000", "6700"]),
            # Bit 7 of P1 addresses by short EF identifier: other data than offset 0x8410.
            ([TACHO, "00a4020c020520", "00b0841002"], ["9000", "9000", bytes([16, 17]).hex() + "9000"]),
            ([TACHO, "00a4020c020520", "00b09e0001"], ["9000", "9000", "6a82"]),
        ]
        for commands, answers in cases:
            with self.subTest(commands=commands):
                self.assertEqual(run(cardsim.Card(SMALL), commands), answers)

    def test_signing_with_a_key_verifies(self):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        card = cardsim.Card(SMALL, key)
        answers = run(card, [TACHO, "00a4020c020520", "802a9000", "002a9e9a80"])
        self.assertEqual(answers[3][-4:], "9000")
        signature = bytes.fromhex(answers[3][:-4])
        self.assertEqual(len(signature), 128)
        key.public_key().verify(signature, bytes(range(143)), padding.PKCS1v15(), hashes.SHA1())

    def test_faults(self):
        app = bytes([1, 0, 1, 12, 24, 0x35, 0xD0, 0, 200, 112]).hex()
        cases = [
            ("sw:select#2=6a82", [TACHO, "00a4020c020501", "00a4020c020501"], ["9000", "6a82", "9000"]),
            ("sw:select.0501=6985", [TACHO, "00a4020c020520", "00a4020c020501"], ["9000", "9000", "6985"]),
            ("sw:read.0501#2=6400", [TACHO, "00a4020c020501", "00b000000a", "00b000000a"],
             ["9000", "9000", app + "9000", "6400"]),
            ("short:read=4", [TACHO, "00a4020c020501", "00b000000a"], ["9000", "9000", app[:12] + "9000"]),
            ("6c:read=20", [TACHO, "00a4020c020501", "00b000000a"], ["9000", "9000", "6c20"]),
            ("chain:sign", [TACHO, "00a4020c020520", "802a9000", "002a9e9a80", "00c0000080"],
             ["9000", "9000", "9000", "6180", "53" * 128 + "9000"]),
            ("chain:read=3,sw:getresponse#2=6985", [TACHO, "00a4020c020501", "00b000000a", "00c000000a", "00c0000007"],
             ["9000", "9000", "610a", app[:6] + "6107", "6985"]),
            ("no-tacho", [TACHO, "00a4020c020002"], ["6a82", "9000"]),
        ]
        for fault, commands, answers in cases:
            with self.subTest(fault=fault):
                self.assertEqual(run(cardsim.Card(SMALL, faults=cardsim.Faults(fault)), commands), answers)

    def test_bad_fault_specs_are_refused(self):
        for text in ["sw:select=6a8", "sw:selekt=6a82", "short:read#0=1", "chain=0", "remove-after", "bogus",
                     "sw:select.zz=6a82", "atr=3b"]:
            with self.subTest(text=text):
                with self.assertRaises(cardsim.FaultError):
                    cardsim.Faults(text)

    def test_truncated_image_is_refused(self):
        with self.assertRaises(dddfile.DddError):
            cardsim.Card(SMALL[:-3])


class DemoCard(unittest.TestCase):
    def make(self, folder, *options):
        subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "bench", "make-demo-card"), "--out", folder]
                       + list(options), check=True, capture_output=True)
        with open(os.path.join(folder, "card.ddd"), "rb") as f:
            return dddfile.parse(f.read())

    def test_demo_card_is_a_whole_signed_driver_card(self):
        with tempfile.TemporaryDirectory() as tmp:
            records = self.make(os.path.join(tmp, "a"))
            again = self.make(os.path.join(tmp, "b"))
            self.assertEqual([(f, t, len(v)) for f, t, v in records], [
                (0x0002, 0, 25), (0x0005, 0, 8), (0x0501, 0, 10), (0x0501, 1, 128), (0xC100, 0, 194),
                (0xC108, 0, 194),
                (0x0520, 0, 143), (0x0520, 1, 128), (0x0521, 0, 53), (0x0521, 1, 128),
                (0x0502, 0, 1728), (0x0502, 1, 128), (0x0503, 0, 1152), (0x0503, 1, 128),
                (0x0504, 0, 13780), (0x0504, 1, 128), (0x0505, 0, 6202), (0x0505, 1, 128),
                (0x0506, 0, 1121), (0x0506, 1, 128), (0x0507, 0, 19), (0x0507, 1, 128),
                (0x0508, 0, 46), (0x0508, 1, 128), (0x0522, 0, 280), (0x0522, 1, 128)])
            self.assertEqual(sum(5 + len(v) for _, _, v in records), 26493)
            # Same seed, same content; the key (and so the signatures) is new.
            self.assertEqual([r for r in records if r[1] == 0], [r for r in again if r[1] == 0])
            data = {f: v for f, t, v in records if t == 0}
            self.assertEqual(data[0x0501], bytes([1, 0, 1, 12, 24, 0x35, 0xD0, 0, 200, 112]))
            ident = data[0x0520]
            self.assertEqual(ident[65], 1)
            self.assertEqual(ident[66:101].decode("latin-1").rstrip(), "MÜLLER")
            self.assertEqual(ident[101], 1)
            # Each signature verifies with the public key over its EF, by the openssl program.
            folder = os.path.join(tmp, "a")
            for fid, kind, value in records:
                if kind == 1:
                    with open(os.path.join(tmp, "ef"), "wb") as f:
                        f.write(data[fid])
                    with open(os.path.join(tmp, "sig"), "wb") as f:
                        f.write(value)
                    done = subprocess.run(["openssl", "dgst", "-sha1", "-verify", os.path.join(folder, "card-pub.pem"),
                                           "-signature", os.path.join(tmp, "sig"), os.path.join(tmp, "ef")],
                                          capture_output=True, text=True)
                    self.assertEqual(done.stdout.strip(), "Verified OK", hex(fid))

    def test_activity_buffer_has_wrapped_and_walks_back_to_the_oldest_day(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = {f: v for f, t, v in self.make(tmp) if t == 0}
        act = data[0x0504]
        oldest, newest, buf = int.from_bytes(act[0:2], "big"), int.from_bytes(act[2:4], "big"), act[4:]
        size = len(buf)
        self.assertLess(newest, oldest, "the newest record lies before the oldest: the buffer wrapped")

        def at(pos, n):
            return bytes(buf[(pos + i) % size] for i in range(n))
        pos, days, total = newest, [], 0
        while True:
            prev, length = int.from_bytes(at(pos, 2), "big"), int.from_bytes(at(pos + 2, 2), "big")
            day = datetime.datetime.fromtimestamp(int.from_bytes(at(pos + 4, 4), "big"), datetime.timezone.utc)
            self.assertEqual((day.hour, day.minute), (0, 0))
            changes = [int.from_bytes(at(pos + 12 + 2 * i, 2), "big") for i in range((length - 12) // 2)]
            minutes = [c & 0x7FF for c in changes]
            self.assertEqual(minutes, sorted(minutes))
            self.assertIn(3, [(c >> 11) & 3 for c in changes], "every working day has driving")
            days.append(day.date())
            total += length
            if pos == oldest:
                break
            pos = (pos - prev) % size
        self.assertEqual(days, sorted(days, reverse=True))
        self.assertGreater(len(days), 20)
        self.assertLessEqual(total, size)
        self.assertEqual(days[0], datetime.date(2026, 12, 17))

    def test_variants_change_the_card_type(self):
        with tempfile.TemporaryDirectory() as tmp:
            for variant, kind in (("workshop", 2), ("control", 3), ("company", 4)):
                data = {f: v for f, t, v in self.make(os.path.join(tmp, variant), "--variant", variant) if t == 0}
                self.assertEqual(data[0x0501][0], kind)
            small = {f: len(v) for f, t, v in self.make(os.path.join(tmp, "s"), "--sizes", "6,12,5544,84,84")
                     if t == 0}
            self.assertEqual([small[f] for f in (0x0502, 0x0503, 0x0504, 0x0505, 0x0506)], [864, 576, 5548, 2606, 841])


if __name__ == "__main__":
    unittest.main()
