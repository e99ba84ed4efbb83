#!/usr/bin/python3
"""Exports the inference engine's test and benchmark networks from PyTorch (opset 12) with
random weights, together with reference inputs and outputs computed by PyTorch, into
platform/onnx/tests/data. Run once with Debian's python3-torch (tools/deps.sh training);
CI uses the committed files and needs neither PyTorch nor this script.

Every network is causal along the time axis "S" (past-side padding only), so its streamed
form must reproduce the whole-sequence outputs frame by frame.
"""
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import torch
import torch.nn as nn
import torch.nn.functional as F

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "onnx", "tests", "data")
FRAMES = 20


class CausalConv(nn.Module):
    """Conv over [B, C, T, F]: kt-1 past frames of padding (F.pad, as the exporter writes it),
    frequency padding inside the Conv, optional depthwise-separable form, BN, ReLU."""

    def __init__(self, cin, cout, kt, kf, fstride=1, separable=False, fpad=None):
        super().__init__()
        self.kt = kt
        fpad = kf // 2 if fpad is None else fpad
        if separable and cin == cout:
            self.conv = nn.Sequential(
                nn.Conv2d(cin, cin, (kt, kf), stride=(1, fstride), padding=(0, fpad), groups=cin, bias=False),
                nn.Conv2d(cin, cout, 1, bias=False))
        else:
            self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, fstride), padding=(0, fpad), bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        if self.kt > 1:
            x = F.pad(x, (0, 0, self.kt - 1, 0))
        return torch.relu(self.bn(self.conv(x)))


class AudioNet(nn.Module):
    """x [1,1,S,32] -> mask [1,1,S,32]: causal time convs, a GRU, a transposed conv over
    frequency, skip connections, and a reshape whose target comes from x.shape."""

    def __init__(self):
        super().__init__()
        self.c0 = CausalConv(1, 8, 3, 3)
        self.c1 = CausalConv(8, 8, 2, 3, fstride=2)
        self.gru = nn.GRU(8 * 16, 64, batch_first=True)
        self.fc = nn.Linear(64, 8 * 16)
        self.up = nn.ConvTranspose2d(8, 8, (1, 4), stride=(1, 2), padding=(0, 1))
        self.out = nn.Conv2d(8, 1, (1, 1))

    def forward(self, x):
        b, _, s, _ = x.shape
        e0 = self.c0(x)                      # [1,8,S,32]
        e1 = self.c1(e0)                     # [1,8,S,16]
        z = e1.permute(0, 2, 1, 3).reshape(b, s, 8 * 16)
        g, _ = self.gru(z)
        u = torch.tanh(self.fc(g)).reshape(b, s, 8, 16).permute(0, 2, 1, 3) + e1
        d = self.up(u) + e0                  # [1,8,S,32]
        return torch.sigmoid(self.out(d))


class SpeakerNet(nn.Module):
    """Speaker-embedding style: Conv1d+BN+ReLU, mean and standard deviation over time,
    Linear, L2 normalisation. Input [1,40,S]. Not streamable (statistics over time)."""

    def __init__(self):
        super().__init__()
        self.c1 = nn.Conv1d(40, 32, 3, padding=1)
        self.b1 = nn.BatchNorm1d(32)
        self.c2 = nn.Conv1d(32, 32, 3, padding=1)
        self.b2 = nn.BatchNorm1d(32)
        self.fc = nn.Linear(64, 16)

    def forward(self, x):
        h = torch.relu(self.b1(self.c1(x)))
        h = torch.relu(self.b2(self.c2(h))) + h
        mean = h.mean(dim=2)
        var = ((h - mean.unsqueeze(2)) ** 2).mean(dim=2)
        stats = torch.cat([mean, torch.sqrt(var + 1e-5)], dim=1)
        e = self.fc(stats)
        return e / torch.sqrt((e * e).sum(dim=1, keepdim=True))


class ResBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.c1 = nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False)
        self.b1 = nn.BatchNorm2d(cout)
        self.c2 = nn.Conv2d(cout, cout, 3, padding=1, bias=False)
        self.b2 = nn.BatchNorm2d(cout)
        self.short = nn.Sequential(nn.Conv2d(cin, cout, 1, stride=stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        h = torch.relu(self.b1(self.c1(x)))
        return torch.relu(self.b2(self.c2(h)) + self.short(x))


class ResNetSpeaker(nn.Module):
    """ResNet-style speaker embedding over [1,1,S,40] features: strided residual blocks over
    time and frequency, mean and standard deviation over time, Linear, L2 normalisation."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU())
        self.block1 = ResBlock(8, 8, 1)
        self.block2 = ResBlock(8, 16, 2)
        self.fc = nn.Linear(2 * 16 * 20, 32)

    def forward(self, x):
        h = self.block2(self.block1(self.stem(x)))          # [1,16,T',20]
        h = h.permute(0, 1, 3, 2).reshape(1, 16 * 20, -1)     # [1,320,T']
        mean = h.mean(dim=2)
        std = torch.sqrt(((h - mean.unsqueeze(2)) ** 2).mean(dim=2) + 1e-5)
        e = self.fc(torch.cat([mean, std], dim=1))
        return e / torch.sqrt((e * e).sum(dim=1, keepdim=True))


class Encoder(nn.Module):
    """feat_erb [1,1,S,32], feat_spec [1,2,S,96] -> e0..e3, emb [1,S,512], c0, lsnr [1,S,1]."""

    def __init__(self, ch=64, hidden=256):
        super().__init__()
        self.erb0 = CausalConv(1, ch, 3, 3)
        self.erb1 = CausalConv(ch, ch, 1, 3, fstride=2, separable=True)
        self.erb2 = CausalConv(ch, ch, 1, 3, fstride=2, separable=True)
        self.erb3 = CausalConv(ch, ch, 1, 3, separable=True)
        self.df0 = CausalConv(2, ch, 3, 3)
        self.df1 = CausalConv(ch, ch, 1, 3, fstride=2, separable=True)
        self.df2 = CausalConv(ch, ch, 1, 3, fstride=2, separable=True)
        self.df3 = CausalConv(ch, ch, 1, 3, fstride=3, separable=True, fpad=0)
        self.gru = nn.GRU(8 * ch, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, 8 * ch)
        self.lsnr = nn.Linear(8 * ch, 1)

    def forward(self, feat_erb, feat_spec):
        e0 = self.erb0(feat_erb)
        e1 = self.erb1(e0)
        e2 = self.erb2(e1)
        e3 = self.erb3(e2)
        c0 = self.df0(feat_spec)
        c3 = self.df3(self.df2(self.df1(c0)))
        emb = e3.permute(0, 2, 3, 1).reshape(1, -1, 512) + c3.permute(0, 2, 3, 1).reshape(1, -1, 512)
        g, _ = self.gru(emb)
        emb = torch.relu(self.fc(g))
        lsnr = torch.sigmoid(self.lsnr(emb)) * 35.0 - 15.0
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    """emb, e3, e2, e1, e0 -> m [1,1,S,32]."""

    def __init__(self, ch=64, hidden=256):
        super().__init__()
        self.gru = nn.GRU(8 * ch, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, 8 * ch)
        self.p3 = nn.Conv2d(ch, ch, 1)
        self.d3 = CausalConv(ch, ch, 1, 3, separable=True)
        self.p2 = nn.Conv2d(ch, ch, 1)
        self.d2 = CausalConv(ch, ch, 1, 3, separable=True)
        self.up1 = nn.ConvTranspose2d(ch, ch, (1, 4), stride=(1, 2), padding=(0, 1), groups=ch)
        self.p1 = nn.Conv2d(ch, ch, 1)
        self.up0 = nn.ConvTranspose2d(ch, ch, (1, 4), stride=(1, 2), padding=(0, 1), groups=ch)
        self.p0 = nn.Conv2d(ch, ch, 1)
        self.out = nn.Conv2d(ch, 1, (1, 3), padding=(0, 1))
        self.ch = ch

    def forward(self, emb, e3, e2, e1, e0):
        g, _ = self.gru(emb)
        x = torch.relu(self.fc(g)).reshape(1, -1, 8, self.ch).permute(0, 3, 1, 2)
        x = self.d3(x + self.p3(e3))
        x = self.d2(x + self.p2(e2))
        x = torch.relu(self.up1(x)) + self.p1(e1)
        x = torch.relu(self.up0(x)) + self.p0(e0)
        return torch.sigmoid(self.out(x))


class DfDecoder(nn.Module):
    """emb, c0 -> coefs [1,S,96,10]."""

    def __init__(self, ch=64, hidden=256, nb_df=96, order=5):
        super().__init__()
        self.gru = nn.GRU(8 * ch, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, nb_df * order * 2)
        self.conv = CausalConv(ch, order * 2, 2, 3)
        self.nb_df, self.order = nb_df, order

    def forward(self, emb, c0):
        g, _ = self.gru(emb)
        c = self.conv(c0).permute(0, 2, 3, 1)  # [1,S,96,10]
        return torch.tanh(self.fc(g).reshape(1, -1, self.nb_df, self.order * 2) + c)


class TimeDeconv(nn.Module):
    """A transposed convolution along time (3 frames), its trailing frames cut: causal."""

    def __init__(self):
        super().__init__()
        self.conv = CausalConv(1, 4, 2, 3)
        self.up = nn.ConvTranspose2d(4, 2, (3, 3), padding=(0, 1))
        self.skip = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        h = self.conv(x)
        return torch.tanh(self.up(h)[:, :, :-2, :]) + self.skip(h)


class ConvBn(nn.Module):
    """Exported with its BatchNormalization nodes kept, for the engine's own folding."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 4, (2, 3), padding=(0, 1))
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return torch.relu(self.bn(self.conv(F.pad(x, (0, 0, 1, 0)))))


class Lookahead(nn.Module):
    """A convolution that sees one future frame: its streamed output would come late."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 2, (3, 3), padding=(0, 1))

    def forward(self, x):
        return self.conv(F.pad(x, (0, 0, 1, 1)))


class TimeStride(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 2, (2, 3), stride=(2, 1), padding=(0, 1))

    def forward(self, x):
        return self.conv(x)


class TimeSlice(nn.Module):
    def forward(self, x):
        return torch.relu(x[:, :, 1:, :])


class TimeConcat(nn.Module):
    """Learned frames put in front of the sequence: an explicit state input in disguise."""

    def __init__(self):
        super().__init__()
        self.head = nn.Parameter(torch.randn(1, 1, 2, 8))

    def forward(self, x):
        return torch.relu(torch.cat([self.head, x], dim=2))


class TimeMean(nn.Module):
    def forward(self, x):
        return x - x.mean(dim=2, keepdim=True)


class TimeNorm(nn.Module):
    def forward(self, x):
        return torch.softmax(x, dim=2)


def randomise_batchnorm(m):
    for mod in m.modules():
        if isinstance(mod, (nn.BatchNorm1d, nn.BatchNorm2d)):
            n = mod.num_features
            mod.running_mean.uniform_(-0.5, 0.5)
            mod.running_var.uniform_(0.5, 1.5)
            mod.weight.data.uniform_(0.5, 1.5)
            mod.bias.data.uniform_(-0.2, 0.2)


def save_tensor(path, array):
    with open(path, "wb") as f:
        f.write(numpy_helper.from_array(np.ascontiguousarray(array)).SerializeToString())


def export(name, model, inputs, input_names, output_names, time_axes, keep_batchnorm=False):
    model.eval()
    randomise_batchnorm(model)
    path = os.path.join(OUT, name + ".onnx")
    dynamic = {n: {time_axes[n]: "S"} for n in input_names + output_names if n in time_axes}
    with torch.no_grad():
        mode = torch.onnx.TrainingMode.PRESERVE if keep_batchnorm else torch.onnx.TrainingMode.EVAL
        torch.onnx.export(model, tuple(inputs), path, opset_version=12, input_names=input_names,
                          output_names=output_names, dynamic_axes=dynamic, do_constant_folding=True,
                          training=mode)
        outs = model(*inputs)
    if isinstance(outs, torch.Tensor):
        outs = (outs,)
    for i, t in enumerate(inputs):
        save_tensor(os.path.join(OUT, f"{name}.input_{i}.pb"), t.numpy())
    for i, t in enumerate(outs):
        save_tensor(os.path.join(OUT, f"{name}.output_{i}.pb"), t.numpy())
    ops = sorted({n.op_type for n in onnx.load(path).graph.node})
    print(name, os.path.getsize(path), "bytes;", " ".join(ops))


def main():
    torch.manual_seed(7)
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    S = FRAMES
    export("audio_net", AudioNet(), [torch.randn(1, 1, S, 32)], ["x"], ["mask"], {"x": 2, "mask": 2})
    export("speaker_net", SpeakerNet(), [torch.randn(1, 40, S)], ["feats"], ["embedding"], {"feats": 2})
    enc = Encoder()
    feat_erb, feat_spec = torch.randn(1, 1, S, 32), torch.randn(1, 2, S, 96)
    export("enc", enc, [feat_erb, feat_spec], ["feat_erb", "feat_spec"],
           ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
           {"feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2, "lsnr": 1})
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, _ = enc.eval()(feat_erb, feat_spec)
    export("erb_dec", ErbDecoder(), [emb, e3, e2, e1, e0], ["emb", "e3", "e2", "e1", "e0"], ["m"],
           {"emb": 1, "e3": 2, "e2": 2, "e1": 2, "e0": 2, "m": 2})
    export("df_dec", DfDecoder(), [emb, c0], ["emb", "c0"], ["coefs"], {"emb": 1, "c0": 2, "coefs": 1})
    export("time_deconv", TimeDeconv(), [torch.randn(1, 1, S, 8)], ["x"], ["y"], {"x": 2, "y": 2})
    export("resnet_speaker", ResNetSpeaker(), [torch.randn(1, 1, S, 40)], ["feats"], ["embedding"], {"feats": 2})
    export("conv_bn", ConvBn(), [torch.randn(1, 1, S, 8)], ["x"], ["y"], {"x": 2, "y": 2}, keep_batchnorm=True)
    for name, net in [("refuse_lookahead", Lookahead()), ("refuse_time_stride", TimeStride()),
                      ("refuse_time_slice", TimeSlice()), ("refuse_time_norm", TimeNorm()),
                      ("refuse_time_mean", TimeMean()), ("refuse_time_concat", TimeConcat())]:
        export(name, net, [torch.randn(1, 1, S, 8)], ["x"], ["y"], {"x": 2, "y": 2})


if __name__ == "__main__":
    sys.exit(main())
