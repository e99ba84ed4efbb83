"""Trains the three Murlane networks end to end on synthetic mixtures.

Usage: /usr/bin/python3 tools/murlane/train/train.py --out tools/out/train [--steps N] [--resume] [--world N]
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.distributed as dist
from torch.utils.data import DataLoader, IterableDataset, get_worker_info

sys.path.insert(0, os.path.dirname(__file__))
import dsp  # noqa: E402
import mixer  # noqa: E402
import model  # noqa: E402

FRAMES = 300          # frames per training example (3 s)
WARMUP_FRAMES = 100   # extra frames that let the feature normalisation settle in half of the examples
LOOKAHEAD = dsp.CONV_LOOKAHEAD


def make_example(mix, index, seed):
    """Features and spectra of one mixture; deterministic in (seed, index)."""
    mix.reseed([seed, index])
    noisy, target, noise, cutoff = mix.sample()
    spec, feat_erb, feat_spec = dsp.features(noisy)
    clean = dsp.analysis_frames(target)
    rest = dsp.analysis_frames(noise)
    start = WARMUP_FRAMES if mix.rng.uniform() < 0.5 else 0
    sl = slice(start, start + FRAMES)
    level = mixer.active_rms(target) if target.any() else mixer.active_rms(noisy)
    return {
        "feat_erb": feat_erb[None, sl],
        "feat_spec": np.stack([feat_spec[sl].real, feat_spec[sl].imag]),
        "noisy": spec[sl], "clean": clean[sl], "noise": rest[sl],
        "band": (np.arange(dsp.N_FREQS) * dsp.SR / dsp.FFT_SIZE <= cutoff).astype(np.float32),
        "scale": np.float32(1.0 / max(level, 1e-6)),
    }


class Mixtures(IterableDataset):
    def __init__(self, seed, held_out=False, start=0, count=None, rirs=None, mix_options=None):
        self.seed, self.held_out, self.start, self.count, self.rirs = seed, held_out, start, count, rirs
        self.mix_options = mix_options or {}

    def __iter__(self):
        info = get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        torch.set_num_threads(1)
        mix = mixer.Mixer(held_out=self.held_out, seconds=(FRAMES + WARMUP_FRAMES) * dsp.HOP_SIZE / dsp.SR)
        mix.rirs = self.rirs
        for key, value in self.mix_options.items():
            setattr(mix, key, value)
        i = self.start + wid
        while self.count is None or i < self.start + self.count:
            yield make_example(mix, i, self.seed)
            i += nw


def collate(items):
    out = {}
    for k in items[0]:
        out[k] = torch.from_numpy(np.stack([it[k] for it in items]))
    return out


def compressed(x, c=0.3, eps=1e-12):
    mag = torch.sqrt(x.real ** 2 + x.imag ** 2 + eps)
    return mag ** c, x * (mag ** (c - 1))


_SYNTH_WINDOW = torch.from_numpy(dsp.window().astype(np.float32))


def synthesis(spec):
    """Overlap-add of [B,T,F] spectra as the runtime synthesises them (up to a constant gain)."""
    frames = torch.fft.irfft(spec, n=dsp.FFT_SIZE, dim=-1) * _SYNTH_WINDOW
    h = dsp.HOP_SIZE
    return (frames[:, 1:, :h] + frames[:, :-1, h:]).reshape(spec.shape[0], -1)


def neg_si_sdr(est, ref, eps=1e-8):
    """Negative scale-invariant SDR in dB per example, and which examples carry speech at all."""
    ref_energy = (ref ** 2).sum(-1)
    a = (est * ref).sum(-1) / (ref_energy + eps)
    target = a[:, None] * ref
    ratio = (target ** 2).sum(-1) / ((est - target) ** 2).sum(-1).clamp_min(eps)
    return -10 * torch.log10(ratio + eps), ref_energy > 1e-6


def _past_any(x, frames):
    """For each frame: whether x held in any of the `frames` frames before it. x [B,T] bool."""
    f = torch.nn.functional.pad(x.float()[:, None], (frames, 0))[:, :, :-1]
    return torch.nn.functional.max_pool1d(f, frames, stride=1)[:, 0] > 0


def frame_classes(es):
    """Speech, onset and noise-only frames from the clean frame energies es [B,T].

    Speech: within 30 dB of the clip's active level (its 90th percentile frame energy). Onset: the
    first ONSET_FRAMES frames of speech after at least 200 ms without any. Noise-only: 50 dB or more
    under the active level (or a clip without speech)."""
    active = torch.quantile(es, 0.9, dim=1, keepdim=True)
    has = active > 0
    speech = (es > active * 1e-3) & has
    starts = speech & ~_past_any(speech, 20)
    onset = starts | _past_any(starts, ONSET_FRAMES - 1)
    onset = onset & (speech | _past_any(speech, 2))
    pause = (es <= active * 1e-5) | ~has
    return speech, onset, pause


def losses(batch, m, coefs, lsnr):
    scale = batch["scale"][:, None, None]
    noisy, clean, noise = batch["noisy"], batch["clean"], batch["noise"]
    t = noisy.shape[1] - LOOKAHEAD
    enhanced = model.enhance(noisy * scale, m, coefs, LOOKAHEAD)
    # the pause term may judge the masks and filters alone: pauses then get quieter through the
    # gains, not by pushing the lsnr into the silent stage, which would take onsets with it
    ungated = enhanced
    if GATE_SHARPNESS > 0:
        enhanced = model.gate_like_runtime(enhanced, noisy * scale, m, lsnr, GATE_SHARPNESS, lookahead=LOOKAHEAD)
    target = clean[:, :t] * scale
    es = (clean[:, :t].abs() ** 2).sum(-1)
    en = (noise[:, :t].abs() ** 2).sum(-1)
    speech, onset, pause = frame_classes(es)
    # frames around onsets weigh more in every per-frame term, noise-only frames a little more
    fw = 1.0 + ONSET_WEIGHT * onset.float() + PAUSE_WEIGHT * pause.float()
    band = batch["band"][:, None, :]
    norm = band.sum(-1) * fw
    norm = norm.sum()
    ym, yc = compressed(enhanced)
    sm, sc = compressed(target)
    mag = (((ym - sm) ** 2 * band).sum(-1) * fw).sum() / norm
    # the squared distance written out: the gradient of a complex abs() turns NaN where output
    # and target differ by a vanishingly small amount, as where both fade into digital silence
    diff = yc - sc
    cplx = (((diff.real ** 2 + diff.imag ** 2) * band).sum(-1) * fw).sum() / norm
    # local SNR of the frame the outputs are applied to; on speech frames never under a level the
    # stage decision keeps, whatever the noise: the target follows the clean speech's own level
    snr = (10 * torch.log10((es + 1e-14) / (en + 1e-14))).clamp(model.LSNR_MIN, model.LSNR_MAX)
    snr = torch.where(speech, snr.clamp_min(SPEECH_LSNR_FLOOR), snr)
    # an estimate below the truth silences or thins speech, one above only lets noise through:
    # under-estimates weigh more
    est = lsnr[:, LOOKAHEAD:, 0]
    err = (est - snr) / 10
    lsnr_loss = ((err ** 2 * torch.where(err < 0, LSNR_UNDER_WEIGHT, 1.0)) * fw).sum() / fw.sum()
    # speech under the runtime's silence threshold is lost outright: a hinge a few dB above it
    gw = speech.float() * (1.0 + ONSET_WEIGHT * onset.float())
    gate = ((torch.relu(dsp.MIN_LSNR + GATE_MARGIN_DB - est) / 10) ** 2 * gw).sum() / gw.sum().clamp_min(1)
    # noise-only frames: what is left of the noise, pushed to 40 dB under the input
    xin = ((noisy[:, :t] * scale).abs() ** 2).sum(-1)
    judged = ungated if PAUSE_BEFORE_GATE else enhanced
    yout = (judged.real ** 2 + judged.imag ** 2).sum(-1)
    ratio = torch.log10((yout + 1e-7 * xin + 1e-20) / (xin + 1e-20))
    pw = (pause & (xin > 1e-6 * xin.mean(1, keepdim=True))).float()
    pause_loss = (torch.relu(ratio + 4.0) * pw).sum() / pw.sum().clamp_min(1)
    # ideal band ratio mask, only for bands that the clean reference covers
    widths = model._WIDTHS
    cs = torch.stack([p.sum(-1) for p in torch.split(clean[:, :t].abs() ** 2, widths.tolist(), -1)], -1)
    ns = torch.stack([p.sum(-1) for p in torch.split(noisy[:, :t].abs() ** 2, widths.tolist(), -1)], -1)
    irm = torch.sqrt(cs / (ns + 1e-20)).clamp(0, 1)
    band_erb = torch.stack([p[..., -1] for p in torch.split(batch["band"], widths.tolist(), -1)], -1)[:, None, :]
    mask = (((m[:, 0, LOOKAHEAD:] - irm) ** 2) * band_erb).sum() / (band_erb.sum() * t)
    parts = {"mag": mag, "cplx": cplx, "lsnr": lsnr_loss, "mask": mask, "gate": gate, "pause": pause_loss}
    # time-domain term on the band the clean reference covers (always reported, weighted by choice)
    neg, has_speech = neg_si_sdr(synthesis(enhanced * band), synthesis(target * band))
    parts["sisdr"] = (neg * has_speech).sum() / has_speech.sum().clamp_min(1)
    # how often speech frames fall under the silence threshold (reported, not trained)
    parts["silenced"] = ((est < dsp.MIN_LSNR) & speech).float().sum() / speech.float().sum().clamp_min(1)
    parts["onset_silenced"] = ((est < dsp.MIN_LSNR) & onset).float().sum() / onset.float().sum().clamp_min(1)
    return parts


WEIGHTS = {"mag": 1.0, "cplx": 1.0, "lsnr": 0.05, "mask": 0.1, "sisdr": 0.0, "gate": 0.0, "pause": 0.0,
           "silenced": 0.0, "onset_silenced": 0.0}
ONSET_FRAMES = 10          # frames of an onset that weigh more (100 ms)
ONSET_WEIGHT = 0.0         # extra weight of onset frames in the per-frame terms
PAUSE_WEIGHT = 0.0         # extra weight of noise-only frames in the spectral terms
SPEECH_LSNR_FLOOR = -15.0  # lowest lsnr target on speech frames (dB)
PAUSE_BEFORE_GATE = False  # the pause term on the output before the runtime's stage decision
GATE_MARGIN_DB = 4.0       # speech frames' lsnr is pushed this far above the silence threshold


LSNR_UNDER_WEIGHT = 1.0
GATE_SHARPNESS = 0.0   # per dB; 0 trains without the runtime's stage decision


WARMUP = 200


def lr_at(step, total, peak=1e-3, floor=5e-5, warmup=None):
    warmup = WARMUP if warmup is None else warmup
    if step < warmup:
        return peak * (step + 1) / warmup
    p = min(1.0, (step - warmup) / max(1, total - warmup))
    return floor + 0.5 * (peak - floor) * (1 + math.cos(math.pi * p))


def rir_bank(path, count=200, seed=1234):
    if os.path.exists(path):
        data = np.load(path, allow_pickle=True)
        return list(zip(data["rirs"], data["directs"]))
    mix = mixer.Mixer()
    mix.make_rirs(count, seed)
    np.savez(path, rirs=np.array([r for r, _ in mix.rirs], dtype=object), directs=np.array([d for _, d in mix.rirs]))
    return mix.rirs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="tools/out/train")
    ap.add_argument("--steps", type=int, default=4000)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--world", type=int, default=1,
                    help="training processes in data parallel, each with its own data stream and --threads threads; "
                         "the recurrent layers leave most cores idle in a single process")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--hours", type=float, default=0.0, help="stop after this much wall time (0 = no limit)")
    ap.add_argument("--until", type=int, default=0,
                    help="stop after this step (0 = at --steps); the schedule still follows --steps")
    ap.add_argument("--init", help="start from the weights of this checkpoint (a fresh schedule and optimiser)")
    ap.add_argument("--peak-lr", type=float, default=1e-3)
    ap.add_argument("--sisdr-weight", type=float, default=0.0, help="weight of the time-domain SI-SDR term")
    ap.add_argument("--lsnr-under-weight", type=float, default=1.0, help="extra weight of lsnr under-estimates")
    ap.add_argument("--room-prob", type=float, default=0.5, help="share of examples in a simulated room")
    ap.add_argument("--rumble-weight", type=float, default=0.0, help="weight of low rumbling events among the noise kinds")
    ap.add_argument("--swell-prob", type=float, default=0.0, help="share of noise kinds given a slow gain contour")
    ap.add_argument("--gate-sharpness", type=float, default=0.0,
                    help="train through a soft copy of the runtime's stage decision on lsnr (per dB; 0 = off)")
    ap.add_argument("--conv-ch", type=int, default=model.CONV_CH, help="channels of the convolutional feature maps")
    ap.add_argument("--hidden", type=int, default=model.HIDDEN, help="width of the recurrent layers")
    ap.add_argument("--noise-variety", action="store_true",
                    help="re-pitch and colour the file noises, and add rain, wind and clatter to the noise kinds")
    ap.add_argument("--babble-weight", type=float, default=0.12, help="weight of babble among the noise kinds")
    ap.add_argument("--extra-share", type=float, default=0.0,
                    help="share of file noises from the extra kinds (animals, things, game, music; extra_noise.py)")
    ap.add_argument("--onset-weight", type=float, default=0.0, help="extra weight of onset frames in the per-frame terms")
    ap.add_argument("--pause-weight", type=float, default=0.0, help="extra weight of noise-only frames in the spectral terms")
    ap.add_argument("--gate-weight", type=float, default=0.0,
                    help="weight of the hinge that keeps speech frames' lsnr above the silence threshold")
    ap.add_argument("--pause-loss-weight", type=float, default=0.0,
                    help="weight of the residual noise term on noise-only frames")
    ap.add_argument("--pause-before-gate", action="store_true",
                    help="judge noise-only frames on the output before the stage decision")
    ap.add_argument("--speech-lsnr-floor", type=float, default=-15.0, help="lowest lsnr target on speech frames (dB)")
    ap.add_argument("--init-onnx", help="start from exported networks in this folder (from_onnx.py; frozen normalisations)")
    ap.add_argument("--every", type=int, default=250, help="validation and checkpoint every N steps")
    ap.add_argument("--warmup", type=int, default=200, help="steps of linear learning-rate warm-up")
    ap.add_argument("--val-first", action="store_true", help="validate the starting weights too")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.world > 1:
        rir_bank(os.path.join(args.out, "..", "rirs.npz"))   # made once, before the processes start
        os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
        os.environ.setdefault("MASTER_PORT", str(29500 + os.getpid() % 1000))
        torch.multiprocessing.spawn(run, args=(args,), nprocs=args.world)
    else:
        run(0, args)


def average_gradients(params, world):
    """One all-reduce over all gradients; each process then steps with the same mean."""
    grads = [p.grad for p in params if p.grad is not None]
    flat = torch.cat([g.reshape(-1) for g in grads])
    dist.all_reduce(flat)
    flat /= world
    offset = 0
    for g in grads:
        g.copy_(flat[offset:offset + g.numel()].view_as(g))
        offset += g.numel()


def should_stop(want, world):
    """The processes agree on stopping, so none waits for a peer that has left."""
    if world == 1:
        return want
    flag = torch.tensor([1.0 if want else 0.0])
    dist.all_reduce(flag, op=dist.ReduceOp.MAX)
    return bool(flag.item())


def run(rank, args):
    lead = rank == 0
    global LSNR_UNDER_WEIGHT, GATE_SHARPNESS, ONSET_WEIGHT, PAUSE_WEIGHT, SPEECH_LSNR_FLOOR, WARMUP, PAUSE_BEFORE_GATE
    PAUSE_BEFORE_GATE = args.pause_before_gate
    WARMUP = args.warmup
    LSNR_UNDER_WEIGHT = args.lsnr_under_weight
    GATE_SHARPNESS = args.gate_sharpness
    ONSET_WEIGHT, PAUSE_WEIGHT, SPEECH_LSNR_FLOOR = args.onset_weight, args.pause_weight, args.speech_lsnr_floor
    mix_options = {"room_prob": args.room_prob, "babble_weight": args.babble_weight,
                   "rumble_weight": args.rumble_weight, "swell_prob": args.swell_prob,
                   "noise_variety": args.noise_variety, "extra_share": args.extra_share}
    WEIGHTS["sisdr"] = args.sisdr_weight
    WEIGHTS["gate"] = args.gate_weight
    WEIGHTS["pause"] = args.pause_loss_weight
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)

    net = model.Murlane(args.conv_ch, args.hidden)
    frozen_bn = False
    if args.init_onnx:
        import from_onnx
        net, _, _ = from_onnx.load_networks(args.init_onnx)
        frozen_bn = True
    ckpt_path = os.path.join(args.out, "ckpt.pt")
    init = args.init or (ckpt_path if args.resume and os.path.exists(ckpt_path) else None)
    if init and torch.load(init, map_location="cpu").get("frozen_bn"):
        frozen_bn = True
    if frozen_bn:
        model.freeze_batchnorm(net)
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3, weight_decay=1e-4)
    sizes = {"conv_ch": args.conv_ch, "hidden": args.hidden, "frozen_bn": frozen_bn}
    step = 0
    if args.init:
        net.load_state_dict(torch.load(args.init, map_location="cpu")["model"])
    if args.resume and os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step = ck["step"]
    rirs = rir_bank(os.path.join(args.out, "..", "rirs.npz"))
    # process 0 keeps the single-process data stream; the others draw their own
    train = DataLoader(Mixtures(args.seed + 7919 * rank, start=step * args.batch, rirs=rirs, mix_options=mix_options), batch_size=args.batch,
                       collate_fn=collate, num_workers=args.workers, prefetch_factor=4 if args.workers else 2)
    val = list(DataLoader(Mixtures(args.seed + 1, held_out="val", count=48, rirs=rirs, mix_options=mix_options), batch_size=12,
                          collate_fn=collate, num_workers=0)) if lead else []
    log = open(os.path.join(args.out, "log.tsv"), "a") if lead else None
    t0 = time.time()
    acc, n_acc = {}, 0
    net.train()
    wait, t_wait = 0.0, time.time()
    skipped = 0
    if args.world > 1:
        dist.init_process_group("gloo", rank=rank, world_size=args.world)
    last_step = min(args.until or args.steps, args.steps)

    def validate(at):
        net.eval()
        with torch.no_grad():
            vals = {}
            for vb in val:
                vp = losses(vb, *net(vb["feat_erb"], vb["feat_spec"]))
                for k, v in vp.items():
                    vals[k] = vals.get(k, 0.0) + float(v) / len(val)
        net.train()
        total = sum(WEIGHTS[k] * v for k, v in vals.items() if k in WEIGHTS)
        log.write(f"{at}\t{time.time() - t0:.0f}\t{total:.5f}\t" + "\t".join(f"{k}={v:.5f}" for k, v in vals.items()) + "\n")
        log.flush()
        print(f"val step {at}: {total:.5f} " + " ".join(f"{k}={v:.4f}" for k, v in vals.items()), flush=True)

    if lead and step == 0 and args.val_first:
        validate(0)
    batches = iter(train)
    for batch in batches:
        wait += time.time() - t_wait
        done = step >= last_step or (args.hours and time.time() - t0 > args.hours * 3600)
        if should_stop(done, args.world):
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.steps, args.peak_lr)
        kept_stats = [b.clone() for b in net.buffers()]
        m, coefs, lsnr = net(batch["feat_erb"], batch["feat_spec"])
        parts = losses(batch, m, coefs, lsnr)
        loss = sum(WEIGHTS[k] * v for k, v in parts.items() if WEIGHTS[k])
        opt.zero_grad()
        loss.backward()
        if args.world > 1:
            average_gradients(list(net.parameters()), args.world)
        norm = torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        if torch.isfinite(norm):
            opt.step()
        else:
            # one degenerate example must not turn every weight (or a normalisation statistic) into NaN;
            # all processes see the same norm, so they skip together
            for b, kept in zip(net.buffers(), kept_stats):
                b.copy_(kept)
            skipped += 1
        step += 1
        if torch.isfinite(loss):
            for k, v in parts.items():
                acc[k] = acc.get(k, 0.0) + float(v)
            n_acc += 1
        if step % 10 == 0 and lead:
            msg = "\t".join(f"{k}={v / max(n_acc, 1):.4f}" for k, v in acc.items()) + (f"\tskipped={skipped}" if skipped else "")
            print(f"step {step}\t{time.time() - t0:.0f}s\tdata wait {wait:.0f}s\tlr={lr_at(step, args.steps, args.peak_lr):.2e}\t{msg}",
                  flush=True)
            acc, n_acc, wait, skipped = {}, 0, 0.0, 0
        if (step % args.every == 0 or step == args.steps) and lead:
            validate(step)
            torch.save({"model": net.state_dict(), "opt": opt.state_dict(), "step": step, **sizes}, ckpt_path + ".tmp")
            os.replace(ckpt_path + ".tmp", ckpt_path)
            torch.save({"model": net.state_dict(), "step": step, **sizes}, os.path.join(args.out, f"model_{step:06d}.pt"))
        t_wait = time.time()
    if lead:
        torch.save({"model": net.state_dict(), "opt": opt.state_dict(), "step": step, **sizes}, ckpt_path)
        print("done", step, flush=True)
    del batches   # stops the data workers
    if args.world > 1:
        dist.barrier()
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
