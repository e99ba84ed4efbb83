"""Held-out evaluation: mixtures at 0, 5, 10 and 15 dB, scored for the noisy input and each denoiser.

Figures per SNR: SI-SDR and its improvement over the noisy input; the share of speech frames
(10 ms, within 30 dB of the utterance's active level) the output leaves in exact zeros; the speech
onsets (speech after 200 ms without any, the first of an utterance included) whose first 50 ms
hold a 10 ms output frame of exact zeros where the clean speech is not; the level of those 50 ms against the clean reference
(median and worst over onsets); attenuation (noisy against output energy) in speech pauses (frames
40 dB under the active level between the first and the last speech frame) and before and after
the speech (medians over mixtures; an output of exact zeros counts 100 dB). A second table gives
per noise kind the mean SI-SDR improvement and the median attenuation outside speech, so that a
kind made worse than the input shows. The clean speech is the corpus clip within the speech band
(mixer.without_rumble): some held-out recordings carry rumble below 50 Hz, which a denoiser should
remove and must not be scored against.

Denoisers:
  --onnx DIR          the Python reference of the Murlane runtime over DIR's three networks
  --checkpoint FILE   the same reference with the torch model of a training checkpoint (faster)
  --command NAME=LATENCY=CMD   any program that reads {in} and writes {out} (48 kHz mono raw
                      little-endian f32), e.g. the C++ back ends:
                      --command "suppressor (C++)=480=build/engine/denoise_file rnnoise {in} {out}"
                      LATENCY in samples
Mixtures: --split held-out (default: held-out speakers and noise files, never in training) or
--split val (the validation speakers over training noise files: for choosing checkpoints);
--seed draws another set.
Usage: /usr/bin/python3 tools/murlane/train/evaluate.py --onnx tools/out/model [--per-snr 36] [--seed 77]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(__file__))
import corpus  # noqa: E402
import dsp  # noqa: E402
import mixer  # noqa: E402
import runtime_ref  # noqa: E402

SR = dsp.SR
SNRS = (0, 5, 10, 15)
PAD = int(0.6 * SR)
ONSET = int(0.05 * SR)


def held_out_mixtures(per_snr, seed=77, split=True):
    """(snr, noisy, clean, noise kind) tuples from held-out (or validation) speakers and noise files.

    A noise is drawn per kind first (each held-out corpus recording is a kind of its own, each extra
    kind one), so that every kind appears about equally often."""
    mix = mixer.Mixer(held_out=split)
    if not mix.extra:
        print(f"note: no extra noise kinds in {corpus.EXTRA_NOISE_ROOT} (extra_noise.py builds them): "
              "the mixtures differ from the documented draw", file=sys.stderr)
    files = len(mix.noise)
    kinds = len({k for _, _, k in mix.extra})
    mix.extra_share = kinds / (kinds + files) if split is True else (0.4 if mix.extra else 0.0)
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
            out.append((snr, (clean + noise).astype(np.float32), clean.astype(np.float32), mix.last_noise_kind))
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


FRAME = 480
GAP_FRAMES = 20        # 200 ms without speech before an onset
CAP_DB = 100.0


def level_db(num, den):
    return float(np.clip(10 * np.log10((num + 1e-30) / (den + 1e-30)), -CAP_DB, CAP_DB))


def score(out, noisy, clean, delay_frames=0):
    """Figures of one output against its clean reference; see the module's description.

    delay_frames: the method's latency in frames, to find the input hop that made each output
    frame (for the onsets cut where that input was quieter than the runtime's silence level)."""
    n = len(clean) // FRAME * FRAME
    out, noisy, clean = out[:n], noisy[:n], clean[:n]
    blocks = lambda x: x.reshape(-1, FRAME)
    e_clean = np.mean(blocks(clean) ** 2, axis=1)
    act = mixer.active_rms(clean) ** 2
    speech = e_clean > act * 1e-3
    quiet = e_clean < act * 1e-4
    zero = ~blocks(out).any(axis=1)
    idx = np.nonzero(speech)[0]
    first, last = (idx[0], idx[-1]) if len(idx) else (len(speech), -1)
    onsets = [i for i in idx if not speech[max(0, i - GAP_FRAMES):i].any()]
    e_in = np.mean(blocks(noisy) ** 2, axis=1)
    quiet_input = np.zeros_like(zero)
    quiet_input[:len(zero) - delay_frames] = e_in[delay_frames:] < runtime_ref.SILENT_MEAN_SQUARE
    onset_levels, onsets_cut, cut_at_quiet_input = [], 0, 0
    w = ONSET // FRAME
    for i in onsets:
        seg = slice(i * FRAME, i * FRAME + ONSET)
        onset_levels.append(level_db(np.sum(out[seg] ** 2), np.sum(clean[seg] ** 2)))
        cut = zero[i:i + w] & (e_clean[i:i + w] > 0)
        onsets_cut += bool(cut.any())
        cut_at_quiet_input += bool(cut.any() and quiet_input[i:i + w][cut].all())

    def atten(mask):
        if not mask.any():
            return np.nan
        return level_db(np.sum(blocks(noisy)[mask] ** 2), np.sum(blocks(out)[mask] ** 2))

    frames = np.arange(len(speech))
    pauses = quiet & (frames > first) & (frames < last)
    outside = quiet & ((frames < first - 2) | (frames > last + 2))
    return {
        "si_sdr": si_sdr(out, clean),
        "zero_speech": float(np.sum(zero & speech)), "speech_frames": float(np.sum(speech)),
        "onset_levels": onset_levels, "onsets": len(onsets), "onsets_cut": onsets_cut,
        "cut_at_quiet_input": cut_at_quiet_input, "zero_speech_at_quiet_input": float(np.sum(zero & speech & quiet_input)),
        "pause_atten": atten(pauses), "outside_atten": atten(outside), "nonspeech_atten": atten(quiet),
    }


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


def _median(values):
    values = [v for v in values if not np.isnan(v)]
    return float(np.median(values)) if values else float("nan")


def summary_row(name, snr, rows):
    imp = np.mean([r["si_sdr"] - r["base"] for r in rows])
    sdr = np.mean([r["si_sdr"] for r in rows])
    zero = 100 * sum(r["zero_speech"] for r in rows) / max(1, sum(r["speech_frames"] for r in rows))
    onsets = sum(r["onsets"] for r in rows)
    cut = sum(r["onsets_cut"] for r in rows)
    levels = [v for r in rows for v in r["onset_levels"]]
    return (f"| {name} | {snr} | {sdr:.2f} | {imp:.2f} | {zero:.2f} | {cut}/{onsets} | {_median(levels):.1f} | "
            f"{min(levels) if levels else float('nan'):.1f} | {_median([r['pause_atten'] for r in rows]):.1f} | "
            f"{_median([r['outside_atten'] for r in rows]):.1f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx")
    ap.add_argument("--checkpoint")
    ap.add_argument("--command", action="append", default=[])
    ap.add_argument("--per-snr", type=int, default=36)
    ap.add_argument("--seed", type=int, default=77)
    ap.add_argument("--split", choices=("held-out", "val"), default="held-out")
    ap.add_argument("--limit-db", type=float, default=100.0)
    ap.add_argument("--save", help="folder for a few example wav files")
    ap.add_argument("--jobs", type=int, default=1, help="commands run this many at a time")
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
    data = held_out_mixtures(args.per_snr, args.seed, True if args.split == "held-out" else "val")
    for spec in args.command:
        name, latency, cmd = spec.split("=", 2)
        # the program runs over all mixtures up front, several at a time
        with ThreadPoolExecutor(max(1, args.jobs)) as pool:
            outs = list(pool.map(lambda d, c=cmd: run_command(c, d[1]), data))
        methods[name] = (int(latency), lambda x, o=iter(outs): next(o))
    rows = {}
    for i, (snr, noisy, clean, kind) in enumerate(data):
        base = score(noisy, noisy, clean)
        base["base"] = base["si_sdr"]
        base["kind"] = kind
        rows.setdefault("noisy input", []).append((snr, base))
        for name, (latency, fn) in methods.items():
            y = aligned(fn(noisy), latency, len(noisy))
            s = score(y, noisy, clean, latency // FRAME)
            s["base"], s["kind"] = base["si_sdr"], kind
            rows.setdefault(name, []).append((snr, s))
            if args.save and i % args.per_snr == 0:
                os.makedirs(args.save, exist_ok=True)
                tag = f"snr{snr:02d}_{i:03d}"
                sf.write(os.path.join(args.save, tag + "_noisy.wav"), noisy, SR)
                sf.write(os.path.join(args.save, tag + "_clean.wav"), clean, SR)
                sf.write(os.path.join(args.save, tag + "_" + name.split()[0].lower() + ".wav"), y, SR)

    print(f"{args.split} mixtures: {args.per_snr} per SNR, seed {args.seed}, attenuation limit {args.limit_db:g} dB")
    print("| method | SNR (dB) | SI-SDR (dB) | SI-SDR improvement (dB) | speech frames exactly zero (%) | "
          "onsets cut to silence | onset level, median (dB) | onset level, worst (dB) | "
          "pause attenuation, median (dB) | before/after speech, median (dB) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, got in rows.items():
        for snr in SNRS:
            print(summary_row(name, snr, [r for s, r in got if s == snr]))
        print(summary_row(name, "all", [r for _, r in got]))
    silenced = {name: (sum(r["onsets_cut"] for _, r in got), sum(r["zero_speech"] for _, r in got))
                for name, got in rows.items()}
    if any(cut or zero for cut, zero in silenced.values()):
        print()
        print("Of the onsets cut and the speech frames exactly zero, those that came from an input hop under "
              f"the runtime's silence level (mean square {runtime_ref.SILENT_MEAN_SQUARE:g}):")
    for name, got in rows.items():
        cut, zero = silenced[name]
        if cut or zero:
            print(f"- {name}: onsets {sum(r['cut_at_quiet_input'] for _, r in got)} of {cut}, "
                  f"speech frames {sum(r['zero_speech_at_quiet_input'] for _, r in got):.0f} of {zero:.0f}")
    kinds = sorted({r["kind"] for _, r in rows["noisy input"]})
    print()
    print("| method | noise kind | mixtures | SI-SDR improvement, mean (dB) | SI-SDR improvement, worst (dB) | "
          "attenuation outside speech, median (dB) |")
    print("|---|---|---|---|---|---|")
    for name, got in rows.items():
        if name == "noisy input":
            continue
        for kind in kinds:
            rs = [r for _, r in got if r["kind"] == kind]
            imps = [r["si_sdr"] - r["base"] for r in rs]
            print(f"| {name} | {kind} | {len(rs)} | {np.mean(imps):.2f} | {min(imps):.2f} | "
                  f"{_median([r['nonspeech_atten'] for r in rs]):.1f} |")


if __name__ == "__main__":
    main()
