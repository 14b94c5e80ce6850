#!/usr/bin/python3
"""Draws the application icon and writes icons/icon.png and icons/icon.ico.

The artwork is geometry only (no fonts), drawn at a large size and scaled down with a fixed
filter, so the same Debian packages always give the same bytes:

  python3-pil          drawing and PNG encoding
  icc-profiles-free    /usr/share/color/icc/sRGB.icc, embedded in every image

Every image is 8-bit RGB without alpha (fully opaque) with the sRGB profile in an iCCP
chunk. The ICO holds the seven sizes as PNG images; its directory lists each as 32 bpp.
"""

import io
import pathlib
import struct
import sys

from PIL import Image, ImageDraw

SIZES = (16, 24, 32, 48, 64, 128, 256)
ICC_PATH = pathlib.Path("/usr/share/color/icc/sRGB.icc")
MASTER = 1024  # drawing size; every image is scaled down from it

BACKGROUND = (255, 255, 255)
TILE = (22, 110, 196)
LETTER = (255, 255, 255)


def draw_master() -> Image.Image:
    """A rounded blue square with a white letter T, on white."""
    image = Image.new("RGB", (MASTER, MASTER), BACKGROUND)
    draw = ImageDraw.Draw(image)
    margin = MASTER // 32
    draw.rounded_rectangle(
        (margin, margin, MASTER - 1 - margin, MASTER - 1 - margin),
        radius=MASTER // 5,
        fill=TILE,
    )
    # The T: a bar across the top and a stem down the middle.
    bar_top, bar_height = MASTER * 25 // 100, MASTER * 13 // 100
    bar_left, bar_right = MASTER * 24 // 100, MASTER * 76 // 100
    draw.rectangle((bar_left, bar_top, bar_right, bar_top + bar_height), fill=LETTER)
    stem_half = MASTER * 7 // 100
    centre = MASTER // 2
    draw.rectangle(
        (centre - stem_half, bar_top, centre + stem_half, MASTER * 78 // 100), fill=LETTER
    )
    return image


def png_bytes(image: Image.Image, icc: bytes) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG", icc_profile=icc, optimize=False, compress_level=9)
    return out.getvalue()


def ico_bytes(images: list[tuple[int, bytes]]) -> bytes:
    """An ICO file holding PNG images; the directory lists each as 32 bpp."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    data = b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in the directory
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        data += png
    return header + directory + data


def main() -> int:
    out_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
        pathlib.Path(__file__).resolve().parent.parent / "icons"
    )
    icc = ICC_PATH.read_bytes()
    master = draw_master()
    images = [(size, png_bytes(master.resize((size, size), Image.LANCZOS), icc)) for size in SIZES]
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "icon.png").write_bytes(dict(images)[256])
    (out_dir / "icon.ico").write_bytes(ico_bytes(images))
    return 0


if __name__ == "__main__":
    sys.exit(main())
