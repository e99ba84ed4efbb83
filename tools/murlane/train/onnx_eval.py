"""A small numpy evaluator of ONNX graphs (the operators our networks use), for checks and folding."""
import numpy as np
from onnx import numpy_helper


def _attrs(node):
    out = {}
    for a in node.attribute:
        if a.type == a.FLOAT:
            out[a.name] = a.f
        elif a.type == a.INT:
            out[a.name] = a.i
        elif a.type == a.INTS:
            out[a.name] = list(a.ints)
        elif a.type == a.FLOATS:
            out[a.name] = list(a.floats)
        elif a.type == a.TENSOR:
            out[a.name] = numpy_helper.to_array(a.t)
        elif a.type == a.STRING:
            out[a.name] = a.s.decode()
        elif a.type == a.STRINGS:
            out[a.name] = [s.decode() for s in a.strings]
    return out


def _conv(x, w, b, at):
    n, cin, h, wd = x.shape
    cout, cpg, kh, kw = w.shape
    group = at.get("group", 1)
    pads = at.get("pads", [0, 0, 0, 0])
    sh, sw = at.get("strides", [1, 1])
    dh, dw = at.get("dilations", [1, 1])
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    oh = (x.shape[2] - dh * (kh - 1) - 1) // sh + 1
    ow = (x.shape[3] - dw * (kw - 1) - 1) // sw + 1
    out = np.zeros((n, cout, oh, ow), np.float32)
    opg = cout // group
    for g in range(group):
        xs = x[:, g * cpg:(g + 1) * cpg]
        ws = w[g * opg:(g + 1) * opg]
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, :, i * dh:i * dh + sh * (oh - 1) + 1:sh, j * dw:j * dw + sw * (ow - 1) + 1:sw]
                out[:, g * opg:(g + 1) * opg] += np.einsum("nchw,oc->nohw", patch, ws[:, :, i, j])
    if b is not None:
        out += b[None, :, None, None]
    return out


def _conv_transpose(x, w, b, at):
    n, cin, h, wd = x.shape
    _, opg, kh, kw = w.shape
    group = at.get("group", 1)
    sh, sw = at.get("strides", [1, 1])
    pads = at.get("pads", [0, 0, 0, 0])
    full_h, full_w = (h - 1) * sh + kh, (wd - 1) * sw + kw
    out = np.zeros((n, opg * group, full_h, full_w), np.float32)
    ipg = cin // group
    for g in range(group):
        xs = x[:, g * ipg:(g + 1) * ipg]
        ws = w[g * ipg:(g + 1) * ipg]
        for i in range(kh):
            for j in range(kw):
                out[:, g * opg:(g + 1) * opg, i:i + sh * (h - 1) + 1:sh, j:j + sw * (wd - 1) + 1:sw] += \
                    np.einsum("nchw,co->nohw", xs, ws[:, :, i, j])
    out = out[:, :, pads[0]:full_h - pads[2], pads[1]:full_w - pads[3]]
    if b is not None:
        out += b[None, :, None, None]
    return out


def _sigmoid(x):
    return (1 / (1 + np.exp(-x))).astype(np.float32)


def _gru(x, w, r, b, h0, at):
    hidden = at["hidden_size"]
    assert at.get("linear_before_reset", 0) == 1 and at.get("direction", "forward") == "forward"
    s, batch, _ = x.shape
    w, r = w[0], r[0]
    b = b[0] if b is not None else np.zeros(6 * hidden, np.float32)
    wb, rb = b[:3 * hidden], b[3 * hidden:]
    h = h0[0] if h0 is not None else np.zeros((batch, hidden), np.float32)
    ys = []
    for t in range(s):
        gx = x[t] @ w.T + wb
        gh = h @ r.T + rb
        z = _sigmoid(gx[:, :hidden] + gh[:, :hidden])
        rr = _sigmoid(gx[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])
        n = np.tanh(gx[:, 2 * hidden:] + rr * gh[:, 2 * hidden:])
        h = ((1 - z) * n + z * h).astype(np.float32)
        ys.append(h)
    y = np.stack(ys)[:, None]
    return y, h[None]


def run_node(node, ins):
    at = _attrs(node)
    op = node.op_type
    x = ins[0] if ins else None
    if op == "Constant":
        return [at["value"]]
    if op == "Identity":
        return [x]
    if op in ("Add", "Sub", "Mul", "Div", "Pow"):
        f = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide, "Pow": np.power}[op]
        r = f(ins[0], ins[1])
        if op == "Div" and np.issubdtype(ins[0].dtype, np.integer):
            r = ins[0] // ins[1]
        return [r.astype(np.result_type(ins[0], ins[1]))]
    if op == "Relu":
        return [np.maximum(x, 0)]
    if op == "LeakyRelu":
        return [np.where(x > 0, x, x * at.get("alpha", 0.01)).astype(x.dtype)]
    if op == "Sigmoid":
        return [_sigmoid(x)]
    if op == "Tanh":
        return [np.tanh(x)]
    if op == "Sqrt":
        return [np.sqrt(x)]
    if op == "Exp":
        return [np.exp(x)]
    if op == "Log":
        return [np.log(x)]
    if op == "Softplus":
        return [np.log1p(np.exp(x)).astype(x.dtype)]
    if op == "MatMul":
        return [np.matmul(ins[0], ins[1])]
    if op == "Gemm":
        a, b = ins[0], ins[1]
        if at.get("transA", 0):
            a = a.T
        if at.get("transB", 0):
            b = b.T
        y = at.get("alpha", 1.0) * (a @ b)
        if len(ins) > 2 and ins[2] is not None:
            y = y + at.get("beta", 1.0) * ins[2]
        return [y.astype(np.float32)]
    if op == "Transpose":
        return [np.transpose(x, at.get("perm"))]
    if op == "Reshape":
        shape = [int(v) for v in ins[1]]
        shape = [x.shape[i] if v == 0 else v for i, v in enumerate(shape)]
        return [x.reshape(shape)]
    if op == "Flatten":
        a = at.get("axis", 1)
        return [x.reshape(int(np.prod(x.shape[:a])), -1)]
    if op == "Concat":
        return [np.concatenate(ins, axis=at["axis"])]
    if op == "Squeeze":
        return [np.squeeze(x, axis=tuple(at["axes"]))]
    if op == "Unsqueeze":
        y = x
        for a in sorted(at["axes"]):
            y = np.expand_dims(y, a)
        return [y]
    if op == "Shape":
        return [np.array(x.shape, np.int64)]
    if op == "Gather":
        return [np.take(x, ins[1], axis=at.get("axis", 0))]
    if op == "Cast":
        to = {1: np.float32, 6: np.int32, 7: np.int64, 9: np.bool_, 11: np.float64}[at["to"]]
        return [x.astype(to)]
    if op == "ConstantOfShape":
        v = at.get("value", np.zeros(1, np.float32))
        return [np.full([int(s) for s in x], v.reshape(-1)[0], dtype=v.dtype)]
    if op == "Slice":
        starts, ends = ins[1], ins[2]
        axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
        steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
        sl = [slice(None)] * x.ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            dim = x.shape[a]
            s, e = int(s), int(e)
            if st > 0:
                s, e = max(0, min(dim, s + dim if s < 0 else s)), max(0, min(dim, e + dim if e < 0 else e))
            else:
                s = max(-1, min(dim - 1, s + dim if s < 0 else s))
                e = max(-1, min(dim - 1, e + dim if e < 0 else e)) if e > -dim - 1 else None
                e = None if e is not None and e < 0 else e
            sl[a] = slice(s, e, int(st))
        return [x[tuple(sl)]]
    if op == "Pad":
        pads = [int(v) for v in ins[1]]
        n = x.ndim
        value = ins[2].reshape(-1)[0] if len(ins) > 2 and ins[2] is not None else 0
        assert at.get("mode", "constant") == "constant"
        return [np.pad(x, [(pads[i], pads[i + n]) for i in range(n)], constant_values=value)]
    if op == "Conv":
        return [_conv(x, ins[1], ins[2] if len(ins) > 2 else None, at)]
    if op == "ConvTranspose":
        return [_conv_transpose(x, ins[1], ins[2] if len(ins) > 2 else None, at)]
    if op == "BatchNormalization":
        scale, bias, mean, var = ins[1:5]
        shape = (1, -1) + (1,) * (x.ndim - 2)
        return [((x - mean.reshape(shape)) / np.sqrt(var.reshape(shape) + at.get("epsilon", 1e-5))
                 * scale.reshape(shape) + bias.reshape(shape)).astype(np.float32)]
    if op == "GRU":
        return list(_gru(x, ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                         ins[5] if len(ins) > 5 else None, at))
    if op == "Split":
        axis = at.get("axis", 0)
        split = at.get("split") or [x.shape[axis] // len(node.output)] * len(node.output)
        return np.split(x, np.cumsum(split)[:-1], axis=axis)
    if op == "Expand":
        return [x * np.ones([int(s) for s in ins[1]], x.dtype)]
    if op == "Equal":
        return [np.equal(ins[0], ins[1])]
    if op == "Where":
        return [np.where(ins[0], ins[1], ins[2])]
    if op == "Clip":
        lo = ins[1] if len(ins) > 1 and ins[1] is not None else -np.inf
        hi = ins[2] if len(ins) > 2 and ins[2] is not None else np.inf
        return [np.clip(x, lo, hi)]
    if op in ("ReduceMean", "ReduceSum", "ReduceMax"):
        f = {"ReduceMean": np.mean, "ReduceSum": np.sum, "ReduceMax": np.max}[op]
        axes = tuple(at["axes"]) if "axes" in at else None
        return [f(x, axis=axes, keepdims=bool(at.get("keepdims", 1)))]
    if op == "Softmax":
        e = np.exp(x - x.max(axis=at.get("axis", -1), keepdims=True))
        return [e / e.sum(axis=at.get("axis", -1), keepdims=True)]
    raise NotImplementedError(op)


def run(model, feeds):
    """Evaluates the graph; returns {output name: array} for the graph outputs."""
    env = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    env.update(feeds)
    env[""] = None
    for node in model.graph.node:
        outs = run_node(node, [env[n] for n in node.input])
        for name, val in zip(node.output, outs):
            env[name] = val
    return {o.name: env[o.name] for o in model.graph.output}
