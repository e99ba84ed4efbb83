"""Trains the speaker-embedding network on the corpus's training speakers.

    /usr/bin/python3 tools/speaker/train.py --out tools/out/speaker/run --steps 3000

Fixed seed; torch runs on --threads threads and one worker process prepares the batches.
Checkpoints every 250 steps (`ckpt.pt`, `--resume` continues from it); every 500 steps the log
shows the equal error rate between clean 1.5 s windows of the held-out speakers.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import fbank  # noqa: E402
import model  # noqa: E402
from metrics import eer  # noqa: E402


class Batches(torch.utils.data.IterableDataset):
    def __init__(self, batch, seed, start_step):
        self.batch = batch
        self.seed = seed
        self.start_step = start_step

    def __iter__(self):
        train, _ = data.split()
        speakers = sorted(train)
        audio = [train[s] for s in speakers]
        aug = data.Augmenter(data.load_noises(False), data.rir_bank(), data.real_rir(), babble_pool=audio)
        step = self.start_step
        while True:
            rng = np.random.default_rng([self.seed, step])
            frames = int(rng.integers(90, 171))
            n = (frames - 1) * fbank.HOP + fbank.FRAME
            xs = np.zeros((self.batch, n), np.float32)
            labels = rng.integers(0, len(speakers), self.batch)
            for i, lab in enumerate(labels):
                x = audio[lab]
                if len(x) <= n:
                    x = np.tile(x, n // len(x) + 1)
                s = rng.integers(0, len(x) - n)
                xs[i] = aug(rng, x[s:s + n])
            yield torch.from_numpy(xs), torch.from_numpy(labels)
            step += 1


def validation_windows(per_speaker=8, seconds=1.5):
    _, test = data.split()
    n = int(seconds * data.SR)
    xs, labels = [], []
    for k, (spk, parts) in enumerate(sorted(test.items())):
        x = np.concatenate(parts)
        starts = np.linspace(0, len(x) - n, per_speaker).astype(int)
        for s in starts:
            xs.append(x[s:s + n])
            labels.append(k)
    return torch.from_numpy(np.stack(xs)), np.array(labels)


def pair_eer(emb, labels):
    e = torch.nn.functional.normalize(emb, dim=1).numpy()
    sim = e @ e.T
    iu = np.triu_indices(len(labels), 1)
    same = labels[iu[0]] == labels[iu[1]]
    return eer(sim[iu][same], sim[iu][~same])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--peak-lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--until", type=int, help="stop after this step (the schedule still runs to --steps)")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    train, _ = data.split()
    classes = len(train)
    net = model.SpeakerNet()
    head = model.AamSoftmax(model.EMBED, classes)
    params = list(net.parameters()) + list(head.parameters())
    opt = torch.optim.AdamW(params, lr=args.peak_lr, weight_decay=2e-4)
    step = 0
    ckpt = os.path.join(args.out, "ckpt.pt")
    if args.resume and os.path.exists(ckpt):
        st = torch.load(ckpt)
        net.load_state_dict(st["net"])
        head.load_state_dict(st["head"])
        opt.load_state_dict(st["opt"])
        step = st["step"]
    feats = fbank.TorchFbank()
    val_x, val_labels = validation_windows()
    val_feats = feats(val_x)
    loader = torch.utils.data.DataLoader(Batches(args.batch, args.seed, step), batch_size=None, num_workers=1)
    print(f"{classes} training speakers, {sum(p.numel() for p in net.parameters())} weights", flush=True)
    warm = 100
    t0 = time.time()
    run_loss = run_acc = 0.0
    last = min(args.steps, args.until or args.steps)
    for x, labels in loader:
        if step >= last:
            break
        lr = args.peak_lr * min(1.0, (step + 1) / warm) * 0.5 * (1 + math.cos(math.pi * min(1.0, step / args.steps)))
        for g in opt.param_groups:
            g["lr"] = lr
        margin = 0.2 * min(1.0, step / (0.2 * args.steps))
        net.train()
        with torch.no_grad():
            f = feats(x)
        loss, acc = head(net(f), labels, margin)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        step += 1
        run_loss += loss.item()
        run_acc += acc.item()
        if step % 50 == 0:
            print(f"step {step} loss {run_loss / 50:.3f} acc {run_acc / 50:.3f} lr {lr:.2e} margin {margin:.2f} "
                  f"{(time.time() - t0) / 60:.1f} min", flush=True)
            run_loss = run_acc = 0.0
        if step % 250 == 0 or step == last:
            torch.save({"net": net.state_dict(), "head": head.state_dict(), "opt": opt.state_dict(), "step": step}, ckpt)
        if step % 500 == 0 or step == args.steps:
            net.eval()
            with torch.no_grad():
                e = net(val_feats)
            print(f"step {step} held-out window-pair EER {100 * pair_eer(e, val_labels):.2f} %", flush=True)
    if step == args.steps:
        torch.save({"net": net.state_dict(), "step": step}, os.path.join(args.out, f"model_{step:05d}.pt"))


if __name__ == "__main__":
    main()
