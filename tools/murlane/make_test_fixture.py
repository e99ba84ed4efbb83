#!/usr/bin/python3
"""Makes the short noisy fixture on which the engine's tests run the compiled-in Murlane networks
(engine/tests/denoise/murlane_quality_test.cpp).

Writes two mono 48 kHz little-endian 16-bit files, to be added sample by sample:
  speech.s16  clean speech from espeak-ng: short phrases between pauses of at least 0.4 s (one at
              the start), speech at about -26 dBFS active level
  noise.s16   synthetic noise (pink-ish noise and a fan's blade hum with its harmonics, slowly
              wavering) at about 5 dB below the speech's active level

Everything is made here, nothing comes from recorded corpora. The same espeak-ng version and the
same seed give the same files.

    /usr/bin/python3 tools/murlane/make_test_fixture.py [OUT_DIR]   (default engine/tests/denoise/data)

Needs espeak-ng, numpy and scipy (tools/deps.sh training).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal
from scipy.io import wavfile

RATE = 48000
FRAME = 480                 # 10 ms, the engine's block
SEED = 20261217
SPEECH_DBFS = -26.0         # active level of the speech
SNR_DB = 5.0                # speech active level over the noise's mean level
PHRASES = ["Hello there.", "Can you hear me?", "See you at nine."]
LEAD_PAUSE_S = 0.50
GAP_PAUSE_S = 0.45
TAIL_PAUSE_S = 0.40


def speak(text):
    """One phrase from espeak-ng at 48 kHz, with the silence around it trimmed."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "phrase.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "165", "-w", path, text], check=True)
        rate, pcm = wavfile.read(path)
    x = pcm.astype(np.float64) / 32768.0
    x = signal.resample_poly(x, RATE, rate)
    loud = np.flatnonzero(np.abs(x) > 1e-3 * np.max(np.abs(x)))
    x = x[loud[0]:loud[-1] + 1]
    # 5 ms fades so that the cut edges do not click.
    fade = int(0.005 * RATE)
    ramp = np.sin(np.linspace(0.0, np.pi / 2, fade)) ** 2
    x[:fade] *= ramp
    x[-fade:] *= ramp[::-1]
    return x


def active_level_db(x):
    """Mean power of the 10 ms frames within 40 dB of the loudest one, in dB."""
    frames = x[: len(x) // FRAME * FRAME].reshape(-1, FRAME)
    power = np.mean(frames ** 2, axis=1)
    active = power >= power.max() * 1e-4
    return 10.0 * np.log10(np.mean(power[active]))


def pink_noise(n, rng):
    """Noise whose power falls 3 dB per octave, from 40 Hz up."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    shape = np.where(f < 40.0, 0.0, 1.0 / np.sqrt(np.maximum(f, 40.0)))
    return np.fft.irfft(spectrum * shape, n)


def fan_hum(n, rng):
    """A fan's blade tone (about 118 Hz) with harmonics and a slow waver in pitch and level,
    over a band of air noise around 400 Hz."""
    t = np.arange(n) / RATE
    pitch = 118.0 * (1.0 + 0.004 * np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 2 * np.pi)))
    phase = 2 * np.pi * np.cumsum(pitch) / RATE
    tone = sum(a * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
               for k, a in [(1, 1.0), (2, 0.5), (3, 0.35), (4, 0.2), (6, 0.1)])
    tone *= 1.0 + 0.15 * np.sin(2 * np.pi * 1.3 * t + rng.uniform(0, 2 * np.pi))
    sos = signal.butter(2, [250.0, 700.0], btype="bandpass", fs=RATE, output="sos")
    air = signal.sosfilt(sos, rng.standard_normal(n))
    return tone / np.sqrt(np.mean(tone ** 2)) + 0.6 * air / np.sqrt(np.mean(air ** 2))


def to_s16(x):
    return np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                                "engine", "tests", "denoise", "data"))
    args = ap.parse_args()
    rng = np.random.default_rng(SEED)

    pieces = [np.zeros(int(LEAD_PAUSE_S * RATE))]
    for i, text in enumerate(PHRASES):
        if i:
            pieces.append(np.zeros(int(GAP_PAUSE_S * RATE)))
        pieces.append(speak(text))
    pieces.append(np.zeros(int(TAIL_PAUSE_S * RATE)))
    speech = np.concatenate(pieces)
    speech = np.pad(speech, (0, -len(speech) % FRAME))  # whole blocks
    speech *= 10.0 ** ((SPEECH_DBFS - active_level_db(speech)) / 20.0)

    n = len(speech)
    noise = pink_noise(n, rng)
    noise = noise / np.sqrt(np.mean(noise ** 2)) + 0.5 * fan_hum(n, rng)
    noise_db = SPEECH_DBFS - SNR_DB
    noise *= 10.0 ** (noise_db / 20.0) / np.sqrt(np.mean(noise ** 2))

    speech16, noise16 = to_s16(speech), to_s16(noise)
    if np.max(np.abs(speech16.astype(np.int32) + noise16)) >= 32767:
        sys.exit("make_test_fixture: the mixture clips")
    os.makedirs(args.out_dir, exist_ok=True)
    speech16.tofile(os.path.join(args.out_dir, "speech.s16"))
    noise16.tofile(os.path.join(args.out_dir, "noise.s16"))
    s, v = speech16 / 32768.0, noise16 / 32768.0
    print(f"{n / RATE:.2f} s; speech active level {active_level_db(s):.1f} dBFS, "
          f"noise {10 * np.log10(np.mean(v ** 2)):.1f} dBFS, peak of the mixture "
          f"{20 * np.log10(np.max(np.abs(s + v))):.1f} dBFS")


if __name__ == "__main__":
    main()
