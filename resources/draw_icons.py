#!/usr/bin/env python3
"""Draws the tray images: app16.png and app16_warning.png, 16 x 16, and the
same two drawings at the other sizes trays ask for, tray/appN.png and
tray/appN_warning.png.

The art is drawn pixel by pixel here rather than kept only as binary files, so
that it can be reviewed and changed as code. Plain standard library, and the
output is deterministic: running the script again rewrites the committed files
byte for byte.

The 16 px images are drawn cell by cell. The larger ones are the same drawing
at their own resolution, not the 16 px image enlarged: its bands and the
body's sides fall on whole pixels, so their edges stay sharp at any size, and
only the letter's diagonals, the rounded corners and the indicator light are
anti-aliased.

Usage: draw_icons.py [output directory]   (default: the directory of this script)
"""

import math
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


# --- The same drawing at other sizes ------------------------------------------

# The sizes trays ask for besides 16: Windows' small icon at 125 to 300 %
# (20, 24, 28, 32, 40, 48), the 22 px slot of X11 trays and of Qt's embedded
# icon, which a scale factor of 1.5 or 2 paints with 33 or 44 pixels, and 64,
# the largest that Qt hands to a StatusNotifierItem host (it drops larger ones).
TRAY_SIZES = (20, 22, 24, 28, 32, 33, 40, 44, 48, 64)

SAMPLES = 8  # per pixel and axis, for the anti-aliased shapes
CORNER_RADIUS = 1.3  # of the body's upper corners, in 16 px cells: as rounded as the 16 px drawing's


def snap(cells, scale):
    """A position in 16 px cells as a whole pixel at the given scale."""
    return int(math.floor(cells * scale + 0.5))


def clamp(value, low, high):
    return max(low, min(high, value))


def coverage(inside, x, y):
    """How much of pixel (x, y) the shape covers, 0 to 1."""
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            hits += inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
    return hits / (SAMPLES * SAMPLES)


def position(pixel, start, end, cells):
    """Where a pixel's centre lies on a band of the given number of 16 px
    cells: 0 at the centre of its first cell, cells - 1 at its last, as the
    16 px drawing counts its rows and columns."""
    return (pixel + 0.5 - start) / (end - start) * cells - 0.5


def side_shade(edge):
    """How far the face darkens towards its sides (0.18 and 0.07 on the two
    outer columns at 16 px)."""
    if edge <= 1:
        return 0.18 - 0.11 * max(edge, 0)
    return 0.07 * max(2 - edge, 0)


def shadow_falloff(pixel, start, width):
    """Shadows wider than a pixel fade away from the body, as strong on
    average as the one-pixel shadow of the 16 px drawing."""
    return 1.4 - 0.8 * (abs(pixel + 0.5 - start) / width)


def draw_scaled(palette, size):
    """The 16 px drawing at another size, as rows of (r, g, b, a) tuples."""
    scale = size / SIZE
    clear = (0, 0, 0, 0)
    pixels = [[clear] * size for _ in range(size)]

    face_top = snap(FACE_ROWS[0], scale)
    highlight_top = snap(HIGHLIGHT_ROW, scale)
    strip_top = snap(STRIP_ROW, scale)
    base_top = snap(BASE_ROWS[0], scale)
    shadow_top = snap(SHADOW_ROW, scale)
    left = snap(BODY_COLUMNS[0], scale)
    right = snap(BODY_COLUMNS[-1] + 1, scale)
    face_rows = len(FACE_ROWS)
    body_columns = len(BODY_COLUMNS)
    gloss_rows = face_rows // 2

    def face_colour(row):
        if row < gloss_rows - 0.5:
            return mix(palette["face_top"], palette["face_mid"], max(row, 0) / gloss_rows * 0.5)
        t = clamp((row - gloss_rows) / (face_rows - gloss_rows - 1), 0, 1)
        return mix(palette["face_mid"], palette["face_bottom"], t)

    # Body: the upper corners rounded.
    radius = CORNER_RADIUS * scale

    def in_body(x, y):
        if not (left <= x < right and face_top <= y < shadow_top):
            return False
        centre_y = face_top + radius
        if y >= centre_y:
            return True
        if x < left + radius:
            centre_x = left + radius
        elif x > right - radius:
            centre_x = right - radius
        else:
            return True
        return (x - centre_x) ** 2 + (y - centre_y) ** 2 <= radius ** 2

    # The letter, in its box of 6 x 7 cells: the stem on whole pixels, the
    # arms as the 16 px cells trace them, a stroke three cells wide running
    # from the stem's middle to the box's right corners.
    letter_left = snap(LETTER_LEFT, scale)
    letter_top = snap(LETTER_TOP, scale)
    letter_width = snap(LETTER_LEFT + len(LETTER[0]), scale) - letter_left
    letter_height = snap(LETTER_TOP + len(LETTER), scale) - letter_top
    stem = (snap(LETTER_LEFT + 2, scale) - letter_left) / letter_width * len(LETTER[0])

    def in_letter(x, y):
        lx = (x - letter_left) / letter_width * len(LETTER[0])
        ly = (y - letter_top) / letter_height * len(LETTER)
        if not (0 <= lx < len(LETTER[0]) and 0 <= ly < len(LETTER)):
            return False
        if lx < stem:
            return True
        upper = ly <= 4 and 4 - ly <= lx <= 7 - ly
        lower = ly >= 3 and ly - 3 <= lx <= ly
        return upper or lower

    for y in range(face_top, shadow_top):
        for x in range(left, right):
            if y < highlight_top:
                row = position(y, face_top, highlight_top, face_rows)
                column = position(x, left, right, body_columns)
                edge = min(column, body_columns - 1 - column)
                colour = mix(face_colour(row), palette["face_bottom"], side_shade(edge))
                ink = coverage(in_letter, x, y)
                if ink > 0:
                    colour = mix(colour, palette["letter"], ink)
            elif y < strip_top:
                colour = palette["highlight"]
            elif y < base_top:
                colour = (255, 255, 255)
            else:
                row = position(y, base_top, shadow_top, len(BASE_ROWS))
                colour = mix(palette["base_top"], palette["base_bottom"], clamp(row / (len(BASE_ROWS) - 1), 0, 1))
            alpha = 255
            near_corner = y < face_top + radius + 1 and (x < left + radius + 1 or x >= right - radius - 1)
            if near_corner:
                alpha = int(round(255 * coverage(in_body, x, y)))
            pixels[y][x] = colour + (alpha,) if alpha else clear

    # The indicator light: a pixel block while it is that small, else round.
    light = max(1, int(round(scale)))
    light_x, light_y = snap(INDICATOR[0], scale), snap(INDICATOR[1], scale)
    centre = (light_x + light / 2, light_y + light / 2)

    def in_light(x, y):
        return (x - centre[0]) ** 2 + (y - centre[1]) ** 2 <= (light / 2) ** 2

    for y in range(light_y, light_y + light):
        for x in range(light_x, light_x + light):
            amount = 1 if light <= 2 else coverage(in_light, x, y)
            if amount > 0:
                pixels[y][x] = mix(pixels[y][x][:3], INDICATOR_COLOUR, amount) + (255,)

    # Thin light rim along the top.
    for y in range(0, face_top):
        for x in range(snap(2, scale), snap(SIZE - 2, scale)):
            pixels[y][x] = (255, 255, 255, 96)

    # Side shadow, growing towards the bottom; the bottom edge is strongest
    # in the middle and fades out towards the transparent corners.
    for y in range(face_top, shadow_top):
        row = clamp(position(y, face_top, shadow_top, SHADOW_ROW - 1), 0, SHADOW_ROW - 2)
        strength = 12 + 108 * (row / (SHADOW_ROW - 2)) ** 1.5
        for x in range(0, left):
            pixels[y][x] = (0, 0, 0, int(round(strength * shadow_falloff(x, left, left))))
        for x in range(right, size):
            pixels[y][x] = (0, 0, 0, int(round(strength * shadow_falloff(x, right, size - right))))
    for y in range(shadow_top, size):
        falloff = shadow_falloff(y, shadow_top, size - shadow_top)
        for x in range(left, right):
            column = position(x, left, right, body_columns)
            edge = min(column, body_columns - 1 - column)
            strength = 90 + 30 * clamp(edge, 0, 2)
            pixels[y][x] = (0, 0, 0, int(round(strength * falloff)))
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
    ihdr = struct.pack(">IIBBBBB", len(pixels[0]), len(pixels), 8, 6, 0, 0, 0)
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
    os.makedirs(os.path.join(target, "tray"), exist_ok=True)
    for name, palette in PALETTES.items():
        with open(os.path.join(target, name), "wb") as out:
            out.write(encode_png(draw(palette)))
        variant = name[len("app16"):]  # ".png" or "_warning.png"
        for size in TRAY_SIZES:
            with open(os.path.join(target, "tray", "app%d%s" % (size, variant)), "wb") as out:
                out.write(encode_png(draw_scaled(palette, size)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
