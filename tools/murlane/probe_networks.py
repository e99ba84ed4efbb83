#!/usr/bin/python3
"""Writes small probe networks with the exact inputs, outputs and shapes of the three Murlane
networks (IR 7, opset 12, time axis "S", channel axis first), for proving the runtime without
trained weights. Every output is built from an input so that it streams along S; the values
are constants chosen per network:

  enc_lsnr_<L>.onnx    encoder: all feature maps zero, lsnr = L dB (one file per L in LSNRS, and NaN)
  enc_echo.onnx        encoder: e0 channel k = feat_erb, c0 channel 2k / 2k+1 = feat_spec real /
                       imaginary part, lsnr 10 dB (both stages run)
  erb_dec_ones.onnx    ERB decoder: mask 1 in every band
  erb_dec_half.onnx    ERB decoder: mask 0.5 in every band
  erb_dec_nan.onnx     ERB decoder: mask NaN in every band
  erb_dec_rows.onnx    ERB decoder for two channels: mask 1 for the first, 0.5 for the second
  df_dec_identity.onnx deep-filter decoder: tap 2 (the centre) 1 + 0i, the other taps 0
  df_dec_count.onnx    deep-filter decoder: the 960 coefficient values 0, 1, 2, ... in output order

Needs python3-onnx and python3-numpy (tools/deps.sh training). The probe set is committed under
murcore/tests/probe_networks; CI does not run this script.

    tools/murlane/probe_networks.py [OUTPUT_DIR]      default murcore/tests/probe_networks
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "murcore", "tests", "probe_networks")

NB_ERB, NB_DF, CONV_CH, DF_ORDER = 32, 96, 64, 5
EMB = NB_ERB * CONV_CH // 4
LSNRS = (35, 25, 10, -15)


class Net:
    """A graph under construction: inputs, constants (initializers), nodes."""

    def __init__(self, name):
        self.name, self.nodes, self.inits, self.count = name, [], [], 0

    def const(self, array, dtype=np.float32):
        self.count += 1
        name = f"k{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"v{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], name=f"{op_type.lower()}_{self.count}", **attrs))
        return out

    def save(self, path, inputs, outputs):
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
            initializer=self.inits)
        model = helper.make_model(graph, producer_name="nuvela-probe",
                                  opset_imports=[helper.make_opsetid("", 12)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, path)

    # [C, 1, S, 1] zeros that follow the time axis of a [C, K, S, F] input.
    def zero_stream(self, x):
        return self.op("Mul", [self.op("ReduceMax", [x], axes=[1, 3], keepdims=1), self.const(0.0)])

    # [C, K, S, F] filled with `value`, from a [C, 1, S, 1] zero stream.
    def fill(self, zero, k, f, value=0.0, out=None):
        wide = self.op("Add", [zero, self.const(np.full((1, k, 1, 1), value))])
        return self.op("Add", [wide, self.const(np.zeros((1, 1, 1, f)))], out)


ENC_IN = [("feat_erb", ["C", 1, "S", NB_ERB]), ("feat_spec", ["C", 2, "S", NB_DF])]
ENC_OUT = [("e0", ["C", CONV_CH, "S", NB_ERB]), ("e1", ["C", CONV_CH, "S", NB_ERB // 2]),
           ("e2", ["C", CONV_CH, "S", NB_ERB // 4]), ("e3", ["C", CONV_CH, "S", NB_ERB // 4]),
           ("emb", ["C", "S", EMB]), ("c0", ["C", CONV_CH, "S", NB_DF]), ("lsnr", ["C", "S", 1])]
ERB_IN = [("emb", ["C", "S", EMB]), ("e3", ["C", CONV_CH, "S", NB_ERB // 4]),
          ("e2", ["C", CONV_CH, "S", NB_ERB // 4]), ("e1", ["C", CONV_CH, "S", NB_ERB // 2]),
          ("e0", ["C", CONV_CH, "S", NB_ERB])]
ERB_OUT = [("m", ["C", 1, "S", NB_ERB])]
DF_IN = [("emb", ["C", "S", EMB]), ("c0", ["C", CONV_CH, "S", NB_DF])]
DF_OUT = [("coefs", ["C", "S", NB_DF, 2 * DF_ORDER])]


def encoder(path, lsnr, echo=False):
    n = Net("encoder")
    zero = n.zero_stream("feat_erb")
    if echo:
        n.op("Add", ["feat_erb", n.const(np.zeros((1, CONV_CH, 1, 1)))], "e0")
        n.op("Concat", ["feat_spec"] * (CONV_CH // 2), "c0", axis=1)
    else:
        n.fill(zero, CONV_CH, NB_ERB, out="e0")
        n.fill(zero, CONV_CH, NB_DF, out="c0")
    n.fill(zero, CONV_CH, NB_ERB // 2, out="e1")
    n.fill(zero, CONV_CH, NB_ERB // 4, out="e2")
    n.fill(zero, CONV_CH, NB_ERB // 4, out="e3")
    per_frame = n.op("Squeeze", [zero], axes=[1])  # [C, S, 1]
    n.op("Add", [per_frame, n.const(np.zeros((1, 1, EMB)))], "emb")
    n.op("Add", [per_frame, n.const(np.full((1, 1, 1), lsnr))], "lsnr")
    n.save(path, ENC_IN, ENC_OUT)


def erb_decoder(path, gain):
    """gain: one value for every band, or one per channel (then only for that many channels)."""
    n = Net("erb_decoder")
    zero = n.op("Mul", [n.op("ReduceMax", ["e0"], axes=[1], keepdims=1), n.const(0.0)])  # [C,1,S,32]
    rows = np.asarray(gain, dtype=np.float64).reshape(-1, 1, 1, 1)
    n.op("Add", [zero, n.const(np.broadcast_to(rows, (rows.shape[0], 1, 1, NB_ERB)))], "m")
    n.save(path, ERB_IN, ERB_OUT)


def df_decoder(path, coefs):
    n = Net("df_decoder")
    per_bin = n.op("ReduceMax", ["c0"], axes=[1], keepdims=1)  # [C, 1, S, 96]
    zero = n.op("Mul", [n.op("Transpose", [per_bin], perm=[0, 2, 3, 1]), n.const(0.0)])  # [C, S, 96, 1]
    n.op("Add", [zero, n.const(coefs.reshape(1, 1, NB_DF, 2 * DF_ORDER))], "coefs")
    n.save(path, DF_IN, DF_OUT)


def probes(out):
    os.makedirs(out, exist_ok=True)
    for lsnr in LSNRS:
        encoder(os.path.join(out, f"enc_lsnr_{lsnr}.onnx"), lsnr)
    encoder(os.path.join(out, "enc_lsnr_nan.onnx"), np.nan)
    encoder(os.path.join(out, "enc_echo.onnx"), 10, echo=True)
    erb_decoder(os.path.join(out, "erb_dec_ones.onnx"), 1.0)
    erb_decoder(os.path.join(out, "erb_dec_half.onnx"), 0.5)
    erb_decoder(os.path.join(out, "erb_dec_nan.onnx"), np.nan)
    erb_decoder(os.path.join(out, "erb_dec_rows.onnx"), [1.0, 0.5])
    identity = np.zeros((NB_DF, DF_ORDER, 2))
    identity[:, DF_ORDER // 2, 0] = 1.0
    df_decoder(os.path.join(out, "df_dec_identity.onnx"), identity)
    df_decoder(os.path.join(out, "df_dec_count.onnx"), np.arange(NB_DF * DF_ORDER * 2, dtype=np.float64))


def main():
    args = sys.argv[1:]
    if len(args) > 1 or (args and args[0].startswith("-")):
        sys.exit(__doc__)
    out = args[0] if args else DEFAULT_OUT
    probes(out)
    for name in sorted(os.listdir(out)):
        if name.endswith(".onnx"):
            print(f"{os.path.join(out, name)}: {os.path.getsize(os.path.join(out, name))} bytes")


if __name__ == "__main__":
    main()
