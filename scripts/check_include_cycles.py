#!/usr/bin/env python3
"""Fails when two source units include each other, or one format's engine
folder includes another's.

A unit is a header and its source of the same name (wizard/preview/scan_worker.h
and .cpp). Unit A leans on unit B when a file of A includes a header of B;
two units that lean on each other cannot be read, built or tested apart, so
every such pair is listed and the exit status is 1.

Only quoted includes that name a file of the tree count (system and
generated headers are not units of ours). Includes are found by their lines,
so one inside a comment or a disabled #if block counts too: a stale line is
worth a look either way.

Each format's engine (engines/zip, engines/tar, engines/rar, engines/sevenz)
stands on what all engines share at the top of engines/ and on nothing of
another format's folder.

    scripts/check_include_cycles.py [--root DIR] [FOLDER ...]

FOLDERs are relative to the root (default: the checkout holding this
script) and default to engines, platform, app and wizard.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def unit_of(path):
    return os.path.splitext(path)[0]


def source_files(root, folders):
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def resolve(root, including, target):
    # Includes name their folder from the root; a bare name may still mean
    # a neighbour of the including file.
    for candidate in (target, os.path.join(os.path.dirname(including), target)):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def resolved_includes(root, folders):
    # Each file is read once: its path and the files of the tree its quoted
    # includes name (None for one that names no file of ours).
    found = []
    for path in source_files(root, folders):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        found.append((path, [resolve(root, path, target) for target in INCLUDE.findall(text)]))
    return found


def leaning_pairs(includes):
    leans = {}
    for path, headers in includes:
        unit = unit_of(path)
        for header in headers:
            if header is None:
                continue
            other = unit_of(header)
            if other != unit:
                leans.setdefault(unit, {}).setdefault(other, []).append(f"{path} -> {header}")
    pairs = []
    for a in sorted(leans):
        for b in sorted(leans[a]):
            if a < b and a in leans.get(b, {}):
                pairs.append((a, b, leans[a][b] + leans[b][a]))
    return pairs


def format_folder(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "engines" else None


def crossing_formats(includes):
    crossings = []
    for path, headers in includes:
        own = format_folder(path)
        if own is None:
            continue
        for header in headers:
            other = format_folder(header) if header else None
            if other is not None and other != own:
                crossings.append(f"{path} -> {header}")
    return crossings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("folders", nargs="*", default=["engines", "platform", "app", "wizard"])
    args = parser.parse_args()
    missing = [f for f in args.folders if not os.path.isdir(os.path.join(args.root, f))]
    if missing:
        print("no such folder: " + ", ".join(missing), file=sys.stderr)
        return 2
    includes = resolved_includes(args.root, args.folders)
    pairs = leaning_pairs(includes)
    for a, b, lines in pairs:
        print(f"{a} and {b} include each other:")
        for line in lines:
            print(f"  {line}")
    crossings = crossing_formats(includes)
    for line in crossings:
        print(f"one format's engine includes another's: {line}")
    if pairs or crossings:
        print(f"{len(pairs)} pair(s) of units include each other; {len(crossings)} include(s) across formats",
              file=sys.stderr)
        return 1
    print("no two units include each other; no format's engine includes another's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
