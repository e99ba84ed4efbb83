"""Trains the gain network on examples from dataset.py and saves a checkpoint for
export_weights.py. Runs on the CPU with at most 3 threads (the machine is shared).

Usage: /usr/bin/python3 tools/rnnoise/train.py DATA.npz CHECKPOINT [MINUTES] [START_CHECKPOINT]
A start checkpoint continues an earlier run at a lower learning rate.
"""
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from model import GainNet  # noqa: E402

WINDOW = 500  # frames per training window (5 s)
BATCH = 32


def gain_loss(pred, target):
    """Error on square-rooted gains (closer to loudness) plus a fourth-power term that punishes
    large mistakes; bands without a target (-1) are left out."""
    mask = (target >= 0).float()
    d = torch.sqrt(pred.clamp_min(1e-8)) - torch.sqrt(target.clamp_min(0))
    per = 10 * d * d + 40 * d ** 4
    return (per * mask).sum() / mask.sum().clamp_min(1)


def main():
    torch.set_num_threads(int(os.environ.get("NUVELA_TRAIN_THREADS", "3")))
    torch.manual_seed(1)
    data, ckpt_path = sys.argv[1], sys.argv[2]
    minutes = float(sys.argv[3]) if len(sys.argv) > 3 else 25
    d = np.load(data)
    feats, gains, voice = (torch.from_numpy(d[k]) for k in ('features', 'gains', 'voice'))
    n, frames, _ = feats.shape
    windows = frames // WINDOW
    feats = feats[:, :windows * WINDOW].reshape(n * windows, WINDOW, -1)
    gains = gains[:, :windows * WINDOW].reshape(n * windows, WINDOW, -1)
    voice = voice[:, :windows * WINDOW].reshape(n * windows, WINDOW, 1)
    held = max(1, len(feats) // 20)  # validation windows
    order = torch.randperm(len(feats))
    val, train = order[:held], order[held:]

    model = GainNet()
    lr, earlier = 1e-3, ''
    if len(sys.argv) > 4:
        start_ckpt = torch.load(sys.argv[4], map_location='cpu')
        model.load_state_dict(start_ckpt['model'])
        lr, earlier = 3e-4, f"continued from ({start_ckpt.get('note', '')}); "
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    bce = torch.nn.BCELoss()
    start = time.time()
    epoch, best = 0, float('inf')
    while time.time() - start < minutes * 60:
        epoch += 1
        model.train()
        perm = train[torch.randperm(len(train))]
        total, steps = 0.0, 0
        for i in range(0, len(perm) - BATCH + 1, BATCH):
            idx = perm[i:i + BATCH]
            g, v = model(feats[idx])
            loss = gain_loss(g, gains[idx]) + 0.5 * bce(v, voice[idx])
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            total += loss.item()
            steps += 1
            if time.time() - start > minutes * 60:
                break
        model.eval()
        with torch.no_grad():
            g, v = model(feats[val])
            vl = (gain_loss(g, gains[val]) + 0.5 * bce(v, voice[val])).item()
        elapsed = (time.time() - start) / 60
        print(f'epoch {epoch} train {total / max(steps, 1):.4f} val {vl:.4f} {elapsed:.1f} min',
              flush=True)
        if vl < best:
            best = vl
            note = (f'{earlier}{epoch} epochs, {elapsed:.0f} min, {len(train)} windows of {WINDOW} frames, '
                    f'validation loss {vl:.4f}')
            torch.save({'model': model.state_dict(), 'note': note}, ckpt_path)
    print(f'best validation loss {best:.4f}')


if __name__ == '__main__':
    main()
