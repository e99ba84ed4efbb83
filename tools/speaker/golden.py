"""The fixed test signal shared with the C++ tests, and its features from the Python reference.

    /usr/bin/python3 tools/speaker/golden.py engine/tests/data/voicelock

writes `features.f32` (148 x 80 little-endian floats) for `signal()`; export.py adds the
network's embedding of the same features (`embedding.f32`). The C++ test makes the same signal
(engine/tests/voicelock_features_test.cpp) and must agree within 1e-4.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fbank  # noqa: E402

SAMPLES = 72001          # 24000 samples at 16 kHz, 148 frames; one sample left over


def signal():
    """Chirp, tone and integer-LCG noise under a rising envelope, with 50 ms of digital silence."""
    n = np.arange(SAMPLES, dtype=np.float64)
    t = n / 48000
    state = 12345
    noise = np.empty(SAMPLES)
    for i in range(SAMPLES):
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        noise[i] = (state >> 11) / float(1 << 53) - 0.5
    env = 10 ** ((-50 + 44 * n / SAMPLES) / 20)
    x = env * (0.6 * np.sin(2 * np.pi * (150 + 1500 * t) * t) + 0.3 * np.sin(2 * np.pi * 2345 * t) + 0.5 * noise)
    x[24000:26400] = 0.0
    return x.astype(np.float32)


def features():
    return fbank.features_48k(signal())


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    f = features()
    assert f.shape == (148, 80), f.shape
    f.astype("<f4").tofile(os.path.join(out, "features.f32"))
    print("features", f.shape, "range", f.min(), f.max())
