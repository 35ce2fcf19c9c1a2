#!/usr/bin/env python3
"""Writes a copy of a TrueType font under another family name.

The application's text font is a Debian-packaged font registered as the family "QnlSans", so
every view names one family whatever the system has installed. The font's licence asks that a
changed font carry another name; this is the only change made.

Usage: rename_font.py SOURCE.ttf OUTPUT.ttf FAMILY STYLE
"""
import sys

from fontTools.ttLib import TTFont


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    source, output, family, style = sys.argv[1:]
    font = TTFont(source)
    names = font["name"]
    full = family if style == "Regular" else f"{family} {style}"
    postscript = f"{family}-{style}".replace(" ", "")
    # Typographic family and style (16, 17) would let the original family name win again.
    names.names = [n for n in names.names if n.nameID not in (16, 17, 21, 22)]
    for record in list(names.names):
        if record.nameID == 1:
            record.string = family
        elif record.nameID == 2:
            record.string = style
        elif record.nameID == 3:
            record.string = f"{postscript};quenlo"
        elif record.nameID == 4:
            record.string = full
        elif record.nameID == 6:
            record.string = postscript
    font.save(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
