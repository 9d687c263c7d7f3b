#!/usr/bin/env python3
"""Fails when two source units include each other.

A unit is a header and its source of the same name (wizard/preview/scan_worker.h
and .cpp). Unit A leans on unit B when a file of A includes a header of B;
two units that lean on each other cannot be read, built or tested apart, so
every such pair is listed and the exit status is 1.

Only quoted includes that name a file of the tree count (system and
generated headers are not units of ours). Includes are found by their lines,
so one inside a comment or a disabled #if block counts too: a stale line is
worth a look either way.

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


def leaning_pairs(root, folders):
    leans = {}
    for path in source_files(root, folders):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        unit = unit_of(path)
        for target in INCLUDE.findall(text):
            header = resolve(root, path, target)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("folders", nargs="*", default=["engines", "platform", "app", "wizard"])
    args = parser.parse_args()
    missing = [f for f in args.folders if not os.path.isdir(os.path.join(args.root, f))]
    if missing:
        print("no such folder: " + ", ".join(missing), file=sys.stderr)
        return 2
    pairs = leaning_pairs(args.root, args.folders)
    for a, b, lines in pairs:
        print(f"{a} and {b} include each other:")
        for line in lines:
            print(f"  {line}")
    if pairs:
        print(f"{len(pairs)} pair(s) of units include each other", file=sys.stderr)
        return 1
    print("no two units include each other")
    return 0


if __name__ == "__main__":
    sys.exit(main())
