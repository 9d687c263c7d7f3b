#!/usr/bin/env python3
"""Writes the small seed archives of the ZIP fuzz targets into
tests/fuzz/corpus/fuzz_zip_{scan,repair,extract}/ (run from the repository root)."""
import io
import os
import zipfile

def archive(members, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", **kw) as z:
        for name, data, method in members:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buf.getvalue()

class Unseekable(io.RawIOBase):
    """Makes zipfile write data descriptors."""
    def __init__(self):
        self.data = bytearray()
    def writable(self):
        return True
    def write(self, b):
        self.data += b
        return len(b)

def streamed():
    out = Unseekable()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"streamed " * 40)
        with z.open("b.bin", "w", force_zip64=True) as f:
            f.write(bytes(range(256)) * 3)
    return bytes(out.data)

def streamed_zip64():
    out = Unseekable()
    with zipfile.ZipFile(out, "w") as z:
        for name, method in (("c.txt", zipfile.ZIP_DEFLATED), ("d.bin", zipfile.ZIP_STORED)):
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            with z.open(info, "w", force_zip64=True) as f:
                f.write(b"zip64 streamed " * 30)
    return bytes(out.data)

text = b"".join(b"line %d\n" % i for i in range(400))
seeds = {
    "stored": archive([("a.txt", b"hello", zipfile.ZIP_STORED), ("dir/", b"", zipfile.ZIP_STORED)]),
    "deflated": archive([("t.txt", text, zipfile.ZIP_DEFLATED), ("../up.txt", b"up", zipfile.ZIP_STORED),
                         ("/abs/x", b"x", zipfile.ZIP_DEFLATED)]),
    "streamed": streamed(),
    "streamed-zip64": streamed_zip64(),
}
full = seeds["deflated"]
seeds["no-central-directory"] = full[: full.find(b"PK\x01\x02")]
seeds["cut"] = full[: len(full) // 2]
seeds["junk-prefix"] = b"junk" * 10 + seeds["stored"]

for target in ("fuzz_zip_scan", "fuzz_zip_repair", "fuzz_zip_extract"):
    folder = os.path.join("tests", "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".zip"), "wb") as f:
            f.write(data)
