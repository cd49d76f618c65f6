#!/usr/bin/env python3
"""Writes the example files: RGB.PAL, a palette with every colour level once,
and scene.rgb, a 160 x 120 rendered landscape as raw RGB bytes."""
import math

WIDTH, HEIGHT = 160, 120


def palette():
    # Entry 32r + 8g + b: the levels spread evenly over 0 to 255.
    out = bytearray()
    for entry in range(256):
        r, g, b = entry >> 5, (entry >> 3) & 3, entry & 7
        out += bytes((round(r * 255 / 7), round(g * 255 / 3), round(b * 255 / 7)))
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
    with open("RGB.PAL", "wb") as f:
        f.write(palette())
    with open("scene.rgb", "wb") as f:
        f.write(scene())
