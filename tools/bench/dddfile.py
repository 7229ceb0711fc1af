"""Records of a ".ddd" download file: 2-byte file identifier, 1-byte type
(0 data, 1 signature), 2-byte big-endian length, value; back to back."""

TYPE_DATA = 0
TYPE_SIGNATURE = 1


class DddError(ValueError):
    pass


def parse(data):
    """Returns the records as a list of (fid, type, value); fid as an int."""
    records = []
    pos = 0
    while pos < len(data):
        if pos + 5 > len(data):
            raise DddError("truncated record header at offset %d" % pos)
        fid = (data[pos] << 8) | data[pos + 1]
        kind = data[pos + 2]
        length = (data[pos + 3] << 8) | data[pos + 4]
        if kind not in (TYPE_DATA, TYPE_SIGNATURE):
            raise DddError("record at offset %d has unknown type %d" % (pos, kind))
        if pos + 5 + length > len(data):
            raise DddError("record %04x at offset %d runs past the end of the file" % (fid, pos))
        records.append((fid, kind, bytes(data[pos + 5:pos + 5 + length])))
        pos += 5 + length
    return records


def record(fid, value, signature=False):
    if len(value) > 0xFFFF:
        raise DddError("record value too long")
    return bytes([fid >> 8, fid & 0xFF, TYPE_SIGNATURE if signature else TYPE_DATA,
                  len(value) >> 8, len(value) & 0xFF]) + bytes(value)
