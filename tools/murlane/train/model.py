"""The three Murlane networks: encoder, ERB decoder and deep-filter decoder.

All layers are causal along time (time kernels padded on the past side only, stride 1 in time,
forward GRUs), so the networks stream one frame per run. A frame's outputs are meant for the
frame two hops older (the runtime applies them there), which gives the networks two frames of
look-ahead without any look-ahead in the graph.
"""
import torch
from torch import nn

import dsp

CONV_CH = 32          # channels of the encoder's feature maps (the `conv_ch` of config.ini)
HIDDEN = 128          # width of the recurrent layers
NB_ERB, NB_DF, DF_ORDER = dsp.NB_ERB, dsp.NB_DF, dsp.DF_ORDER
LSNR_MIN, LSNR_MAX = -15.0, 35.0


def embedding_size(ch):
    """The encoder's embedding: one value per channel of the quarter-resolution ERB map."""
    return NB_ERB * ch // 4


class CausalConv(nn.Sequential):
    """Conv over (time, freq): time kernel kt padded with kt-1 past frames, 'same' frequency padding."""

    def __init__(self, cin, cout, kt=3, kf=3):
        super().__init__(nn.ConstantPad2d((kf // 2, kf // 2, kt - 1, 0), 0.0),
                         nn.Conv2d(cin, cout, (kt, kf), bias=False), nn.BatchNorm2d(cout), nn.ReLU())


class SepConv(nn.Sequential):
    """Depthwise frequency conv (optionally strided) followed by a pointwise conv."""

    def __init__(self, ch, stride=1):
        super().__init__(nn.Conv2d(ch, ch, (1, 3), stride=(1, stride), padding=(0, 1), groups=ch, bias=False),
                         nn.Conv2d(ch, ch, 1, bias=False), nn.BatchNorm2d(ch), nn.ReLU())


class UpConv(nn.Sequential):
    """Doubles the frequency axis: depthwise transposed conv then a pointwise conv."""

    def __init__(self, ch):
        super().__init__(nn.ConvTranspose2d(ch, ch, (1, 4), stride=(1, 2), padding=(0, 1), groups=ch, bias=False),
                         nn.Conv2d(ch, ch, 1, bias=False), nn.BatchNorm2d(ch), nn.ReLU())


class Pointwise(nn.Sequential):
    def __init__(self, ch):
        super().__init__(nn.Conv2d(ch, ch, 1, bias=False), nn.BatchNorm2d(ch), nn.ReLU())


def _zeros_h0(module, batch):
    """GRU start state; a plain constant when exported with a batch of one."""
    if module.batch == 1:
        return module.h0
    return module.h0.expand(1, batch, module.hidden).contiguous()


class Encoder(nn.Module):
    def __init__(self, ch=CONV_CH, hidden=HIDDEN):
        super().__init__()
        self.ch, self.hidden, self.batch = ch, hidden, None
        self.register_buffer("h0", torch.zeros(1, 1, hidden), persistent=False)
        self.erb_conv0 = CausalConv(1, ch)
        self.erb_conv1 = SepConv(ch, 2)
        self.erb_conv2 = SepConv(ch, 2)
        self.erb_conv3 = SepConv(ch, 1)
        self.df_conv0 = CausalConv(2, ch)
        # non-overlapping 4-bin patches keep the work on the 96-bin map small
        self.df_conv1 = nn.Sequential(nn.Conv2d(ch, ch, (1, 4), stride=(1, 4), bias=False), nn.BatchNorm2d(ch), nn.ReLU())
        self.df_conv2 = SepConv(ch, 2)
        self.emb_in = nn.Linear(ch * NB_ERB // 4 + ch * NB_DF // 8, hidden)
        self.gru = nn.GRU(hidden, hidden, batch_first=True)
        self.emb_out = nn.Linear(hidden, embedding_size(ch))
        self.lsnr_fc = nn.Linear(hidden, 1)

    def forward(self, feat_erb, feat_spec):
        b = self.batch or feat_erb.shape[0]
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(feat_spec)
        c3 = self.df_conv2(self.df_conv1(c0))
        flat_e = e3.permute(0, 2, 1, 3).reshape(b, -1, self.ch * NB_ERB // 4)
        flat_c = c3.permute(0, 2, 1, 3).reshape(b, -1, self.ch * NB_DF // 8)
        x = torch.relu(self.emb_in(torch.cat([flat_e, flat_c], dim=2)))
        x, _ = self.gru(x, _zeros_h0(self, b))
        emb = torch.relu(self.emb_out(x))
        lsnr = torch.sigmoid(self.lsnr_fc(x)) * (LSNR_MAX - LSNR_MIN) + LSNR_MIN
        return e0, e1, e2, e3, emb, c0, lsnr


class RecurrentDecoder(nn.Module):
    """What both decoders start with: the embedding through a linear layer and a GRU."""

    def __init__(self, ch, hidden):
        super().__init__()
        self.ch, self.hidden, self.batch = ch, hidden, None
        self.register_buffer("h0", torch.zeros(1, 1, hidden), persistent=False)
        self.emb_in = nn.Linear(embedding_size(ch), hidden)
        self.gru = nn.GRU(hidden, hidden, batch_first=True)

    def recurrent(self, emb):
        b = self.batch or emb.shape[0]
        x, _ = self.gru(torch.relu(self.emb_in(emb)), _zeros_h0(self, b))
        return b, x


class ErbDecoder(RecurrentDecoder):
    def __init__(self, ch=CONV_CH, hidden=HIDDEN):
        super().__init__(ch, hidden)
        self.emb_out = nn.Linear(hidden, embedding_size(ch))
        self.skip3, self.skip2, self.skip1, self.skip0 = (Pointwise(ch) for _ in range(4))
        self.conv3 = SepConv(ch, 1)
        self.up2 = UpConv(ch)
        self.up1 = UpConv(ch)
        self.out = nn.Conv2d(ch, 1, (1, 3), padding=(0, 1))

    def forward(self, emb, e3, e2, e1, e0):
        b, x = self.recurrent(emb)
        x = torch.relu(self.emb_out(x)).reshape(b, -1, self.ch, NB_ERB // 4).permute(0, 2, 1, 3)
        x = self.conv3(x + self.skip3(e3))
        x = self.up2(x + self.skip2(e2))
        x = self.up1(x + self.skip1(e1))
        return torch.sigmoid(self.out(x + self.skip0(e0)))


class DfDecoder(RecurrentDecoder):
    def __init__(self, ch=CONV_CH, hidden=HIDDEN):
        super().__init__(ch, hidden)
        self.coef_fc = nn.Linear(hidden, NB_DF * DF_ORDER * 2)
        self.coef_conv = nn.Conv2d(ch, DF_ORDER * 2, 1)

    def forward(self, emb, c0):
        b, x = self.recurrent(emb)
        from_emb = self.coef_fc(x).reshape(b, -1, NB_DF, DF_ORDER * 2)
        from_c0 = self.coef_conv(c0).permute(0, 2, 3, 1)
        return torch.tanh(from_emb + from_c0)


class Murlane(nn.Module):
    def __init__(self, ch=CONV_CH, hidden=HIDDEN):
        super().__init__()
        self.ch, self.hidden = ch, hidden
        self.enc, self.erb_dec, self.df_dec = Encoder(ch, hidden), ErbDecoder(ch, hidden), DfDecoder(ch, hidden)

    def forward(self, feat_erb, feat_spec):
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        m = self.erb_dec(emb, e3, e2, e1, e0)
        coefs = self.df_dec(emb, c0)
        return m, coefs, lsnr


_WIDTHS = torch.tensor(dsp.erb_band_widths())


def enhance(spec, m, coefs, lookahead=dsp.CONV_LOOKAHEAD):
    """What the runtime synthesises, differentiably.

    spec [B,T,F] complex noisy spectra; m [B,1,T,32]; coefs [B,T,96,10].
    Returns [B,T-lookahead,F]: entry j is frame j enhanced with the outputs of frame j+lookahead."""
    t = spec.shape[1]
    gains = torch.repeat_interleave(m[:, 0], _WIDTHS, dim=-1)          # [B,T,F]
    out = gains[:, lookahead:] * spec[:, :t - lookahead]
    w = torch.view_as_complex(coefs.reshape(*coefs.shape[:3], DF_ORDER, 2).contiguous())[:, lookahead:]
    low = spec[..., :NB_DF]
    padded = torch.cat([torch.zeros_like(low[:, :2]), low], dim=1)    # frames -2, -1 are zero
    df = 0
    for i in range(DF_ORDER):
        # tap i of the filter for frame j reads frame j-2+i (oldest first)
        df = df + padded[:, i:i + t - lookahead] * w[..., i]
    return torch.cat([df, out[..., NB_DF:]], dim=-1)


def gate_like_runtime(enhanced, spec, m, lsnr, sharpness,
                      bounds=(dsp.MIN_LSNR, dsp.MAX_ERB_LSNR, dsp.MAX_DF_LSNR), lookahead=dsp.CONV_LOOKAHEAD):
    """A soft copy of the runtime's per-frame stage decision on lsnr, applied to enhance()'s output.

    Below the floor the runtime silences the frame; above the deep filter's ceiling it applies the
    band gains alone; above the band gains' ceiling it passes the frame as it is. Each decision is a
    sigmoid of lsnr (sharpness per dB), so the losses also teach lsnr where its decisions cost speech.
    spec [B,T,F] noisy spectra; m [B,1,T,32]; lsnr [B,T,1]; enhanced [B,T-lookahead,F]."""
    floor, erb_ceiling, df_ceiling = bounds
    t = spec.shape[1] - lookahead
    level = lsnr[:, lookahead:]
    noisy = spec[:, :t]
    bands_only = torch.repeat_interleave(m[:, 0], _WIDTHS, dim=-1)[:, lookahead:] * noisy
    df_on = torch.sigmoid(sharpness * (df_ceiling - level))
    passes = torch.sigmoid(sharpness * (level - erb_ceiling))
    kept = torch.sigmoid(sharpness * (level - floor))
    processed = df_on * enhanced + (1 - df_on) * bands_only
    return kept * ((1 - passes) * processed + passes * noisy)


def freeze_batchnorm(net):
    """Keeps every batch normalisation on its stored statistics, in training too.

    Networks rebuilt from exported graphs carry their normalisations folded into the convolutions;
    batch statistics would undo that. The scale and shift stay trainable."""
    def keep_eval(module, mode=True):
        nn.Module.train(module, False)
        return module
    for mod in net.modules():
        if isinstance(mod, nn.BatchNorm2d):
            mod.train = keep_eval.__get__(mod)
            mod.eval()
    return net
