"""Builds the extra noise kinds from Debian packages into tools/out/extra_noise (never committed).

  animals   the animal sounds of tuxpaint-stamps-default (barks, calls, birds; GPL-2)
  things    its vehicle and household sounds (GPL-2)
  game      the sound effects of freedoom's two game files (BSD-3-Clause)
  music     pieces generated here as MIDI (random progressions, melodies, bass and drums on
            General MIDI instruments) rendered by fluidsynth with fluid-soundfont-gm (MIT)

and two kinds for training only (no file kept for the evaluation, none in the validation draw):

  sfx       short sounds of three more games: weapons, spells, creatures and animals of
            wesnoth-1.16-data (GPL-2+; sounds of human or humanoid voices left out), the sound
            effects of warzone2100-data (GPL-2+; its speech left out), and the vehicles, machines
            and animals of openttd-opensfx (CC BY 3.0, CC BY-SA 3.0 or CC0 per sound, the
            author of each in its catalogue)
  ambience  longer textures: wesnoth's ambient loops, and openttd-opensfx's wind, crowd,
            machines and engines

Each folder gets a manifest.tsv (file, sample_rate, split); `split` is "eval" for the files kept for
the evaluation (never in training) and "train" for the rest. Deterministic: the same packages give
the same files.

Usage: /usr/bin/python3 tools/murlane/train/extra_noise.py [OUT_DIR]   (after tools/deps.sh training)
"""
import glob
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

import numpy as np
import soundfile as sf

STAMPS = "/usr/share/tuxpaint/stamps"
WADS = ["/usr/share/games/doom/freedoom1.wad", "/usr/share/games/doom/freedoom2.wad"]
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
DEFAULT_OUT = os.path.join(os.path.dirname(__file__), "../../out/extra_noise")

# kept for the evaluation: the only bark, and a spread of other calls
EVAL_ANIMALS = {"dog", "rooster", "cow", "crow", "sheep", "lion", "duck", "frog", "elephant", "owl"}
MUSIC_PIECES, MUSIC_EVAL = 48, 8   # the last MUSIC_EVAL pieces are for the evaluation

WESNOTH_SOUNDS = "/usr/share/games/wesnoth/1.16/data/core/sounds"
WARZONE_BASE = "/usr/share/games/warzone2100/base.wz"
OPENSFX = "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"
# wesnoth sounds voiced by people (cries, laughs, groans of humans and humanoids): speech-like, never noise
VOICED = ("human", "dwarf", "elf", "orc", "goblin", "troll", "ogre", "lich", "mermaid", "mermen", "naga",
          "ghoul", "zombie", "skeleton", "wose", "yeti", "ugg", "groan", "wail", "drake", "fanfare")
# openttd-opensfx sounds that are textures rather than events
OPENSFX_AMBIENCE = ("Wind", "Heavy wind", "Applause", "Jackhammer", "Sawmill", "Mining machinery", "Helicopter",
                    "Electric sparking", "Steam (of steam engine)", "Lumber mill: Chainsaw", "Toyland: Plastic mine")
# ... and those left out: jingles, a crowd's voiced "oooh", empty placeholders
OPENSFX_SKIP = ("Good Year", "Bad Year", "Oooh sound", "Unused/Nothing")


def _write(folder, rows):
    with open(os.path.join(folder, "manifest.tsv"), "w") as f:
        f.write("file\tsample_rate\tsplit\n")
        for name, rate, split in rows:
            f.write(f"{name}\t{rate}\t{split}\n")


def _save(folder, name, x, rate, rows, split="train"):
    """Writes a sound as mono FLAC and lists it, unless it is near silent or under 50 ms long."""
    x = x.mean(axis=1)
    if len(x) < rate // 20 or np.sqrt(np.mean(x ** 2)) < 1e-4:
        return
    sf.write(os.path.join(folder, name), x, rate)
    rows.append((name, rate, split))


def stamps(out, kind, subdirs, eval_names=None, eval_every=6):
    folder = os.path.join(out, kind)
    os.makedirs(folder, exist_ok=True)
    files = sorted(p for d in subdirs for p in glob.glob(os.path.join(STAMPS, d, "**", "*.ogg"), recursive=True)
                   if "_desc" not in os.path.basename(p))
    rows = []
    for i, path in enumerate(files):
        stem = os.path.splitext(os.path.basename(path))[0]
        x, rate = sf.read(path, dtype="float32", always_2d=True)
        held = stem in eval_names if eval_names is not None else i % eval_every == eval_every - 1
        _save(folder, f"{stem}.flac", x, rate, rows, "eval" if held else "train")
    _write(folder, rows)
    return len(rows)


def wad_sounds(path):
    """The game file's sound lumps: 8-bit unsigned PCM after an 8-byte header and 16 padding bytes."""
    data = open(path, "rb").read()
    count, offset = struct.unpack_from("<ii", data, 4)
    for i in range(count):
        pos, size, raw = struct.unpack_from("<ii8s", data, offset + 16 * i)
        name = raw.rstrip(b"\0").decode("ascii", "replace")
        if not name.startswith("DS") or size < 8 + 32:
            continue
        fmt, rate, n = struct.unpack_from("<HHI", data, pos)
        if fmt != 3 or n < 32 + 2000 or pos + 8 + n > len(data):
            continue
        pcm = np.frombuffer(data, np.uint8, n - 32, pos + 8 + 16).astype(np.float32)
        yield name.lower(), rate, (pcm - 128.0) / 128.0


def game(out):
    folder = os.path.join(out, "game")
    os.makedirs(folder, exist_ok=True)
    seen, rows = set(), []
    for wad in WADS:
        for name, rate, x in wad_sounds(wad):
            if name in seen or np.sqrt(np.mean(x ** 2)) < 1e-3:
                continue
            seen.add(name)
            sf.write(os.path.join(folder, name + ".flac"), x, rate)
            rows.append((name + ".flac", rate))
    rows.sort()
    _write(folder, [(n, r, "eval" if i % 6 == 5 else "train") for i, (n, r) in enumerate(rows)])
    return len(rows)


# ------------------------------------------------------------------ music

def _varlen(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def _midi(events, tpq=480):
    """A format-0 MIDI file from (tick, bytes) events."""
    track = b""
    last = 0
    for tick, msg in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
        track += _varlen(tick - last) + msg
        last = tick
    track += _varlen(0) + b"\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, tpq) + b"MTrk" + struct.pack(">I", len(track)) + track


MELODY = [0, 1, 4, 6, 11, 19, 22, 24, 25, 26, 40, 41, 42, 56, 57, 65, 66, 71, 73, 80, 81]  # GM programs
CHORDS = [0, 2, 4, 5, 16, 18, 24, 48, 49, 50, 52, 88, 89]
BASS = [32, 33, 34, 35, 38, 43]


def piece(seed, seconds=30, tpq=480):
    rng = np.random.default_rng(seed)
    bpm = int(rng.integers(70, 160))
    beat = tpq
    key = int(rng.integers(0, 12)) + 48
    minor = rng.uniform() < 0.4
    scale = [0, 2, 3, 5, 7, 8, 10] if minor else [0, 2, 4, 5, 7, 9, 11]
    degrees = [0, 3, 4, 5, 1, 2]
    ev = [(0, bytes([0xFF, 0x51, 3]) + int(60e6 / bpm).to_bytes(3, "big"))]
    prog = {0: int(rng.choice(MELODY)), 1: int(rng.choice(CHORDS)), 2: int(rng.choice(BASS))}
    for ch, p in prog.items():
        ev.append((0, bytes([0xC0 | ch, p])))
    ev.append((0, bytes([0xB0 | 0, 7, int(rng.integers(80, 120))])))
    total_beats = int(seconds * bpm / 60)
    drums = rng.uniform() < 0.7
    note = key + 12
    for bar in range(total_beats // 4 + 1):
        deg = int(rng.choice(degrees)) if bar % 2 == 0 or rng.uniform() < 0.3 else deg  # noqa: F821
        root = key + scale[deg % 7]
        t0 = bar * 4 * beat
        for k in (0, 2, 4):
            pitch = key + scale[(deg + k) % 7] + 12 * ((deg + k) // 7)
            ev += [(t0, bytes([0x91, pitch, int(rng.integers(50, 80))])), (t0 + 4 * beat - 10, bytes([0x81, pitch, 0]))]
        for b in range(4):
            ev += [(t0 + b * beat, bytes([0x92, root - 12, 90])), (t0 + b * beat + beat - 20, bytes([0x82, root - 12, 0]))]
        t = t0
        while t < t0 + 4 * beat:
            dur = int(rng.choice([beat // 2, beat, beat, 2 * beat]))
            if rng.uniform() < 0.85:
                step = int(rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3]))
                idx = int(np.clip(scale.index(min(scale, key=lambda s: abs((note - key) % 12 - s))) + step, 0, 6))
                note = int(np.clip(key + 12 + scale[idx] + 12 * int(rng.uniform() < 0.2), 48, 96))
                ev += [(t, bytes([0x90, note, int(rng.integers(70, 115))])), (t + dur - 10, bytes([0x80, note, 0]))]
            t += dur
        if drums:
            for b in range(8):
                tt = t0 + b * beat // 2
                hits = [42] + ([36] if b % 4 == 0 else []) + ([38] if b % 4 == 2 else [])
                for h in hits:
                    ev += [(tt, bytes([0x99, h, int(rng.integers(60, 110))])), (tt + 60, bytes([0x89, h, 0]))]
    return _midi(ev, tpq)


def music(out):
    folder = os.path.join(out, "music")
    os.makedirs(folder, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(MUSIC_PIECES):
            mid = os.path.join(tmp, f"p{i}.mid")
            wav = os.path.join(tmp, f"p{i}.wav")
            with open(mid, "wb") as f:
                f.write(piece(1000 + i))
            subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", "48000", "-F", wav, SOUNDFONT, mid],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            x, rate = sf.read(wav, dtype="float32", always_2d=True)
            name = f"piece{i:02d}.flac"
            sf.write(os.path.join(folder, name), x.mean(axis=1), rate)
            rows.append((name, rate, "eval" if i >= MUSIC_PIECES - MUSIC_EVAL else "train"))
    _write(folder, rows)
    return len(rows)


def opensfx_sounds(path):
    """(title, samples, rate) of the sound catalogue: a table of (offset, size) pairs with the top bit
    set, each entry a length-prefixed title (credits included) followed by a RIFF wave file."""
    data = open(path, "rb").read()
    count = (struct.unpack_from("<I", data, 0)[0] & 0x7FFFFFFF) // 8
    for i in range(count):
        off, size = struct.unpack_from("<II", data, 8 * i)
        off &= 0x7FFFFFFF
        n = data[off]
        title = data[off + 1:off + 1 + n].rstrip(b"\0").decode("utf-8", "replace")
        wav = data[off + 1 + n:off + size]
        if wav[:4] != b"RIFF" or len(wav) < 1000:
            continue
        x, rate = sf.read(io.BytesIO(wav), dtype="float32", always_2d=True)
        yield title.split('"')[1] if title.startswith('"') else title, x, rate


def more_games(out):
    """The training-only kinds sfx and ambience."""
    sfx, amb = os.path.join(out, "sfx"), os.path.join(out, "ambience")
    os.makedirs(sfx, exist_ok=True)
    os.makedirs(amb, exist_ok=True)
    sfx_rows, amb_rows = [], []
    for path in sorted(glob.glob(os.path.join(WESNOTH_SOUNDS, "**", "*.*"), recursive=True)):
        stem, ext = os.path.splitext(os.path.basename(path))
        if ext not in (".ogg", ".wav") or stem.startswith(VOICED):
            continue
        x, rate = sf.read(path, dtype="float32", always_2d=True)
        ambient = "/ambient/" in path
        name = f"wesnoth-{stem}{'-wav' if ext == '.wav' else ''}.flac"  # some sounds come in both forms
        _save(amb if ambient else sfx, name, x, rate, amb_rows if ambient else sfx_rows)
    with zipfile.ZipFile(WARZONE_BASE) as z:
        for name in sorted(z.namelist()):
            # misc/ holds screams and a call for help: voices
            if name.startswith("audio/sfx/") and name.endswith(".ogg") and not name.startswith("audio/sfx/misc/"):
                x, rate = sf.read(io.BytesIO(z.read(name)), dtype="float32", always_2d=True)
                stem = os.path.splitext(name[len("audio/sfx/"):])[0].replace("/", "-")
                _save(sfx, f"warzone-{stem}.flac", x, rate, sfx_rows)
    for i, (title, x, rate) in enumerate(opensfx_sounds(OPENSFX)):
        if title.startswith(OPENSFX_SKIP):
            continue
        texture = title in OPENSFX_AMBIENCE
        _save(amb if texture else sfx, f"opensfx-{i:02d}.flac", x, rate, amb_rows if texture else sfx_rows)
    _write(sfx, sfx_rows)
    _write(amb, amb_rows)
    return len(sfx_rows), len(amb_rows)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(out, exist_ok=True)
    print("animals", stamps(out, "animals", ["animals"], EVAL_ANIMALS))
    print("things", stamps(out, "things", ["vehicles", "household"]))
    print("game", game(out))
    print("music", music(out))
    print("sfx, ambience", more_games(out))


if __name__ == "__main__":
    main()
