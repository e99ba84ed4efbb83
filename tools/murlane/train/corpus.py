"""The training and held-out corpus: which files, which speakers, which band they carry.

Speakers and noise files listed in HELD_OUT_* never reach training; evaluation uses only them.
"""
import csv
import os
from dataclasses import dataclass

import numpy as np
import soundfile as sf

DATA_ROOT = os.environ.get("NUVELA_DATA", os.path.join(os.path.dirname(__file__), "../../../../shared/data"))

# Three LibriSpeech test-other readers (10 utterances each) and three Malayalam speakers with full-band clips.
HELD_OUT_SPEAKERS = {"ls1688", "ls1998", "ls2033", "msc013", "msc023", "msc024"}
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


def split(held_out):
    speech = [c for c in speech_clips() if (c.speaker in HELD_OUT_SPEAKERS) == held_out]
    noise = [n for n in noise_files() if (n[0] in HELD_OUT_NOISE) == held_out]
    return speech, noise


def load(path):
    x, rate = sf.read(os.path.join(DATA_ROOT, path), dtype="float32", always_2d=True)
    return x.mean(axis=1).astype(np.float32), rate
