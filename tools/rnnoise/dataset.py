"""Training examples for the gain network: clean speech mixed with noise, analysed with the
suppressor's own features (features.py), with per-band gain and voice-activity targets.

Reads ../shared/data (or $NUVELA_DATA) through the Murlane training corpus lists, so the speakers
and noise files held out for the evaluation never reach training. Band-limited speech (8 kHz for
16 kHz recordings, 4 kHz for some telephone-band clips) carries nothing above its cutoff, so in
examples built from it the bands from the cutoff up get no gain target (-1) instead of teaching
the network to remove those bands.

Usage: /usr/bin/python3 tools/rnnoise/dataset.py OUT.npz SEQUENCES [WORKERS]
"""
import os
import sys
from functools import lru_cache
from math import gcd

import numpy as np
import soundfile as sf
from scipy.signal import lfilter, resample_poly

sys.path.insert(0, os.path.dirname(__file__))
import features as F  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'murlane', 'train'))
import corpus  # noqa: E402

RATE = 48000
SEQ_FRAMES = 1000
SEQ = SEQ_FRAMES * F.FRAME


def catalogue():
    """Training speech split by band, and training noises; the evaluation's held-out speakers and
    noise files never reach these examples."""
    speech, noise = corpus.split(held_out=False)
    clips = [(os.path.join(corpus.DATA_ROOT, c.path), c.cutoff_hz) for c in speech]
    return ([c for c in clips if c[1] >= 20000], [c for c in clips if c[1] < 20000],
            [os.path.join(corpus.DATA_ROOT, path) for path, _ in noise])


def first_band_at(cutoff_hz):
    """First band whose peak lies at or above the cutoff: it and all above get no gain target."""
    return int(np.searchsorted(F.EDGES * (RATE / F.WINDOW), cutoff_hz))


@lru_cache(maxsize=64)
def load(path):
    x, rate = sf.read(path, dtype='float64', always_2d=True)
    x = x.mean(axis=1)
    if rate != RATE:
        g = gcd(rate, RATE)
        x = resample_poly(x, RATE // g, rate // g)
    return x


def random_filter(rng, x):
    """Mild random second-order colouring, so the network does not learn one microphone."""
    b = np.array([1.0, *rng.uniform(-0.375, 0.375, 2)])
    a = np.array([1.0, *rng.uniform(-0.375, 0.375, 2)])
    return lfilter(b, a, x)


def rms(x):
    return np.sqrt(np.mean(x * x) + 1e-12)


def speech_track(rng, pool):
    out = np.zeros(SEQ)
    pos = int(rng.uniform(0, 1.0) * RATE)
    cutoff = np.inf  # the narrowest clip decides which bands get targets
    while pos < SEQ:
        path, clip_cutoff = pool[rng.integers(len(pool))]
        cutoff = min(cutoff, clip_cutoff)
        utt = load(path)
        utt = utt / (rms(utt) + 1e-9) * 10 ** (rng.uniform(-6, 6) / 20)
        n = min(len(utt), SEQ - pos)
        out[pos:pos + n] = utt[:n]
        pos += n + int(rng.uniform(0.1, 1.5) * RATE)
    return out, cutoff


def synthetic_noise(rng):
    white = rng.standard_normal(SEQ)
    kind = rng.integers(3)
    if kind == 0:
        return white
    spec = np.fft.rfft(white)
    f = np.maximum(np.arange(len(spec)), 1.0)
    spec /= f ** (0.5 if kind == 1 else 1.0)  # pink or brown
    return np.fft.irfft(spec, SEQ)


def noise_track(rng, pool):
    if rng.random() < 0.3:
        return synthetic_noise(rng)
    out = np.zeros(SEQ)
    for _ in range(1 if rng.random() < 0.8 else 2):
        n = load(pool[rng.integers(len(pool))])
        start = rng.integers(len(n))
        reps = int(np.ceil((start + SEQ) / len(n)))
        seg = np.tile(n, reps)[start:start + SEQ]
        out += seg / (rms(seg) + 1e-9) * 10 ** (rng.uniform(-6, 0) / 20)
    return out


def example(seed, pools):
    fullband, limited, noise = pools
    rng = np.random.default_rng(seed)
    is_full = rng.random() < 0.5
    speech, cutoff = speech_track(rng, fullband if is_full else limited)
    speech = random_filter(rng, speech)
    nz = random_filter(rng, noise_track(rng, noise))
    active = speech[np.abs(speech) > 1e-4]
    speech_level = rms(active) if len(active) else 1.0
    target_db = rng.uniform(-45, -15)
    speech *= 10 ** (target_db / 20) * 32768 / speech_level
    r = rng.random()
    snr = 100.0 if r < 0.08 else rng.uniform(-5, 25)
    noise_gain = 10 ** ((target_db - snr) / 20) * 32768 / rms(nz)
    if r > 0.95:  # noise alone
        speech[:] = 0.0
    mix = (speech + nz * noise_gain).astype(np.float32)
    speech = speech.astype(np.float32)

    a = F.analyse(mix)
    clean = F.frame_windows(speech)[:, F.MAX_PERIOD:]
    Es = (np.abs(F.spectra(clean)) ** 2) @ F.BAND
    Ex = a['Ex']
    gains = np.clip(np.sqrt(Es / (Ex + 1e-3)), 0.0, 1.0)
    gains[Ex < 1e-2] = -1.0
    if cutoff < 20000:
        gains[:, first_band_at(cutoff):] = -1.0
    energy = Es.sum(1)
    peak = np.percentile(energy, 99) if energy.max() > 0 else 0.0
    voice = (energy > max(peak * 1e-3, 1.0)).astype(np.float32)
    return (a['features'].astype(np.float32), gains.astype(np.float32), voice)


def build(seeds):
    pools = catalogue()
    return [example(s, pools) for s in seeds]


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seeds = list(range(count))
    if workers > 1:
        from multiprocessing import Pool
        with Pool(workers) as p:
            parts = p.map(build, [seeds[i::workers] for i in range(workers)])
        items = [e for part in parts for e in part]
    else:
        items = build(seeds)
    np.savez(out, features=np.stack([e[0] for e in items]), gains=np.stack([e[1] for e in items]),
             voice=np.stack([e[2] for e in items]))
    print(f'wrote {out}: {len(items)} sequences of {SEQ_FRAMES} frames')


if __name__ == '__main__':
    main()
