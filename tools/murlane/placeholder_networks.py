#!/usr/bin/env python3
"""Writes three small stand-in networks (enc.onnx, erb_dec.onnx, df_dec.onnx) with the input and
output names of the Murlane networks, each output an Identity of an input. They only let the
archive be built and read before real networks exist; they do not enhance anything.
Standard library only: the ONNX protobuf messages are encoded by hand.

    tools/murlane/placeholder_networks.py OUTPUT_DIR
"""
import os
import struct
import sys

FLOAT = 1


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def int_field(field, n):
    return key(field, 0) + varint(n)


def bytes_field(field, data):
    if isinstance(data, str):
        data = data.encode()
    return key(field, 2) + varint(len(data)) + data


def value_info(name, dims):
    shape = b"".join(
        bytes_field(1, int_field(1, d) if isinstance(d, int) else bytes_field(2, d)) for d in dims
    )
    tensor_type = int_field(1, FLOAT) + bytes_field(2, shape)
    return bytes_field(1, name) + bytes_field(2, bytes_field(1, tensor_type))


def model(graph_name, inputs, outputs):
    """inputs: [(name, dims)]; outputs: [(name, source input name, dims)]"""
    graph = b""
    for out_name, source, _ in outputs:
        node = bytes_field(1, source) + bytes_field(2, out_name) + bytes_field(3, out_name) + bytes_field(4, "Identity")
        graph += bytes_field(1, node)
    graph += bytes_field(2, graph_name)
    graph += b"".join(bytes_field(11, value_info(n, d)) for n, d in inputs)
    graph += b"".join(bytes_field(12, value_info(n, d)) for n, _, d in outputs)
    opset = bytes_field(1, "") + int_field(2, 12)
    return int_field(1, 7) + bytes_field(2, "nuvela-placeholder") + bytes_field(7, graph) + bytes_field(8, opset)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    erb, spec = [1, 1, "S", 32], [1, 2, "S", 96]
    emb, e32, e16, e8, c0 = [1, "S", 512], [1, 64, "S", 32], [1, 64, "S", 16], [1, 64, "S", 8], [1, 64, "S", 96]
    networks = {
        "enc.onnx": model(
            "encoder",
            [("feat_erb", erb), ("feat_spec", spec)],
            [(n, "feat_erb", erb) for n in ("e0", "e1", "e2", "e3", "emb", "c0", "lsnr")],
        ),
        "erb_dec.onnx": model(
            "erb_decoder",
            [("emb", emb), ("e3", e8), ("e2", e8), ("e1", e16), ("e0", e32)],
            [("m", "e0", e32)],
        ),
        "df_dec.onnx": model("df_decoder", [("emb", emb), ("c0", c0)], [("coefs", "c0", c0)]),
    }
    for name, data in networks.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{os.path.join(out_dir, name)}: {len(data)} bytes")


if __name__ == "__main__":
    main()
