"""Rebuilds a torch model from exported networks (enc.onnx, erb_dec.onnx, df_dec.onnx).

The export folds every batch normalisation into the convolution before it, so the model comes back
with those layers frozen at the identity (mean 0, variance 1 − eps, scale 1) and the folded bias in
their shift: train such a model with `model.freeze_batchnorm`, which keeps them out of batch statistics.

Usage: /usr/bin/python3 tools/murlane/train/from_onnx.py ONNX_DIR CHECKPOINT
"""
import argparse
import configparser
import os
import sys

import numpy as np
import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import model  # noqa: E402


def _execution_order(module, args, kinds):
    seen = []
    hooks = [m.register_forward_hook(lambda mod, i, o: seen.append(mod))
             for m in module.modules() if isinstance(m, kinds)]
    with torch.no_grad():
        module(*args)
    for h in hooks:
        h.remove()
    return seen


def _following_batchnorm(module, conv):
    """The BatchNorm2d right after conv in its Sequential, if any."""
    for parent in module.modules():
        if isinstance(parent, torch.nn.Sequential):
            children = list(parent)
            for i, c in enumerate(children):
                if c is conv and i + 1 < len(children) and isinstance(children[i + 1], torch.nn.BatchNorm2d):
                    return children[i + 1]
    return None


def _gru_from_onnx(gru, w, r, b):
    """ONNX orders the gates z, r, h; torch orders them r, z, n."""
    h = gru.hidden_size

    def reorder(x):
        z, rr, n = x[:h], x[h:2 * h], x[2 * h:]
        return np.concatenate([rr, z, n])

    with torch.no_grad():
        gru.weight_ih_l0.copy_(torch.from_numpy(reorder(w[0])))
        gru.weight_hh_l0.copy_(torch.from_numpy(reorder(r[0])))
        gru.bias_ih_l0.copy_(torch.from_numpy(reorder(b[0, :3 * h])))
        gru.bias_hh_l0.copy_(torch.from_numpy(reorder(b[0, 3 * h:])))


def load_into(module, path, args):
    m = onnx.load(path)
    init = {i.name: np.array(numpy_helper.to_array(i)) for i in m.graph.initializer}
    nodes = list(m.graph.node)
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    convs = [n for n in nodes if n.op_type in ("Conv", "ConvTranspose")]
    torch_convs = _execution_order(module, args, (torch.nn.Conv2d, torch.nn.ConvTranspose2d))
    if len(convs) != len(torch_convs):
        raise SystemExit(f"{path}: {len(convs)} convolutions, the model has {len(torch_convs)}")
    with torch.no_grad():
        for node, conv in zip(convs, torch_convs):
            w = np.array(init[node.input[1]])
            if tuple(w.shape) != tuple(conv.weight.shape):
                raise SystemExit(f"{path}: {node.input[1]} {w.shape} against {tuple(conv.weight.shape)}")
            conv.weight.copy_(torch.from_numpy(w))
            bias = init[node.input[2]] if len(node.input) > 2 and node.input[2] else None
            bn = _following_batchnorm(module, conv)
            if conv.bias is not None:
                conv.bias.copy_(torch.from_numpy(bias))
            elif bn is not None:
                bn.weight.fill_(1.0)
                bn.bias.copy_(torch.from_numpy(bias) if bias is not None else torch.zeros_like(bn.bias))
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
            elif bias is not None:
                raise SystemExit(f"{path}: a bias for a convolution without one")
        matmuls = [n for n in nodes if n.op_type == "MatMul"]
        linears = _execution_order(module, args, (torch.nn.Linear,))
        if len(matmuls) != len(linears):
            raise SystemExit(f"{path}: {len(matmuls)} matrix products, the model has {len(linears)} linear layers")
        for node, lin in zip(matmuls, linears):
            lin.weight.copy_(torch.from_numpy(init[node.input[1]].T.copy()))
            add = consumers[node.output[0]][0]
            other = [i for i in add.input if i != node.output[0]][0]
            lin.bias.copy_(torch.from_numpy(init[other]))
        grus = [n for n in nodes if n.op_type == "GRU"]
        _gru_from_onnx(module.gru, init[grus[0].input[1]], init[grus[0].input[2]], init[grus[0].input[3]])


def load_networks(onnx_dir):
    cfg = configparser.ConfigParser()
    cfg.read(os.path.join(onnx_dir, "config.ini"))
    ch, hidden = cfg.getint("murlane", "conv_ch"), cfg.getint("murlane", "emb_hidden_dim")
    net = model.Murlane(ch, hidden).eval()
    model.freeze_batchnorm(net)
    frames = 6
    rng = np.random.default_rng(0)
    fe = torch.from_numpy(rng.normal(size=(1, 1, frames, model.NB_ERB)).astype(np.float32))
    fs = torch.from_numpy(rng.normal(size=(1, 2, frames, model.NB_DF)).astype(np.float32))
    load_into(net.enc, os.path.join(onnx_dir, "enc.onnx"), (fe, fs))
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, _ = net.enc(fe, fs)
    load_into(net.erb_dec, os.path.join(onnx_dir, "erb_dec.onnx"), (emb, e3, e2, e1, e0))
    load_into(net.df_dec, os.path.join(onnx_dir, "df_dec.onnx"), (emb, c0))
    return net, ch, hidden


def check(net, onnx_dir, frames=40):
    """Largest difference between the torch model and the exported graphs on random features."""
    import onnx_eval
    rng = np.random.default_rng(1)
    fe = rng.normal(size=(1, 1, frames, model.NB_ERB)).astype(np.float32)
    fs = rng.normal(size=(1, 2, frames, model.NB_DF)).astype(np.float32)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = (o.numpy() for o in net.enc(torch.from_numpy(fe), torch.from_numpy(fs)))
        m = net.erb_dec(*(torch.from_numpy(x) for x in (emb, e3, e2, e1, e0))).numpy()
        coefs = net.df_dec(torch.from_numpy(emb), torch.from_numpy(c0)).numpy()
    enc = onnx_eval.run(onnx.load(os.path.join(onnx_dir, "enc.onnx")), {"feat_erb": fe, "feat_spec": fs})
    erb = onnx_eval.run(onnx.load(os.path.join(onnx_dir, "erb_dec.onnx")),
                        {"emb": enc["emb"], "e3": enc["e3"], "e2": enc["e2"], "e1": enc["e1"], "e0": enc["e0"]})
    df = onnx_eval.run(onnx.load(os.path.join(onnx_dir, "df_dec.onnx")), {"emb": enc["emb"], "c0": enc["c0"]})
    diffs = {"lsnr": np.abs(enc["lsnr"] - lsnr).max(), "emb": np.abs(enc["emb"] - emb).max(),
             "m": np.abs(erb["m"] - m).max(), "coefs": np.abs(df["coefs"] - coefs).max()}
    return {k: float(v) for k, v in diffs.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("onnx_dir")
    ap.add_argument("checkpoint")
    args = ap.parse_args()
    net, ch, hidden = load_networks(args.onnx_dir)
    diffs = check(net, args.onnx_dir)
    print("torch against ONNX:", diffs)
    if max(diffs.values()) > 1e-3:
        raise SystemExit("the rebuilt model does not match the exported graphs")
    torch.save({"model": net.state_dict(), "step": 0, "conv_ch": ch, "hidden": hidden, "frozen_bn": True},
               args.checkpoint)


if __name__ == "__main__":
    main()
