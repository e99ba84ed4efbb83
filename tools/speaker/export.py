"""Exports a trained checkpoint as the program's speaker model (ONNX, IR 7, opset 12).

    /usr/bin/python3 tools/speaker/export.py tools/out/speaker/run/model_01200.pt \
        engine/models/speaker_resnet34.onnx --golden engine/tests/data/voicelock

Batch norms are folded into the layers; the graph has one input "feats" f32 [1, frames, 80] and
one output "embedding" f32 [1, EMBED] (not normalised). The export fails on an operator outside
the engine's set or when the exported graph disagrees with torch. With --golden it also writes
the embedding of the golden features (`embedding.f32`) for the C++ test.
"""
import argparse
import collections
import hashlib
import os
import sys

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import golden  # noqa: E402
import model  # noqa: E402

ALLOWED = {"Transpose", "Conv", "Relu", "Add", "Concat", "ReduceMean", "Unsqueeze", "Sub", "Mul", "Sqrt", "Constant", "Gemm"}


def load(checkpoint):
    net = model.SpeakerNet()
    net.load_state_dict(torch.load(checkpoint)["net"])
    return model.Folded(net.eval()).eval()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out")
    ap.add_argument("--golden")
    args = ap.parse_args()

    folded = load(args.checkpoint)
    feats = torch.from_numpy(golden.features())[None]
    torch.onnx.export(folded, (feats,), args.out, opset_version=12, input_names=["feats"],
                      output_names=["embedding"], dynamic_axes={"feats": {1: "frames"}},
                      do_constant_folding=True)
    m = onnx.load(args.out)
    onnx.checker.check_model(m)
    ops = collections.Counter(n.op_type for n in m.graph.node)
    print("operators:", dict(ops))
    extra = set(ops) - ALLOWED
    if extra:
        sys.exit(f"operators outside the engine's set: {sorted(extra)}")

    # The unfolded network in eval mode and the folded one must agree.
    net = model.SpeakerNet()
    net.load_state_dict(torch.load(args.checkpoint)["net"])
    with torch.no_grad():
        a = net.eval()(feats)[0].numpy()
        b = folded(feats)[0].numpy()
    print("folded vs trained, max difference", float(np.abs(a - b).max()))
    if np.abs(a - b).max() > 1e-3 * max(1.0, np.abs(a).max()):
        sys.exit("folding changed the network")

    size = os.path.getsize(args.out)
    digest = hashlib.sha256(open(args.out, "rb").read()).hexdigest()
    print(f"{args.out}: {size} bytes, sha256 {digest}")
    if args.golden:
        b.astype("<f4").tofile(os.path.join(args.golden, "embedding.f32"))
        print("golden embedding written:", len(b), "values")


if __name__ == "__main__":
    main()
