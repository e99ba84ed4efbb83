"""Signal processing of the Murlane runtime, mirrored in numpy.

Every function follows the C++ runtime step for step (single precision where it is single
precision), so features computed here are what the networks see at run time. The frame-loop
class `DspState` is the reference; `analysis_frames`, `erb_features_seq` and
`unit_norm_seq` are the vectorised forms used for training and must agree with it.
"""
import math

import numpy as np
from scipy.signal import lfilter

SR = 48000
FFT_SIZE = 960
HOP_SIZE = 480
NB_ERB = 32
NB_DF = 96
DF_ORDER = 5
CONV_LOOKAHEAD = 2
DF_LOOKAHEAD = 2
MIN_NB_ERB_FREQS = 2
NORM_TAU = 1.0
# the runtime's stage decision on lsnr (dB): silence below, no stages above, no deep filter above
MIN_LSNR, MAX_ERB_LSNR, MAX_DF_LSNR = -10.0, 30.0, 20.0
N_FREQS = FFT_SIZE // 2 + 1

f32 = np.float32


def round_half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


def erb_band_widths(sr=SR, fft_size=FFT_SIZE, bands=NB_ERB, min_bins=MIN_NB_ERB_FREQS):
    if bands == 0:
        raise ValueError("no ERB bands")
    bin_hz = f32(sr) / f32(fft_size)
    erb_top = f32(9.265) * f32(np.log1p(f32(sr // 2) / f32(228.84552)))
    step = erb_top / f32(bands)
    widths = []
    prev = 0
    deficit = 0
    for i in range(1, bands + 1):
        f = f32(228.84552) * (f32(np.exp((f32(i) * step + f32(0)) / f32(9.265))) - f32(1))
        edge = max(0, int(round_half_away(float(f / bin_hz))))
        raw = edge - prev - deficit
        widths.append(max(raw, min_bins))
        deficit = min_bins - raw if raw < min_bins else 0
        prev = edge
    widths[-1] = fft_size // 2 + 1 - sum(widths[:-1])
    return widths


def window(fft_size=FFT_SIZE):
    n = np.arange(fft_size, dtype=np.float64)
    s = np.sin((n + 0.5) * (np.pi / 2) / (fft_size // 2))
    return np.sin((np.pi / 2) * s * s).astype(f32)


def wnorm(fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    n = f32(fft_size)
    return f32(f32(1) / f32(f32(n * n) / f32(f32(2) * f32(hop_size))))


def compute_norm_alpha(sr=SR, hop_size=HOP_SIZE, tau=NORM_TAU):
    a = f32(np.exp(-f32(hop_size) / f32(sr) / f32(tau)))
    p = 3
    while True:
        scale = f32(np.int32(10 ** p))
        r = f32(round_half_away(float(a * scale))) / scale
        if r < 1:
            return f32(r)
        p += 1


def init_erb_norm(n=NB_ERB):
    return np.array([f32(-60) - f32(i) * (f32(30) / f32(n - 1)) for i in range(n)], dtype=f32)


def init_unit_norm(n=NB_DF):
    step = f32(0.0009)
    return np.array([f32(0.001) - f32(i) * (step / f32(n - 1)) for i in range(n)], dtype=f32)


class DspState:
    """One channel's analysis/synthesis memory and feature normalisation states."""

    def __init__(self, sr=SR, fft_size=FFT_SIZE, hop_size=HOP_SIZE, bands=NB_ERB,
                 min_bins=MIN_NB_ERB_FREQS, nb_df=NB_DF):
        assert hop_size * 2 <= fft_size
        self.fft_size, self.hop_size = fft_size, hop_size
        self.window = window(fft_size)
        self.erb_widths = erb_band_widths(sr, fft_size, bands, min_bins)
        self.wnorm = wnorm(fft_size, hop_size)
        m = fft_size - hop_size
        self.analysis_mem = np.zeros(m, f32)
        self.synthesis_mem = np.zeros(m, f32)
        self.erb_norm_state = init_erb_norm(bands)
        self.unit_norm_state = init_unit_norm(nb_df)

    def frame_analysis(self, x):
        n, h = self.fft_size, self.hop_size
        m = n - h
        buf = np.empty(n, f32)
        buf[:m] = self.analysis_mem * self.window[:m]
        buf[m:] = x.astype(f32) * self.window[m:]
        if m > h:
            self.analysis_mem = np.roll(self.analysis_mem, -h)
        self.analysis_mem[m - h:] = x
        return (np.fft.rfft(buf).astype(np.complex64) * self.wnorm).astype(np.complex64)

    def frame_synthesis(self, spec):
        n, h = self.fft_size, self.hop_size
        m = n - h
        time = (np.fft.irfft(spec.astype(np.complex128), n) * n).astype(f32) * self.window
        out = time[:h] + self.synthesis_mem[:h]
        if m > h:
            self.synthesis_mem = np.roll(self.synthesis_mem, -h)
            self.synthesis_mem[:m - h] += time[h:m]
        self.synthesis_mem[m - h:] = time[m:]
        return out.astype(f32)

    def erb_features(self, spec, alpha):
        power = (spec.real.astype(f32) ** 2 + spec.imag.astype(f32) ** 2).astype(f32)
        out = band_mean_power(power, self.erb_widths)
        out = (f32(10) * np.log10(out + f32(1e-10))).astype(f32)
        s = (self.erb_norm_state * alpha + out * (f32(1) - alpha)).astype(f32)
        self.erb_norm_state = s
        return ((out - s) / f32(40)).astype(f32)

    def unit_norm(self, x, alpha):
        mag = np.abs(x.astype(np.complex64)).astype(f32)
        s = (self.unit_norm_state * alpha + mag * (f32(1) - alpha)).astype(f32)
        self.unit_norm_state = s
        root = np.sqrt(s)
        return (x.real / root + 1j * (x.imag / root)).astype(np.complex64)


def band_mean_power(power, widths):
    """Mean power per band over the last axis."""
    edges = np.cumsum([0] + list(widths))
    out = np.empty(power.shape[:-1] + (len(widths),), f32)
    for b, w in enumerate(widths):
        out[..., b] = power[..., edges[b]:edges[b + 1]].sum(-1, dtype=f32) * (f32(1) / f32(w))
    return out


_WINDOW = window()
_WIDTHS = erb_band_widths()


def analysis_frames(x):
    """Spectra of every hop of x (len a multiple of HOP_SIZE): [T, N_FREQS] complex64.

    Frame t ends with samples x[t*H:(t+1)*H], exactly as the streaming analysis sees them."""
    h, n = HOP_SIZE, FFT_SIZE
    t = len(x) // h
    xp = np.concatenate([np.zeros(n - h, f32), x[:t * h].astype(f32)])
    idx = np.arange(t)[:, None] * h + np.arange(n)[None, :]
    frames = xp[idx] * _WINDOW
    return (np.fft.rfft(frames, axis=-1) * wnorm()).astype(np.complex64)


def synthesis_frames(spec):
    """Overlap-add synthesis of [T, N_FREQS] spectra; output lags the analysed input by FFT-HOP samples."""
    h, n = HOP_SIZE, FFT_SIZE
    frames = (np.fft.irfft(spec.astype(np.complex128), n, axis=-1) * n).astype(f32) * _WINDOW
    t = spec.shape[0]
    out = np.zeros((t + 1) * h, f32)
    out[:t * h] += frames[:, :h].reshape(-1)
    out[h:(t + 1) * h] += frames[:, h:].reshape(-1)
    return out[:t * h]


def running_mean(x, alpha, init):
    """s_t = s_{t-1} * alpha + x_t * (1 - alpha) along axis 0, from state `init`."""
    a = float(alpha)
    y = lfilter([1 - a], [1, -a], x.astype(np.float64), axis=0, zi=(a * init.astype(np.float64))[None, :])[0]
    return y.astype(f32)


def erb_features_seq(spec, alpha=None):
    alpha = compute_norm_alpha() if alpha is None else alpha
    power = (spec.real ** 2 + spec.imag ** 2).astype(f32)
    db = (f32(10) * np.log10(band_mean_power(power, _WIDTHS) + f32(1e-10))).astype(f32)
    s = running_mean(db, alpha, init_erb_norm())
    return ((db - s) / f32(40)).astype(f32)


def unit_norm_seq(spec, alpha=None):
    alpha = compute_norm_alpha() if alpha is None else alpha
    x = spec[:, :NB_DF]
    s = running_mean(np.abs(x).astype(f32), alpha, init_unit_norm())
    return (x / np.sqrt(s)).astype(np.complex64)


def features(x):
    """Noisy signal -> (spectra [T,481] complex64, feat_erb [T,32], feat_spec [T,96] complex64)."""
    spec = analysis_frames(x)
    return spec, erb_features_seq(spec), unit_norm_seq(spec)


def band_gain_bins(gains):
    """Spread [..., NB_ERB] band gains over [..., N_FREQS] bins."""
    return np.repeat(gains, _WIDTHS, axis=-1)
