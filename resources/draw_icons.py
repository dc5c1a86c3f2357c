#!/usr/bin/env python3
"""Draws the two 16 x 16 tray images, app16.png and app16_warning.png.

The art is drawn pixel by pixel here rather than kept only as binary files, so
that it can be reviewed and changed as code. Plain standard library, and the
output is deterministic: running the script again rewrites the committed files
byte for byte.

Usage: draw_icons.py [output directory]   (default: the directory of this script)
"""

import os
import struct
import sys
import zlib

SIZE = 16

# Rows of the drawing, top to bottom.
RIM_ROW = 0           # thin translucent light rim
FACE_ROWS = range(1, 10)  # glossy face, about the upper two thirds
HIGHLIGHT_ROW = 10
STRIP_ROW = 11
BASE_ROWS = range(12, 15)
SHADOW_ROW = 15       # the bottom edge, where the shadow is strongest
BODY_COLUMNS = range(1, 15)  # columns 0 and 15 carry the side shadow

# The initial letter, six pixels wide and seven high.
# "#" is the letter's colour, "+" half way to the face, which softens the
# steps of the diagonal strokes.
LETTER = (
    "##.+##",
    "##+##+",
    "####+.",
    "###+..",
    "####+.",
    "##+##+",
    "##.+##",
)
LETTER_LEFT = 5  # centred on the 14 body columns
LETTER_TOP = 2   # centred on the face rows

INDICATOR = (12, 13)  # column, row of the indicator light
INDICATOR_COLOUR = (128, 128, 0)

PALETTES = {
    "app16.png": {
        "face_top": (236, 250, 150),
        "face_mid": (196, 232, 64),
        "face_bottom": (124, 184, 22),
        "letter": (24, 84, 12),
        "highlight": (222, 246, 184),
        "base_top": (212, 212, 212),
        "base_bottom": (176, 176, 176),
    },
    "app16_warning.png": {
        "face_top": (255, 170, 160),
        "face_mid": (238, 84, 84),
        "face_bottom": (186, 18, 44),
        "letter": (100, 0, 14),
        "highlight": (255, 212, 220),
        "base_top": (230, 230, 230),
        "base_bottom": (200, 200, 200),
    },
}


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def draw(palette):
    """Returns the image as rows of (r, g, b, a) tuples."""
    clear = (0, 0, 0, 0)
    pixels = [[clear] * SIZE for _ in range(SIZE)]

    # Face: a bright gloss over the upper half, then a deeper tone towards
    # the bottom, each side shaded a little so the face looks curved.
    face = list(FACE_ROWS)
    gloss_rows = len(face) // 2
    for i, y in enumerate(face):
        if i < gloss_rows:
            colour = mix(palette["face_top"], palette["face_mid"], i / gloss_rows * 0.5)
        else:
            t = (i - gloss_rows) / (len(face) - gloss_rows - 1)
            colour = mix(palette["face_mid"], palette["face_bottom"], t)
        for x in BODY_COLUMNS:
            edge = min(x - BODY_COLUMNS[0], BODY_COLUMNS[-1] - x)
            shade = 0.18 if edge == 0 else 0.07 if edge == 1 else 0.0
            pixels[y][x] = mix(colour, palette["face_bottom"], shade) + (255,)

    for dy, line in enumerate(LETTER):
        for dx, cell in enumerate(line):
            y, x = LETTER_TOP + dy, LETTER_LEFT + dx
            if cell == "#":
                pixels[y][x] = palette["letter"] + (255,)
            elif cell == "+":
                pixels[y][x] = mix(pixels[y][x][:3], palette["letter"], 0.45) + (255,)

    for x in BODY_COLUMNS:
        pixels[HIGHLIGHT_ROW][x] = palette["highlight"] + (255,)
        pixels[STRIP_ROW][x] = (255, 255, 255, 255)
    base = list(BASE_ROWS)
    for i, y in enumerate(base):
        colour = mix(palette["base_top"], palette["base_bottom"], i / (len(base) - 1))
        for x in BODY_COLUMNS:
            pixels[y][x] = colour + (255,)
    pixels[INDICATOR[1]][INDICATOR[0]] = INDICATOR_COLOUR + (255,)

    # Rounded upper corners of the body: blend them half away.
    for x in (BODY_COLUMNS[0], BODY_COLUMNS[-1]):
        r, g, b, _ = pixels[FACE_ROWS[0]][x]
        pixels[FACE_ROWS[0]][x] = (r, g, b, 160)

    # Thin light rim along the top.
    for x in range(2, SIZE - 2):
        pixels[RIM_ROW][x] = (255, 255, 255, 96)

    # Side shadow, growing towards the bottom; the bottom edge is strongest
    # in the middle and fades out towards the transparent corners.
    for y in range(1, SHADOW_ROW):
        alpha = int(round(12 + 108 * ((y - 1) / (SHADOW_ROW - 2)) ** 1.5))
        pixels[y][0] = (0, 0, 0, alpha)
        pixels[y][SIZE - 1] = (0, 0, 0, alpha)
    for x in range(1, SIZE - 1):
        edge = min(x - 1, SIZE - 2 - x)
        alpha = 150 if edge >= 2 else 120 if edge == 1 else 90
        pixels[SHADOW_ROW][x] = (0, 0, 0, alpha)

    for x, y in ((0, 0), (SIZE - 1, 0), (0, SIZE - 1), (SIZE - 1, SIZE - 1)):
        pixels[y][x] = clear
    return pixels


# --- ICC profile --------------------------------------------------------------

def s15f16(value):
    return struct.pack(">i", int(round(value * 65536)))


def xyz_tag(x, y, z):
    return b"XYZ " + bytes(4) + s15f16(x) + s15f16(y) + s15f16(z)


def desc_tag(text):
    ascii_text = text.encode("ascii") + b"\0"
    return (b"desc" + bytes(4) + struct.pack(">I", len(ascii_text)) + ascii_text
            + struct.pack(">II", 0, 0)       # no Unicode description
            + struct.pack(">HB", 0, 0) + bytes(67))  # no ScriptCode description


def text_tag(text):
    return b"text" + bytes(4) + text.encode("ascii") + b"\0"


def srgb_curve_tag(entries=1024):
    values = []
    for i in range(entries):
        v = i / (entries - 1)
        linear = v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        values.append(int(round(linear * 65535)))
    return b"curv" + bytes(4) + struct.pack(">I", entries) + struct.pack(">%dH" % entries, *values)


def srgb_profile():
    """A small ICC v2 display profile for sRGB (D50 adapted, as ICC asks)."""
    curve = srgb_curve_tag()
    tags = [
        (b"desc", desc_tag("sRGB IEC61966-2.1")),
        (b"wtpt", xyz_tag(0.9642, 1.0, 0.8249)),
        (b"rXYZ", xyz_tag(0.4361, 0.2225, 0.0139)),
        (b"gXYZ", xyz_tag(0.3851, 0.7169, 0.0971)),
        (b"bXYZ", xyz_tag(0.1431, 0.0606, 0.7141)),
        (b"rTRC", curve),
        (b"gTRC", curve),
        (b"bTRC", curve),
        (b"cprt", text_tag("No copyright, use freely")),
    ]
    table_size = 4 + 12 * len(tags)
    offset = 128 + table_size
    table = struct.pack(">I", len(tags))
    data = b""
    placed = {}
    for signature, body in tags:
        # The three curves are identical and share one copy.
        if body not in placed:
            placed[body] = offset + len(data)
            data += body
            data += bytes(-len(data) % 4)
        table += signature + struct.pack(">II", placed[body], len(body))
    size = 128 + table_size + len(data)

    header = (struct.pack(">I", size)
              + bytes(4)                      # preferred CMM
              + struct.pack(">I", 0x02100000)  # version 2.1
              + b"mntr" + b"RGB " + b"XYZ "
              + struct.pack(">6H", 2024, 1, 1, 0, 0, 0)  # fixed, for reproducible output
              + b"acsp"
              + bytes(4)                      # primary platform
              + bytes(4)                      # flags
              + bytes(4) + bytes(4)           # device manufacturer and model
              + bytes(8)                      # device attributes
              + struct.pack(">I", 0)          # perceptual intent
              + s15f16(0.9642) + s15f16(1.0) + s15f16(0.8249)
              + bytes(4)                      # creator
              + bytes(16)                     # profile ID, unused in v2
              + bytes(28))
    assert len(header) == 128
    return header + table + data


# --- PNG ------------------------------------------------------------------------

def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows):
    """Per row, the filter with the smallest sum of signed deviations, as
    libpng's heuristic picks it; small images compress better so."""
    bpp = 4
    out = b""
    previous = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            filtered = bytearray()
            for i, value in enumerate(row):
                left = row[i - bpp] if i >= bpp else 0
                up = previous[i]
                up_left = previous[i - bpp] if i >= bpp else 0
                predictor = (0, left, up, (left + up) // 2, paeth(left, up, up_left))[kind]
                filtered.append((value - predictor) & 0xFF)
            cost = sum(v if v < 128 else 256 - v for v in filtered)
            candidates.append((cost, kind, bytes(filtered)))
        cost, kind, filtered = min(candidates)
        out += bytes([kind]) + filtered
        previous = row
    return out


def encode_png(pixels):
    rows = [bytes(v for pixel in line for v in pixel) for line in pixels]
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    phys = struct.pack(">IIB", 2835, 2835, 1)
    iccp = b"sRGB IEC61966-2.1\0\0" + zlib.compress(srgb_profile(), 9)
    chrm = struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)
    idat = zlib.compress(filter_rows(rows), 9)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", ihdr)
            + chunk(b"pHYs", phys)
            + chunk(b"iCCP", iccp)
            + chunk(b"cHRM", chrm)
            + chunk(b"IDAT", idat)
            + chunk(b"IEND", b""))


def main(argv):
    target = argv[1] if len(argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, palette in PALETTES.items():
        with open(os.path.join(target, name), "wb") as out:
            out.write(encode_png(draw(palette)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
