"""Python reference of the Murlane runtime's per-frame processing, driven by the exported networks.

It follows the C++ runtime frame by frame: silence skip (once the sound before it is out),
analysis, the two spectrum windows, features with their running normalisation, stage decision on
lsnr, band gains two frames back, the deep filter over five noisy frames, the attenuation mix and
synthesis. The networks are causal (export.py proves it), so they run once over all non-silent
frames' features and the outputs are consumed frame by frame, which gives the same numbers as one
run per frame. As in the runtime, each decoder runs only on the frames whose stage runs: its
recurrent state does not advance over the frames it skips.
"""
import os
from collections import deque

import numpy as np
import onnx

import dsp
import onnx_eval


# a hop whose mean square is under this passes as digital silence and moves no state, once the
# sound before it is out: the silent frames that follow sound run in full until none of it is
# left in the windows (7 frames) or the analysis and synthesis overlaps (one frame each)
SILENT_MEAN_SQUARE = 1e-7
FRAMES_TO_CLEAR_SOUND = dsp.CONV_LOOKAHEAD + dsp.DF_ORDER + -(-dsp.FFT_SIZE // dsp.HOP_SIZE)


def skipped_frames(x):
    """Which hops of a [frames, hop] array the runtime skips as silence."""
    h = x.shape[1]
    skip = np.zeros(len(x), bool)
    in_flight = 0
    for t, row in enumerate(x):
        if np.float32(np.sum(row * row, dtype=np.float32)) / np.float32(h) >= SILENT_MEAN_SQUARE:
            in_flight = FRAMES_TO_CLEAR_SOUND
        elif in_flight:
            in_flight -= 1
        else:
            skip[t] = True
    return skip


def stages(lsnr, min_lsnr, max_erb_lsnr, max_df_lsnr):
    """Whether stage 1 (band gains) and stage 2 (deep filter) run, as the runtime decides: bounds
    inclusive, NaN runs both. Works on one lsnr or an array of them."""
    lsnr = np.asarray(lsnr)
    stage1 = ~((lsnr < min_lsnr) | (lsnr > max_erb_lsnr))
    return stage1, stage1 & ~(lsnr > max_df_lsnr)


def _decoder_outputs(t, lsnr, bounds, run_erb, run_df):
    """Gains and taps per frame, each decoder run only over its stage's frames (all frames when
    bounds is None); frames a decoder skips get gains of one and zero taps, which go unused."""
    s1, s2 = stages(lsnr, *bounds) if bounds is not None else (np.ones(t, bool), np.ones(t, bool))
    m = np.ones((t, dsp.NB_ERB), np.float32)
    coefs = np.zeros((t, dsp.NB_DF, dsp.DF_ORDER), np.complex64)
    if s1.any():
        m[s1] = np.asarray(run_erb(s1)).reshape(-1, dsp.NB_ERB)
    if s2.any():
        c = np.asarray(run_df(s2)).reshape(-1, dsp.NB_DF, dsp.DF_ORDER, 2)
        coefs[s2] = c[..., 0] + 1j * c[..., 1]
    return m, coefs


def _frames(x, sel):
    """The selected frames of a network tensor: time is axis 1 of [1,S,F], axis 2 of [1,C,S,F]."""
    return x[:, sel] if x.ndim == 3 else x[:, :, sel]


class Networks:
    def __init__(self, folder):
        self.enc = onnx.load(os.path.join(folder, "enc.onnx"))
        self.erb_dec = onnx.load(os.path.join(folder, "erb_dec.onnx"))
        self.df_dec = onnx.load(os.path.join(folder, "df_dec.onnx"))

    def __call__(self, feat_erb, feat_spec, bounds=None):
        """feat_erb [T,32], feat_spec [T,96] complex -> lsnr [T], m [T,32], coefs [T,96,5] complex.
        bounds: (min_lsnr, max_erb_lsnr, max_df_lsnr) of the stage decision, or None."""
        fe = feat_erb[None, None].astype(np.float32)
        fs = np.stack([feat_spec.real, feat_spec.imag])[None].astype(np.float32)
        enc = onnx_eval.run(self.enc, {"feat_erb": fe, "feat_spec": fs})
        t = feat_erb.shape[0]
        lsnr = enc["lsnr"].reshape(t, -1)[:, 0]
        m, coefs = _decoder_outputs(
            t, lsnr, bounds,
            lambda sel: onnx_eval.run(self.erb_dec, {k: _frames(enc[k], sel) for k in ("emb", "e3", "e2", "e1", "e0")})["m"],
            lambda sel: onnx_eval.run(self.df_dec, {"emb": _frames(enc["emb"], sel), "c0": _frames(enc["c0"], sel)})["coefs"])
        return lsnr, m, coefs


class TorchNetworks:
    """Same interface, evaluated by the torch model (faster, for evaluation during training)."""

    def __init__(self, net):
        self.net = net.eval()

    def __call__(self, feat_erb, feat_spec, bounds=None):
        import torch
        with torch.no_grad():
            fe = torch.from_numpy(feat_erb[None, None].astype(np.float32))
            fs = torch.from_numpy(np.stack([feat_spec.real, feat_spec.imag])[None].astype(np.float32))
            e0, e1, e2, e3, emb, c0, lsnr = self.net.enc(fe, fs)
            t = feat_erb.shape[0]
            lsnr = lsnr.numpy().reshape(t)
            m, coefs = _decoder_outputs(
                t, lsnr, bounds,
                lambda sel: self.net.erb_dec(*(_frames(x, torch.from_numpy(sel)) for x in (emb, e3, e2, e1, e0))),
                lambda sel: self.net.df_dec(_frames(emb, torch.from_numpy(sel)), _frames(c0, torch.from_numpy(sel))))
        return lsnr, m, coefs


def attenuation_factor(limit_db):
    x = abs(limit_db)
    if x >= 100:
        return None
    if x < 0.01:
        return 1.0
    return float(np.float32(10.0 ** (-x / 20)))


def process(samples, networks, limit_db=100.0, min_lsnr=dsp.MIN_LSNR, max_erb_lsnr=dsp.MAX_ERB_LSNR,
            max_df_lsnr=dsp.MAX_DF_LSNR):
    """Enhances a 48 kHz mono signal as the runtime does; output lags input by 1440 samples."""
    h = dsp.HOP_SIZE
    n = len(samples) // h
    x = samples[:n * h].astype(np.float32).reshape(n, h)
    alpha = dsp.compute_norm_alpha()
    state = dsp.DspState()
    factor = attenuation_factor(limit_db)

    # pass 1: which frames run, their spectra and features
    silent = skipped_frames(x)
    spectra, feats_erb, feats_spec = [], [], []
    for t in range(n):
        if silent[t]:
            continue
        spec = state.frame_analysis(x[t])
        spectra.append(spec)
        if factor == 1.0:
            continue
        feats_erb.append(state.erb_features(spec, alpha))
        feats_spec.append(state.unit_norm(spec[:dsp.NB_DF].copy(), alpha))
    if factor != 1.0 and feats_erb:
        lsnr, gains, coefs = networks(np.array(feats_erb), np.array(feats_spec), (min_lsnr, max_erb_lsnr, max_df_lsnr))
    else:
        lsnr = gains = coefs = None

    # pass 2: windows, stages, deep filter and synthesis
    zero = np.zeros(dsp.N_FREQS, np.complex64)
    spec_window = deque([zero] * (dsp.CONV_LOOKAHEAD + dsp.DF_ORDER))
    df_window = deque([zero] * max(dsp.CONV_LOOKAHEAD, dsp.DF_ORDER))
    widths = state.erb_widths
    out = np.zeros((n, h), np.float32)
    lsnrs = np.full(n, -15.0, np.float32)
    synth = dsp.DspState()
    k = 0
    for t in range(n):
        if silent[t]:
            continue
        spec = spectra[k]
        spec_window.popleft()
        df_window.popleft()
        spec_window.append(spec.copy())
        df_window.append(spec.copy())
        if factor == 1.0:
            out[t] = x[t]
            lsnrs[t] = 35.0
            k += 1
            continue
        snr = float(lsnr[k])
        stage1, stage2 = (bool(s) for s in stages(snr, min_lsnr, max_erb_lsnr, max_df_lsnr))
        idx = dsp.DF_ORDER - 1
        if stage1:
            spec_window[idx] = (spec_window[idx] * np.repeat(gains[k], widths)).astype(np.complex64)
        elif snr < min_lsnr:
            spec_window[idx] = np.zeros_like(spec_window[idx])
        enhanced = spec_window[idx].copy()
        if stage2:
            low = np.zeros(dsp.NB_DF, np.complex64)
            for i in range(dsp.DF_ORDER):
                low += df_window[i][:dsp.NB_DF] * coefs[k][:, i]
            enhanced[:dsp.NB_DF] = low
        if factor is not None:
            noisy = df_window[max(dsp.CONV_LOOKAHEAD, dsp.DF_ORDER) - dsp.CONV_LOOKAHEAD - 1]
            enhanced = enhanced * np.float32(1 - factor) + np.float32(factor) * noisy
        out[t] = synth.frame_synthesis(enhanced)
        lsnrs[t] = snr
        k += 1
    return out.reshape(-1), lsnrs


LATENCY = dsp.FFT_SIZE - dsp.HOP_SIZE + dsp.CONV_LOOKAHEAD * dsp.HOP_SIZE
