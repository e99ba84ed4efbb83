"""Writes the golden feature vectors that the C++ feature-parity test compares against.

The signal is synthetic and defined identically in platform/rnnoise/tests/feature_parity_test.cpp:
a gliding 12-harmonic voice switched on and off at 2.5 Hz over deterministic white noise.
Usage: /usr/bin/python3 tools/rnnoise/golden.py [--check]
"""
import os
import sys

try:
    import numpy as np
except ImportError:  # the check is skipped where the training tools are not installed
    sys.exit(77)

sys.path.insert(0, os.path.dirname(__file__))
import features  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
GOLDEN = os.path.join(ROOT, 'platform', 'rnnoise', 'tests', 'data', 'feature_golden.f32')


def synthetic_signal(samples=48000):
    t = np.arange(samples) / 48000.0
    phase = 2.0 * np.pi * (120.0 * t + 50.0 * t * t)
    env = 0.5 - 0.5 * np.cos(2.0 * np.pi * 2.5 * t)
    voiced = sum(np.sin(h * phase) / h for h in range(1, 13))
    state = 12345
    noise = np.empty(samples)
    for i in range(samples):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        noise[i] = (state >> 8) / 16777216.0 - 0.5
    return (8000.0 * env * voiced + 2000.0 * noise).astype(np.float32)


def main():
    f = features.analyse(synthetic_signal())['features'].astype(np.float32)
    if '--check' in sys.argv:
        ref = np.fromfile(GOLDEN, dtype='<f4').reshape(-1, features.FEATURES)
        err = np.abs(ref - f).max()
        print(f'max difference to committed golden vectors: {err:.3g}')
        sys.exit(0 if err < 1e-5 else 1)
    os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
    f.astype('<f4').tofile(GOLDEN)
    print(f'wrote {GOLDEN}: {f.shape[0]} frames x {f.shape[1]} features')


if __name__ == '__main__':
    main()
