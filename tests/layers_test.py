#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header of a folder above it.

Dependencies point down: base <- data, host, engine, knowledge <- conversation <- app <- shell.
"""
import pathlib
import re
import sys

RANK = {"base": 0, "data": 1, "host": 1, "engine": 1, "documents": 1, "embeddings": 1, "web": 1, "conversation": 2, "app": 3, "shell": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h") or path.parent == src:
        continue
    layer = path.relative_to(src).parts[0]
    if layer not in RANK:
        faults.append(f"{path}: folder {layer} has no place in the layers")
        continue
    for target in INCLUDE.findall(path.read_text(errors="replace")):
        if target in RANK and RANK[target] > RANK[layer]:
            faults.append(f"{path.relative_to(src)}: {layer} includes {target}/")
for fault in faults:
    print(fault)
print(f"layers: {len(faults)} upward includes")
sys.exit(1 if faults else 0)
