#!/usr/bin/env python3
"""Compare our extraction with the tesseract command on a corpus of pictures and PDFs.

Usage:
    python3 tools/ocr_corpus/measure.py --cli BUILD/tools/cli/zentarogpt-cli CORPUS_DIR

For every .png/.jpg/.jpeg/.pdf file in CORPUS_DIR:
  reference  - picture listed in CORPUS_DIR/references.json ({"name.png": {"pdf": "x.pdf",
               "page": N}}): `pdftotext -f N -l N x.pdf -` (default reading order, not -layout);
               PDF with a text layer: `pdftotext FILE -`;
               scan (picture not listed, or PDF without a text layer): the command's own text.
  ours       - "text" of the JSON that `CLI extract FILE` prints on stdout.
  command    - picture: `tesseract FILE -` (default settings);
               scanned PDF: pages rendered with `pdftoppm -r 300 -gray`, then `tesseract PAGE -`;
               PDF with a text layer: `pdftotext -raw FILE -` (the content order the text layer is read in).
Figures: word recall = |multiset intersection of lower-cased [A-Za-z0-9]+ tokens| / |reference|,
word order = difflib.SequenceMatcher(None, ref, ours, autojunk=False).ratio() (in windows for
long texts), and the ratios ours/command for both.
Without --cli only the command's figures are printed.
"""
import argparse
import collections
import difflib
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

PICTURES = ('.png', '.jpg', '.jpeg')
WINDOW = 1500  # reference words per window for the order figure
TOKEN = re.compile(r'[A-Za-z0-9]+')


def words(text):
    return [t.lower() for t in TOKEN.findall(text or '')]


def run(cmd, timeout=600):
    p = subprocess.run(cmd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode('utf-8', 'replace'), p.stderr.decode('utf-8', 'replace')


def recall(ref, got):
    if not ref:
        return 1.0 if not got else 0.0
    inter = collections.Counter(ref) & collections.Counter(got)
    return sum(inter.values()) / len(ref)


def order(ref, got):
    """SequenceMatcher ratio; long texts are compared window by window (deterministic)."""
    if not ref and not got:
        return 1.0
    if len(ref) <= WINDOW:
        return difflib.SequenceMatcher(None, ref, got, autojunk=False).ratio()
    matched = 0
    scale = len(got) / len(ref)
    margin = WINDOW // 4
    for start in range(0, len(ref), WINDOW):
        chunk = ref[start:start + WINDOW]
        lo = max(0, int(start * scale) - margin)
        hi = min(len(got), int((start + len(chunk)) * scale) + margin)
        sm = difflib.SequenceMatcher(None, chunk, got[lo:hi], autojunk=False)
        matched += sum(b.size for b in sm.get_matching_blocks())
    return min(1.0, 2.0 * matched / (len(ref) + len(got)))


def pdftotext(pdf, page=None, raw=False):
    cmd = ['pdftotext'] + (['-raw'] if raw else [])
    if page:
        cmd += ['-f', str(page), '-l', str(page)]
    return run(cmd + [pdf, '-'])[1]


def tesseract(path):
    return run(['tesseract', path, '-'])[1]


def tesseract_pdf(pdf):
    with tempfile.TemporaryDirectory() as tmp:
        run(['pdftoppm', '-r', '300', '-gray', pdf, os.path.join(tmp, 'page')])
        pages = sorted(glob.glob(os.path.join(tmp, 'page*')))
        return '\n'.join(tesseract(p) for p in pages)


def ours(cli, path):
    if not cli:
        return None, ''
    try:
        code, out, err = run([cli, 'extract', path])
    except subprocess.TimeoutExpired:
        return None, 'timeout'
    try:
        return json.loads(out).get('text', ''), ''
    except ValueError:
        last = (err.strip().splitlines() or ['no output'])[-1]
        return None, 'exit %d: %s' % (code, last[:60])


def texts(path, refs, corpus):
    """Return (kind, reference text, command text) for one corpus file."""
    name = os.path.basename(path)
    if name.lower().endswith(PICTURES):
        cmd = tesseract(path)
        if name in refs:
            r = refs[name]
            return 'render', pdftotext(os.path.join(corpus, r['pdf']), r['page']), cmd
        return 'scan', cmd, cmd
    layer = pdftotext(path)
    if len(words(layer)) >= 20:
        # The text layer is read in content order, as `pdftotext -raw` reads it.
        return 'pdf', layer, pdftotext(path, raw=True)
    cmd = tesseract_pdf(path)
    return 'scan-pdf', cmd, cmd


def ratio(a, b):
    return a / b if b else float('nan')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--cli', help='path to zentarogpt-cli (omit to measure the command only)')
    ap.add_argument('corpus')
    args = ap.parse_args()
    corpus = args.corpus
    refs_path = os.path.join(corpus, 'references.json')
    refs = json.load(open(refs_path)) if os.path.exists(refs_path) else {}
    files = sorted(f for f in glob.glob(os.path.join(corpus, '*'))
                   if f.lower().endswith(PICTURES + ('.pdf',)))
    head = '%-28s %-8s %6s | %6s %6s | %6s %6s | %6s %6s' % (
        'file', 'kind', 'words', 'o.rec', 'o.ord', 'c.rec', 'c.ord', 'r.rec', 'r.ord')
    print(head)
    print('-' * len(head))
    worst = []
    for path in files:
        kind, ref_text, cmd_text = texts(path, refs, corpus)
        ref, cmd = words(ref_text), words(cmd_text)
        c_rec, c_ord = recall(ref, cmd), order(ref, cmd)
        our_text, error = ours(args.cli, path)
        row = '%-28s %-8s %6d |' % (os.path.basename(path)[:28], kind, len(ref))
        if our_text is None:
            row += ' %13s |' % ('-' if not args.cli else 'failed')
        else:
            got = words(our_text)
            o_rec, o_ord = recall(ref, got), order(ref, got)
            row += ' %6.3f %6.3f |' % (o_rec, o_ord)
        row += ' %6.3f %6.3f |' % (c_rec, c_ord)
        if our_text is not None:
            r_rec, r_ord = ratio(o_rec, c_rec), ratio(o_ord, c_ord)
            row += ' %6.3f %6.3f' % (r_rec, r_ord)
            worst += [(r_rec, os.path.basename(path), 'recall'), (r_ord, os.path.basename(path), 'order')]
        elif args.cli:
            worst.append((0.0, os.path.basename(path), error))
        print(row + ('  ' + error if error else ''), flush=True)
    print('-' * len(head))
    print('o = ours, c = tesseract command (pdftotext -raw for text PDFs), r = ours/command')
    worst = [w for w in worst if w[0] == w[0]]  # drop NaN
    if worst:
        w = min(worst)
        print('minimum ratio over all files: %.3f (%s, %s)' % w)
    elif not args.cli:
        print('minimum ratio over all files: n/a (no --cli given)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
