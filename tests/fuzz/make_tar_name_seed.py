#!/usr/bin/env python3
"""Writes the seed of the TAR fuzz targets whose members take their names from
other entries: a pax global header, pax extended headers (a non-ASCII path, a
long one), a GNU long name and long link, and a ustar prefix. Run from the
repository root. The first byte is the targets' flag byte (0: plain layout)."""
import io
import tarfile

def member(name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size, info.mtime = kind, link, len(data), 1700000000
    return info, io.BytesIO(data)

def archive(fmt, members, **kw):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, **kw) as t:
        for name, data, kind, link in members:
            t.addfile(*member(name, data, kind, link))
    # Without the end blocks and record fill, so the three run on.
    body = buf.getvalue().rstrip(b"\0")
    return body + b"\0" * (-len(body) % 512)

deep = "d" * 90 + "/" + "e" * 30
pax = archive(tarfile.PAX_FORMAT,
              [("Gr\u00fc\u00dfe/\u65e5\u672c.txt", b"k", tarfile.REGTYPE, ""),
               (deep + "/pax-long.txt", b"p", tarfile.REGTYPE, "")],
              pax_headers={"comment": "seed"})
gnu = archive(tarfile.GNU_FORMAT,
              [(deep + "/gnu-long.txt", b"g", tarfile.REGTYPE, ""),
               (deep + "/link", b"", tarfile.SYMTYPE, "t" * 120)])
ustar = archive(tarfile.USTAR_FORMAT, [("p" * 120 + "/in-prefix.txt", b"u", tarfile.REGTYPE, "")])
with open("tests/fuzz/corpus/fuzz_tar_scan/names", "wb") as f:
    f.write(b"\0" + pax + gnu + ustar)
