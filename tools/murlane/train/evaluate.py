"""Held-out evaluation: mixtures at 0, 5, 10 and 15 dB, scored for the noisy input and each denoiser.

Figures per SNR: SI-SDR and its improvement over the noisy input, attenuation in speech pauses
(output energy against input energy where the clean reference is silent), and the level of speech
onsets (first 50 ms of each utterance, enhanced against clean, energies pooled over the utterances).
The clean speech is the corpus clip within the speech band (mixer.without_rumble): some held-out
recordings carry rumble below 50 Hz, which a denoiser should remove and must not be scored against.

Denoisers:
  --onnx DIR          the Python reference of the Murlane runtime over DIR's three networks
  --checkpoint FILE   the same reference with the torch model of a training checkpoint (faster)
  --command NAME=LATENCY=CMD   any program that reads {in} and writes {out} (48 kHz mono raw
                      little-endian f32), e.g. the C++ back ends:
                      --command "suppressor (C++)=480=build/engine/denoise_file rnnoise {in} {out}"
                      LATENCY in samples
Usage: /usr/bin/python3 tools/murlane/train/evaluate.py --onnx tools/out/model [--per-snr 16]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(__file__))
import dsp  # noqa: E402
import mixer  # noqa: E402
import runtime_ref  # noqa: E402

SR = dsp.SR
SNRS = (0, 5, 10, 15)
PAD = int(0.6 * SR)
ONSET = int(0.05 * SR)


def held_out_mixtures(per_snr, seed=77):
    """(snr, noisy, clean, onset sample) tuples from held-out speakers and held-out noise files."""
    mix = mixer.Mixer(held_out=True)
    rng = np.random.default_rng(seed)
    out = []
    for snr in SNRS:
        for _ in range(per_snr):
            clip = mix.speech[rng.integers(len(mix.speech))]
            speech = mixer.resample(mix.speech_audio(clip), clip.rate, SR)
            speech = speech[:int(6 * SR)]
            clean = np.concatenate([np.zeros(PAD, np.float32), speech, np.zeros(PAD, np.float32)])
            clean = clean[:len(clean) // dsp.HOP_SIZE * dsp.HOP_SIZE]
            mix.n = len(clean)
            mix.rng = rng
            noise = mix.noise_file()
            level = rng.uniform(-40, -20)
            clean = clean / mixer.active_rms(clean) * mixer.db_to_lin(level)
            noise = noise / np.sqrt(np.mean(noise ** 2) + 1e-20) * mixer.db_to_lin(level - snr)
            onset = PAD + first_active(speech)
            out.append((snr, (clean + noise).astype(np.float32), clean.astype(np.float32), onset))
    return out


def first_active(x, frame=240):
    """Start of the first 5 ms frame within 20 dB of the utterance's active level."""
    n = len(x) // frame
    e = np.mean(x[:n * frame].reshape(n, frame) ** 2, axis=1)
    above = np.nonzero(e > mixer.active_rms(x) ** 2 * 1e-2)[0]
    return int(above[0] * frame) if len(above) else 0


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-20)
    target = a * ref
    return 10 * np.log10(np.sum(target ** 2) / (np.sum((est - target) ** 2) + 1e-20) + 1e-20)


def pause_mask(clean, frame=480):
    """Frames where the clean reference is at least 40 dB below its active level."""
    n = len(clean) // frame
    e = np.mean(clean[:n * frame].reshape(n, frame) ** 2, axis=1)
    return e < mixer.active_rms(clean) ** 2 * 1e-4


def score(out, noisy, clean, onset):
    n = len(clean) // 480 * 480
    out, noisy, clean = out[:n], noisy[:n], clean[:n]
    pm = pause_mask(clean)
    frames = lambda x: x.reshape(-1, 480)[pm]
    atten = 10 * np.log10(np.sum(frames(noisy) ** 2) / (np.sum(frames(out) ** 2) + 1e-20) + 1e-20) if pm.any() else np.nan
    seg = slice(onset, onset + ONSET)
    return si_sdr(out, clean), atten, float(np.sum(out[seg] ** 2)), float(np.sum(clean[seg] ** 2))


def aligned(out, latency, n):
    y = out[latency:]
    return np.pad(y, (0, max(0, n - len(y))))[:n]


def run_command(cmd, noisy):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.f32"), os.path.join(d, "out.f32")
        noisy.astype("<f4").tofile(src)
        subprocess.run(cmd.format(**{"in": shlex.quote(src), "out": shlex.quote(dst)}), shell=True, check=True,
                       stderr=subprocess.DEVNULL)
        return np.fromfile(dst, "<f4")


def summary_row(name, snr, v):
    """Means of SI-SDR, its improvement and pause attenuation; the onset level pools the onset
    energies of all utterances, so one utterance whose onset is silenced cannot dominate."""
    m = np.nanmean(v, axis=0)
    onset_db = 10 * np.log10((v[:, 2].sum() + 1e-20) / (v[:, 3].sum() + 1e-20))
    return f"| {name} | {snr} | {m[0]:.2f} | {m[4]:.2f} | {m[1]:.1f} | {onset_db:.2f} |"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx")
    ap.add_argument("--checkpoint")
    ap.add_argument("--command", action="append", default=[])
    ap.add_argument("--per-snr", type=int, default=16)
    ap.add_argument("--limit-db", type=float, default=100.0)
    ap.add_argument("--save", help="folder for a few example wav files")
    args = ap.parse_args()

    methods = {}
    if args.onnx:
        nets = runtime_ref.Networks(args.onnx)
        methods["Murlane (ONNX, Python runtime)"] = (runtime_ref.LATENCY, lambda x: runtime_ref.process(x, nets, args.limit_db)[0])
    if args.checkpoint:
        import torch
        torch.set_num_threads(2)
        import export
        tn = runtime_ref.TorchNetworks(export.load_net(args.checkpoint))
        methods["Murlane (checkpoint)"] = (runtime_ref.LATENCY, lambda x: runtime_ref.process(x, tn, args.limit_db)[0])
    for spec in args.command:
        name, latency, cmd = spec.split("=", 2)
        methods[name] = (int(latency), lambda x, c=cmd: run_command(c, x))

    data = held_out_mixtures(args.per_snr)
    rows = {}
    for i, (snr, noisy, clean, onset) in enumerate(data):
        base = score(noisy, noisy, clean, onset)
        rows.setdefault(("noisy input", snr), []).append(base + (0.0,))
        for name, (latency, fn) in methods.items():
            y = aligned(fn(noisy), latency, len(noisy))
            s = score(y, noisy, clean, onset)
            rows.setdefault((name, snr), []).append(s + (s[0] - base[0],))
            if args.save and i % args.per_snr == 0:
                os.makedirs(args.save, exist_ok=True)
                tag = f"snr{snr:02d}_{i:03d}"
                sf.write(os.path.join(args.save, tag + "_noisy.wav"), noisy, SR)
                sf.write(os.path.join(args.save, tag + "_clean.wav"), clean, SR)
                sf.write(os.path.join(args.save, tag + "_" + name.split()[0].lower() + ".wav"), y, SR)

    print(f"held-out mixtures: {args.per_snr} per SNR, attenuation limit {args.limit_db:g} dB")
    print("| method | SNR (dB) | SI-SDR (dB) | SI-SDR improvement (dB) | pause attenuation (dB) | onset level vs clean (dB) |")
    print("|---|---|---|---|---|---|")
    names = ["noisy input"] + list(methods)
    for name in names:
        allv = []
        for snr in SNRS:
            v = np.array(rows[(name, snr)], dtype=np.float64)
            allv.append(v)
            print(summary_row(name, snr, v))
        print(summary_row(name, "mean", np.concatenate(allv)))


if __name__ == "__main__":
    main()
