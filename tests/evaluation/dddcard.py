"""First-generation driver card download files: reading and writing.

A download file is a row of records: 2-byte file identifier, 1-byte type
(0 data, 1 signature), 2-byte big-endian length, value. The reader turns the
identification, the driver activity data (a cyclic buffer of daily records)
and the vehicles used into the JSON blocks the evaluation page reads; the
writer makes small files with exactly the days a test needs.
"""

import datetime
import struct

FID_ICC = 0x0002
FID_IC = 0x0005
FID_APP_ID = 0x0501
FID_CARD_CERT = 0xC100
FID_CA_CERT = 0xC108
FID_IDENTIFICATION = 0x0520
FID_LICENCE = 0x0521
FID_EVENTS = 0x0502
FID_FAULTS = 0x0503
FID_ACTIVITY = 0x0504
FID_VEHICLES = 0x0505
FID_PLACES = 0x0506
FID_CURRENT_USAGE = 0x0507
FID_CONTROL = 0x0508
FID_CONDITIONS = 0x0522

DAY_HEADER = 12
VEHICLE_RECORD = 31


class DddError(ValueError):
    pass


# ---------------------------------------------------------------- reading

def records(data):
    pos = 0
    while pos < len(data):
        if pos + 5 > len(data):
            raise DddError('truncated record header at offset %d' % pos)
        fid, typ, length = struct.unpack_from('>HBH', data, pos)
        pos += 5
        if typ not in (0, 1):
            raise DddError('unknown record type %d at offset %d' % (typ, pos - 5))
        if pos + length > len(data):
            raise DddError('record %04x runs past the end of the file' % fid)
        yield fid, typ, data[pos:pos + length]
        pos += length


def time_real(b):
    t = struct.unpack('>I', b)[0]
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')


def bcd(b):
    n = 0
    for byte in b:
        hi, lo = byte >> 4, byte & 0x0F
        if hi > 9 or lo > 9:
            return None
        n = n * 100 + hi * 10 + lo
    return n


def text(code_page, b):
    codec = 'latin-1'
    if 1 <= code_page <= 16 and code_page != 12:
        codec = 'iso8859_%d' % code_page
    return b.decode(codec, errors='replace').rstrip(' \x00\xff')


def name(b):
    return text(b[0], b[1:36])


def parse_identification(v):
    if len(v) < 143:
        raise DddError('identification has %d bytes, expected 143' % len(v))
    birth = v[137:141]
    return {
        'Type': 'DriverCardIdentification',
        'CardIdentification': {
            'CardIssuingMemberState': v[0],
            'CardNumber': v[1:17].decode('latin-1').rstrip(' \x00'),
            'CardIssuingAuthorityName': name(v[17:53]),
            'CardIssueDate': time_real(v[53:57]),
            'CardValidityBegin': time_real(v[57:61]),
            'CardExpiryDate': time_real(v[61:65]),
        },
        'HolderIdentification': {
            'CardHolderName': {
                'HolderSurname': name(v[65:101]),
                'HolderFirstNames': name(v[101:137]),
            },
            'CardHolderBirthDate': '%04d-%02d-%02d' % (bcd(birth[0:2]) or 0, bcd(birth[2:3]) or 0,
                                                      bcd(birth[3:4]) or 0),
            'CardHolderPreferredLanguage': v[141:143].decode('latin-1').rstrip(' \x00'),
        },
    }


def parse_activity(v):
    if len(v) < 4:
        raise DddError('driver activity data too short')
    oldest, newest = struct.unpack_from('>HH', v, 0)
    buf = v[4:]
    size = len(buf)

    def take(pos, n):
        return bytes(buf[(pos + i) % size] for i in range(n))

    days = []
    if size >= DAY_HEADER and oldest < size and newest < size:
        pos = oldest
        # A full buffer of the shortest records is the most there can be.
        for _ in range(size // DAY_HEADER + 1):
            header = take(pos, DAY_HEADER)
            prev_len, rec_len = struct.unpack_from('>HH', header, 0)
            if rec_len == 0:
                break  # a card that never recorded a day
            if rec_len < DAY_HEADER or rec_len > size or (rec_len - DAY_HEADER) % 2:
                raise DddError('daily record at %d has a bad length %d' % (pos, rec_len))
            body = take(pos, rec_len)
            changes = []
            for i in range(DAY_HEADER, rec_len, 2):
                w = struct.unpack_from('>H', body, i)[0]
                changes.append({
                    'Type': 'ActivityChangeInfo',
                    'Slot': w >> 15,
                    'DrivingStatus': (w >> 14) & 1,
                    'CardStatus': (w >> 13) & 1,
                    'Activity': (w >> 11) & 3,
                    'Minutes': w & 0x7FF,
                })
            days.append({
                'Type': 'CardActivityDailyRecord',
                'ActivityPreviousRecordLength': prev_len,
                'ActivityRecordLength': rec_len,
                'ActivityRecordDate': time_real(header[4:8]),
                'ActivityDailyPresenceCounter': bcd(header[8:10]),
                'ActivityDayDistance': struct.unpack_from('>H', header, 10)[0],
                'ActivityChangeInfoRecords': changes,
            })
            if pos == newest:
                break
            pos = (pos + rec_len) % size
        else:
            raise DddError('daily records do not lead to the newest record')
    elif size and (oldest >= size or newest >= size):
        raise DddError('activity pointers outside the buffer')
    return {
        'Type': 'DriverCardDriverActivityData',
        'CardDriverActivity': {
            'ActivityPointerOldestDayRecord': oldest,
            'ActivityPointerNewestRecord': newest,
            'CardActivityDailyRecordRecords': days,
        },
    }


def parse_vehicles(v):
    if len(v) < 2 or (len(v) - 2) % VEHICLE_RECORD:
        raise DddError('vehicles used has a bad length %d' % len(v))
    newest = struct.unpack_from('>H', v, 0)[0]
    out = []
    for off in range(2, len(v), VEHICLE_RECORD):
        r = v[off:off + VEHICLE_RECORD]
        if struct.unpack_from('>I', r, 6)[0] == 0:
            continue  # never used
        out.append({
            'VehicleOdometerBegin': int.from_bytes(r[0:3], 'big'),
            'VehicleOdometerEnd': int.from_bytes(r[3:6], 'big'),
            'VehicleFirstUse': time_real(r[6:10]),
            'VehicleLastUse': time_real(r[10:14]),
            'VehicleRegistration': {
                'VehicleRegistrationNation': r[14],
                'VehicleRegistrationNumber': text(r[15], r[16:29]),
            },
            'VuDataBlockCounter': bcd(r[29:31]),
        })
    return {
        'Type': 'DriverCardVehiclesUsed',
        'CardVehiclesUsed': {'VehiclePointerNewestRecord': newest, 'CardVehicleRecordRecords': out},
    }


def parse(data):
    """The JSON answer for a download file; raises DddError when it is none."""
    data = bytes(data)
    files = {}
    for fid, typ, value in records(data):
        if typ == 0:
            files.setdefault(fid, value)
    if FID_APP_ID not in files or not (files.keys() & {FID_IDENTIFICATION, FID_ACTIVITY}):
        raise DddError('not a driver card download file')
    blocks = []
    if FID_IDENTIFICATION in files:
        blocks.append(parse_identification(files[FID_IDENTIFICATION]))
    if FID_ACTIVITY in files:
        blocks.append(parse_activity(files[FID_ACTIVITY]))
    if FID_VEHICLES in files:
        blocks.append(parse_vehicles(files[FID_VEHICLES]))
    return {'Blocks': blocks}


# ---------------------------------------------------------------- writing

def tlv(fid, value, signature=False):
    return struct.pack('>HBH', fid, 1 if signature else 0, len(value)) + value


def enc_name(s, code_page=1):
    b = s.encode('iso8859_%d' % code_page if code_page != 1 else 'latin-1')[:35]
    return bytes([code_page]) + b.ljust(35, b' ')


def utc_seconds(iso):
    d = datetime.datetime.fromisoformat(iso.replace('Z', '+00:00'))
    if d.tzinfo is None:
        d = d.replace(tzinfo=datetime.timezone.utc)
    return int(d.timestamp())


def to_bcd(n, nbytes):
    s = '%0*d' % (nbytes * 2, n)
    return bytes(int(s[i:i + 2], 16) for i in range(0, len(s), 2))


def change_word(minute, activity, card_status=0, driving_status=0, slot=0):
    return struct.pack('>H', (slot << 15) | (driving_status << 14) | (card_status << 13)
                       | (activity << 11) | minute)


def build(layout):
    """A download file from a layout:
    {"surname", "firstNames", "cardNumber", "bufferSize", "startOffset",
     "days": [{"date": "2024-01-31", "distance": 120, "changes": [[minute, activity, cardStatus?, drivingStatus?], ...]}],
     "vehicles": [{"first": iso, "last": iso, "plate": "B-XY 123"}],
     "omit": [file identifiers left out of the file]}
    The days are written oldest first into the cyclic buffer from startOffset
    on, wrapping at its end."""
    ident = bytearray(143)
    ident[0] = 0x0D
    ident[1:17] = layout.get('cardNumber', 'DF00000012345601').encode('latin-1')[:16].ljust(16, b' ')
    ident[17:53] = enc_name('Kraftfahrt-Bundesamt')
    ident[53:57] = struct.pack('>I', utc_seconds('2022-01-10T00:00:00Z'))
    ident[57:61] = struct.pack('>I', utc_seconds('2022-01-10T00:00:00Z'))
    ident[61:65] = struct.pack('>I', utc_seconds('2027-01-09T00:00:00Z'))
    cp = layout.get('codePage', 1)
    ident[65:101] = enc_name(layout.get('surname', 'Muster'), cp)
    ident[101:137] = enc_name(layout.get('firstNames', 'Max'), cp)
    ident[137:141] = to_bcd(1980, 2) + to_bcd(5, 1) + to_bcd(17, 1)
    ident[141:143] = b'de'

    size = layout.get('bufferSize', 13776)
    buf = bytearray(size)
    pos = layout.get('startOffset', 0) % size
    oldest = newest = pos
    prev = 0
    for i, day in enumerate(layout.get('days', [])):
        changes = b''.join(change_word(*c) for c in day.get('changes', []))
        rec = struct.pack('>HHI', prev, DAY_HEADER + len(changes), utc_seconds(day['date'] + 'T00:00:00Z'))
        rec += to_bcd(day.get('presence', i + 1) % 10000, 2) + struct.pack('>H', day.get('distance', 0))
        rec += changes
        if i == 0:
            oldest = pos
        newest = pos
        for j, b in enumerate(rec):
            buf[(pos + j) % size] = b
        pos = (pos + len(rec)) % size
        prev = len(rec)
    activity = struct.pack('>HH', oldest, newest) + bytes(buf)

    vehicles_n = layout.get('vehicleRecords', 84)
    veh = bytearray(2 + vehicles_n * VEHICLE_RECORD)
    vlist = layout.get('vehicles', [])
    struct.pack_into('>H', veh, 0, max(0, len(vlist) - 1))
    for i, v in enumerate(vlist):
        r = bytearray(VEHICLE_RECORD)
        r[0:3] = (100000 + i).to_bytes(3, 'big')
        r[3:6] = (100500 + i).to_bytes(3, 'big')
        r[6:10] = struct.pack('>I', utc_seconds(v['first']))
        r[10:14] = struct.pack('>I', utc_seconds(v['last']))
        r[14] = 0x0D
        r[15] = 1
        r[16:29] = v['plate'].encode('latin-1')[:13].ljust(13, b' ')
        r[29:31] = to_bcd(i % 10000, 2)
        veh[2 + i * VEHICLE_RECORD:2 + (i + 1) * VEHICLE_RECORD] = r

    events, faults, places = bytes(6 * 144), bytes(12 * 48), bytes(1 + 112 * 10)
    app_id = bytes([0x00, 0x01, 0x00, 6, 12]) + struct.pack('>HH', size, vehicles_n) + bytes([112])
    sig = bytes(128)
    # EF Application_Identification is signed like the other application EFs.
    out = tlv(FID_ICC, bytes(25)) + tlv(FID_IC, bytes(8)) + tlv(FID_APP_ID, app_id) + tlv(FID_APP_ID, sig, True)
    out += tlv(FID_CARD_CERT, bytes(194)) + tlv(FID_CA_CERT, bytes(194))
    for fid, value in [(FID_IDENTIFICATION, bytes(ident)), (FID_LICENCE, bytes(53)), (FID_EVENTS, events),
                       (FID_FAULTS, faults), (FID_ACTIVITY, activity), (FID_VEHICLES, bytes(veh)),
                       (FID_PLACES, places), (FID_CURRENT_USAGE, bytes(19)), (FID_CONTROL, bytes(46)),
                       (FID_CONDITIONS, bytes(280))]:
        if fid not in layout.get('omit', []):
            out += tlv(fid, value) + tlv(fid, sig, True)
    return out
