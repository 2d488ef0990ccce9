#!/usr/bin/env python3
"""Writes a small text PDF: one page per argument group of lines.

usage: make_pdf.py OUT.pdf PAGES_JSON [PAD_BYTES]
PAGES_JSON is a JSON list of pages, each a list of text lines (ASCII) or
{"columns": [left lines, right lines]} for a two-column page, or @FILE to
read that JSON from FILE. PAD_BYTES adds an unused stream of that
many random bytes, for a large file with little text.
"""
import json
import os
import sys


def pdf(pages, pad=0):
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    pages_id = len(objects) + 1 + 2 * len(pages)
    page_ids = []
    for page in pages:
        if isinstance(page, dict):
            columns = [(["/F1 9 Tf", "11 TL", "%d 790 Td" % x], lines)
                       for x, lines in zip((50, 310), page["columns"])]
        else:
            columns = [(["/F1 12 Tf", "14 TL", "72 770 Td"], page)]
        ops = []
        for setup, lines in columns:
            ops += ["BT"] + setup
            for line in lines:
                escaped = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
                ops.append("(%s) Tj T*" % escaped)
            ops.append("ET")
        stream = "\n".join(ops).encode("latin-1")
        content = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
        page_ids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] "
                            b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
                            % (pages_id, font, content)))
    kids = b" ".join(b"%d 0 R" % p for p in page_ids)
    assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(page_ids))) == pages_id
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    if pad:
        add(b"<< /Length %d >>\nstream\n%s\nendstream" % (pad, os.urandom(pad)))
    return serialise(objects, catalog)


def serialise(objects, catalog):
    """The file: objects numbered from 1, the cross-reference table, the trailer."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    return bytes(out)


if __name__ == "__main__":
    pages_json = sys.argv[2]
    if pages_json.startswith("@"):
        with open(pages_json[1:], encoding="utf-8") as f:
            pages_json = f.read()
    with open(sys.argv[1], "wb") as f:
        f.write(pdf(json.loads(pages_json), int(sys.argv[3]) if len(sys.argv) > 3 else 0))
