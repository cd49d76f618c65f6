"""The Python module's side of bench/api_throughput: numpy in, numpy out.
Does what `ombrett --palette=PALETTE --match=MATCH --dither=DITHER
--width=WIDTH IN.rgb OUT.idx` does: reads the palette and the raw RGB
picture of whole rows into an HxWx3 array (numpy.fromfile, memory of its
own, as the C side reads it), matches it with ombrett.Palette.match,
writes the indices, and prints the nanoseconds of the whole run (from
reading on: the interpreter's start and the imports, some 50 ms, are left
out) and of the matching alone, its pixels in memory by then.
    usage: api_match.py PALETTE IN.rgb OUT.idx MATCH DITHER WIDTH THREADS"""
import sys
import time

import numpy
import ombrett

start = time.monotonic_ns()

palette_path, input_path, output_path, match, dither, width, threads = sys.argv[1:]
palette = ombrett.Palette.from_file(palette_path)
pixels = numpy.fromfile(input_path, dtype=numpy.uint8).reshape(-1, int(width), 3)
matching = time.monotonic_ns()
indices = palette.match(pixels, match=match, dither=dither, threads=int(threads))
matched = time.monotonic_ns()
indices.tofile(output_path)
print(time.monotonic_ns() - start, matched - matching)
