"""Held-out evaluation of the speaker model the way Voice Lock uses it.

    /usr/bin/python3 tools/speaker/evaluate.py engine/models/speaker_resnet34.onnx \
        --checkpoint tools/out/speaker/run/model_00500.pt

For every held-out speaker (never seen in training), the first half of their speech (at most 15 s)
is the enrolment: cut into 1.5 s segments, embedded and combined into a voiceprint exactly as
enrolment does, with its self-similarity statistics and the thresholds they give. The rest is cut
into 1.5 s windows every second, as the Voice Lock worker judges live speech. Each window is
compared with its own speaker's voiceprint (owner trials) and with every other held-out
speaker's voiceprint (foreign trials), clean and with held-out noises mixed in at 20, 10 and
5 dB. Audio goes 16 kHz -> 48 kHz -> the program's features (fbank.py, equal to the C++) ->
the network (the checkpoint's folded torch graph, which the C++ test shows equal to the ONNX
file through the project's engine).

Printed: equal error rates (window against voiceprint, and window against window), the owner and
foreign similarity distributions, and what the derived thresholds decide.
"""
import argparse
import hashlib
import os
import sys

import numpy as np
import torch
from scipy.signal import resample_poly

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import export  # noqa: E402
import fbank  # noqa: E402
from metrics import eer  # noqa: E402

WINDOW = 24000        # 1.5 s at 16 kHz
HOP = 16000           # a judgement every further second of speech
ENROL_MAX = 15 * 16000


def unit(v):
    return v / max(np.linalg.norm(v), 1e-9)


def from_embeddings(embs):
    """The enrolment's combination: reference direction, self-similarity mean and std."""
    embs = np.asarray(embs, np.float32)
    total = embs.sum(0)
    ref = unit(total)
    if len(embs) < 2:
        return ref, None, None
    s = np.array([float(e @ unit(total - e)) for e in embs], np.float32)
    mean = np.float32(s.mean())
    return ref, mean, np.float32(np.sqrt(((s - mean) ** 2).mean()))


def thresholds(mean, std):
    if mean is None or std is None:
        return 0.45, 0.35
    op = 0.45
    if np.isfinite(mean):
        margin = max(2 * max(0.0 if np.isnan(std) else float(std), 0.0), 0.2)
        op = min(max(float(mean) - margin, 0.4), 0.7)
    return op, op - 0.1


class Embedder:
    def __init__(self, checkpoint):
        torch.set_num_threads(3)
        self.net = export.load(checkpoint)

    def __call__(self, x16):
        x48 = resample_poly(x16, 3, 1).astype(np.float32)
        f = fbank.features_48k(x48)
        with torch.no_grad():
            e = self.net(torch.from_numpy(f)[None])[0].numpy()
        return unit(e)


def mix(rng, x, noises, snr_db):
    if snr_db is None:
        return x
    _, n = noises[rng.integers(len(noises))]
    s = rng.integers(0, len(n) - len(x))
    return (x + n[s:s + len(x)] * np.std(x) * 10 ** (-snr_db / 20)).astype(np.float32)


def describe(v):
    p = np.percentile(v, [5, 50, 95])
    return f"{np.mean(v):.3f} ± {np.std(v):.3f} (5 % {p[0]:.3f}, median {p[1]:.3f}, 95 % {p[2]:.3f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("onnx")
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()

    digest = hashlib.sha256(open(args.onnx, "rb").read()).hexdigest()
    embed = Embedder(args.checkpoint)
    _, test = data.split()
    noises = data.load_noises(True)
    speakers = sorted(test)

    prints, windows = {}, {}
    for spk in speakers:
        x = np.concatenate(test[spk])
        enrol_len = min(ENROL_MAX, len(x) // 2) // WINDOW * WINDOW
        segs = [x[i:i + WINDOW] for i in range(0, enrol_len, WINDOW)]
        ref, mean, std = from_embeddings([embed(s) for s in segs])
        prints[spk] = (ref, mean, std, len(segs))
        rest = x[enrol_len:]
        windows[spk] = [rest[i:i + WINDOW] for i in range(0, len(rest) - WINDOW + 1, HOP)]

    print(f"model {args.onnx} sha256 {digest}")
    print(f"{len(speakers)} held-out speakers, {sum(len(w) for w in windows.values())} test windows of 1.5 s, "
          f"{sum(p[3] for p in prints.values())} enrolment segments\n")
    print("| condition | EER window vs voiceprint | EER window vs window | owner similarity | foreign similarity |"
          " owner windows >= open | owner windows < close | foreign windows < close | foreign windows >= open |"
          " owners ever published Foreign |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, snr in (("clean", None), ("noise 20 dB", 20), ("noise 10 dB", 10), ("noise 5 dB", 5)):
        rng = np.random.default_rng(args.seed)
        embs = {s: [embed(mix(rng, w, noises, snr)) for w in windows[s]] for s in speakers}
        owner, foreign = [], []
        acc_o = rej_o = rej_f = acc_f = n_o = n_f = 0
        locked_out = 0
        for s in speakers:
            ref, mean, std, _ = prints[s]
            op, cl = thresholds(mean, std)
            run = 0
            published_foreign = False
            for e in embs[s]:
                sim = float(e @ ref)
                owner.append(sim)
                n_o += 1
                acc_o += sim >= op
                if sim < cl:
                    rej_o += 1
                    run += 1
                    published_foreign |= run >= 2
                elif sim >= op:
                    run = 0
            locked_out += published_foreign
            for t in speakers:
                if t == s:
                    continue
                for e in embs[t]:
                    sim = float(e @ ref)
                    foreign.append(sim)
                    n_f += 1
                    rej_f += sim < cl
                    acc_f += sim >= op
        all_e = np.array([e for s in speakers for e in embs[s]])
        labels = np.array([k for k, s in enumerate(speakers) for _ in embs[s]])
        sim = all_e @ all_e.T
        iu = np.triu_indices(len(labels), 1)
        same = labels[iu[0]] == labels[iu[1]]
        pair = eer(sim[iu][same], sim[iu][~same])
        print(f"| {name} | {100 * eer(owner, foreign):.1f} % | {100 * pair:.1f} % | {describe(owner)} | "
              f"{describe(foreign)} | {100 * acc_o / n_o:.1f} % | {100 * rej_o / n_o:.1f} % | "
              f"{100 * rej_f / n_f:.1f} % | {100 * acc_f / n_f:.1f} % | {locked_out} of {len(speakers)} |", flush=True)

    print("\nEnrolments (speaker: segments, self-similarity mean / std -> open / close):")
    for s in speakers:
        ref, mean, std, n = prints[s]
        op, cl = thresholds(mean, std)
        print(f"  {s}: {n}, {mean:.3f} / {std:.3f} -> {op:.2f} / {cl:.2f}")


if __name__ == "__main__":
    main()
