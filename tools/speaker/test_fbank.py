"""Checks of the training code's features (python3 -m unittest discover -s tools/speaker -p 'test_*.py')."""
import os
import unittest

import numpy as np
import torch

import fbank
import golden

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../engine/tests/data/voicelock")


class FbankTest(unittest.TestCase):
    def test_reference_reproduces_the_committed_golden_features(self):
        expected = np.fromfile(os.path.join(DATA, "features.f32"), "<f4").reshape(-1, 80)
        self.assertLess(np.abs(golden.features() - expected).max(), 1e-5)

    def test_training_features_follow_the_reference(self):
        x16 = fbank.decimate_to_16k(golden.signal())
        ref = fbank.log_mel_fbank(x16)
        fast = fbank.TorchFbank(with_decimation=False)(torch.from_numpy(x16)[None])[0].numpy()
        self.assertEqual(fast.shape, ref.shape)
        self.assertLess(np.abs(fast - ref).max(), 5e-3)  # float rounding of another transform

    def test_band_edges(self):
        bands = fbank.mel_bands()
        self.assertEqual([j for j, _ in bands[0]], [1, 2])
        self.assertEqual([j for j, _ in bands[79]], list(range(240, 256)))
        self.assertEqual(fbank.log_mel_fbank(np.zeros(399, np.float32)).shape, (0, 80))
        self.assertEqual(fbank.log_mel_fbank(np.zeros(560, np.float32)).shape, (2, 80))


if __name__ == "__main__":
    unittest.main()
