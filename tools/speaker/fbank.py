"""The program's Voice Lock features in Python: decimation to 16 kHz and the 80-band log-mel filter bank.

`decimate_to_16k` and `log_mel_fbank` follow the C++ (engine/src/voicelock/fbank.cpp) step for step
in 32-bit floats, the radix-2 transform with its twiddle recurrence included; `golden.py` and the
C++ test compare the two. `TorchFbank` is the batched form that training uses: the same frames,
window, bands, floor and mean normalisation, with torch's FFT, and the decimation filter's response
folded into the band weights (training audio is 16 kHz already; the program reaches 16 kHz through
that filter).
"""
import ctypes
import ctypes.util

import numpy as np

F32 = np.float32
N_BANDS = 80
FRAME = 400
HOP = 160
NFFT = 512
MIN_FRAMES = 25
LOG_FLOOR = F32(1.1920929e-7)


# sin, cos and log of float32 values by the C library's single-precision functions, which the
# C++ calls: numpy's own float32 versions may differ in the last bit, and one bit in a twiddle or
# a tap shows in the quietest bands.
_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("sinf", "cosf", "logf"):
    getattr(_LIBM, _name).restype = ctypes.c_float
    getattr(_LIBM, _name).argtypes = [ctypes.c_float]


def _libm(fn, x):
    x = np.asarray(x, F32)
    return np.array([fn(float(v)) for v in x.reshape(-1)], F32).reshape(x.shape)


def _sin(x):
    return _libm(_LIBM.sinf, x)


def _cos(x):
    return _libm(_LIBM.cosf, x)


def _log(x):
    return _libm(_LIBM.logf, x)


def decimation_taps():
    i = np.arange(91)
    omega = F32(F32(F32(2) * F32(np.pi)) * F32(6800)) / F32(48000)
    taps = np.empty(91, F32)
    for k in i:
        if k == 45:
            d = F32(F32(F32(2) * F32(6800)) / F32(48000))
        else:
            t = F32(k - 45)
            d = F32(_sin(F32(omega * t)) / F32(F32(np.pi) * t))
        w = F32(F32(0.54) - F32(0.46) * _cos(F32(F32(F32(2) * F32(np.pi)) * F32(k)) / F32(90)))
        taps[k] = F32(w * d)
    total = F32(0)
    for k in i:
        total = F32(total + taps[k])
    return (taps / total).astype(F32)


def decimate_to_16k(x):
    x = np.asarray(x, F32)
    n = len(x)
    m = n // 3
    if m == 0:
        return np.zeros(0, F32)
    h = decimation_taps()
    padded = np.concatenate([np.zeros(45, F32), x, np.zeros(45 + 3, F32)])
    y = np.zeros(m, F32)
    for l in range(91):                     # accumulated in increasing tap order, as the C++ does
        y = (y + h[l] * padded[l:l + 3 * m:3]).astype(F32)
    return y


def frame_window():
    i = np.arange(FRAME, dtype=F32)
    return (F32(0.54) - F32(0.46) * _cos((F32(F32(2) * F32(np.pi)) * i).astype(F32) / F32(399))).astype(F32)


def mel_bands():
    """For each of the 80 bands, the (bin, weight) pairs of positive weight in increasing bin order."""
    low = F32(31.748642)
    span = F32(2808.2893)
    edges = [F32(F32(F32(k) * span) / F32(81) + low) for k in range(82)]
    mel = [F32(F32(1127) * _log(F32(F32(F32(j) * F32(31.25)) / F32(700) + F32(1)))) for j in range(257)]
    bands = []
    for b in range(N_BANDS):
        left, centre, right = edges[b], edges[b + 1], edges[b + 2]
        pairs = []
        for j in range(257):
            m = mel[j]
            if left < m <= centre:
                w = F32((m - left) / (centre - left))
            elif centre < m < right:
                w = F32((right - m) / (right - centre))
            else:
                continue
            if w > 0:
                pairs.append((j, w))
        bands.append(pairs)
    return bands


def mel_matrix():
    m = np.zeros((257, N_BANDS), F32)
    for b, pairs in enumerate(mel_bands()):
        for j, w in pairs:
            m[j, b] = w
    return m


def _bit_reverse9(j):
    r = 0
    for _ in range(9):
        r = (r << 1) | (j & 1)
        j >>= 1
    return r


_REV9 = np.array([_bit_reverse9(j) for j in range(NFFT)])


def _fft512(v):
    """Radix-2 decimation in time over rows of v [frames, 512], in float32, twiddles by recurrence."""
    re = np.zeros_like(v)
    re[:, _REV9] = v
    im = np.zeros_like(v)
    span = 2
    while span <= NFFT:
        half = span // 2
        angle = F32(F32(F32(-2) * F32(np.pi)) / F32(span))
        c = _cos(angle)
        s = _sin(angle)
        wr, wi = F32(1), F32(0)
        for k in range(half):
            top = np.arange(k, NFFT, span)
            bot = top + half
            tr = (wr * re[:, bot] - wi * im[:, bot]).astype(F32)
            ti = (wr * im[:, bot] + wi * re[:, bot]).astype(F32)
            re[:, bot] = re[:, top] - tr
            im[:, bot] = im[:, top] - ti
            re[:, top] = re[:, top] + tr
            im[:, top] = im[:, top] + ti
            wr, wi = F32(wr * c - wi * s), F32(wr * s + wi * c)
        span *= 2
    return re, im


def log_mel_fbank(x):
    """Features [frames, 80] of 16 kHz samples (float32), as the program computes them."""
    x = np.asarray(x, F32)
    n = len(x)
    if n < FRAME:
        return np.zeros((0, N_BANDS), F32)
    frames = (n - FRAME) // HOP + 1
    idx = np.arange(frames)[:, None] * HOP + np.arange(FRAME)[None, :]
    v = x[idx].astype(F32)
    mean = np.zeros(frames, F32)
    for i in range(FRAME):
        mean = (mean + v[:, i]).astype(F32)
    mean = (mean / F32(FRAME)).astype(F32)
    v = ((v - mean[:, None]) * F32(32768)).astype(F32)
    pre = v.copy()
    pre[:, 1:] = (v[:, 1:] - F32(0.97) * v[:, :-1]).astype(F32)
    pre[:, 0] = (v[:, 0] - F32(0.97) * v[:, 0]).astype(F32)
    pre = (pre * frame_window()).astype(F32)
    buf = np.zeros((frames, NFFT), F32)
    buf[:, :FRAME] = pre
    re, im = _fft512(buf)
    power = (re[:, :257] * re[:, :257] + im[:, :257] * im[:, :257]).astype(F32)
    out = np.empty((frames, N_BANDS), F32)
    for b, pairs in enumerate(mel_bands()):
        e = np.zeros(frames, F32)
        for j, w in pairs:
            e = (e + w * power[:, j]).astype(F32)
        # rounded from double precision: within one last bit of logf, and far quicker per frame
        out[:, b] = np.log(np.maximum(e, LOG_FLOOR).astype(np.float64)).astype(F32)
    total = np.zeros(N_BANDS, F32)
    for f in range(frames):
        total = (total + out[f]).astype(F32)
    return (out - total / F32(frames)).astype(F32)


def features_48k(x48):
    return log_mel_fbank(decimate_to_16k(x48))


def decimation_power_response():
    """|H(f)|^2 of the decimation filter at the 257 bins of the 16 kHz transform."""
    h = decimation_taps().astype(np.float64)
    f = np.arange(257) * 31.25 / 48000
    resp = np.exp(-2j * np.pi * np.outer(f, np.arange(91) - 45)) @ h
    return (np.abs(resp) ** 2).astype(F32)


class TorchFbank:
    """Batched features of 16 kHz audio [B, n] -> [B, frames, 80] for training (float32)."""

    def __init__(self, with_decimation=True):
        import torch
        self.torch = torch
        m = mel_matrix()
        if with_decimation:
            m = m * decimation_power_response()[:, None]
        self.mel = torch.from_numpy(m)
        self.window = torch.from_numpy(frame_window())

    def __call__(self, x):
        torch = self.torch
        frames = x.unfold(-1, FRAME, HOP)                       # [B, T, 400]
        v = (frames - frames.mean(-1, keepdim=True)) * 32768.0
        v = torch.cat([v[..., :1] * 0.03, v[..., 1:] - 0.97 * v[..., :-1]], -1) * self.window
        spec = torch.fft.rfft(v, NFFT)
        power = spec.real ** 2 + spec.imag ** 2
        e = torch.log(torch.clamp(power @ self.mel, min=float(LOG_FLOOR)))
        return e - e.mean(1, keepdim=True)
