"""Exports a trained checkpoint as enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini.

The graphs are folded to constants, checked against the operators our inference engine runs,
and proven to stream: every frame's outputs from a run over the prefix up to that frame equal the
whole-sequence outputs, and both equal the torch model.

Usage: /usr/bin/python3 tools/murlane/train/export.py CHECKPOINT OUT_DIR
"""
import argparse
import warnings
import io
import os
import sys

import numpy as np
import onnx
import torch
from onnx import numpy_helper

warnings.filterwarnings("ignore", category=UserWarning, module="torch.onnx")

sys.path.insert(0, os.path.dirname(__file__))
import dsp  # noqa: E402
import model  # noqa: E402
import onnx_eval  # noqa: E402

ALLOWED_OPS = {
    "Add", "Sub", "Mul", "Div", "Cast", "Concat", "Constant", "ConstantOfShape", "Conv", "ConvTranspose", "GRU",
    "Gather", "MatMul", "Gemm", "Pad", "Relu", "LeakyRelu", "Sigmoid", "Tanh", "Softplus", "Reshape", "Shape",
    "Slice", "Squeeze", "Unsqueeze", "Transpose", "Split", "Identity", "Flatten", "BatchNormalization",
    "ReduceMean", "ReduceSum", "ReduceMax", "Sqrt", "Pow", "Exp", "Log", "Clip", "Softmax",
}

# (name, inputs with their time axis, outputs with their time axis) in the order the runtime uses
SIGNATURES = {
    "enc": ([("feat_erb", 2), ("feat_spec", 2)],
            [("e0", 2), ("e1", 2), ("e2", 2), ("e3", 2), ("emb", 1), ("c0", 2), ("lsnr", 1)]),
    "erb_dec": ([("emb", 1), ("e3", 2), ("e2", 2), ("e1", 2), ("e0", 2)], [("m", 2)]),
    "df_dec": ([("emb", 1), ("c0", 2)], [("coefs", 1)]),
}


def input_shapes(frames, ch=model.CONV_CH):
    e, d = dsp.NB_ERB, dsp.NB_DF
    return {
        "feat_erb": (1, 1, frames, e), "feat_spec": (1, 2, frames, d),
        "emb": (1, frames, e * ch // 4), "e3": (1, ch, frames, e // 4), "e2": (1, ch, frames, e // 4),
        "e1": (1, ch, frames, e // 2), "e0": (1, ch, frames, e), "c0": (1, ch, frames, d),
    }


def fold_constants(m):
    """Evaluates every node that depends on no graph input and stores its result as an initializer."""
    known = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    graph_inputs = {i.name for i in m.graph.input}
    kept = []
    for node in m.graph.node:
        if node.op_type != "GRU" and all((n in known) or n == "" for n in node.input) \
                and not any(n in graph_inputs for n in node.input):
            outs = onnx_eval.run_node(node, [known.get(n) for n in node.input])
            for name, val in zip(node.output, outs):
                known[name] = np.asarray(val)
        else:
            kept.append(node)
    used = {n for node in kept for n in node.input} | {o.name for o in m.graph.output}
    del m.graph.node[:]
    m.graph.node.extend(kept)
    del m.graph.initializer[:]
    for name, val in known.items():
        if name in used and name not in graph_inputs:
            m.graph.initializer.append(numpy_helper.from_array(val, name))
    return m


def drop_noop_expands(m, feeds):
    """Removes Expand nodes that leave their input unchanged (the GRU start state with a batch of one).

    The exporter broadcasts the constant start state to a batch taken from the input's shape at run
    time; with the batch fixed at one this is the identity, and dropping it also drops the shape
    arithmetic that fed it."""
    env = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    env.update(feeds)
    env[""] = None
    rename = {}
    for node in m.graph.node:
        outs = onnx_eval.run_node(node, [env[n] for n in node.input])
        for name, val in zip(node.output, outs):
            env[name] = val
        if node.op_type == "Expand" and env[node.input[0]].shape == env[node.output[0]].shape:
            rename[node.output[0]] = node.input[0]
    kept = [n for n in m.graph.node if not (n.op_type == "Expand" and n.output[0] in rename)]
    for node in kept:
        for i, name in enumerate(node.input):
            if name in rename:
                node.input[i] = rename[name]
    # remove nodes whose results nobody uses any more
    needed = {o.name for o in m.graph.output}
    live = []
    for node in reversed(kept):
        if any(o in needed for o in node.output):
            live.append(node)
            needed.update(node.input)
    del m.graph.node[:]
    m.graph.node.extend(reversed(live))
    inits = [i for i in m.graph.initializer if i.name in needed]
    del m.graph.initializer[:]
    m.graph.initializer.extend(inits)
    return m


def export_one(module, name, args, feeds):
    ins, outs = SIGNATURES[name]
    dyn = {n: {a: "S"} for n, a in ins + outs}
    buf = io.BytesIO()
    torch.onnx.export(module, args, buf, opset_version=12, input_names=[n for n, _ in ins],
                      output_names=[n for n, _ in outs], dynamic_axes=dyn, do_constant_folding=True)
    m = drop_noop_expands(fold_constants(onnx.load_from_string(buf.getvalue())), feeds)
    m.ir_version = 7
    onnx.checker.check_model(m)
    ops = {n.op_type for n in m.graph.node}
    bad = ops - ALLOWED_OPS
    if bad:
        raise SystemExit(f"{name}: operators outside the engine's set: {sorted(bad)}")
    if m.ir_version != 7 or [o.version for o in m.opset_import if o.domain in ("", "ai.onnx")] != [12]:
        raise SystemExit(f"{name}: wrong IR version or opset")
    for node in m.graph.node:
        if node.op_type.startswith("Reduce"):
            raise SystemExit(f"{name}: reductions are not expected in these graphs")
    return m


def check_streaming(m, name, torch_outs, feeds, frames, tol=2e-4):
    """Whole-sequence ONNX outputs equal torch's, and every prefix run gives the same frames."""
    _, outs = SIGNATURES[name]
    whole = onnx_eval.run(m, feeds)
    worst = 0.0
    for (oname, axis), ref in zip(outs, torch_outs):
        worst = max(worst, float(np.abs(whole[oname] - ref).max()))
    if worst > tol:
        raise SystemExit(f"{name}: ONNX differs from torch by {worst}")
    stream = 0.0
    ins, _ = SIGNATURES[name]
    for t in range(1, frames + 1):
        prefix = {n: np.take(feeds[n], range(t), axis=a) for n, a in ins}
        got = onnx_eval.run(m, prefix)
        for oname, axis in outs:
            a = np.take(got[oname], [t - 1], axis=axis)
            b = np.take(whole[oname], [t - 1], axis=axis)
            stream = max(stream, float(np.abs(a - b).max()))
    if stream > 1e-5:
        raise SystemExit(f"{name}: not causal, prefix outputs differ by {stream}")
    return worst, stream


CONFIG = """[train]
model = murlane3
seed = {seed}

[df]
sr = {sr}
fft_size = {fft}
hop_size = {hop}
nb_erb = {nb_erb}
nb_df = {nb_df}
min_nb_erb_freqs = {min_bins}
df_order = {df_order}
df_lookahead = {df_lookahead}
norm_tau = {tau}
lsnr_max = {lsnr_max}
lsnr_min = {lsnr_min}

[murlane]
conv_lookahead = {conv_lookahead}
conv_ch = {conv_ch}
emb_hidden_dim = {hidden}
df_hidden_dim = {hidden}
"""


def write_config(path, seed, conv_ch=model.CONV_CH, hidden=model.HIDDEN):
    with open(path, "w") as f:
        f.write(CONFIG.format(seed=seed, sr=dsp.SR, fft=dsp.FFT_SIZE, hop=dsp.HOP_SIZE, nb_erb=dsp.NB_ERB,
                              nb_df=dsp.NB_DF, min_bins=dsp.MIN_NB_ERB_FREQS, df_order=dsp.DF_ORDER,
                              df_lookahead=dsp.DF_LOOKAHEAD, tau=int(dsp.NORM_TAU), lsnr_max=int(model.LSNR_MAX),
                              lsnr_min=int(model.LSNR_MIN), conv_lookahead=dsp.CONV_LOOKAHEAD,
                              conv_ch=conv_ch, hidden=hidden))


def macs_per_frame(module, args):
    """Multiply-adds of one frame through the module's convolutions, linear layers and GRUs."""
    total = [0]

    def hook(mod, inputs, output):
        out = output[0] if isinstance(output, tuple) else output
        if isinstance(mod, torch.nn.Conv2d):
            k = mod.weight.shape[2] * mod.weight.shape[3]
            total[0] += out.numel() * (mod.in_channels // mod.groups) * k
        elif isinstance(mod, torch.nn.ConvTranspose2d):
            k = mod.weight.shape[2] * mod.weight.shape[3]
            total[0] += inputs[0].numel() * (mod.out_channels // mod.groups) * k
        elif isinstance(mod, torch.nn.Linear):
            total[0] += mod.in_features * mod.out_features
        elif isinstance(mod, torch.nn.GRU):
            total[0] += 3 * mod.hidden_size * (mod.input_size + mod.hidden_size)

    handles = [m.register_forward_hook(hook) for m in module.modules()
               if isinstance(m, (torch.nn.Conv2d, torch.nn.ConvTranspose2d, torch.nn.Linear, torch.nn.GRU))]
    with torch.no_grad():
        module(*args)
    for h in handles:
        h.remove()
    return total[0]


def load_net(checkpoint):
    ck = torch.load(checkpoint, map_location="cpu")
    net = model.Murlane(ck.get("conv_ch", model.CONV_CH), ck.get("hidden", model.HIDDEN))
    net.load_state_dict(ck["model"])
    return net.eval()


def export(net, out_dir, frames=12, seed=0):
    os.makedirs(out_dir, exist_ok=True)
    for sub in (net.enc, net.erb_dec, net.df_dec):
        sub.batch = 1
    rng = np.random.default_rng(seed)
    shapes = input_shapes(frames, net.ch)
    fe = rng.normal(size=shapes["feat_erb"]).astype(np.float32)
    fs = rng.normal(size=shapes["feat_spec"]).astype(np.float32)
    report = {}
    with torch.no_grad():
        enc_out = [o.numpy() for o in net.enc(torch.from_numpy(fe), torch.from_numpy(fs))]
        e0, e1, e2, e3, emb, c0, _ = enc_out
        dec_feeds = {"emb": emb, "e3": e3, "e2": e2, "e1": e1, "e0": e0, "c0": c0}
        plan = [
            ("enc", net.enc, {"feat_erb": fe, "feat_spec": fs}, enc_out),
            ("erb_dec", net.erb_dec, {k: dec_feeds[k] for k in ("emb", "e3", "e2", "e1", "e0")}, None),
            ("df_dec", net.df_dec, {k: dec_feeds[k] for k in ("emb", "c0")}, None),
        ]
        for name, module, feeds, ref in plan:
            args = tuple(torch.from_numpy(v) for v in feeds.values())
            if ref is None:
                r = module(*args)
                ref = [r.numpy()] if torch.is_tensor(r) else [o.numpy() for o in r]
            m = export_one(module, name, args, feeds)
            diff, stream = check_streaming(m, name, ref, feeds, frames)
            onnx.save(m, os.path.join(out_dir, name + ".onnx"))
            ops = sorted({n.op_type for n in m.graph.node})
            params = sum(int(np.prod(i.dims)) for i in m.graph.initializer)
            report[name] = (params, ops, diff, stream)
            one = tuple(a.narrow(1 if a.dim() == 3 else 2, 0, 1) for a in args)
            macs = macs_per_frame(module, one)
            print(f"{name}.onnx: {params} weights, {macs} multiply-adds per frame, ops {ops}, "
                  f"torch diff {diff:.2e}, prefix diff {stream:.2e}")
    for sub in (net.enc, net.erb_dec, net.df_dec):
        sub.batch = None
    write_config(os.path.join(out_dir, "config.ini"), seed, net.ch, net.hidden)
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("out_dir")
    args = ap.parse_args()
    export(load_net(args.checkpoint), args.out_dir)


if __name__ == "__main__":
    main()
