"""The speaker-embedding network: a residual stack of dilated 1-D convolutions over the 80 log-mel
bands, mean and standard-deviation pooling over time, and a linear embedding layer.

Input [batch, frames, 80] (the program's feature layout), output [batch, EMBED] (not normalised:
the program normalises). Only operators the project's engine runs: Transpose, Conv, Relu, Add,
Concat, ReduceMean, Sub, Mul, Sqrt, Gemm (batch norms are folded into the layers before export).
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

CHANNELS = 128
POOL_CHANNELS = 320
EMBED = 128
DILATIONS = (2, 3, 4)


class ConvBn(nn.Module):
    def __init__(self, cin, cout, k, d=1):
        super().__init__()
        self.conv = nn.Conv1d(cin, cout, k, dilation=d, padding=d * (k - 1) // 2, bias=False)
        self.bn = nn.BatchNorm1d(cout)

    def forward(self, x):
        return self.bn(self.conv(x))


class Block(nn.Module):
    def __init__(self, c, d):
        super().__init__()
        self.a = ConvBn(c, c, 3, d)
        self.b = ConvBn(c, c, 3, d)

    def forward(self, x):
        return F.relu(x + self.b(F.relu(self.a(x))))


class SpeakerNet(nn.Module):
    def __init__(self, channels=CHANNELS, pool_channels=POOL_CHANNELS, embed=EMBED):
        super().__init__()
        self.inp = ConvBn(80, channels, 5)
        self.blocks = nn.ModuleList([Block(channels, d) for d in DILATIONS])
        self.mix = ConvBn(channels * len(DILATIONS), pool_channels, 1)
        self.fc = nn.Linear(2 * pool_channels, embed)
        self.fc_bn = nn.BatchNorm1d(embed)

    def forward(self, feats):                   # [B, T, 80]
        x = F.relu(self.inp(feats.transpose(1, 2)))
        outs = []
        for b in self.blocks:
            x = b(x)
            outs.append(x)
        x = F.relu(self.mix(torch.cat(outs, 1)))
        mean = x.mean(2)
        centred = x - mean.unsqueeze(2)
        std = torch.sqrt((centred * centred).mean(2) + 1e-5)
        return self.fc_bn(self.fc(torch.cat([mean, std], 1)))


class AamSoftmax(nn.Module):
    """Additive angular margin classifier over the training speakers."""

    def __init__(self, embed, classes, margin=0.2, scale=30.0):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(classes, embed) * 0.01)
        self.margin = margin
        self.scale = scale

    def forward(self, emb, labels, margin=None):
        m = self.margin if margin is None else margin
        cos = F.linear(F.normalize(emb), F.normalize(self.weight)).clamp(-1 + 1e-7, 1 - 1e-7)
        target = torch.cos(torch.acos(cos.gather(1, labels[:, None])) + m)
        logits = cos.scatter(1, labels[:, None], target) * self.scale
        return F.cross_entropy(logits, labels), (cos.argmax(1) == labels).float().mean()


def fold_bn(weight, bias, bn):
    """Weights of a layer followed by an eval-mode batch norm, as one layer."""
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    shape = (-1,) + (1,) * (weight.dim() - 1)
    b = bias if bias is not None else torch.zeros_like(bn.running_mean)
    return weight * scale.reshape(shape), (b - bn.running_mean) * scale + bn.bias


class Folded(nn.Module):
    """The network with every batch norm folded in: the graph that is exported."""

    def __init__(self, net):
        super().__init__()
        net = net.eval()

        def conv(cb):
            w, b = fold_bn(cb.conv.weight.detach(), None, cb.bn)
            c = nn.Conv1d(cb.conv.in_channels, cb.conv.out_channels, cb.conv.kernel_size[0],
                          dilation=cb.conv.dilation[0], padding=cb.conv.padding[0])
            c.weight.data, c.bias.data = w.detach(), b.detach()
            return c

        self.inp = conv(net.inp)
        self.blocks = nn.ModuleList([nn.ModuleList([conv(b.a), conv(b.b)]) for b in net.blocks])
        self.mix = conv(net.mix)
        w, b = fold_bn(net.fc.weight.detach(), net.fc.bias.detach(), net.fc_bn)
        self.fc = nn.Linear(net.fc.in_features, net.fc.out_features)
        self.fc.weight.data, self.fc.bias.data = w.detach(), b.detach()

    def forward(self, feats):
        x = F.relu(self.inp(feats.transpose(1, 2)))
        outs = []
        for a, b in self.blocks:
            x = F.relu(x + b(F.relu(a(x))))
            outs.append(x)
        x = F.relu(self.mix(torch.cat(outs, 1)))
        mean = x.mean(2)
        centred = x - mean.unsqueeze(2)
        std = torch.sqrt((centred * centred).mean(2) + 1e-5)
        return self.fc(torch.cat([mean, std], 1))


def macs(frames, channels=CHANNELS, pool_channels=POOL_CHANNELS, embed=EMBED):
    n = 80 * channels * 5 + len(DILATIONS) * 2 * channels * channels * 3 + channels * len(DILATIONS) * pool_channels
    return n * frames + 2 * pool_channels * embed


if __name__ == "__main__":
    net = SpeakerNet()
    print(sum(p.numel() for p in net.parameters()), "weights,", macs(148) / 1e6, "M multiply-adds for 148 frames")
