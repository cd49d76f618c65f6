#!/usr/bin/env python3
"""Writes the example files: RGB.PAL, a palette with every colour level once,
scene.rgb, a 160 x 120 rendered landscape as raw RGB bytes, and the pictures
of it that the README shows, made with ImageMagick and with ombrett itself.
    usage: make_examples.py [OMBRETT]    (default: ../build/ombrett)"""
import math
import os
import subprocess
import sys

WIDTH, HEIGHT = 160, 120


# Each level's colour at the middle of the byte values it covers, so that a
# pixel's colour moves no further than half a level: the first and third
# components are divided by 36 (the top level covers only 252 to 255), the
# second by 84.
OUTER = (18, 54, 90, 126, 162, 198, 234, 253)
MIDDLE = (42, 126, 210, 253)


def palette():
    # Entry 32r + 8g + b holds the colour of the levels r, g and b.
    out = bytearray()
    for entry in range(256):
        r, g, b = entry >> 5, (entry >> 3) & 3, entry & 7
        out += bytes((OUTER[r], MIDDLE[g], OUTER[b]))
    return out


def mix(a, b, t):
    return tuple(int(x + (y - x) * t) for x, y in zip(a, b))


def scene():
    out = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            sky = mix((40, 90, 200), (250, 190, 120), y / HEIGHT)
            sun = math.hypot(x - 115, y - 38)
            colour = mix(sky, (255, 240, 170), max(0.0, 1 - sun / 16)) if sun < 16 else sky
            hill = 78 + 10 * math.sin(x / 17) + 6 * math.sin(x / 7 + 1)
            if y > hill:
                colour = mix((70, 160, 60), (20, 70, 30), (y - hill) / (HEIGHT - hill + 1))
            lake = 100 + 3 * math.sin(x / 9)
            if y > lake and 20 < x < 120:
                colour = mix((60, 110, 190), (20, 40, 110), (y - lake) / 20)
            out += bytes(colour)
    return out


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    ombrett = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, "..", "build", "ombrett")
    os.chdir(here)
    with open("RGB.PAL", "wb") as f:
        f.write(palette())
    with open("scene.rgb", "wb") as f:
        f.write(scene())
    size = "%dx%d" % (WIDTH, HEIGHT)
    subprocess.run(["/usr/bin/convert", "-size", size, "-depth", "8", "rgb:scene.rgb", "scene.png"], check=True)
    subprocess.run([ombrett, "--quiet", "scene.png", "scene-256.png"], check=True)
    subprocess.run([ombrett, "--quiet", "--dither=ordered", "scene.png", "scene-ordered.png"], check=True)
    subprocess.run([ombrett, "--quiet", "--dither", "scene.png", "scene-floyd-steinberg.png"], check=True)
