"""Speakers, the held-out split, the speech the program would select, and augmented training crops.

All audio here is 16 kHz (the features' rate). A speaker's speech is the concatenation of the
blocks that the program's energy detector selects from each of their clips, the way enrolment
and the Voice Lock worker collect it (pauses dropped, hangover kept).
"""
import csv
import os
from fractions import Fraction

import numpy as np
import soundfile as sf
from scipy.signal import butter, fftconvolve, lfilter, resample_poly, sosfilt

SR = 16000
DATA_ROOT = os.environ.get("NUVELA_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../shared/data"))
CACHE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../out/speaker")

# Noise files kept for evaluation only (the same ones the Murlane training holds out).
HELD_OUT_NOISE = {
    "noise_ambience_blanket/coffee-shop.flac",
    "noise_ambience_blanket/storm.flac",
    "noise_berlin/5B6DDD39-911B-4EDB-A227-46887E497740.flac",
    "noise_berlin/64710754-D31E-453D-9BDA-F66386AA6731.flac",
    "noise_speechcommands_bg/running_tap.flac",
}
SPEECH_FOLDERS = ("speech_librispeech_subset", "speech_malayalam_msc", "speech_malayalam_story")
NOISE_FOLDERS = ("noise_ambience_blanket", "noise_berlin", "noise_speechcommands_bg")


def _rows(folder):
    with open(os.path.join(DATA_ROOT, folder, "manifest.tsv"), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def resample(x, rate_in, rate_out=SR):
    if rate_in == rate_out:
        return x.astype(np.float32)
    r = Fraction(rate_out, rate_in)
    return resample_poly(x, r.numerator, r.denominator).astype(np.float32)


def load16(path):
    x, rate = sf.read(os.path.join(DATA_ROOT, path), dtype="float32", always_2d=True)
    return resample(x.mean(axis=1), rate)


def speaker_clips():
    """speaker id -> list of clip paths, in manifest order."""
    out = {}
    for folder in SPEECH_FOLDERS:
        for r in _rows(folder):
            out.setdefault(r["speaker_id"], []).append(folder + "/" + r["file"])
    return out


def held_out_speakers(durations):
    """Every fifth LibriSpeech reader and every fourth Malayalam speaker (by id) among those with
    at least 14 s of speech: enough for an enrolment and a few test windows each."""
    ls = sorted(s for s, d in durations.items() if s.startswith("ls") and d >= 14.0)
    msc = sorted(s for s, d in durations.items() if s.startswith("msc0") and d >= 14.0)
    return set(ls[2::5]) | set(msc[1::4])


def select_speech(x, block=SR // 100):
    """The program's energy selection (noise floor, 4x threshold, 8 blocks of hangover) at 16 kHz."""
    n = len(x) // block
    if n == 0:
        return np.zeros(0, np.float32)
    rms = np.sqrt(np.mean(x[:n * block].reshape(n, block).astype(np.float64) ** 2, axis=1))
    floor, hang = 1e-4, 0
    keep = np.zeros(n, bool)
    for i, r in enumerate(rms):
        floor = max(r, 1e-6) if floor > r else floor * 1.001152
        if r > max(4 * floor, 0.0018):
            hang = 8
            keep[i] = True
        elif hang > 0:
            hang -= 1
            keep[i] = True
    return x[:n * block].reshape(n, block)[keep].reshape(-1)


def load_speakers():
    """speaker id -> (selected speech at 16 kHz, list of per-clip selected speech); cached."""
    os.makedirs(CACHE, exist_ok=True)
    cache = os.path.join(CACHE, "speech16k.npz")
    if os.path.exists(cache):
        z = np.load(cache, allow_pickle=True)
        return z["speech"].item()
    speech = {}
    for spk, paths in speaker_clips().items():
        parts = [select_speech(load16(p)) for p in paths]
        speech[spk] = [p for p in parts if len(p) > 0]
    np.savez(cache, speech=np.array(speech, dtype=object))
    return speech


def load_noises(held_out):
    out = []
    for folder in NOISE_FOLDERS:
        for r in _rows(folder):
            path = folder + "/" + r["file"]
            if (path in HELD_OUT_NOISE) == held_out:
                x = load16(path)
                out.append((path, x / (np.sqrt(np.mean(x ** 2)) + 1e-9)))
    return out


def split():
    speech = load_speakers()
    durations = {s: sum(len(p) for p in parts) / SR for s, parts in speech.items()}
    held = held_out_speakers(durations)
    train = {s: np.concatenate(p) for s, p in sorted(speech.items()) if s not in held and durations[s] >= 2.0}
    test = {s: speech[s] for s in sorted(held)}
    return train, test


# ---------------------------------------------------------------- rooms

def image_rir(rng, length_s=0.5):
    """Shoebox room impulse response at 16 kHz (image method), direct path at sample 8."""
    room = np.array([rng.uniform(3, 10), rng.uniform(2.5, 8), rng.uniform(2.4, 4)])
    rt60 = rng.uniform(0.15, 0.8)
    volume, surface = room.prod(), 2 * (room[0] * room[1] + room[0] * room[2] + room[1] * room[2])
    beta = np.sqrt(1 - min(0.99, 0.161 * volume / (rt60 * surface)))
    margin = 0.3
    mic = np.array([rng.uniform(margin, d - margin) for d in room])
    direction = rng.normal(size=3)
    src = np.clip(mic + rng.uniform(0.3, 2.5) * direction / np.linalg.norm(direction), margin, room - margin)
    c = 343.0
    n = int(length_s * SR)
    orders = [int(np.ceil(c * length_s / (2 * d))) + 1 for d in room]
    grid = np.stack(np.meshgrid(*[np.arange(-o, o + 1) for o in orders], indexing="ij"), -1).reshape(-1, 3)
    h = np.zeros(n + 64)
    for parity in np.ndindex(2, 2, 2):
        p = np.array(parity)
        img = (1 - 2 * p) * src + 2 * grid * room
        d = np.linalg.norm(img - mic, axis=1)
        refl = np.abs(grid - p).sum(1) + np.abs(grid).sum(1)
        t = d / c * SR
        keep = t < n
        # fractional delays as two-tap linear interpolation
        t0 = np.floor(t[keep]).astype(int)
        frac = t[keep] - t0
        amp = beta ** refl[keep] / np.maximum(d[keep], 0.1)
        h += np.bincount(t0, weights=amp * (1 - frac), minlength=n + 64)
        h += np.bincount(t0 + 1, weights=amp * frac, minlength=n + 64)
    direct = int(np.argmax(h))
    h = np.concatenate([h[max(0, direct - 8):], np.zeros(n)])[:n]
    return (h / np.abs(h).max()).astype(np.float32)


def rir_bank(count=300, seed=1234):
    path = os.path.join(CACHE, f"rirs_{count}_{seed}.npy")
    if os.path.exists(path):
        return list(np.load(path))
    rng = np.random.default_rng(seed)
    bank = [image_rir(rng) for _ in range(count)]
    os.makedirs(CACHE, exist_ok=True)
    np.save(path, np.stack(bank))
    return bank


def real_rir():
    h = load16("rir_clap_cc0/rir_clap.flac")
    d = int(np.argmax(np.abs(h)))
    h = h[max(0, d - 8):][:SR // 2]
    return h / np.abs(h).max()


# ---------------------------------------------------------------- augmentation

def colored_noise(rng, n):
    spec = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    spec *= f ** (-rng.uniform(0, 2) / 2)
    x = np.fft.irfft(spec, n)
    return (x / (np.std(x) + 1e-9)).astype(np.float32)


def peaking(f0, gain_db, q):
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / SR
    alpha = np.sin(w) / (2 * q)
    b = [1 + alpha * a, -2 * np.cos(w), 1 - alpha * a]
    den = [1 + alpha / a, -2 * np.cos(w), 1 - alpha / a]
    return np.array(b) / den[0], np.array(den) / den[0]


class Augmenter:
    """Turns a clean 16 kHz crop into what a microphone in a room, behind the program, might give."""

    def __init__(self, noises, rirs, real, babble_pool=None, strength=1.0):
        self.noises = noises
        self.rirs = rirs
        self.real = real
        self.babble_pool = babble_pool
        self.strength = strength

    def noise(self, rng, n):
        kind = rng.uniform()
        if kind < 0.7:
            _, x = self.noises[rng.integers(len(self.noises))]
            if len(x) <= n:
                x = np.tile(x, n // len(x) + 1)
            s = rng.integers(0, len(x) - n)
            return x[s:s + n]
        if kind < 0.85 or self.babble_pool is None:
            return colored_noise(rng, n)
        out = np.zeros(n, np.float32)
        for _ in range(rng.integers(3, 7)):
            y = self.babble_pool[rng.integers(len(self.babble_pool))]
            if len(y) > n:
                s = rng.integers(0, len(y) - n)
                out += y[s:s + n] / (np.std(y[s:s + n]) + 1e-6)
        return out / (np.std(out) + 1e-9)

    def __call__(self, rng, x):
        n = len(x)
        x = x / (np.std(x) + 1e-9)
        p = self.strength
        if rng.uniform() < 0.5 * p:
            h = self.real if rng.uniform() < 0.1 else self.rirs[rng.integers(len(self.rirs))]
            x = fftconvolve(x, h)[:n].astype(np.float32)
            x /= np.std(x) + 1e-9
        if rng.uniform() < 0.5 * p:
            for _ in range(rng.integers(1, 4)):
                b, a = peaking(np.exp(rng.uniform(np.log(80), np.log(7000))), rng.uniform(-8, 8), rng.uniform(0.5, 2.5))
                x = lfilter(b, a, x)
        if rng.uniform() < 0.25 * p:         # telephone-like or dull microphones
            sos = butter(4, rng.uniform(3000, 7000), "lowpass", fs=SR, output="sos")
            x = sosfilt(sos, x)
        if rng.uniform() < 0.25 * p:
            sos = butter(2, rng.uniform(60, 300), "highpass", fs=SR, output="sos")
            x = sosfilt(sos, x)
        x = np.asarray(x, np.float32)
        if rng.uniform() < 0.6 * p:
            snr = rng.uniform(0, 25)
            x = x / (np.std(x) + 1e-9) + self.noise(rng, n) * 10 ** (-snr / 20)
        level = 10 ** (rng.uniform(-45, -12) / 20)
        return (x / (np.std(x) + 1e-9) * level).astype(np.float32)
