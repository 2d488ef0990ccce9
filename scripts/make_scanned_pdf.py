#!/usr/bin/env python3
"""Writes a PDF whose pages are only pictures, as a scanner makes them.

usage: make_scanned_pdf.py OUT.pdf DPI PAGE.jpg [PAGE.jpg ...]
Each JPEG (grey or colour, baseline or progressive) becomes one page of its
size at DPI, with no text layer.
"""
import struct
import sys

from make_pdf import serialise


def jpeg_size(data):
    """(width, height, components) from the JPEG's frame header."""
    at = 2
    while at < len(data):
        if data[at] != 0xFF:
            raise ValueError("not a JPEG")
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height, data[at + 9]
        at += 2 + length
    raise ValueError("no frame header")


def pdf(pictures, dpi):
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    pages_id = 1 + 3 * len(pictures)
    page_ids = []
    for data in pictures:
        width, height, components = jpeg_size(data)
        space = b"/DeviceGray" if components == 1 else b"/DeviceRGB"
        image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                    b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n%s\nendstream"
                    % (width, height, space, len(data), data))
        w, h = width * 72.0 / dpi, height * 72.0 / dpi
        stream = b"q %.2f 0 0 %.2f 0 0 cm /Im0 Do Q" % (w, h)
        content = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
        page_ids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %.2f %.2f] "
                            b"/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                            % (pages_id, w, h, image, content)))
    kids = b" ".join(b"%d 0 R" % p for p in page_ids)
    assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(page_ids))) == pages_id
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    return serialise(objects, catalog)


if __name__ == "__main__":
    pictures = []
    for name in sys.argv[3:]:
        with open(name, "rb") as f:
            pictures.append(f.read())
    with open(sys.argv[1], "wb") as f:
        f.write(pdf(pictures, float(sys.argv[2])))
