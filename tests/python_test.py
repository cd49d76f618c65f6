"""The Python module against the program: for every kind of match and of
dithering, the indices of a numpy array and of a Pillow image are those
the program writes for the same palette and pixels, byte for byte.
    usage: OMBRETT=build/ombrett PYTHONPATH=build/python python3 -m pytest tests/python_test.py"""
import os
import struct
import subprocess
import threading
import zlib

import numpy
import pytest
from PIL import Image

import ombrett

PROGRAM = os.environ["OMBRETT"]
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
WIDTH, HEIGHT = 97, 70
SMALL = [(0, 0, 0), (255, 255, 255), (128, 128, 128), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0),
         (0, 255, 255), (255, 0, 255), (96, 48, 16), (200, 160, 120), (40, 80, 160), (30, 120, 60),
         (180, 90, 200), (64, 64, 64), (220, 200, 40)]
DITHERS = ["none", "floyd-steinberg", "jarvis", "stucki", "burkes", "sierra", "sierra2", "sierra-lite", "atkinson",
           "riemersma", "ordered", "positional", "search"]


def picture(channels=3):
    """A smooth picture with noise over it; alpha falling across it."""
    rows, columns = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    noise = numpy.random.default_rng(7).integers(-8, 8, size=(HEIGHT, WIDTH, 3))
    base = numpy.stack([columns * 255 // WIDTH, rows * 255 // HEIGHT, (rows + columns) * 2], axis=2)
    pixels = numpy.clip(base + noise, 0, 255).astype(numpy.uint8)
    if channels == 3:
        return pixels
    alpha = (columns * 255 // (WIDTH - 1)).astype(numpy.uint8)
    return numpy.dstack([pixels, alpha])


def run_program(tmp_path, palette, input_path, *options):
    out = tmp_path / "out.idx"
    subprocess.run([PROGRAM, "--quiet", f"--palette={palette}", f"--width={WIDTH}", *options, str(input_path),
                    str(out)], check=True)
    return numpy.fromfile(out, dtype=numpy.uint8).reshape(HEIGHT, WIDTH)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("python")
    levels = folder / "levels.pal"
    levels.write_bytes(open(os.path.join(EXAMPLES, "RGB.PAL"), "rb").read())
    small = folder / "small.hex"
    small.write_text("".join(f"{r:02x}{g:02x}{b:02x}\n" for r, g, b in SMALL))
    raw = folder / "in.rgb"
    raw.write_bytes(picture().tobytes())
    return {"levels": levels, "small": small, "raw": raw}


CASES = [("levels", match, dither) for match in ("levels", "rgb", "oklab") for dither in DITHERS] + [
    ("small", match, dither) for match in ("rgb", "oklab") for dither in DITHERS]


@pytest.mark.parametrize("palette_name,match,dither", CASES)
def test_match_is_the_programs(tmp_path, files, palette_name, match, dither):
    palette = ombrett.Palette.from_file(files[palette_name])
    expected = run_program(tmp_path, files[palette_name], files["raw"], f"--match={match}", f"--dither={dither}")
    got = palette.match(picture(), match=match, dither=dither, threads=3)
    assert got.dtype == numpy.uint8 and got.shape == (HEIGHT, WIDTH)
    assert numpy.array_equal(got, expected)


@pytest.mark.parametrize("options,keywords", [
    (["--dither=floyd-steinberg", "--diffusion-space=srgb", "--scan=raster"],
     {"dither": "floyd-steinberg", "diffusion_space": "srgb", "scan": "raster"}),
    (["--dither=riemersma", "--dither-strength=0.5"], {"dither": "riemersma", "strength": 0.5}),
    (["--dither=positional", "--dither-matrix=blue-noise"], {"dither": "positional", "matrix": "blue-noise"}),
    (["--dither=positional", "--dither-matrix=bayer2"], {"dither": "positional", "matrix": "bayer2"}),
    (["--dither=search", "--viewing-ppd=8"], {"dither": "search", "viewing_ppd": 8}),
    (["--dither=search", "--viewing-ppd=120"], {"dither": "search", "viewing_ppd": 120, "threads": 4}),
])
def test_options_are_the_programs(tmp_path, files, options, keywords):
    expected = run_program(tmp_path, files["small"], files["raw"], "--match=oklab", *options)
    got = ombrett.Palette(SMALL).match(picture(), match="oklab", **keywords)
    assert numpy.array_equal(got, expected)


def edged_picture():
    """Flat colours with hard edges (bands, a disc on a checker of 4-pixel
    squares), a smooth ramp beside them and a patch of strong noise: where
    the edge map of error diffusion takes less error and where all of it."""
    rows, columns = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    bands = numpy.array([(100, 140, 60), (170, 110, 150), (60, 60, 200), (230, 200, 90), (20, 30, 40),
                         (140, 140, 140), (250, 120, 10)])
    pixels = numpy.zeros((HEIGHT, WIDTH, 3), dtype=numpy.int64)
    left = columns < 30
    pixels[left] = bands[rows[left] // 10]
    middle = (columns >= 30) & (columns < 60)
    checker = (columns // 4 + rows // 4) % 2 == 1
    pixels[middle & checker] = (30, 40, 90)
    pixels[middle & ~checker] = (180, 180, 170)
    pixels[middle & ((columns - 45) ** 2 + (rows - 35) ** 2 < 14 ** 2)] = (210, 70, 40)
    ramp = (columns >= 60) & (rows < 35)
    pixels[ramp] = numpy.stack([(columns - 60) * 6, rows * 7, numpy.full_like(rows, 128)], axis=2)[ramp]
    noise = (columns >= 60) & (rows >= 35)
    pixels[noise] = numpy.random.default_rng(11).integers(0, 256, size=(HEIGHT, WIDTH, 3))[noise]
    return pixels.astype(numpy.uint8)


@pytest.fixture(scope="module")
def edged(tmp_path_factory):
    raw = tmp_path_factory.mktemp("edged") / "edged.rgb"
    raw.write_bytes(edged_picture().tobytes())
    return raw


@pytest.mark.parametrize("match", ["rgb", "oklab"])
@pytest.mark.parametrize("options,keywords", [
    (["--dither=floyd-steinberg"], {"dither": "floyd-steinberg"}),
    (["--dither=sierra"], {"dither": "sierra"}),
    (["--dither=sierra2"], {"dither": "sierra2", "threads": 3}),
    (["--dither=riemersma"], {"dither": "riemersma"}),
    (["--dither=stucki", "--diffusion-space=srgb", "--scan=raster", "--dither-strength=0.5"],
     {"dither": "stucki", "diffusion_space": "srgb", "scan": "raster", "strength": 0.5}),
])
def test_dither_map_is_the_programs(tmp_path, files, edged, match, options, keywords):
    expected = run_program(tmp_path, files["small"], edged, f"--match={match}", "--dither-map=edges", *options)
    plain = run_program(tmp_path, files["small"], edged, f"--match={match}", *options)
    assert not numpy.array_equal(expected, plain)  # the picture is one the map changes
    palette = ombrett.Palette(SMALL)
    assert numpy.array_equal(palette.match(edged_picture(), match=match, dither_map="edges", **keywords), expected)
    assert numpy.array_equal(palette.match(edged_picture(), match=match, dither_map="none", **keywords), plain)
    assert numpy.array_equal(palette.match(edged_picture(), match=match, **keywords), plain)


@pytest.mark.parametrize("dither", ["ordered", "positional", "none"])
def test_dither_map_is_passed_by_where_no_error_is_diffused(tmp_path, files, edged, dither):
    expected = run_program(tmp_path, files["small"], edged, "--match=oklab", "--dither-map=edges", f"--dither={dither}")
    got = ombrett.Palette(SMALL).match(edged_picture(), match="oklab", dither=dither, dither_map="edges")
    assert numpy.array_equal(got, expected)


def test_dither_map_refusals(tmp_path, files, edged):
    palette = ombrett.Palette(SMALL)
    with pytest.raises(ValueError, match="unknown dither map 'soft': one of none, edges"):
        palette.match(edged_picture(), dither_map="soft")
    failed = subprocess.run([PROGRAM, "--quiet", f"--palette={files['small']}", f"--width={WIDTH}",
                             "--dither-map=soft", str(edged), str(tmp_path / "out.idx")], capture_output=True, text=True)
    assert failed.returncode == 2 and "unknown dither map 'soft'" in failed.stderr
    # The library's own check, below the module's names.
    context = ombrett.Context(bytes(SMALL[1]) * 2, 1)
    for value in (2, -1):
        with pytest.raises(ombrett.Error, match="invalid argument"):
            context.dither_picture(bytes(12), 4, 1, 12, 3, bytearray(4), 1, 0, 0, 1000, 2, 1, -1, 0, 40, value, 2)


@pytest.mark.parametrize("palette_name,match,options,keywords", [
    ("small", "rgb", ["--plan-size=3"], {"plan_size": 3}),
    ("small", "rgb", ["--plan-size=4"], {"plan_size": 4, "threads": 3}),
    ("small", "oklab", ["--plan-size=3", "--dither-matrix=bayer4"], {"plan_size": 3, "matrix": "bayer4"}),
    ("small", "oklab", ["--plan-size=4"], {"plan_size": 4}),
    ("small", "oklab", ["--plan-size=4", "--dither-matrix=blue-noise"], {"plan_size": 4, "matrix": "blue-noise"}),
    ("levels", "levels", ["--plan-size=3"], {"plan_size": 3}),
    ("levels", "levels", ["--plan-size=4", "--dither-matrix=bayer16"], {"plan_size": 4, "matrix": "bayer16"}),
])
def test_plan_size_is_the_programs(tmp_path, files, edged, palette_name, match, options, keywords):
    matrix = [option for option in options if option.startswith("--dither-matrix")]
    expected = run_program(tmp_path, files[palette_name], edged, f"--match={match}", "--dither=positional", *options)
    pairs = run_program(tmp_path, files[palette_name], edged, f"--match={match}", "--dither=positional", *matrix)
    assert not numpy.array_equal(expected, pairs)  # the picture is one a wider plan changes
    palette = ombrett.Palette.from_file(files[palette_name])
    got = palette.match(edged_picture(), match=match, dither="positional", **keywords)
    assert numpy.array_equal(got, expected)
    # Pairs by default and at 2, as the program without the option.
    keywords.pop("plan_size")
    assert numpy.array_equal(palette.match(edged_picture(), match=match, dither="positional", **keywords), pairs)
    assert numpy.array_equal(palette.match(edged_picture(), match=match, dither="positional", plan_size=2,
                                           **keywords), pairs)


def test_plan_size_refusals(tmp_path, files, edged):
    palette = ombrett.Palette(SMALL)
    for size in (1, 5, 0, -1):
        with pytest.raises(ombrett.Error, match="invalid argument"):
            palette.match(edged_picture(), dither="positional", plan_size=size)
        failed = subprocess.run([PROGRAM, "--quiet", f"--palette={files['small']}", f"--width={WIDTH}",
                                 "--dither=positional", f"--plan-size={size}", str(edged), str(tmp_path / "out.idx")],
                                capture_output=True, text=True)
        assert failed.returncode == 2 and f"unknown plan size '{size}'" in failed.stderr
    with pytest.raises(TypeError):
        palette.match(edged_picture(), dither="positional", plan_size="3")
    # A refusal leaves the context as it was: the next match plans as asked.
    expected = run_program(tmp_path, files["small"], edged, "--match=oklab", "--dither=positional", "--plan-size=3")
    assert numpy.array_equal(palette.match(edged_picture(), dither="positional", plan_size=3), expected)


def test_pillow_images_are_the_programs(tmp_path, files):
    """An RGB image as it is; an RGBA one's clear pixels take the
    transparent entry, as the program gives them on its PNG."""
    rgb = Image.fromarray(picture(), "RGB")
    expected = run_program(tmp_path, files["small"], files["raw"], "--match=rgb", "--dither=atkinson")
    assert numpy.array_equal(ombrett.Palette(SMALL).match(rgb, match="rgb", dither="atkinson"), expected)
    png = tmp_path / "in.png"
    Image.fromarray(picture(4), "RGBA").save(png)
    expected = run_program(tmp_path, files["small"], png, "--match=oklab", "--dither=floyd-steinberg",
                           "--transparent=4", "--alpha-threshold=90")
    palette = ombrett.Palette(SMALL, transparent=4)
    got = palette.match(Image.open(png), match="oklab", alpha_threshold=90)
    assert numpy.array_equal(got, expected)
    assert (got[:, 0] == 4).all() and (got[:, -1] != 4).any()


@pytest.mark.parametrize("opened", ["as saved", "as I;16"])
def test_sixteen_bit_grey_images_are_the_programs(tmp_path, files, opened):
    """A 16-bit grey PNG's eight bits are each value // 257 for the program,
    which Pillow's own conversion to RGB does not give (it clips at 255)."""
    rows, columns = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    grey = ((rows * WIDTH + columns) * 9973 % 65536).astype(numpy.uint16)
    png = tmp_path / "grey16.png"
    Image.fromarray(grey, "I;16").save(png)
    expected = run_program(tmp_path, files["small"], png, "--match=rgb", "--dither=none")
    image = Image.open(png) if opened == "as saved" else Image.fromarray(grey, "I;16")
    got = ombrett.Palette(SMALL).match(image, match="rgb", dither="none")
    assert numpy.array_equal(got, expected)


def test_palette_files_are_read_as_the_program_reads_them(tmp_path, files):
    """Each format written by hand, then read by the module and by the
    program: the same entries give the same indices."""
    entries = bytes(numpy.array(SMALL, dtype=numpy.uint8).tobytes())
    act = tmp_path / "small.act"
    act.write_bytes(entries + bytes(768 - len(entries)) + (16).to_bytes(2, "big") + (2).to_bytes(2, "big"))
    gpl = tmp_path / "small.gpl"
    gpl.write_text("GIMP Palette\nName: small\nColumns: 4\n#\n" +
                   "".join(f"{r:3d} {g:3d} {b:3d}\tentry {n}\n" for n, (r, g, b) in enumerate(SMALL)))
    jasc = tmp_path / "small.pal"
    jasc.write_text("JASC-PAL\r\n0100\r\n16\r\n" + "".join(f"{r} {g} {b}\r\n" for r, g, b in SMALL))
    hexes = tmp_path / "small-hash.hex"
    hexes.write_text("".join(f"#{r:02X}{g:02X}{b:02X}\n" for r, g, b in SMALL))
    for path in (act, gpl, jasc, hexes, files["small"]):
        palette = ombrett.Palette.from_file(path)
        assert palette.colours.tolist() == [list(entry) for entry in SMALL], path
        expected = run_program(tmp_path, path, files["raw"], "--match=rgb", "--dither=sierra")
        assert numpy.array_equal(palette.match(picture(), match="rgb", dither="sierra"), expected), path
    assert ombrett.Palette.from_file(act).transparent == 2
    assert ombrett.Palette.from_file(files["levels"]).colours.tobytes() == files["levels"].read_bytes()
    short = tmp_path / "short.pal"
    short.write_bytes(bytes(100))
    with pytest.raises(ombrett.Error, match="cannot read palette"):
        ombrett.Palette.from_file(short)


# ---- palette files built by hand, against the palette the program writes ----

def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_file(width, height, depth, colour_type, rows, plte=None, trns=None, interlace=0):
    """A PNG of the rows given as filtered bytes (each with its filter
    type first), or, interlaced, of the passes' rows one after another."""
    chunks = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace))
    if plte is not None:
        chunks += png_chunk(b"PLTE", bytes(component for entry in plte for component in entry))
    if trns is not None:
        chunks += png_chunk(b"tRNS", bytes(trns))
    data = zlib.compress(b"".join(rows))
    # The picture data in two IDAT chunks, as encoders split them.
    chunks += png_chunk(b"IDAT", data[:5]) + png_chunk(b"IDAT", data[5:]) + png_chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + chunks


def filtered(kind, row, above, step):
    """`row` (bytes of one row) filtered by PNG filter `kind`, `above` the
    row before it unfiltered."""
    out = bytearray([kind])
    for i, value in enumerate(row):
        left = row[i - step] if i >= step else 0
        up = above[i]
        corner = above[i - step] if i >= step else 0
        guess = left + up - corner
        nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up), (abs(guess - corner), 2, corner))[2]
        out.append((value - [0, left, up, (left + up) // 2, nearest][kind]) & 0xFF)
    return bytes(out)


def rgb_rows(pixels, filters=(0,)):
    """Rows of RGB pixels (lists of (r, g, b)), filtered in turn by each of `filters`."""
    rows, above = [], bytes(3 * len(pixels[0]))
    for y, line in enumerate(pixels):
        raw = bytes(component for pixel in line for component in pixel)
        rows.append(filtered(filters[y % len(filters)], raw, above, 3))
        above = raw
    return rows


def adam7_rows(pixels):
    """The interlaced rows of RGB pixels: each pass's pixels in its rows, unfiltered."""
    rows = []
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)]:
        for y in range(y0, len(pixels), dy):
            line = pixels[y][x0::dx]
            if line:
                rows.append(b"\0" + bytes(component for pixel in line for component in pixel))
    return rows


def riff_palette(entries, before=b""):
    data = struct.pack("<HH", 0x0300, len(entries)) + b"".join(bytes(entry) + b"\0" for entry in entries)
    chunks = before + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"PAL " + chunks


def program_palette(tmp_path, path):
    """The entries and the transparent entry the program takes from the
    file at `path`, as it writes them in an .act."""
    act = tmp_path / "written.act"
    subprocess.run([PROGRAM, "--quiet", f"--palette={path}", f"--write-palette={act}"], check=True)
    data = act.read_bytes()
    assert len(data) == 772
    count = int.from_bytes(data[768:770], "big") or 256
    transparent = int.from_bytes(data[770:772], "big")
    return [list(data[at:at + 3]) for at in range(0, 3 * count, 3)], None if transparent == 0xFFFF else transparent


BLOCKS = [[(255, 0, 0), (255, 0, 0), (0, 0, 255), (0, 0, 255)]] * 2
# 20 x 20 pixels of up to 240 colours, repeating: more pixels than a swatch holds.
MANY = [[(x % 8 * 30 + 7, y % 6 * 40 + 3, (x + 2 * y) % 5 * 50 + 1) for x in range(20)] for y in range(20)]
FEW = [[(10, 20, 30), (40, 50, 60), (10, 20, 30)], [(70, 80, 90), (100, 110, 120), (130, 140, 150)]]
INTERLACED = [[((x * 50) % 256, (y * 40) % 256, (x * y * 9) % 256) for x in range(5)] for y in range(5)]
PALETTE_FILES = [
    ("riff", "small.pal", riff_palette(SMALL), SMALL, None),
    ("riff after another chunk", "other.pal", riff_palette(SMALL[:5], b"note" + struct.pack("<I", 3) + b"abc\0"),
     SMALL[:5], None),
    ("png colour map, tRNS", "map.png",
     png_file(4, 1, 8, 3, [b"\0\0\1\2\3"], plte=SMALL[:5], trns=[255, 128, 0, 0]), SMALL[:5], 2),
    ("png colour map at 2 bits", "map2.png", png_file(4, 1, 2, 3, [b"\0\x1b"], plte=SMALL[:3]), SMALL[:3], None),
    ("png swatch, a pixel an entry", "few.png", png_file(3, 2, 8, 2, rgb_rows(FEW)),
     [list(pixel) for line in FEW for pixel in line], None),
    ("png swatch scaled up", "blocks.png", png_file(4, 2, 8, 2, rgb_rows(BLOCKS, (0, 2))),
     [[255, 0, 0], [0, 0, 255]], None),
    ("png of every filter", "many.png", png_file(20, 20, 8, 2, rgb_rows(MANY, (0, 1, 2, 3, 4))),
     [list(pixel) for pixel in dict.fromkeys(pixel for line in MANY for pixel in line)], None),
    ("png interlaced", "adam7.png", png_file(5, 5, 8, 2, adam7_rows(INTERLACED), interlace=1),
     [list(pixel) for line in INTERLACED for pixel in line], None),
    ("png grey at 2 bits", "grey2.png", png_file(4, 1, 2, 0, [b"\0\x1b"]),
     [[0, 0, 0], [85, 85, 85], [170, 170, 170], [255, 255, 255]], None),
    ("png grey and alpha", "greya.png", png_file(2, 1, 8, 4, [b"\0\x40\xff\x90\x00"]),
     [[64, 64, 64], [144, 144, 144]], None),
    ("png of 16 bits", "deep.png", png_file(2, 1, 16, 6, [b"\0\x12\x34\xff\xff\x00\x00\x00\x01\xab\xcd\x80\x00\xff\xfe\x00\x00"]),
     [[0x1234 // 257, 255, 0], [0xABCD // 257, 0x8000 // 257, 0xFFFE // 257]], None),
    ("text of a raw palette's size", "letters.pal", b"ABC" * 256, [[65, 66, 67]] * 256, None),
    ("act of count 0", "zero.act", bytes(range(256)) * 3 + b"\0\0\0\3",
     [list((bytes(range(256)) * 3)[at:at + 3]) for at in range(0, 768, 3)], None),
    ("act without transparency", "none.act", bytes(SMALL_BYTES := bytes(sum(SMALL, ()))) + bytes(768 - 48) +
     b"\0\x10\xff\xff", SMALL, None),
]


@pytest.mark.parametrize("name,file_name,data,entries,transparent", PALETTE_FILES, ids=[c[0] for c in PALETTE_FILES])
def test_palette_files_are_the_programs(tmp_path, files, name, file_name, data, entries, transparent):
    """Each file built by hand: the module reads the entries written into it
    and the program's own, and matches as the program matches with it."""
    path = tmp_path / file_name
    path.write_bytes(data)
    palette = ombrett.Palette.from_file(path)
    assert palette.colours.tolist() == [list(entry) for entry in entries]
    assert palette.transparent == transparent
    assert (palette.colours.tolist(), palette.transparent) == program_palette(tmp_path, path)
    if len(entries) >= 2:
        expected = run_program(tmp_path, path, files["raw"], "--match=rgb", "--dither=floyd-steinberg")
        assert numpy.array_equal(palette.match(picture(), match="rgb", dither="floyd-steinberg"), expected)


@pytest.mark.parametrize("file_name,data,reason", [
    ("bad.pal", riff_palette(SMALL)[:-8], "says 16 colours and holds 14"),
    ("old.pal", riff_palette(SMALL).replace(b"\0\3\x10", b"\0\1\x10"), "version 0x0300"),
    ("nodata.pal", b"RIFF\4\0\0\0PAL ", "no \"data\" chunk"),
    ("crowd.png", png_file(20, 20, 8, 2, rgb_rows([[(x, y, 0) for x in range(20)] for y in range(20)])),
     "more than the 256"),
    ("broken.png", png_file(3, 2, 8, 2, rgb_rows(FEW))[:-30], "ends"),
    ("picture.gif", b"GIF89a" + bytes(range(256)) * 4, "GIF picture"),
    ("past.act", bytes(768) + b"\0\x04\0\x04", "past its 4 entries"),
], ids=lambda value: value if isinstance(value, str) and "." in value else "")
def test_palette_files_refused(tmp_path, file_name, data, reason):
    """Files the program refuses are refused, saying why."""
    path = tmp_path / file_name
    path.write_bytes(data)
    with pytest.raises(ombrett.Error, match=reason):
        ombrett.Palette.from_file(path)
    failed = subprocess.run([PROGRAM, "--quiet", f"--palette={path}", f"--write-palette={tmp_path / 'x.act'}"],
                            capture_output=True)
    assert failed.returncode == 1


# ---- the colour key, against the program's --transparent=#rrggbb ----

KEY = (255, 0, 255)
# The key's colour twice: the lower entry, 8, is the transparent one.
KEYED = SMALL + [KEY]


def keyed_picture(channels):
    """picture() with a block and a lattice of pixels of exactly the key's
    colour, some of them (in RGBA) of alpha above the threshold, some below."""
    pixels = picture(channels).copy()
    pixels[20:30, 40:60, :3] = KEY
    pixels[::7, ::5, :3] = KEY
    if channels == 4:
        pixels[20:25, 40:60, 3] = 200
        pixels[25:30, 40:60, 3] = 30
    return pixels


def keyed_input(tmp_path, channels):
    """The keyed picture as the program reads it: raw RGB, or an RGBA PNG."""
    if channels == 3:
        path = tmp_path / "keyed.rgb"
        path.write_bytes(keyed_picture(3).tobytes())
    else:
        path = tmp_path / "keyed.png"
        Image.fromarray(keyed_picture(4), "RGBA").save(path)
    return path


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("match,dither", [("oklab", "floyd-steinberg"), ("rgb", "ordered"), ("oklab", "riemersma"),
                                          ("rgb", "none"), ("oklab", "search")])
def test_colour_key_is_the_programs(tmp_path, match, dither, channels):
    """Pixels of exactly the key's colour, whatever their alpha, and RGBA
    ones below the threshold take the key's lowest entry, and dithering
    leaves them out, as the program does with --transparent=#rrggbb."""
    palette_path = tmp_path / "keyed.hex"
    palette_path.write_text("".join(f"{r:02x}{g:02x}{b:02x}\n" for r, g, b in KEYED))
    expected = run_program(tmp_path, palette_path, keyed_input(tmp_path, channels), f"--match={match}",
                           f"--dither={dither}", "--transparent=#FF00ff", "--alpha-threshold=90")
    palette = ombrett.Palette(KEYED, colour_key="#FF00ff")
    assert palette.transparent == 8 and palette.colour_key == bytes(KEY)
    for same in (KEY, numpy.array(KEY), bytes(KEY)):
        assert ombrett.Palette(KEYED, colour_key=same).colour_key == bytes(KEY)
    got = palette.match(keyed_picture(channels), match=match, dither=dither, alpha_threshold=90)
    assert numpy.array_equal(got, expected)
    keyed = (keyed_picture(channels)[:, :, :3] == KEY).all(axis=2)
    assert (got[keyed] == 8).all()
    if channels == 4:
        assert (got[keyed_picture(4)[:, :, 3] < 90] == 8).all()
    if dither in ("floyd-steinberg", "riemersma"):
        # The key's pixels give no error: without the key, their neighbours differ.
        assert not numpy.array_equal(got, ombrett.Palette(KEYED).match(keyed_picture(3), match=match, dither=dither))


def test_colour_key_by_levels_and_over_a_files_entry(tmp_path, files):
    """By levels, on a palette that gives every level one entry; and from an
    .act whose own transparent entry the key takes the place of."""
    levels = ombrett.Palette.from_file(files["levels"])
    key = tuple(int(c) for c in levels.colours[100])
    pixels = picture().copy()
    pixels[10:50:3, 5:90:2] = key
    raw = tmp_path / "levels-keyed.rgb"
    raw.write_bytes(pixels.tobytes())
    colour = "#%02x%02x%02x" % key
    expected = run_program(tmp_path, files["levels"], raw, "--match=levels", "--dither=sierra",
                           f"--transparent={colour}")
    got = ombrett.Palette(levels.colours, colour_key=key).match(pixels, match="levels", dither="sierra")
    assert numpy.array_equal(got, expected)
    assert (got[10:50:3, 5:90:2] == 100).all()
    act = tmp_path / "keyed.act"
    act.write_bytes(bytes(sum(KEYED, ())) + bytes(768 - 3 * len(KEYED)) + len(KEYED).to_bytes(2, "big") +
                    (2).to_bytes(2, "big"))
    assert ombrett.Palette.from_file(act).transparent == 2
    palette = ombrett.Palette.from_file(act, colour_key=KEY)
    assert (palette.transparent, palette.colour_key) == (8, bytes(KEY))
    expected = run_program(tmp_path, act, keyed_input(tmp_path, 3), "--match=rgb", "--dither=atkinson",
                           "--transparent=#ff00ff")
    assert numpy.array_equal(palette.match(keyed_picture(3), match="rgb", dither="atkinson"), expected)


@pytest.mark.parametrize("key", ["#12345", "#1234567", "ff00ff", "#ff00fg", "magenta", (256, 0, 0), (-1, 0, 0),
                                 (1, 2), (1, 2, 3, 4), (255, 0, 255.0), b"\xff\x00", 7])
def test_bad_colour_keys_refused(key):
    with pytest.raises(ValueError, match="colour key .* is neither a colour #rrggbb nor three components"):
        ombrett.Palette(KEYED, colour_key=key)


def test_colour_key_refusals(tmp_path, files):
    with pytest.raises(ombrett.Error, match="no entry of the colour #123456"):
        ombrett.Palette(KEYED, colour_key="#123456")
    failed = subprocess.run([PROGRAM, "--quiet", f"--palette={files['small']}", f"--width={WIDTH}",
                             "--transparent=#123456", str(files["raw"]), str(tmp_path / "out.idx")],
                            capture_output=True, text=True)
    assert failed.returncode == 1 and "no entry of the colour #123456" in failed.stderr
    with pytest.raises(ValueError, match="a transparent entry or a colour key, not both"):
        ombrett.Palette(KEYED, transparent=3, colour_key=KEY)
    # By levels, the key needs every colour level to have one entry.
    with pytest.raises(ombrett.Error, match="colour level"):
        ombrett.Palette(KEYED, colour_key=KEY).match(picture(), match="levels", dither="none")
    # The module's own check: a key of other than three bytes.
    context = ombrett.Context(bytes(KEYED[8]) * 2, 1)
    settings = (0, 0, 0, 1000, 2, 1, -1, 0, 40, 0, 2)
    for key in (b"\xff\x00", b"\xff\x00\xff\x00"):
        with pytest.raises(ombrett.Error, match="invalid argument"):
            context.dither_picture(bytes(12), 4, 1, 12, 3, bytearray(4), *settings, key)
    out = bytearray(4)
    context.dither_picture(bytes(KEY) * 4, 4, 1, 12, 3, out, *settings, bytes(KEY))
    assert out == bytes(4)


# ---- packing, against the program's raw output and bytes packed by hand ----

def test_pack_is_bytes_packed_by_hand():
    rows = numpy.array([[1, 2, 3, 0, 1]], dtype=numpy.uint8)
    assert ombrett.pack(rows, bits=2).tobytes() == bytes([0b01101100, 0b01000000])
    assert ombrett.pack(rows, bits=2, bit_order="lsb").tobytes() == bytes([0b00111001, 0b00000001])
    assert ombrett.pack(numpy.vstack([rows, rows]), bits=4, row_align=4).tolist() == [[0x12, 0x30, 0x10, 0]] * 2
    assert ombrett.pack(rows).tobytes() == bytes([1, 2, 3, 0, 1])
    # Ten rows of three columns: two pages, the second of rows 8 and 9 and six rows of index 0.
    mono = numpy.zeros((10, 3), dtype=numpy.uint8)
    mono[:, 0] = 1
    mono[0, 1] = mono[9, 1] = 1
    mono[7:, 2] = 1
    assert ombrett.pack(mono, layout="pages").tolist() == [[0xFF, 0x01, 0x80], [0x03, 0x02, 0x03]]
    assert ombrett.pack(mono, layout="pages", row_align=4).tolist() == [[0xFF, 0x01, 0x80, 0], [0x03, 0x02, 0x03, 0]]


MONO = [(0, 0, 0), (255, 255, 255)]
GREYS = [(0, 0, 0), (85, 85, 85), (170, 170, 170), (255, 255, 255)]


@pytest.mark.parametrize("entries,dither,options,keywords,lines", [
    (MONO, "floyd-steinberg", ["--layout=pages"], {"layout": "pages"}, 9),
    (MONO, "ordered", ["--layout=pages", "--row-align=16"], {"layout": "pages", "row_align": 16}, 9),
    (MONO, "atkinson", ["--bits=1"], {"bits": 1}, HEIGHT),
    (MONO, "ordered", ["--bits=1", "--bit-order=lsb", "--row-align=4"],
     {"bits": 1, "bit_order": "lsb", "row_align": 4}, HEIGHT),
    (GREYS, "floyd-steinberg", ["--bits=2"], {"bits": 2}, HEIGHT),
    (GREYS, "positional", ["--bits=2", "--bit-order=lsb", "--row-align=3"],
     {"bits": 2, "bit_order": "lsb", "row_align": 3}, HEIGHT),
    (SMALL, "jarvis", ["--bits=4", "--row-align=8"], {"bits": 4, "row_align": 8}, HEIGHT),
    (SMALL, "none", ["--row-align=5"], {"row_align": 5}, HEIGHT),
], ids=lambda value: " ".join(value) if isinstance(value, list) and isinstance(value[0], str) else None)
def test_pack_is_the_programs(tmp_path, files, entries, dither, options, keywords, lines):
    """The program's raw output of packed indices, pages with a last one of
    6 rows (70 is 8 x 8 + 6) among them, is what pack gives the indices."""
    palette_path = tmp_path / "entries.hex"
    palette_path.write_text("".join(f"{r:02x}{g:02x}{b:02x}\n" for r, g, b in entries))
    out = tmp_path / "out.raw"
    subprocess.run([PROGRAM, "--quiet", f"--palette={palette_path}", f"--width={WIDTH}", "--match=rgb",
                    f"--dither={dither}", *options, str(files["raw"]), str(out)], check=True)
    indices = ombrett.Palette(entries).match(picture(), match="rgb", dither=dither)
    got = ombrett.pack(indices, **keywords)
    assert got.dtype == numpy.uint8 and got.shape[0] == lines
    assert got.tobytes() == out.read_bytes()


def test_pack_from_several_threads():
    """Packing lets the GIL go; each thread still gets its own bytes."""
    pictures = [numpy.random.default_rng(n).integers(0, 2, size=(HEIGHT, WIDTH), dtype=numpy.uint8)
                for n in range(6)]
    expected = [ombrett.pack(one, layout="pages").tobytes() for one in pictures]
    got = [None] * len(pictures)

    def work(n):
        got[n] = ombrett.pack(pictures[n], layout="pages").tobytes()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(pictures))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert got == expected and len(set(got)) == len(got)


def test_pack_refusals():
    indices = numpy.zeros((HEIGHT, WIDTH), dtype=numpy.uint8)
    for keywords, reason in [
        ({"bits": 3}, "bits must be 1, 2, 4 or 8, not 3"),
        ({"bits": 0}, "bits must be"),
        ({"bit_order": "middle"}, "unknown bit order"),
        ({"layout": "columns"}, "unknown layout"),
        ({"layout": "pages", "bits": 2}, "layout='pages' takes 1 bit an index, not bits=2"),
        ({"layout": "pages", "bit_order": "lsb"}, "bit_order does not apply"),
    ] + [({"row_align": align}, "row_align must be a whole number from 1 to 65536")
         for align in (0, -1, 65537, 1.5)] + [
        ({"row_align": 0, "layout": "pages"}, "row_align must be"),
        ({"row_align": 65537, "layout": "pages"}, "row_align must be"),
    ]:
        with pytest.raises(ValueError, match=reason):
            ombrett.pack(indices, **keywords)
    for wrong in (numpy.zeros((4, 4), dtype=numpy.uint16), numpy.zeros((4, 4, 3), dtype=numpy.uint8)):
        with pytest.raises(ValueError, match="HxW uint8 array"):
            ombrett.pack(wrong)
    wide = indices.copy()
    wide[5, 7] = 4
    with pytest.raises(ombrett.Error, match=r"the index 4 of the pixel at \(7, 5\) does not fit in 2 bits"):
        ombrett.pack(wide, bits=2)
    wide[5, 7], wide[69, 96] = 0, 2
    with pytest.raises(ombrett.Error, match=r"the index 2 of the pixel at \(96, 69\) does not fit in 1 bits"):
        ombrett.pack(wide, layout="pages")
    for empty in (indices[:0], indices[:, :0]):
        for layout in ("rows", "pages"):
            with pytest.raises(ombrett.Error, match="width or height of 0"):
                ombrett.pack(empty, layout=layout)
    # The module's own checks: sizes the library refuses, and indices
    # that do not hold the picture, its rows never wrapping round to fit.
    for call, reason in [
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 4, 3, 3, 0, 1), "invalid argument"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 4, 3, 8, 2, 1), "invalid argument"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 4, 3, 8, 0, 0), "invalid argument"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 4, 3, 8, 0, -1), "invalid argument"),
        (lambda: ombrett._ombrett.pack_pages(bytes(12), 4, 3, 65537), "invalid argument"),
        (lambda: ombrett._ombrett.pack_pages(bytes(12), 4, 3, -1), "invalid argument"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 0, 3, 8, 0, 1), "width or height of 0"),
        (lambda: ombrett._ombrett.pack_pages(bytes(12), 4, 0, 1), "width or height of 0"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 4, 4, 8, 0, 1), "too small"),
        (lambda: ombrett._ombrett.pack_rows(bytes(12), 2**31, 2**32 - 1, 1, 0, 1), "too small"),
        (lambda: ombrett._ombrett.pack_pages(bytes(12), 2**32 - 1, 2**32 - 1, 1), "too small"),
    ]:
        with pytest.raises(ombrett.Error, match=reason):
            call()
    assert ombrett._ombrett.pack_rows(bytes(range(12)), 4, 3, 8, 0, 1) == bytearray(range(12))


def test_arrays_in_any_layout_and_out(files):
    palette = ombrett.Palette.from_file(files["levels"])
    whole = picture()
    expected = palette.match(whole, match="levels", dither="ordered")
    wider = numpy.zeros((HEIGHT, WIDTH + 5, 3), dtype=numpy.uint8)
    wider[:, 2:2 + WIDTH] = whole
    assert numpy.array_equal(palette.match(wider[:, 2:2 + WIDTH], match="levels", dither="ordered"), expected)
    assert numpy.array_equal(palette.match(numpy.asfortranarray(whole), match="levels", dither="ordered"), expected)
    out = numpy.zeros((HEIGHT, WIDTH), dtype=numpy.uint8)
    assert palette.match(whole, match="levels", dither="ordered", out=out) is out
    assert numpy.array_equal(out, expected)


def test_threads_at_once_give_each_their_indices(files):
    """One palette matched from several Python threads: the GIL is let go
    while matching, and each call still gets its own indices."""
    palette = ombrett.Palette(SMALL)
    pictures = [numpy.roll(picture(), shift, axis=1) for shift in range(6)]
    expected = [palette.match(one, match="oklab", dither="jarvis") for one in pictures]
    got = [None] * len(pictures)

    def work(n):
        got[n] = palette.match(pictures[n], match="oklab", dither="jarvis")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(pictures))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(numpy.array_equal(a, b) for a, b in zip(got, expected))


def test_refusals():
    palette = ombrett.Palette(SMALL)
    with pytest.raises(ValueError, match="unknown dither"):
        palette.match(picture(), dither="halftone")
    with pytest.raises(ValueError, match="unknown match"):
        palette.match(picture(), match="lab")
    with pytest.raises(ValueError, match="HxWx3 or HxWx4"):
        palette.match(numpy.zeros((4, 4, 2), dtype=numpy.uint8))
    with pytest.raises(ValueError, match="HxWx3 or HxWx4"):
        palette.match(numpy.zeros((4, 4, 3), dtype=numpy.float32))
    read_only = numpy.zeros((HEIGHT, WIDTH), dtype=numpy.uint8)
    read_only.flags.writeable = False
    for out in [bytearray(HEIGHT * WIDTH), numpy.zeros((HEIGHT, WIDTH + 1), dtype=numpy.uint8),
                numpy.zeros((WIDTH, HEIGHT), dtype=numpy.uint8).T, read_only]:
        with pytest.raises(ValueError, match="out must be a writable contiguous"):
            palette.match(picture(), out=out)
    with pytest.raises(ValueError, match="1 to 256 entries"):
        ombrett.Palette([])
    with pytest.raises(ValueError, match="transparent entry"):
        ombrett.Palette(SMALL, transparent=16)
    # By levels, dithering needs every colour level to have one entry.
    with pytest.raises(ombrett.Error, match="colour level"):
        palette.match(picture(), match="levels", dither="floyd-steinberg")
    for distance in (4, 201):
        with pytest.raises(ombrett.Error, match="invalid argument"):
            palette.match(picture(), dither="search", viewing_ppd=distance)
    assert ombrett.version() == 10400
    # The module's own check of the buffers: a stride whose rows pass the
    # end of memory does not wrap round to fit, nor do channels out of range.
    context = ombrett.Context(bytes(6), 1)
    settings = (0, 0, 0, 1000, 2, 1, -1, 0, 40, 0, 2)
    for width, height, stride, channels in [(1, 3, 2**63 - 1, 3), (4, 2**32 - 1, 2**62, 3), (4, 1, 12, 2**31 - 1)]:
        with pytest.raises(ombrett.Error, match="too small" if channels == 3 else "3 \\(RGB\\) or 4"):
            context.dither_picture(bytes(12), width, height, stride, channels, bytearray(16), *settings)


def test_convert_runs_the_program(tmp_path, files, edged):
    out = tmp_path / "out.idx"
    ombrett.convert(files["raw"], out, program=PROGRAM, palette=files["small"], width=WIDTH, match="oklab",
                    dither="riemersma")
    got = numpy.fromfile(out, dtype=numpy.uint8).reshape(HEIGHT, WIDTH)
    assert numpy.array_equal(got, ombrett.Palette(SMALL).match(picture(), match="oklab", dither="riemersma"))
    ombrett.convert(edged, out, program=PROGRAM, palette=files["small"], width=WIDTH, match="rgb", dither="sierra",
                    dither_map="edges")
    got = numpy.fromfile(out, dtype=numpy.uint8).reshape(HEIGHT, WIDTH)
    palette = ombrett.Palette(SMALL)
    assert numpy.array_equal(got, palette.match(edged_picture(), match="rgb", dither="sierra", dither_map="edges"))
    assert not numpy.array_equal(got, palette.match(edged_picture(), match="rgb", dither="sierra"))
    ombrett.convert(edged, out, program=PROGRAM, palette=files["small"], width=WIDTH, match="oklab",
                    dither="positional", plan_size=4)
    got = numpy.fromfile(out, dtype=numpy.uint8).reshape(HEIGHT, WIDTH)
    assert numpy.array_equal(got, palette.match(edged_picture(), match="oklab", dither="positional", plan_size=4))
    assert not numpy.array_equal(got, palette.match(edged_picture(), match="oklab", dither="positional"))
    with pytest.raises(ombrett.Error, match="^ombrett: .*nothing.rgb"):
        ombrett.convert(tmp_path / "nothing.rgb", out, program=PROGRAM, palette=files["small"])
