"""Frame features of the recurrent noise suppressor, vectorised over frames.

Mirrors platform/rnnoise (layout, pitch, features) number for number: the network is trained on
exactly what the program feeds it. platform/rnnoise/tests/feature_parity_test.cpp checks the C++
side against golden vectors written by golden.py from this module.
"""
import numpy as np

FRAME = 480
WINDOW = 960
BINS = WINDOW // 2 + 1
BANDS = 22
FEATURES = 42
EDGES = np.array([0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240,
                  312, 400])
MIN_PERIOD, MAX_PERIOD = 60, 768
PITCH_BUFFER = MAX_PERIOD + WINDOW
HISTORY = 8


def analysis_window():
    n = np.arange(WINDOW, dtype=np.float64)
    s = np.sin(np.pi * (n + 0.5) / WINDOW)
    return np.sin(0.5 * np.pi * s * s).astype(np.float32).astype(np.float64)


def band_matrix():
    """[BINS, BANDS]: per-bin weights of each triangular band (outer bands doubled)."""
    m = np.zeros((BINS, BANDS))
    for i in range(BANDS - 1):
        width = EDGES[i + 1] - EDGES[i]
        for j in range(width):
            frac = np.float32(j) / np.float32(width)
            m[EDGES[i] + j, i] += 1.0 - frac
            m[EDGES[i] + j, i + 1] += frac
    m[:, 0] *= 2.0
    m[:, BANDS - 1] *= 2.0
    return m


def dct_matrix():
    """[BANDS, BANDS]: orthonormal DCT-II, out = D @ in."""
    i = np.arange(BANDS)[:, None]
    b = np.arange(BANDS)[None, :]
    d = np.cos(np.pi * (b + 0.5) * i / BANDS) * np.sqrt(2.0 / BANDS)
    d[0] *= np.sqrt(0.5)
    return d.astype(np.float32).astype(np.float64)


WIN = analysis_window()
BAND = band_matrix()
DCT = dct_matrix()


def frame_windows(signal):
    """Pitch-buffer views: [frames, PITCH_BUFFER], frame t ends with input sample 480 * (t + 1)."""
    x = np.asarray(signal, dtype=np.float32).astype(np.float64)
    x[~np.isfinite(x)] = 0.0  # as the suppressor treats them
    frames = len(x) // FRAME
    padded = np.concatenate([np.zeros(PITCH_BUFFER - FRAME), x[:frames * FRAME]])
    idx = np.arange(frames)[:, None] * FRAME + np.arange(PITCH_BUFFER)[None, :]
    return padded[idx]


def spectra(windows960):
    """Windowed rfft scaled by 1/960, [frames, BINS] complex."""
    return np.fft.rfft(windows960 * WIN, axis=1) / WINDOW


def _correlations(x, window, lags):
    """x [frames, size]; lags [frames, k]; normalised correlation of the last `window` samples."""
    size = x.shape[1]
    a = x[:, size - window:]
    aa = np.einsum('fi,fi->f', a, a)
    out = np.empty(lags.shape)
    for j in range(lags.shape[1]):
        start = size - window - lags[:, j]
        idx = start[:, None] + np.arange(window)[None, :]
        b = np.take_along_axis(x, idx, axis=1)
        ab = np.einsum('fi,fi->f', a, b)
        bb = np.einsum('fi,fi->f', b, b)
        out[:, j] = ab / np.sqrt(aa * bb + 1.0)
    return out


def _best(x, window, lags, valid):
    c = _correlations(x, window, lags)
    c = np.where(valid, c, -np.inf)
    j = np.argmax(c, axis=1)  # first maximum, as the C++ loop keeps the first
    rows = np.arange(len(j))
    return lags[rows, j], c[rows, j]


def pitch(buffers):
    """buffers [frames, PITCH_BUFFER] -> (period at 48 kHz, correlation)."""
    half = 0.5 * (buffers[:, 0::2] + buffers[:, 1::2])
    quarter = 0.5 * (half[:, 0::2] + half[:, 1::2])
    n = len(buffers)
    min12, max12 = MIN_PERIOD // 4, MAX_PERIOD // 4
    coarse_lags = np.broadcast_to(np.arange(min12, max12 + 1), (n, max12 - min12 + 1))
    c12 = _correlations(quarter, quarter.shape[1] - max12, coarse_lags)
    best12 = min12 + np.argmax(c12, axis=1)

    min24, max24 = MIN_PERIOD // 2, MAX_PERIOD // 2
    window24 = half.shape[1] - max24

    def best_in(lo, hi):
        lags = lo[:, None] + np.arange(5)[None, :]
        valid = (lags >= min24) & (lags <= max24) & (lags <= hi[:, None])
        return _best(half, window24, np.clip(lags, min24, max24), valid)

    lag24, best = best_in(2 * best12 - 2, 2 * best12 + 2)
    decided = np.zeros(n, dtype=bool)
    for k in (3, 2):
        centre = (lag24 + k // 2) // k
        usable = (centre >= min24) & ~decided
        cand, c = best_in(np.maximum(centre - 1, min24), centre + 1)
        take = usable & (c > 0.85 * best)
        lag24 = np.where(take, cand, lag24)
        best = np.where(take, c, best)
        decided |= take
    return 2 * lag24, best


def analyse(signal):
    """All per-frame quantities of a 48 kHz signal in 16-bit scale.

    Returns dict with spectrum X, energy Ex [frames, BANDS], pitch correlation, period, features.
    """
    buffers = frame_windows(signal)
    current = buffers[:, MAX_PERIOD:]
    X = spectra(current)
    period, _ = pitch(buffers)
    idx = (MAX_PERIOD - period)[:, None] + np.arange(WINDOW)[None, :]
    P = spectra(np.take_along_axis(buffers, idx, axis=1))

    Ex = (np.abs(X) ** 2) @ BAND
    Ep = (np.abs(P) ** 2) @ BAND
    Exp = (X.real * P.real + X.imag * P.imag) @ BAND
    corr = Exp / np.sqrt(0.001 + Ex * Ep)

    cep = np.log10(1e-2 + Ex) @ DCT.T
    cep[:, 0] -= 12.0
    cep[:, 1] -= 4.0
    pdct = corr @ DCT.T
    pdct[:, 0] -= 1.3
    pdct[:, 1] -= 0.9

    frames = len(X)
    hist = np.concatenate([np.zeros((HISTORY, BANDS)), cep])  # zero history before the start
    prev = hist[HISTORY - 1:HISTORY - 1 + frames]
    before = hist[HISTORY - 2:HISTORY - 2 + frames]
    f = np.zeros((frames, FEATURES))
    f[:, :22] = cep
    f[:, 22:28] = cep[:, :6] - before[:, :6]
    f[:, 28:34] = cep[:, :6] - 2.0 * prev[:, :6] + before[:, :6]
    f[:, 34:40] = pdct[:, :6]
    f[:, 40] = 0.01 * (period - 300.0)
    # Spectral non-stationarity over the 8 newest cepstra (zeros before the start).
    ring = np.stack([hist[HISTORY - j:HISTORY - j + frames] for j in range(HISTORY - 1, -1, -1)], 1)
    ring[:, -1] = cep  # newest is the current frame
    d = ((ring[:, :, None, :] - ring[:, None, :, :]) ** 2).sum(-1)
    d[:, np.arange(HISTORY), np.arange(HISTORY)] = np.inf
    f[:, 41] = d.min(-1).sum(-1) / HISTORY - 2.1
    return {'X': X, 'Ex': Ex, 'corr': corr, 'period': period, 'features': f}
