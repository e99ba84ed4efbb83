"""Checks of the training code against the runtime it trains for.

Run: /usr/bin/python3 -m unittest discover -s tools/murlane/train -p 'test_*.py'
"""
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import dsp  # noqa: E402
import export  # noqa: E402
import mixer  # noqa: E402
import model  # noqa: E402
import runtime_ref  # noqa: E402
import train  # noqa: E402


class SignalProcessing(unittest.TestCase):
    def test_runtime_constants(self):
        self.assertEqual(dsp.erb_band_widths(48000, 960, 32, 2),
                         [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67])
        w = dsp.window()
        self.assertEqual((w[0], w[959], w[479], w[480]), (np.float32(4.2054917e-6),) * 2 + (np.float32(1.0),) * 2)
        self.assertEqual(dsp.wnorm(), np.float32(0.0010416667))
        self.assertEqual(dsp.compute_norm_alpha(48000, 480, 1.0), np.float32(0.99))
        self.assertAlmostEqual(float(dsp.init_erb_norm()[1]), -60.967743, places=5)
        self.assertAlmostEqual(float(dsp.init_unit_norm()[1]), 0.00099052629, places=9)

    def test_silent_first_frame_features(self):
        state = dsp.DspState()
        feat = state.erb_features(state.frame_analysis(np.zeros(480, np.float32)), dsp.compute_norm_alpha())
        self.assertAlmostEqual(float(feat[0]), -0.99, places=5)
        self.assertAlmostEqual(float(feat[31]), -0.2475, places=5)
        self.assertAlmostEqual(float(state.erb_norm_state[0]), -60.4, places=4)

    def test_vectorised_features_equal_frame_loop(self):
        rng = np.random.default_rng(3)
        x = (rng.normal(size=480 * 60) * np.linspace(0.001, 0.3, 480 * 60)).astype(np.float32)
        spec, fe, fs = dsp.features(x)
        state, alpha = dsp.DspState(), dsp.compute_norm_alpha()
        for t in range(60):
            s = state.frame_analysis(x[t * 480:(t + 1) * 480])
            np.testing.assert_allclose(s, spec[t], atol=1e-7)
            np.testing.assert_allclose(state.erb_features(s, alpha), fe[t], atol=2e-5)
            np.testing.assert_allclose(state.unit_norm(s[:96].copy(), alpha), fs[t], rtol=2e-5, atol=1e-6)

    def test_features_equal_the_cpp_runtime(self):
        # golden/murlane_features.f32: murcore's murlane_features over golden_input.signal()
        import golden_input
        golden = np.fromfile(os.path.join(os.path.dirname(__file__), "golden", "murlane_features.f32"), "<f4")
        golden = golden.reshape(-1, 32 + 2 * 96)
        x = golden_input.signal()
        _, fe, fs = dsp.features(x)
        np.testing.assert_allclose(fe, golden[:, :32], atol=5e-6)
        np.testing.assert_allclose(np.stack([fs.real, fs.imag], -1).reshape(-1, 192), golden[:, 32:], atol=5e-6)
        state, alpha = dsp.DspState(), dsp.compute_norm_alpha()
        for t in range(len(golden)):
            spec = state.frame_analysis(x[t * 480:(t + 1) * 480])
            np.testing.assert_allclose(state.erb_features(spec, alpha), golden[t, :32], atol=5e-6)

    def test_analysis_synthesis_round_trip(self):
        x = np.random.default_rng(4).normal(size=480 * 20).astype(np.float32)
        y = dsp.synthesis_frames(dsp.analysis_frames(x))
        np.testing.assert_allclose(y[480:], x[:-480], atol=1e-6)
        self.assertLess(np.abs(y[:480]).max(), 1e-6)


class FixedOutputs:
    """Stands in for the networks: given gains and coefficients, lsnr inside both stages."""

    def __init__(self, gains, coefs, lsnr=None):
        self.gains, self.coefs = gains, coefs
        self.lsnr = np.zeros(len(gains), np.float32) if lsnr is None else lsnr

    def __call__(self, feat_erb, feat_spec, bounds=None):
        t = len(feat_erb)
        return self.lsnr[:t], self.gains[:t], self.coefs[:t]


def random_outputs(seed, frames=40):
    """A noise signal and random gains and taps for it, as numpy arrays and as training tensors."""
    rng = np.random.default_rng(seed)
    x = (rng.normal(size=480 * frames) * 0.05).astype(np.float32)
    gains = rng.uniform(0, 1, (frames, 32)).astype(np.float32)
    coefs = (rng.normal(size=(frames, 96, 5)) + 1j * rng.normal(size=(frames, 96, 5))).astype(np.complex64) * 0.3
    spec = torch.from_numpy(dsp.analysis_frames(x))[None]
    m = torch.from_numpy(gains)[None, None]
    c = torch.view_as_real(torch.from_numpy(coefs)).reshape(1, frames, 96, 10)
    return x, gains, coefs, spec, m, c


class TrainingMatchesRuntime(unittest.TestCase):
    def assert_same_output(self, ref, enhanced):
        trained = dsp.synthesis_frames(enhanced)
        # the runtime synthesises frame t-2 at call t; its first two calls also deep-filter the
        # not-existing frames -2 and -1, whose overlap reaches into call 2, so compare from call 3
        np.testing.assert_allclose(ref[3 * 480:], trained[480:len(ref) - 2 * 480], atol=2e-6)

    def test_enhance_applies_outputs_two_frames_back_like_the_runtime(self):
        x, gains, coefs, spec, m, c = random_outputs(5)
        ref, _ = runtime_ref.process(x, FixedOutputs(gains, coefs))
        self.assert_same_output(ref, model.enhance(spec, m, c)[0].numpy())

    def test_soft_stage_decision_matches_the_runtime_when_sharp(self):
        # frames silenced, fully processed, band gains only and passed through, in runs
        x, gains, coefs, spec, m, c = random_outputs(6)
        lsnr = np.repeat(np.array([-14.0, 5.0, 25.0, 34.0, 5.0], np.float32), 8)
        ref, _ = runtime_ref.process(x, FixedOutputs(gains, coefs, lsnr))
        level = torch.from_numpy(lsnr)[None, :, None]
        gated = model.gate_like_runtime(model.enhance(spec, m, c), spec, m, level, sharpness=50.0)
        self.assert_same_output(ref, gated[0].numpy())


class Losses(unittest.TestCase):
    def test_gradients_stay_finite_where_output_and_target_are_all_but_silent(self):
        # speech and noise far below any real level in half the frames (a fade into digital silence)
        frames = 300
        torch.manual_seed(0)
        net = model.Murlane()
        spec = torch.randn(1, frames, dsp.N_FREQS, dtype=torch.complex64) * 1e-3
        spec[:, :150] = 1e-30
        batch = {"feat_erb": torch.randn(1, 1, frames, 32), "feat_spec": torch.randn(1, 2, frames, 96),
                 "noisy": spec, "clean": spec.clone(), "noise": torch.zeros_like(spec),
                 "band": torch.ones(1, dsp.N_FREQS), "scale": torch.ones(1)}
        parts = train.losses(batch, *net(batch["feat_erb"], batch["feat_spec"]))
        sum(parts.values()).backward()
        for name, p in net.named_parameters():
            self.assertTrue(torch.isfinite(p.grad).all(), name)


    def test_onsets_and_noise_only_frames_follow_the_clean_level(self):
        # 30 frames of silence, 20 of speech, 5 of silence (too short a gap for a new onset), 20 of speech
        level = torch.zeros(1, 80)
        level[:, 30:50] = 1.0
        level[:, 55:75] = 1.0
        level[:, 40] = 1e-2      # a quiet speech frame: still speech (within 30 dB)
        speech, onset, pause = train.frame_classes(level)
        self.assertTrue(speech[0, 30:50].all() and speech[0, 55:75].all() and not speech[0, :30].any())
        self.assertEqual(torch.nonzero(onset[0])[:, 0].tolist(), list(range(30, 30 + train.ONSET_FRAMES)))
        self.assertTrue(pause[0, :30].all() and not pause[0, 30:50].any())

    def test_speech_under_the_silence_threshold_costs_and_above_it_does_not(self):
        frames = 60
        spec = torch.zeros(1, frames, dsp.N_FREQS, dtype=torch.complex64)
        spec[:, 20:] = 1e-2
        batch = {"noisy": spec * 2, "clean": spec, "noise": spec.clone(), "band": torch.ones(1, dsp.N_FREQS),
                 "scale": torch.ones(1)}
        m = torch.full((1, 1, frames, dsp.NB_ERB), 0.5)
        coefs = torch.zeros(1, frames, dsp.NB_DF, dsp.DF_ORDER * 2)
        for level, costs in ((-14.0, True), (0.0, False)):
            parts = train.losses(batch, m, coefs, torch.full((1, frames, 1), level))
            self.assertEqual(bool(parts["gate"] > 0), costs, level)
            self.assertEqual(bool(parts["silenced"] > 0.5), costs, level)


class Mixtures(unittest.TestCase):
    def test_every_noise_kind_is_finite_and_examples_repeat_for_a_seed(self):
        rng = np.random.default_rng(3)
        for kind in (mixer.colored_noise, mixer.hum, mixer.fan, mixer.clicks, mixer.keyboard, mixer.rumble,
                     mixer.rain, mixer.wind, mixer.clatter):
            x = kind(rng, 2 * mixer.SR)
            self.assertTrue(np.isfinite(x).all() and x.std() > 0, kind.__name__)
        mix = mixer.Mixer(seconds=1.0)
        mix.noise_variety = True
        examples = []
        for _ in range(2):
            mix.reseed([11, 4])
            examples.append(mix.sample())
        for a, b in zip(*examples):
            np.testing.assert_array_equal(a, b)
        self.assertTrue(all(np.isfinite(a).all() for a in examples[0][:3]))


class Export(unittest.TestCase):
    def test_exported_networks_stream_and_use_only_engine_operators(self):
        torch.manual_seed(0)
        net = model.Murlane().eval()
        for mod in net.modules():
            if isinstance(mod, torch.nn.BatchNorm2d):
                mod.running_mean.normal_()
                mod.running_var.uniform_(0.5, 2)
        with tempfile.TemporaryDirectory() as d:
            report = export.export(net, d, frames=8)
            self.assertEqual(sorted(os.listdir(d)), ["config.ini", "df_dec.onnx", "enc.onnx", "erb_dec.onnx"])
            import onnx
            enc = onnx.load(os.path.join(d, "enc.onnx"))
            self.assertEqual(enc.ir_version, 7)
            self.assertEqual([i.name for i in enc.graph.input], ["feat_erb", "feat_spec"])
            self.assertEqual([o.name for o in enc.graph.output], ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"])
            self.assertEqual(enc.graph.input[0].type.tensor_type.shape.dim[2].dim_param, "S")
        for params, ops, diff, stream in report.values():
            self.assertTrue(set(ops) <= export.ALLOWED_OPS)

    def test_networks_rebuilt_from_their_export_give_the_same_outputs(self):
        import from_onnx
        torch.manual_seed(1)
        net = model.Murlane(16, 32).eval()
        for mod in net.modules():
            if isinstance(mod, torch.nn.BatchNorm2d):
                mod.running_mean.normal_()
                mod.running_var.uniform_(0.5, 2)
                mod.weight.data.uniform_(0.5, 1.5)
                mod.bias.data.normal_()
        with tempfile.TemporaryDirectory() as d:
            export.export(net, d, frames=4)
            rebuilt, ch, hidden = from_onnx.load_networks(d)
            self.assertEqual((ch, hidden), (16, 32))
            diffs = from_onnx.check(rebuilt, d, frames=10)
        self.assertLess(max(diffs.values()), 1e-4, diffs)
        rebuilt.train()   # frozen normalisations stay on their folded statistics
        self.assertFalse(any(m.training for m in rebuilt.modules() if isinstance(m, torch.nn.BatchNorm2d)))

    def test_streaming_check_rejects_look_ahead(self):
        class Peek(torch.nn.Module):
            def forward(self, emb, c0):  # uses the next frame: not streamable
                return torch.nn.functional.pad(emb[:, 1:], (0, 0, 0, 1))[:, :, :960].reshape(1, -1, 96, 10) + c0.sum() * 0

        frames = 6
        feeds = {k: np.random.default_rng(1).normal(size=s).astype(np.float32)
                 for k, s in export.input_shapes(frames).items() if k in ("emb", "c0")}
        feeds["emb"] = np.random.default_rng(2).normal(size=(1, frames, 1024)).astype(np.float32)
        args = tuple(torch.from_numpy(feeds[k]) for k in ("emb", "c0"))
        with torch.no_grad():
            ref = [Peek()(*args).numpy()]
        import io
        import onnx
        buf = io.BytesIO()
        torch.onnx.export(Peek(), args, buf, opset_version=12, input_names=["emb", "c0"], output_names=["coefs"],
                          dynamic_axes={"emb": {1: "S"}, "c0": {2: "S"}, "coefs": {1: "S"}})
        with self.assertRaises(SystemExit):
            export.check_streaming(onnx.load_from_string(buf.getvalue()), "df_dec", ref, feeds, frames)


if __name__ == "__main__":
    unittest.main()
