#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header of a folder it may not use,
or when a folder's library links one it may not use.

Each folder of src/ is one static library (zentaro_<folder>; app's is
zentaro_core, the shells' are zentaro_web_shell and zentaro_desktop_shell).
Dependencies point down:

    base <- data, host, documents, web
         <- engine (uses host), embeddings (uses data)
         <- conversation <- app <- shell
"""
import pathlib
import re
import sys

# Every folder with the folders it may use directly.
USES = {
    "base": set(),
    "data": {"base"},
    "host": {"base"},
    "documents": {"base"},
    "web": {"base"},
    "engine": {"base", "host"},
    "embeddings": {"base", "data"},
    "conversation": {"base", "data", "host", "engine", "documents", "embeddings", "web"},
    "app": {"base", "data", "host", "engine", "documents", "embeddings", "web", "conversation"},
    "shell": {"base", "data", "host", "engine", "documents", "embeddings", "web", "conversation", "app"},
}
LIBRARY = {folder: f"zentaro_{folder}" for folder in USES}
LIBRARY["app"] = "zentaro_core"
SHELL_LIBRARIES = {"zentaro_web_shell", "zentaro_desktop_shell"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*(\w+)\s+([^)]*)\)", re.S)


def reachable(folder):
    """The folders below `folder`, through any chain of uses."""
    seen, todo = set(), list(USES[folder])
    while todo:
        f = todo.pop()
        if f not in seen:
            seen.add(f)
            todo.extend(USES[f])
    return seen


src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
faults = []

for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h") or path.parent == src:
        continue
    layer = path.relative_to(src).parts[0]
    if layer not in USES:
        faults.append(f"{path.relative_to(src)}: folder {layer} has no place in the layers")
        continue
    for target in INCLUDE.findall(path.read_text(errors="replace")):
        if target in USES and target != layer and target not in reachable(layer):
            faults.append(f"{path.relative_to(src)}: {layer} includes {target}/")

# The link lines: a folder's library names only libraries of folders below it.
folder_of = {lib: folder for folder, lib in LIBRARY.items()}
for lib in SHELL_LIBRARIES:
    folder_of[lib] = "shell"
cmake = (src / "CMakeLists.txt").read_text()
libraries_seen = set()
for target, items in LINK.findall(cmake):
    if target not in folder_of:
        continue
    libraries_seen.add(target)
    folder = folder_of[target]
    for item in items.split():
        if item in folder_of and folder_of[item] != folder and folder_of[item] not in reachable(folder):
            faults.append(f"CMakeLists.txt: {target} links {item}")
for folder, lib in LIBRARY.items():
    if folder != "shell" and lib not in libraries_seen:
        faults.append(f"CMakeLists.txt: folder {folder} has no library {lib}")

for fault in faults:
    print(fault)
print(f"layers: {len(faults)} faults")
sys.exit(1 if faults else 0)
