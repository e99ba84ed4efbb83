"""The training and held-out corpus: which files, which speakers, which band they carry.

Speakers and noise files listed in HELD_OUT_* never reach training; evaluation uses only them.
VALIDATION_SPEAKERS are carved out of the training speakers: checkpoints are chosen on them (over
training noise files), so the held-out speakers are scored only once, by the evaluation.
The extra noise kinds built by extra_noise.py (animals, things, game, music) come with their own
train/eval split in their manifests.
"""
import csv
import os
from dataclasses import dataclass

import numpy as np
import soundfile as sf

DATA_ROOT = os.environ.get("NUVELA_DATA", os.path.join(os.path.dirname(__file__), "../../../../shared/data"))

# Three LibriSpeech test-other readers (10 utterances each) and three Malayalam speakers with full-band clips.
HELD_OUT_SPEAKERS = {"ls1688", "ls1998", "ls2033", "msc013", "msc023", "msc024"}
VALIDATION_SPEAKERS = {"ls2414", "ls2609", "msc012", "msc017"}
EXTRA_NOISE_ROOT = os.environ.get("NUVELA_EXTRA_NOISE", os.path.join(os.path.dirname(__file__), "../../out/extra_noise"))
EXTRA_KINDS = ("animals", "things", "game", "music", "sfx", "ambience")
# short sound events (placed at random times) rather than recordings to loop
EVENT_KINDS = {"animals", "things", "game", "sfx"}
# kinds drawn only in training: neither the validation draw nor the evaluation sees them, so that
# both stay comparable with what was measured before they were added
TRAINING_ONLY_KINDS = {"sfx", "ambience"}
HELD_OUT_NOISE = {
    "noise_ambience_blanket/coffee-shop.flac",
    "noise_ambience_blanket/storm.flac",
    "noise_berlin/5B6DDD39-911B-4EDB-A227-46887E497740.flac",
    "noise_berlin/64710754-D31E-453D-9BDA-F66386AA6731.flac",
    "noise_speechcommands_bg/running_tap.flac",
}


@dataclass
class Clip:
    path: str           # relative to DATA_ROOT
    rate: int
    speaker: str
    cutoff_hz: float    # highest frequency with speech content


def _rows(folder):
    with open(os.path.join(DATA_ROOT, folder, "manifest.tsv"), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def speech_clips():
    clips = []
    for r in _rows("speech_librispeech_subset"):
        clips.append(Clip("speech_librispeech_subset/" + r["file"], int(r["sample_rate"]), r["speaker_id"], 8000.0))
    for r in _rows("speech_malayalam_msc"):
        band = r["bandwidth"]
        cutoff = {"fullband": 20000.0, "wideband_lt8k": 8000.0, "narrowband_lt4k": 4000.0}[band]
        clips.append(Clip("speech_malayalam_msc/" + r["file"], int(r["sample_rate"]), r["speaker_id"], cutoff))
    for r in _rows("speech_malayalam_story"):
        clips.append(Clip("speech_malayalam_story/" + r["file"], int(r["sample_rate"]), r["speaker_id"], 20000.0))
    return clips


def noise_files():
    out = []
    for folder in ("noise_ambience_blanket", "noise_berlin", "noise_speechcommands_bg"):
        for r in _rows(folder):
            out.append((folder + "/" + r["file"], int(r["sample_rate"])))
    return out


def extra_noise_files(held_out, training=False):
    """(absolute path, rate, kind) of the extra noise kinds on one side of their split; none if not built.
    The training-only kinds come with `training` alone."""
    out = []
    for kind in EXTRA_KINDS:
        if kind in TRAINING_ONLY_KINDS and not training:
            continue
        manifest = os.path.join(EXTRA_NOISE_ROOT, kind, "manifest.tsv")
        if not os.path.exists(manifest):
            continue
        with open(manifest, newline="") as f:
            for r in csv.DictReader(f, delimiter="\t"):
                if (r["split"] == "eval") == held_out:
                    out.append((os.path.abspath(os.path.join(EXTRA_NOISE_ROOT, kind, r["file"])), int(r["sample_rate"]), kind))
    return out


def noise_kind(path):
    """What the evaluation reports a noise file under: its kind folder for the extra kinds, else its name."""
    for kind in EXTRA_KINDS:
        if f"/{kind}/" in path and path.startswith(os.path.abspath(EXTRA_NOISE_ROOT)):
            return kind
    return os.path.splitext(os.path.basename(path))[0][:12]


def split(held_out):
    """Speech clips and corpus noise files of one split: False (training), True (held out for the
    evaluation) or "val" (validation speakers over the training noise files)."""
    if held_out == "val":
        speech = [c for c in speech_clips() if c.speaker in VALIDATION_SPEAKERS]
        noise = [n for n in noise_files() if n[0] not in HELD_OUT_NOISE]
        return speech, noise
    speech = [c for c in speech_clips() if (c.speaker in HELD_OUT_SPEAKERS) == held_out
              and c.speaker not in VALIDATION_SPEAKERS]
    noise = [n for n in noise_files() if (n[0] in HELD_OUT_NOISE) == held_out]
    return speech, noise


def load(path):
    x, rate = sf.read(os.path.join(DATA_ROOT, path), dtype="float32", always_2d=True)
    return x.mean(axis=1).astype(np.float32), rate
