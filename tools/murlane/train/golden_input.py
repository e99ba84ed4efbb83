"""Deterministic test signal for comparing features with the C++ runtime (no random generator).

    /usr/bin/python3 golden_input.py OUT.f32     # then: build/murcore/murlane_features OUT.f32 features.f32
"""
import sys

import numpy as np

FRAMES = 40


def signal():
    n = np.arange(FRAMES * 480, dtype=np.float64)
    t = n / 48000
    # integer LCG noise: the same bits on every platform and numpy version
    state = np.uint64(12345)
    noise = np.empty(len(n))
    for i in range(len(n)):
        state = np.uint64((int(state) * 6364136223846793005 + 1442695040888963407) % (1 << 64))
        noise[i] = (int(state) >> 11) / float(1 << 53) - 0.5
    env = 10 ** (np.linspace(-60, -6, len(n)) / 20)          # rises from -60 to -6 dBFS
    x = env * (0.6 * np.sin(2 * np.pi * (200 + 3000 * t) * t) + 0.3 * np.sin(2 * np.pi * 4321 * t) + 0.5 * noise)
    x[480 * 5:480 * 7] = 0.0                                   # two all-zero frames
    return x.astype(np.float32)


if __name__ == "__main__":
    signal().astype("<f4").tofile(sys.argv[1])
