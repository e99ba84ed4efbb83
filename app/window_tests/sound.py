"""The test sound server (tools/sound_server.sh) seen from a window test: its lock, what plays into
the test microphone, what the program's streams are and what reaches a device."""
import array
import contextlib
import fcntl
import json
import math
import os
import subprocess
import tempfile
import unittest

RATE = 48000
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "tests", "denoise", "data")
PROGRAM_CLIENT = "NUVELA"  # the application name of the program's sound-server connection


@contextlib.contextmanager
def server_lock():
    """Holds the lock beside the server's socket that every test playing into or recording from the
    shared devices takes (the C++ tests too), so such tests never overlap. Skips without a server."""
    server = os.environ.get("PULSE_SERVER", "")
    if not server.startswith("unix:"):
        raise unittest.SkipTest("no test sound server (PULSE_SERVER unset)")
    with open(server[len("unix:"):] + ".lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _pactl_json(*args):
    out = subprocess.run(["pactl", "-f", "json", *args], capture_output=True, text=True, timeout=10, check=True)
    return json.loads(out.stdout)


def program_streams():
    """The program's open streams: {"playback": [sink names], "capture": [source names]}."""
    sinks = {s["index"]: s["name"] for s in _pactl_json("list", "sinks", "short")}
    sources = {s["index"]: s["name"] for s in _pactl_json("list", "sources", "short")}
    ours = lambda s: s["properties"].get("application.name") == PROGRAM_CLIENT  # noqa: E731
    return {"playback": sorted(sinks.get(s["sink"], "?") for s in _pactl_json("list", "sink-inputs") if ours(s)),
            "capture": sorted(sources.get(s["source"], "?") for s in _pactl_json("list", "source-outputs") if ours(s))}


def read_s16(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        samples = array.array("h")
        samples.frombytes(f.read())
    return samples


def speech_signal(seconds, with_noise=True):
    """The engine's spoken-phrase fixture (48 kHz mono), repeated to `seconds`, with its fan-like
    noise added when asked, as 16-bit samples."""
    speech = read_s16("speech.s16")
    noise = read_s16("noise.s16") if with_noise else None
    out = array.array("h", bytes(2 * int(seconds * RATE)))
    for i in range(len(out)):
        j = i % len(speech)
        v = speech[j] + (noise[j] if noise else 0)
        out[i] = max(-32768, min(32767, v))
    return out


class MicPlayer:
    """Plays 16-bit 48 kHz mono samples into the test microphone (the "Virtual Mic Feed" sink whose
    monitor is "Test Microphone"), paced in real time by the server; stop() ends it early."""

    def __init__(self, samples, sink="MicFeed"):
        self.file = tempfile.NamedTemporaryFile(prefix="nuvela-mic-", suffix=".s16")
        samples.tofile(self.file)
        self.file.flush()
        self.proc = subprocess.Popen(["pacat", "--playback", "-d", sink, "--raw", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--latency-msec=20", self.file.name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def playing(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def record_level_db(source, seconds):
    """Records `seconds` from a source and returns its RMS level in dBFS (-inf for pure zeros)."""
    n = int(seconds * RATE) * 2
    proc = subprocess.Popen(["parec", "-d", source, "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                             "--latency-msec=20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        data = b""
        while len(data) < n:
            chunk = proc.stdout.read(n - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        proc.terminate()
        proc.wait(5)
        proc.stdout.close()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    if not samples:
        return -math.inf
    rms = math.sqrt(sum(v * v for v in samples) / len(samples)) / 32768.0
    return 20 * math.log10(rms) if rms > 0 else -math.inf
