"""True-colour pixels to palette indices, through libombrett.

    palette = ombrett.Palette.from_file("RGB.PAL")
    indices = palette.match(pixels)          # HxW uint8, from HxWx3 or HxWx4
    oled = ombrett.pack(indices, layout="pages")
    ombrett.convert("photo.png", "photo.gif", dither="riemersma")

The indices are those the ombrett program writes for the same palette,
pixels and options, byte for byte, and so are their packed bytes.
Matching and packing release the GIL."""

import numbers
import operator
import os
import shutil
import subprocess

import numpy

from ._ombrett import Context, Error, pack_pages, pack_rows, version
from .palette_files import PaletteError, read_palette

__all__ = ["Palette", "Error", "convert", "pack", "version"]

MATCHES = {"levels": 0, "rgb": 1, "oklab": 2}
DITHERS = {
    "none": 0, "floyd-steinberg": 1, "jarvis": 2, "stucki": 3, "burkes": 4, "sierra": 5, "sierra2": 6,
    "sierra-lite": 7, "atkinson": 8, "riemersma": 9, "ordered": 10, "positional": 11, "search": 12,
}
SPACES = {"linear": 0, "srgb": 1}
SCANS = {"serpentine": 0, "raster": 1}
DITHER_MAPS = {"none": 0, "edges": 1}
MATRICES = {"bayer2": 0, "bayer4": 1, "bayer8": 2, "bayer16": 3, "blue-noise": 4}
BIT_ORDERS = {"msb": 0, "lsb": 1}
LAYOUTS = ("rows", "pages")


def _choice(table, value, what):
    try:
        return table[value]
    except KeyError:
        raise ValueError(f"unknown {what} {value!r}: one of {', '.join(table)}") from None


# Pillow's modes of 16-bit grey, whose convert() clips to 255 where the
# program takes each value's eight bits as value // 257.
SIXTEEN_BIT_GREY = ("I", "I;16", "I;16L", "I;16B", "I;16N")


def _sixteen_bit_grey(picture):
    values = numpy.asarray(picture).astype(numpy.int64)
    grey = (numpy.clip(values, 0, 65535) // 257).astype(numpy.uint8)
    channels = [grey, grey, grey]
    key = picture.info.get("transparency")
    if isinstance(key, int):  # a tRNS grey: the pixels of exactly that value are clear
        channels.append(numpy.where(values == key, 0, 255).astype(numpy.uint8))
    return numpy.ascontiguousarray(numpy.stack(channels, axis=2))


def _colour(key):
    """The three bytes of a colour key: "#rrggbb", as the program's
    --transparent takes it, or three whole components 0 to 255 (a tuple,
    an array, bytes)."""
    if isinstance(key, str):
        digits = key[1:]
        if len(key) == 7 and key[0] == "#" and all(c in "0123456789abcdefABCDEF" for c in digits):
            return bytes.fromhex(digits)
    else:
        try:
            components = [operator.index(component) for component in key]
        except TypeError:
            components = []
        if len(components) == 3 and all(0 <= c <= 255 for c in components):
            return bytes(components)
    raise ValueError(f"the colour key {key!r} is neither a colour #rrggbb nor three components 0 to 255")


def _pixels(picture):
    """An HxWx3 or HxWx4 uint8 array of a numpy array or a PIL image."""
    if hasattr(picture, "getbands") and getattr(picture, "mode", None) in SIXTEEN_BIT_GREY:
        return _sixteen_bit_grey(picture)
    if hasattr(picture, "getbands") and hasattr(picture, "convert"):
        alpha = "A" in picture.getbands() or "transparency" in picture.info
        picture = picture.convert("RGBA" if alpha else "RGB")
    pixels = numpy.asarray(picture)
    if pixels.dtype != numpy.uint8 or pixels.ndim != 3 or pixels.shape[2] not in (3, 4):
        raise ValueError(f"pixels must be an HxWx3 or HxWx4 uint8 array, not {pixels.dtype} {pixels.shape}")
    # A slice or a transposed array is copied into rows of its own.
    return numpy.ascontiguousarray(pixels)


class Palette:
    """1 to 256 RGB entries, and optionally the entry of transparent pixels:
    `transparent`, an entry's number, or `colour_key`, a colour ("#rrggbb"
    or (r, g, b)), as the program's --transparent=INDEX or =#rrggbb. By
    the colour key the transparent entry is the lowest of that colour, and
    every pixel of exactly that colour, RGB or RGBA, is transparent too."""

    def __init__(self, colours, transparent=None, colour_key=None):
        if isinstance(colours, (bytes, bytearray, memoryview)):
            colours = numpy.frombuffer(colours, dtype=numpy.uint8)
        entries = numpy.array(colours, dtype=numpy.uint8).reshape(-1, 3)
        if not 1 <= len(entries) <= 256:
            raise ValueError(f"a palette has 1 to 256 entries, not {len(entries)}")
        if transparent is not None and colour_key is not None:
            raise ValueError("a palette takes a transparent entry or a colour key, not both")
        if transparent is not None and not 0 <= transparent < len(entries):
            raise ValueError(f"the transparent entry {transparent} is not one of the {len(entries)}")
        self.colour_key = None if colour_key is None else _colour(colour_key)
        if self.colour_key is not None:
            keyed = numpy.flatnonzero((entries == numpy.frombuffer(self.colour_key, dtype=numpy.uint8)).all(axis=1))
            if len(keyed) == 0:
                raise Error(f"the palette has no entry of the colour #{self.colour_key.hex()} that colour_key names")
            transparent = int(keyed[0])
        self.colours = entries
        self.transparent = transparent
        self._contexts = {}

    def __len__(self):
        return len(self.colours)

    @classmethod
    def from_file(cls, path, colour_key=None):
        """The palette of a file, in any format the program reads, with the
        entries and the transparent entry it takes from it: 768 bytes of
        RGB (RGB.PAL, the program's own), Adobe's .act (772 bytes, which
        also give the count and the transparent entry), GIMP's .gpl,
        JASC-PAL, lines of RRGGBB, a RIFF .pal, or a PNG (its colour map,
        the first entry its tRNS makes clear transparent; without one, its
        pixels as a swatch). A `colour_key` takes the place of the file's
        transparent entry, as --transparent takes it with the program."""
        try:
            entries, transparent = read_palette(path)
        except PaletteError as error:
            raise Error(str(error)) from None
        return cls(entries, None if colour_key is not None else transparent, colour_key)

    def _context(self, match):
        kind = _choice(MATCHES, match, "match")
        context = self._contexts.get(kind)
        if context is None:
            context = self._contexts[kind] = Context(self.colours.tobytes(), kind)
        return context

    def match(self, pixels, match="oklab", dither="floyd-steinberg", diffusion_space="linear", scan="serpentine",
              strength=1.0, matrix="bayer8", alpha_threshold=128, threads=1, out=None, viewing_ppd=40,
              dither_map="none", plan_size=2):
        """The indices of a picture, an HxW uint8 array: `pixels` an HxWx3 or
        HxWx4 uint8 array or a PIL image. The options are the program's
        (--match, --dither, --diffusion-space, --scan, --dither-strength,
        --dither-matrix, --alpha-threshold, --viewing-ppd: 5 to 200, for
        dither="search", --dither-map: "none" or "edges", which error
        diffusion passes on less at edges, --plan-size: 2, 3 or 4, the
        most entries a plan of dither="positional" mixes, which the other
        kinds pass by); RGBA pixels below the threshold take the palette's
        transparent entry, where it has one, and so do the pixels of its
        colour key, where it has one. `threads`: 0 for one a core. `out`:
        an HxW uint8 array to fill instead."""
        pixels = _pixels(pixels)
        height, width, channels = pixels.shape
        options = (_choice(DITHERS, dither, "dither"), _choice(SPACES, diffusion_space, "diffusion space"),
                   _choice(SCANS, scan, "scan"), round(strength * 1000), _choice(MATRICES, matrix, "matrix"))
        edge_map = _choice(DITHER_MAPS, dither_map, "dither map")
        if out is None:
            out = numpy.empty((height, width), dtype=numpy.uint8)
        elif (not isinstance(out, numpy.ndarray) or out.shape != (height, width) or out.dtype != numpy.uint8
              or not out.flags.c_contiguous or not out.flags.writeable):
            raise ValueError(f"out must be a writable contiguous {height}x{width} uint8 array")
        threads = threads if threads > 0 else min(os.cpu_count() or 1, 256)
        transparent = -1 if self.transparent is None else self.transparent
        if height and width:
            self._context(match).dither_picture(pixels, width, height, pixels.strides[0], channels, out, *options,
                                                threads, transparent, alpha_threshold if transparent >= 0 else 0,
                                                viewing_ppd, edge_map, plan_size, self.colour_key)
        return out


def pack(indices, bits=None, bit_order=None, row_align=1, layout="rows"):
    """The bytes of an HxW uint8 array of indices as the program packs them
    in a raw output (--bits, --bit-order, --row-align, --layout), as a
    uint8 array of a row a line (layout="rows": `bits` 1, 2, 4 or 8, by
    default 8; `bit_order` "msb", the default, or "lsb"), or of a page of
    8 rows a line (layout="pages", as an SSD1306 or SH1106 holds 1-bit
    pixels: a byte a column, the top row in bit 0, a last page of fewer
    rows filled out with index 0); each line padded with zero bytes to a
    multiple of `row_align`, 1 to 65536. Its tobytes() is the program's
    file. An index that needs more bits raises Error."""
    if layout not in LAYOUTS:
        raise ValueError(f"unknown layout {layout!r}: one of {', '.join(LAYOUTS)}")
    indices = numpy.asarray(indices)
    if indices.dtype != numpy.uint8 or indices.ndim != 2:
        raise ValueError(f"indices must be an HxW uint8 array, not {indices.dtype} {indices.shape}")
    indices = numpy.ascontiguousarray(indices)
    height, width = indices.shape
    if not isinstance(row_align, numbers.Integral) or not 1 <= row_align <= 65536:
        raise ValueError(f"row_align must be a whole number from 1 to 65536, not {row_align!r}")
    if layout == "pages":
        if bits not in (None, 1):
            raise ValueError(f"layout='pages' takes 1 bit an index, not bits={bits!r}")
        if bit_order is not None:
            raise ValueError("layout='pages' puts a page's top row in bit 0; bit_order does not apply")
        bits, lines = 1, (height + 7) // 8
        packing = (pack_pages, row_align)
    else:
        bits = 8 if bits is None else bits
        if bits not in (1, 2, 4, 8):
            raise ValueError(f"bits must be 1, 2, 4 or 8, not {bits!r}")
        lines = height
        packing = (pack_rows, bits, _choice(BIT_ORDERS, "msb" if bit_order is None else bit_order, "bit order"),
                   row_align)
    try:
        packed = packing[0](indices, width, height, *packing[1:])
    except Error:
        _name_wide_index(indices, bits)
        raise
    return numpy.frombuffer(packed, dtype=numpy.uint8).reshape(lines, -1)


def _name_wide_index(indices, bits):
    """Raises Error naming the first pixel whose index needs more than
    `bits` bits, if one does."""
    wide = numpy.argwhere(indices >> bits)
    if len(wide):
        y, x = (int(n) for n in wide[0])
        raise Error(f"the index {indices[y, x]} of the pixel at ({x}, {y}) does not fit in {bits} bits") from None


def convert(in_path, out_path, program=None, **options):
    """Runs the ombrett program: convert("a.png", "a.gif", dither="riemersma",
    palette="RGB.PAL") is `ombrett --quiet --dither=riemersma --palette=RGB.PAL
    a.png a.gif`; an option True is given alone, False or None not at all.
    The program is `program`, else $OMBRETT, else ombrett on the PATH.
    Raises Error with the program's message where it fails."""
    program = program or os.environ.get("OMBRETT") or shutil.which("ombrett")
    if program is None:
        raise Error("cannot find the ombrett program: put it on the PATH or name it (program=, $OMBRETT)")
    command = [program, "--quiet"]
    for name, value in options.items():
        option = "--" + name.replace("_", "-")
        if value is True:
            command.append(option)
        elif value is not None and value is not False:
            command.append(f"{option}={value}")
    done = subprocess.run(command + ["--", os.fspath(in_path), os.fspath(out_path)], capture_output=True, text=True)
    if done.returncode != 0:
        raise Error(done.stderr.strip() or f"ombrett failed with status {done.returncode}")
