"""The palette files the ombrett program reads, read as it reads them
(programs/images/palette_files.cpp), told by their content:

    raw     768 bytes, entry 0 first; only the first 768 of a longer
            binary file count
    .act    772 bytes: 768, then the count and the transparent entry
            (big-endian, 16 bits each; 0xffff: none)
    .gpl    GIMP: "GIMP Palette", then lines of "R G B name"
    JASC    "JASC-PAL", "0100", the count, then lines of "R G B"
    .hex    lines of RRGGBB in hex, a "#" before each allowed
    RIFF    Microsoft's .pal: "RIFF", its length, "PAL ", then a "data"
            chunk of version 0x0300, the count and entries of R G B flags
    PNG     its colour map (PLTE) in entry order, the first entry that tRNS
            makes wholly clear the transparent one; without one its pixels
            in row order, one entry each (a swatch of up to 256 pixels),
            or, scaled up or larger, its distinct colours in the order
            first met

A text file is known by its form before its size, unless it is not wholly
a text palette: raw entries may happen to be text. The engine reads no
file, so the module reads them itself, with Python's zlib for a swatch."""

import math
import struct
import zlib

ENTRIES = 256
RAW_BYTES = 3 * ENTRIES
MOST_TEXT_BYTES = 1 << 20  # a text palette larger than this is no palette
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BLANKS = b" \t"


class PaletteError(ValueError):
    """What is wrong with a palette file; ombrett.Error says it."""


def read_palette(path):
    """(entries, transparent): a list of [r, g, b], and the transparent
    entry or None, of the palette file at `path`."""
    with open(path, "rb") as file:
        data = file.read(MOST_TEXT_BYTES + 1)
    name = str(path)
    if data.startswith(PNG_SIGNATURE):
        return _png_palette(data + _rest(path, data), name)
    if len(data) > MOST_TEXT_BYTES and _is_text(data):
        _refuse(name, "it is too large for a palette")
    return parse_palette(data, name)


def _rest(path, start):
    with open(path, "rb") as file:
        file.seek(len(start))
        return file.read()


def _refuse(name, reason):
    raise PaletteError(f"cannot read palette {name!r}: {reason}")


def _refuse_line(name, line, text, reason):
    _refuse(name, f"line {line}: {text.decode('latin-1')!r} {reason}")


class _Builder:
    def __init__(self, name):
        self.name = name
        self.entries = []

    def add(self, red, green, blue):
        if len(self.entries) == ENTRIES:
            _refuse(self.name, f"it holds more than the {ENTRIES} colours a palette may have")
        self.entries.append([red, green, blue])

    def done(self, transparent=None):
        if not self.entries:
            _refuse(self.name, "it holds no colour")
        return self.entries, transparent


def parse_palette(data, name):
    """As read_palette, from a file's bytes, for every format but PNG."""
    if data[:4] == b"RIFF" and data[8:12] == b"PAL ":
        return _riff(data, name)
    text = _text_of(data)
    if text is not None and _may_be_raw(data):
        try:  # only a file that is wholly a text palette is one
            return _parse_text(text, name)
        except PaletteError:
            return _binary(data, name)
    # Adobe's form is known by its count, whatever its entries begin as.
    if _act_count(data) is None:
        kind = _picture_kind(data)
        if kind is not None:
            _refuse(name, f"it is {kind}; convert it to a PNG of at most 256 colours first")
    return _parse_text(text, name) if text is not None else _binary(data, name)


def _little(data, at, count):
    return int.from_bytes(data[at:at + count], "little")


def _picture_kind(data):
    """The kind of a picture the program refuses as a palette, or None."""
    starts = [(b"GIF87a", "a GIF picture"), (b"GIF89a", "a GIF picture"), (b"II*\0", "a TIFF picture"),
              (b"MM\0*", "a TIFF picture"), (b"II+\0", "a TIFF picture"), (b"MM\0+", "a TIFF picture"),
              (b"qoif", "a QOI picture"), (b"\xff\x0a", "a JPEG XL picture"), (b"\xff\xd8\xff", "a JPEG picture"),
              (b"\0\0\0\x0cJXL \x0d\x0a\x87\x0a", "a JPEG XL picture")]
    for start, kind in starts:
        if data.startswith(start):
            return kind
    if (len(data) >= 18 and data.startswith(b"BM") and _little(data, 6, 4) == 0
            and _little(data, 14, 4) in (12, 40, 52, 56, 64, 108, 124)):
        return "a BMP picture"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "a WebP picture"
    if data[4:8] == b"ftyp" and data[8:12] in (b"avif", b"avis"):
        return "an AVIF picture"
    if data[4:8] == b"ftyp" and data[8:12] in (b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis", b"mif1", b"msf1"):
        return "a HEIF picture"
    if (len(data) >= 10 and _little(data, 0, 2) == 0 and _little(data, 2, 2) in (1, 2) and _little(data, 4, 2) > 0
            and data[9] == 0):
        return "an ICO picture"
    if len(data) >= 3 and data[0:1] == b"P" and data[1:2] in b"1234567" and data[2:3] in (b" ", b"\t", b"\n", b"\r"):
        return "a Netpbm picture"
    return None


def _is_text(data):
    return all(byte in (9, 10, 13) or byte >= 0x20 for byte in data)


def _text_of(data):
    """The bytes of a text file up to what editors and transfers may leave
    after its last line (blanks, Ctrl-Z, NULs), where those are text."""
    end = len(data)
    while end > 0 and (data[end - 1] <= 0x20 or data[end - 1] == 0x7F):
        end -= 1
    text = data[:end]
    return text if text and _is_text(text) else None


def _act_count(data):
    if len(data) != RAW_BYTES + 4:
        return None
    count = data[RAW_BYTES] << 8 | data[RAW_BYTES + 1]
    return count if 1 <= count <= ENTRIES else None


def _may_be_raw(data):
    return len(data) == RAW_BYTES or _act_count(data) is not None or (len(data) > RAW_BYTES and not _is_text(data))


def _binary(data, name):
    if len(data) < RAW_BYTES:
        _refuse(name, f"it holds {len(data)} bytes, {RAW_BYTES} are needed")
    entries = [list(data[at:at + 3]) for at in range(0, RAW_BYTES, 3)]
    count = _act_count(data)
    if count is None:
        return entries, None
    transparent = data[RAW_BYTES + 2] << 8 | data[RAW_BYTES + 3]
    if transparent == 0xFFFF:
        return entries[:count], None
    if transparent >= count:
        _refuse(name, f"its transparent entry {transparent} is past its {count} entries")
    return entries[:count], transparent


def _lines(text):
    """Lines as the program splits them: at each newline, a carriage return
    before it dropped; a last line without one kept where it has bytes."""
    lines = text.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
        return [line[:-1] if line.endswith(b"\r") else line for line in lines]
    return [line[:-1] if line.endswith(b"\r") else line for line in lines[:-1]] + [lines[-1]]


def _blank(line):
    return all(byte in BLANKS for byte in line)


def _small_number(word):
    return int(word) if 1 <= len(word) <= 3 and word.isdigit() else None


def _three_components(line):
    """Three whole numbers 0 to 255 at the start of `line` (split as C++
    streams split words), and what follows the third."""
    rest, values = line, []
    for _ in range(3):
        rest = rest.lstrip(b" \t\n\r\x0b\x0c")
        end = 0
        while end < len(rest) and rest[end:end + 1] not in (b" ", b"\t", b"\n", b"\r", b"\x0b", b"\x0c"):
            end += 1
        number = _small_number(rest[:end])
        if number is None or number > 255:
            return None
        values.append(number)
        rest = rest[end:]
    return values, rest


def _gimp(lines, header, name):
    palette = _Builder(name)
    for at in range(header + 1, len(lines)):
        line = lines[at]
        if _blank(line) or line.startswith((b"#", b"Name:", b"Columns:")):
            continue
        found = _three_components(line)
        if found is None:
            _refuse_line(name, at + 1, line, "is not three numbers 0 to 255 and a name")
        palette.add(*found[0])
    return palette.done()


def _jasc(lines, header, name):
    if len(lines) < header + 3 or lines[header + 1] != b"0100":
        _refuse(name, 'a JASC-PAL file has "0100" on its second line')
    count = _small_number(lines[header + 2])
    if count is None:
        _refuse_line(name, header + 3, lines[header + 2], "is not the number of colours")
    palette = _Builder(name)
    for at in range(header + 3, len(lines)):
        if _blank(lines[at]):
            continue
        found = _three_components(lines[at])
        if found is None or not _blank(found[1]):
            _refuse_line(name, at + 1, lines[at], "is not three numbers 0 to 255")
        palette.add(*found[0])
    if len(palette.entries) != count:
        _refuse(name, f"line {header + 3} says {count} colours, the file has {len(palette.entries)}")
    return palette.done()


def _hex_colour(line):
    line = line.rstrip(BLANKS)
    if line.startswith(b"#"):
        line = line[1:]
    if len(line) != 6 or any(byte not in b"0123456789abcdefABCDEF" for byte in line):
        return None
    return list(bytes.fromhex(line.decode("ascii")))


def _hexes(lines, name):
    palette = _Builder(name)
    for at, line in enumerate(lines):
        if _blank(line):
            continue
        colour = _hex_colour(line)
        if colour is None:
            _refuse_line(name, at + 1, line, "is not a colour of six hex digits")
        palette.add(*colour)
    return palette.done()


def _parse_text(text, name):
    lines = _lines(text)
    header = next((at for at, line in enumerate(lines) if not _blank(line)), len(lines))
    first = lines[header] if header < len(lines) else None
    if first is not None and first.startswith(b"GIMP Palette"):
        return _gimp(lines, header, name)
    if first is not None and first.startswith(b"JASC-PAL"):
        return _jasc(lines, header, name)
    if name.lower().endswith(".hex") or (first is not None and _hex_colour(first) is not None):
        return _hexes(lines, name)
    _refuse(name, "it is none of the palette formats (768 bytes of RGB, .act, GIMP .gpl, JASC-PAL, lines of RRGGBB, "
                  "a RIFF .pal or a PNG)")


def _riff(data, name):
    """Chunks of a type, a length and the data (padded to an even length)
    after "RIFF", the length and "PAL ", one of them "data"."""
    at = 12
    while at <= len(data) and len(data) - at >= 8:
        length = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at:at + 4] == b"data":
            return _riff_entries(data[at + 8:at + 8 + length], name)
        at += 8 + length + length % 2
    _refuse(name, 'its RIFF palette has no "data" chunk')


def _riff_entries(chunk, name):
    if len(chunk) < 4 or int.from_bytes(chunk[0:2], "little") != 0x0300:
        _refuse(name, 'its RIFF "data" chunk does not begin with version 0x0300')
    count = int.from_bytes(chunk[2:4], "little")
    if len(chunk) - 4 < 4 * count:
        _refuse(name, f'its RIFF "data" chunk says {count} colours and holds {(len(chunk) - 4) // 4}')
    palette = _Builder(name)
    for at in range(4, 4 + 4 * count, 4):
        palette.add(*chunk[at:at + 3])
    return palette.done()


# ---- PNG ----

def _chunks(data, name):
    """The PNG's chunks up to IEND, as (type, data), their CRCs checked."""
    at, chunks = len(PNG_SIGNATURE), []
    while True:
        if len(data) - at < 12:
            _refuse(name, "the PNG ends before its IEND chunk")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or len(data) < at + 12 + length:
            _refuse(name, "the PNG ends inside a chunk")
        if zlib.crc32(kind + body) != int.from_bytes(data[at + 8 + length:at + 12 + length], "big"):
            _refuse(name, f"the PNG's {kind.decode('latin-1')} chunk fails its CRC")
        chunks.append((kind, body))
        at += 12 + length
        if kind == b"IEND":
            return chunks


def _png_palette(data, name):
    chunks = _chunks(data, name)
    if not chunks or chunks[0][0] != b"IHDR" or len(chunks[0][1]) != 13:
        _refuse(name, "the PNG does not begin with its header")
    header = struct.unpack(">IIBBBBB", chunks[0][1])
    plte = next((body for kind, body in chunks if kind == b"PLTE"), None)
    if plte is None:
        return _swatch(header, b"".join(body for kind, body in chunks if kind == b"IDAT"), name)
    if len(plte) % 3 != 0 or not 1 <= len(plte) // 3 <= ENTRIES:
        _refuse(name, "the PNG's colour map is not 1 to 256 entries")
    entries = [list(plte[at:at + 3]) for at in range(0, len(plte), 3)]
    trns = next((body for kind, body in chunks if kind == b"tRNS"), b"") if header[3] == 3 else b""
    clear = next((entry for entry, alpha in enumerate(trns[:len(entries)]) if alpha == 0), None)
    return entries, clear


CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}  # by colour type, of those without a colour map
# Adam7's passes: the first column and row, and the steps; a picture that
# is not interlaced is one pass of every pixel.
PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def _swatch(header, compressed, name):
    width, height, depth, colour_type, _, _, interlace = header
    if colour_type not in CHANNELS or depth not in ((1, 2, 4, 8, 16) if colour_type == 0 else (8, 16)):
        _refuse(name, f"the PNG's colour type {colour_type} at {depth} bits is not one PNG has")
    try:
        raw = zlib.decompress(compressed)
    except zlib.error as error:
        _refuse(name, f"the PNG's picture data do not inflate ({error})")
    channels = CHANNELS[colour_type]
    pixels = [0] * (width * height)
    at = 0
    for x0, y0, dx, dy in PASSES if interlace else [(0, 0, 1, 1)]:
        columns = range(x0, width, dx)
        rows = range(y0, height, dy)
        if not columns or not rows:
            continue
        at = _unfilter_pass(raw, at, len(columns), len(rows), channels, depth, name,
                            lambda n, row, colours: _place(pixels, width, columns, rows[n], colours))
    if width * height <= ENTRIES:
        if not _scaled_up(pixels, width, height):
            return _entries_of(pixels, name)
        return _entries_of(list(dict.fromkeys(pixels)), name)
    distinct = list(dict.fromkeys(pixels))
    if len(distinct) > ENTRIES:
        _refuse(name, f"it holds more than the {ENTRIES} colours a palette may have")
    return _entries_of(distinct, name)


def _place(pixels, width, columns, y, colours):
    for x, colour in zip(columns, colours):
        pixels[y * width + x] = colour


def _unfilter_pass(raw, at, width, height, channels, depth, name, take):
    """Unfilters `height` rows of `width` pixels from raw[at:], giving each
    row's colours to take(n, row, colours); returns where the pass ends."""
    stride = (width * channels * depth + 7) // 8
    step = max(1, channels * depth // 8)  # the bytes back to a pixel's like
    above = bytearray(stride)
    for n in range(height):
        if len(raw) < at + 1 + stride:
            _refuse(name, "the PNG's picture data end early")
        kind, row = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        if kind > 4:
            _refuse(name, f"the PNG has a row of filter {kind}")
        _unfilter(kind, row, above, step)
        take(n, row, _colours(row, width, channels, depth))
        above = row
    return at


def _unfilter(kind, row, above, step):
    for i in range(len(row)):
        left = row[i - step] if i >= step else 0
        up = above[i]
        if kind == 1:
            row[i] = (row[i] + left) & 0xFF
        elif kind == 2:
            row[i] = (row[i] + up) & 0xFF
        elif kind == 3:
            row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
        elif kind == 4:
            corner = above[i - step] if i >= step else 0
            row[i] = (row[i] + _paeth(left, up, corner)) & 0xFF


def _paeth(left, up, corner):
    guess = left + up - corner
    a, b, c = abs(guess - left), abs(guess - up), abs(guess - corner)
    if a <= b and a <= c:
        return left
    return up if b <= c else corner


def _colours(row, width, channels, depth):
    """Each pixel's colour as 0xRRGGBB, its components of 8 bits as the
    program takes them: a sample scaled to 16 bits, then divided by 257."""
    if depth < 8:
        most = (1 << depth) - 1
        samples = [(row[k * depth // 8] >> (8 - depth - k * depth % 8)) & most for k in range(width)]
        greys = [sample * 65535 // most // 257 for sample in samples]
        return [grey * 0x10101 for grey in greys]
    if depth == 16:
        samples = [(row[2 * k] << 8 | row[2 * k + 1]) // 257 for k in range(width * channels)]
    else:
        samples = list(row)
    colours = []
    for x in range(width):
        pixel = samples[x * channels:(x + 1) * channels]
        red, green, blue = (pixel[0],) * 3 if channels <= 2 else pixel[:3]
        colours.append(red << 16 | green << 8 | blue)
    return colours


def _scaled_up(pixels, width, height):
    """True where every run of one colour along a row, or every run down a
    column, is a multiple of one length above 1: a swatch scaled up."""
    def common_run(lines, along, line_step, step):
        common = 0
        for line in range(lines):
            run = 1
            for at in range(1, along):
                here = line * line_step + at * step
                if pixels[here] == pixels[here - step]:
                    run += 1
                else:
                    common = math.gcd(common, run)
                    run = 1
            common = math.gcd(common, run)
        return common
    return common_run(height, width, width, 1) > 1 or common_run(width, height, 1, width) > 1


def _entries_of(colours, name):
    palette = _Builder(name)
    for colour in colours:
        palette.add(colour >> 16, colour >> 8 & 0xFF, colour & 0xFF)
    return palette.done()
