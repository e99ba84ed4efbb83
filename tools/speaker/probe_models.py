"""Tiny models with the speaker model's input, for the C++ tests of what can go wrong.

    /usr/bin/python3 tools/speaker/probe_models.py engine/tests/data/voicelock

- `zeros.onnx`: the features times 0, summed over frames: an all-zero f32 output [1, 1, 80];
- `int_output.onnx`: the shape of the input, an i64 output;
- `fixed_25.onnx`: reshapes the input to [1, 2000], so only 25 frames can be planned.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def feats_input():
    return helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", 80])


def save(graph, path):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)], producer_name="nuvela-probe")
    m.ir_version = 7
    onnx.checker.check_model(m)
    onnx.save(m, path)


def main(out):
    os.makedirs(out, exist_ok=True)
    zero = numpy_helper.from_array(np.zeros((1,), np.float32), "zero")
    save(helper.make_graph(
        [helper.make_node("Mul", ["feats", "zero"], ["scaled"]),
         helper.make_node("ReduceSum", ["scaled"], ["embedding"], axes=[1], keepdims=1)],
        "zeros", [feats_input()], [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 1, 80])],
        [zero]), os.path.join(out, "zeros.onnx"))
    save(helper.make_graph(
        [helper.make_node("Shape", ["feats"], ["embedding"])],
        "int_output", [feats_input()], [helper.make_tensor_value_info("embedding", TensorProto.INT64, [3])]),
        os.path.join(out, "int_output.onnx"))
    shape = numpy_helper.from_array(np.array([1, 2000], np.int64), "shape")
    save(helper.make_graph(
        [helper.make_node("Reshape", ["feats", "shape"], ["embedding"])],
        "fixed_25", [feats_input()], [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2000])],
        [shape]), os.path.join(out, "fixed_25.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
