#!/usr/bin/env python3
"""Packs the three Murlane networks and their config.ini into a gzip-compressed POSIX tar
archive, the form the program compiles in (murcore/models/default.tar.gz).

Every member is a regular file (mode 0664) preceded by a PAX extended header that holds its
modification time. Standard library only.

    tools/murlane/pack_archive.py --enc enc.onnx --erb-dec erb_dec.onnx --df-dec df_dec.onnx \
        --config murcore/models/config.ini -o murcore/models/default.tar.gz
"""
import argparse
import gzip
import io
import os
import sys
import tarfile

MEMBERS = (("enc", "enc.onnx"), ("erb_dec", "erb_dec.onnx"), ("df_dec", "df_dec.onnx"), ("config", "config.ini"))
FOLDER = "export"


def pack(sources, output, mtime):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for key, name in MEMBERS:
            with open(sources[key], "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(f"{FOLDER}/{name}")
            info.size = len(data)
            info.mode = 0o664
            info.mtime = mtime
            info.type = tarfile.REGTYPE
            info.pax_headers = {"mtime": str(mtime)}
            tar.addfile(info, io.BytesIO(data))
    stored_name = os.path.basename(output)
    if stored_name.endswith(".gz"):
        stored_name = stored_name[:-3]
    tmp = output + ".tmp"
    with open(tmp, "wb") as out:
        # A fixed time stamp keeps the archive reproducible from the same inputs.
        with gzip.GzipFile(filename=stored_name, mode="wb", fileobj=out, mtime=mtime, compresslevel=9) as gz:
            gz.write(raw.getvalue())
    os.replace(tmp, output)
    return len(raw.getvalue()), os.path.getsize(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--enc", required=True, help="encoder network (ONNX)")
    parser.add_argument("--erb-dec", required=True, help="ERB decoder network (ONNX)")
    parser.add_argument("--df-dec", required=True, help="deep-filter decoder network (ONNX)")
    parser.add_argument("--config", required=True, help="config.ini")
    parser.add_argument("-o", "--output", required=True, help="archive to write (.tar.gz)")
    parser.add_argument("--mtime", type=int, default=0, help="modification time of every member (default 0)")
    args = parser.parse_args()
    sources = {"enc": args.enc, "erb_dec": args.erb_dec, "df_dec": args.df_dec, "config": args.config}
    for key, path in sources.items():
        if not os.path.isfile(path):
            sys.exit(f"pack_archive: {key}: no such file: {path}")
    tar_size, gz_size = pack(sources, args.output, args.mtime)
    print(f"{args.output}: {gz_size} bytes ({tar_size} bytes of tar)")


if __name__ == "__main__":
    main()
