#!/usr/bin/python3
"""The parsing-service stand-in: its reading of download files, and its
answers over HTTPS (key, CORS, files it cannot read)."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'tools')
sys.path.insert(0, HERE)
import dddcard  # noqa: E402

LAYOUT = {
    'surname': 'Müller', 'firstNames': 'Eva', 'bufferSize': 100, 'startOffset': 90,
    'days': [
        {'date': '2024-01-31', 'distance': 12, 'changes': [[0, 0], [600, 3, 0, 1], [700, 0, 1, 0]]},
        {'date': '2024-02-01', 'distance': 0, 'changes': []},
        {'date': '2024-02-02', 'distance': 7, 'changes': [[5, 2]]},
    ],
    'vehicles': [{'first': '2024-01-31T09:00:00Z', 'last': '2024-01-31T12:00:00Z', 'plate': 'B-QW 12'}],
}


class Reading(unittest.TestCase):
    def test_days_come_out_of_a_wrapped_buffer_oldest_first(self):
        blocks = {b['Type']: b for b in dddcard.parse(dddcard.build(LAYOUT))['Blocks']}
        name = blocks['DriverCardIdentification']['HolderIdentification']['CardHolderName']
        self.assertEqual((name['HolderSurname'], name['HolderFirstNames']), ('Müller', 'Eva'))
        days = blocks['DriverCardDriverActivityData']['CardDriverActivity']['CardActivityDailyRecordRecords']
        self.assertEqual([d['ActivityRecordDate'] for d in days],
                         ['2024-01-31T00:00:00Z', '2024-02-01T00:00:00Z', '2024-02-02T00:00:00Z'])
        self.assertEqual([d['ActivityDayDistance'] for d in days], [12, 0, 7])
        self.assertEqual([(c['Minutes'], c['Activity'], c['CardStatus'], c['DrivingStatus'])
                          for c in days[0]['ActivityChangeInfoRecords']],
                         [(0, 0, 0, 0), (600, 3, 0, 1), (700, 0, 1, 0)])
        self.assertEqual(days[1]['ActivityChangeInfoRecords'], [])
        vehicles = blocks['DriverCardVehiclesUsed']['CardVehiclesUsed']['CardVehicleRecordRecords']
        self.assertEqual([(v['VehicleFirstUse'], v['VehicleRegistration']['VehicleRegistrationNumber'])
                          for v in vehicles], [('2024-01-31T09:00:00Z', 'B-QW 12')])

    def test_a_card_download_with_every_application_ef_signed_is_read(self):
        # The demo card as esm-download stores it: 26 records, the signature of
        # EF 0501 right after its data record.
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(['/usr/bin/python3', os.path.join(TOOLS, 'bench', 'make-demo-card'), '--out', tmp],
                           check=True, capture_output=True)
            with open(os.path.join(tmp, 'card.ddd'), 'rb') as f:
                data = f.read()
        layout = [(fid, typ) for fid, typ, _ in dddcard.records(data)]
        self.assertEqual(len(layout), 26)
        self.assertEqual(layout[2:5], [(0x0501, 0), (0x0501, 1), (0xC100, 0)])
        self.assertEqual([(fid, typ) for fid, typ, _ in dddcard.records(dddcard.build(LAYOUT))], layout)
        blocks = {b['Type']: b for b in dddcard.parse(data)['Blocks']}
        name = blocks['DriverCardIdentification']['HolderIdentification']['CardHolderName']
        self.assertEqual(name['HolderSurname'], 'MÜLLER')
        days = blocks['DriverCardDriverActivityData']['CardDriverActivity']['CardActivityDailyRecordRecords']
        self.assertGreater(len(days), 20)

    def test_damaged_files_are_refused_with_a_reason(self):
        good = dddcard.build(LAYOUT)
        cases = [b'', b'no download file', good[:3], good[:len(good) // 2], good[:-1]]
        # activity pointers outside the buffer
        bad = bytearray(good)
        at = bad.index(bytes([0x05, 0x04, 0x00])) + 5
        bad[at:at + 2] = b'\xff\xff'
        cases.append(bytes(bad))
        # a daily record length that cannot be
        bad = bytearray(good)
        bad[at + 4 + 90 + 2:at + 4 + 90 + 4] = b'\x00\x03'
        cases.append(bytes(bad))
        for data in cases:
            with self.subTest(length=len(data)):
                with self.assertRaises(dddcard.DddError):
                    dddcard.parse(data)


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', d + '/k.pem',
                        '-out', d + '/c.pem', '-days', '1', '-subj', '/CN=127.0.0.1'],
                       check=True, capture_output=True)
        cls.key = 'q' * 128
        with open(d + '/api', 'w') as f:
            f.write(cls.key)
        cls.proc = subprocess.Popen([sys.executable, HERE + '/ddd_parser_standin.py', '--cert', d + '/c.pem',
                                     '--key', d + '/k.pem', '--api-key-file', d + '/api'],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.port = int(cls.proc.stdout.readline().split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.dir.cleanup()

    def call(self, method, path, body=None, headers=None):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection('127.0.0.1', self.port, context=ctx, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        try:
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def test_answers(self):
        good = dddcard.build(LAYOUT)
        origin = {'Origin': 'http://localhost:4711'}
        auth = {'Authorization': 'Bearer ' + self.key, 'Content-Type': 'application/octet-stream', **origin}
        status, headers, _ = self.call('OPTIONS', '/json', headers={
            **origin, 'Access-Control-Request-Method': 'POST',
            'Access-Control-Request-Headers': 'authorization,content-type'})
        self.assertEqual(status, 204)
        self.assertEqual(headers['Access-Control-Allow-Origin'], 'http://localhost:4711')
        self.assertIn('Authorization', headers['Access-Control-Allow-Headers'])

        status, headers, body = self.call('POST', '/json', good, auth)
        self.assertEqual(status, 200)
        self.assertEqual(headers['Access-Control-Allow-Origin'], 'http://localhost:4711')
        self.assertEqual(json.loads(body), dddcard.parse(good))

        for given in [{}, {'Authorization': 'Bearer ' + 'x' * 128}, {'Authorization': self.key}]:
            status, _, _ = self.call('POST', '/json', good, {**origin, **given})
            self.assertEqual(status, 401)
        status, headers, body = self.call('POST', '/json', b'junk', auth)
        self.assertEqual(status, 422)
        self.assertTrue(body.decode().startswith('Datei kann nicht gelesen werden: '))
        self.assertEqual(self.call('POST', '/other', good, auth)[0], 404)
        # still serving after the bad file
        self.assertEqual(self.call('POST', '/json', good, auth)[0], 200)


if __name__ == '__main__':
    unittest.main()
