"""Noisy/clean training mixtures at 48 kHz: speech, rooms, noises and their augmentation."""
from fractions import Fraction

import numpy as np
from scipy.signal import butter, fftconvolve, lfilter, resample_poly, sosfiltfilt

import corpus

SR = 48000
# Lower edge of the speech band. Some corpus recordings carry rumble below it (up to a third of a
# clip's energy); kept in the clean speech it would count as speech in the targets and the scores.
SPEECH_LOW_HZ = 50.0


def resample(x, rate_in, rate_out):
    if rate_in == rate_out:
        return x
    ratio = Fraction(rate_out, rate_in) if isinstance(rate_out, int) else Fraction(rate_out / rate_in)
    ratio = ratio.limit_denominator(200)
    return resample_poly(x, ratio.numerator, ratio.denominator).astype(np.float32)


def without_rumble(x, rate):
    """The speech band of a corpus clip: a 2nd-order high-pass at SPEECH_LOW_HZ, run both ways (no delay)."""
    sos = butter(2, SPEECH_LOW_HZ, "highpass", fs=rate, output="sos")
    return sosfiltfilt(sos, x).astype(np.float32)


def db_to_lin(db):
    return 10.0 ** (db / 20.0)


def active_rms(x, frame=480, floor_db=40.0):
    """RMS over the frames within floor_db of the loudest: a level that ignores pauses."""
    n = len(x) // frame
    if n == 0:
        return float(np.sqrt(np.mean(x ** 2) + 1e-20))
    e = np.mean(x[:n * frame].reshape(n, frame) ** 2, axis=1) + 1e-20
    active = e > e.max() * 10 ** (-floor_db / 10)
    return float(np.sqrt(e[active].mean()))


# ---------------------------------------------------------------- rooms (image method)

def image_method_rir(rng, length_s=0.6):
    """Shoebox room impulse response at 48 kHz, one source and one microphone."""
    room = np.array([rng.uniform(3, 10), rng.uniform(2.5, 8), rng.uniform(2.4, 4)])
    rt60 = rng.uniform(0.15, 0.9)
    volume, surface = room.prod(), 2 * (room[0] * room[1] + room[0] * room[2] + room[1] * room[2])
    absorption = min(0.99, 0.161 * volume / (rt60 * surface))
    beta = np.sqrt(1 - absorption)
    margin = 0.3
    mic = np.array([rng.uniform(margin, d - margin) for d in room])
    src = mic.copy()
    while np.linalg.norm(src - mic) < 0.2:
        dist = rng.uniform(0.3, 3.0)
        direction = rng.normal(size=3)
        src = np.clip(mic + dist * direction / np.linalg.norm(direction), margin, room - margin)
    c = 343.0
    n_samples = int(length_s * SR)
    orders = [int(np.ceil(c * length_s / (2 * d))) + 1 for d in room]
    grid = np.stack(np.meshgrid(*[np.arange(-o, o + 1) for o in orders], indexing="ij"), -1).reshape(-1, 3)
    grid = grid[np.linalg.norm(grid * 2 * room, axis=1) < c * length_s + 2 * room.max()]
    h = np.zeros(n_samples, np.float64)
    for parity in np.ndindex(2, 2, 2):
        p = np.array(parity)
        img = (1 - 2 * p) * src + 2 * grid * room
        d = np.linalg.norm(img - mic, axis=1)
        reflections = np.abs(grid - p).sum(1) + np.abs(grid).sum(1)
        delay = np.round(d / c * SR).astype(int)
        keep = delay < n_samples
        amp = beta ** reflections[keep] / np.maximum(d[keep], 0.1)
        h += np.bincount(delay[keep], weights=amp, minlength=n_samples)
    direct = int(np.argmax(h))
    start = max(0, direct - 24)
    h = h[start:]
    h /= np.abs(h).max()
    return h.astype(np.float32), direct - start


def early_part(h, direct, early_ms=50.0):
    """Direct path and early reflections with a short fade: the target for dereverberation."""
    cut = direct + int(early_ms * SR / 1000)
    fade = int(5 * SR / 1000)
    e = h.copy()
    e[cut + fade:] = 0
    if cut < len(e):
        n = min(fade, len(e) - cut)
        e[cut:cut + n] *= np.linspace(1, 0, n, dtype=np.float32)
    return e


# ---------------------------------------------------------------- filters

def peaking(f0, gain_db, q):
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / SR
    alpha = np.sin(w) / (2 * q)
    b = [1 + alpha * a, -2 * np.cos(w), 1 - alpha * a]
    den = [1 + alpha / a, -2 * np.cos(w), 1 - alpha / a]
    return np.array(b) / den[0], np.array(den) / den[0]


def random_eq(rng, x, sections=3, max_db=8.0):
    for _ in range(rng.integers(1, sections + 1)):
        f0 = np.exp(rng.uniform(np.log(80), np.log(14000)))
        b, a = peaking(f0, rng.uniform(-max_db, max_db), rng.uniform(0.5, 2.5))
        x = lfilter(b, a, x)
    return x.astype(np.float32)


def lowpass_like(rng, x, f_lo=800, f_hi=8000):
    b, a = peaking(rng.uniform(f_lo, f_hi), rng.uniform(-12, 12), rng.uniform(0.7, 4))
    return lfilter(b, a, x).astype(np.float32)


# ---------------------------------------------------------------- synthetic noises

def colored_noise(rng, n):
    beta = rng.uniform(0, 2)
    spec = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    spec *= f ** (-beta / 2)
    return np.fft.irfft(spec, n).astype(np.float32)


def hum(rng, n):
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / SR
    p = rng.uniform(0.5, 2.0)
    x = np.zeros(n)
    for k in range(1, rng.integers(3, 40)):
        if k * f0 > 20000:
            break
        x += k ** (-p) * rng.uniform(0.3, 1) * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 2 * np.pi))
    return (x + 0.05 * rng.uniform() * rng.normal(size=n)).astype(np.float32)


def fan(rng, n):
    x = colored_noise(rng, n)
    for _ in range(rng.integers(1, 3)):
        x = lowpass_like(rng, x, 200, 4000)
    t = np.arange(n) / SR
    blade = rng.uniform(40, 300)
    tone = sum(rng.uniform(0, 0.5) / k * np.sin(2 * np.pi * k * blade * t + rng.uniform(0, 6)) for k in range(1, 5))
    x = x / (np.std(x) + 1e-9) + tone
    am = 1 + rng.uniform(0, 0.3) * np.sin(2 * np.pi * rng.uniform(0.2, 3) * t)
    return (x * am).astype(np.float32)


def _burst(rng, length, tau_ms):
    m = np.arange(length)
    return rng.normal(size=length) * np.exp(-m / (tau_ms * SR / 1000))


def clicks(rng, n):
    x = np.zeros(n)
    count = rng.poisson(rng.uniform(0.5, 6) * n / SR)
    for pos in rng.integers(0, n, count):
        length = int(rng.uniform(0.5, 6) * SR / 1000)
        b = _burst(rng, length, rng.uniform(0.2, 2)) * rng.uniform(0.3, 1)
        x[pos:pos + length] += b[:len(x[pos:pos + length])]
    return x.astype(np.float32)


def keyboard(rng, n):
    """Typing-like transients: press and release bursts through a couple of resonances."""
    x = np.zeros(n)
    pos = int(rng.uniform(0, 0.3) * SR)
    mean_gap = rng.uniform(0.08, 0.3)
    while pos < n:
        for part, gain in ((0, 1.0), (int(rng.uniform(0.04, 0.12) * SR), rng.uniform(0.2, 0.7))):
            p = pos + part
            length = int(rng.uniform(8, 30) * SR / 1000)
            b = _burst(rng, length, rng.uniform(1, 6)) * gain * rng.uniform(0.5, 1)
            seg = x[p:p + length]
            seg += b[:len(seg)]
        pos += int(rng.exponential(mean_gap) * SR) + int(0.03 * SR)
        if rng.uniform() < 0.05:
            pos += int(rng.uniform(0.3, 1.5) * SR)
    for _ in range(rng.integers(1, 3)):
        x = lowpass_like(rng, x, 1000, 9000)
    return x.astype(np.float32)


def swell(rng, n):
    """A slow random gain contour (up to 25 dB deep): makes steady noise come and go."""
    step = int(rng.uniform(0.1, 0.6) * SR)
    points = rng.uniform(-rng.uniform(6, 25), 0, n // step + 2)
    db = np.interp(np.arange(n), np.arange(len(points)) * step, points)
    return db_to_lin(db).astype(np.float32)


def rumble(rng, n):
    """Low, uneven noise events over a faint floor: thunder, passing traffic, a lorry outside."""
    beta = rng.uniform(1.2, 2.5)
    spec = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    spec *= f ** (-beta / 2) / (1 + (f / rng.uniform(150, 2000)) ** 2)
    x = np.fft.irfft(spec, n)
    env = np.full(n, rng.uniform(0.02, 0.2))
    for pos in rng.integers(-SR, n, rng.poisson(rng.uniform(0.3, 1.5) * n / SR) + 1):
        attack, decay = rng.uniform(0.02, 0.4) * SR, rng.uniform(0.3, 2.5) * SR
        m = np.arange(n) - pos
        shape = np.where(m < 0, np.exp(np.minimum(m, 0) / attack * 4), np.exp(-np.maximum(m, 0) / decay))
        env += rng.uniform(0.3, 1) * np.where(m < -attack, 0, shape)
    return (x * env).astype(np.float32)


def _gusts(rng, n, depth_db):
    """A smooth random gain contour: points every 0.2-1 s, joined by cosine ramps."""
    step = int(rng.uniform(0.2, 1.0) * SR)
    points = rng.uniform(-depth_db, 0, n // step + 2)
    pos = np.arange(n) / step
    k = pos.astype(int)
    w = 0.5 - 0.5 * np.cos(np.pi * (pos - k))
    return db_to_lin(points[k] * (1 - w) + points[k + 1] * w)


def rain(rng, n):
    """Rain on a roof or a window: a dense stream of tiny filtered drops over a soft bed."""
    x = np.zeros(n)
    count = rng.poisson(rng.uniform(200, 3000) * n / SR)
    x[rng.integers(0, n, count)] += rng.lognormal(0, 0.8, count) * rng.choice([-1.0, 1.0], count)
    x = fftconvolve(x, _burst(rng, int(0.003 * SR), rng.uniform(0.1, 1.0)))[:n]
    for _ in range(rng.integers(1, 3)):
        x = lowpass_like(rng, x, 1000, 12000)
    bed = colored_noise(rng, n)
    x = x / (np.std(x) + 1e-9) + rng.uniform(0, 0.7) * bed / (np.std(bed) + 1e-9)
    return x.astype(np.float32)


def wind(rng, n):
    """Wind: dark noise through a resonance, in gusts."""
    spec = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f = np.maximum(f, rng.uniform(40, 200))   # flat below the corner, as a microphone's wind rumble
    spec *= f ** (-rng.uniform(1.0, 2.2) / 2)
    x = np.fft.irfft(spec, n)
    x = lowpass_like(rng, x, 150, 2500)
    return (x * _gusts(rng, n, rng.uniform(6, 24))).astype(np.float32)


def clatter(rng, n):
    """Dishes, cutlery, things set down: impacts that ring at a few inharmonic partials."""
    x = np.zeros(n)
    for pos in rng.integers(0, n, rng.poisson(rng.uniform(0.5, 8) * n / SR) + 1):
        length = min(n - pos, int(rng.uniform(0.05, 0.4) * SR))
        t = np.arange(length) / SR
        hit = np.zeros(length)
        for _ in range(rng.integers(2, 8)):
            freq = np.exp(rng.uniform(np.log(700), np.log(12000)))
            hit += rng.uniform(0.2, 1) * np.sin(2 * np.pi * freq * t + rng.uniform(0, 6)) \
                * np.exp(-t / rng.uniform(0.01, 0.25))
        tick = int(0.002 * SR)
        hit[:tick] += _burst(rng, min(tick, length), 0.3)
        x[pos:pos + length] += rng.lognormal(0, 0.7) * hit
    return x.astype(np.float32)


# ---------------------------------------------------------------- the mixer

class Mixer:
    def __init__(self, held_out=False, seconds=3.0, seed=0):
        self.speech, self.noise = corpus.split(held_out)
        self.extra = corpus.extra_noise_files(held_out is True, training=held_out is False)
        self.extra_share = 0.4      # share of file noises drawn from the extra kinds (animals, things, game, music)
        self.last_noise_kind = None
        self.n = int(seconds * SR) // 480 * 480
        self.rng = np.random.default_rng(seed)
        self._audio = {}
        self.fullband = [c for c in self.speech if c.cutoff_hz > 10000]
        self.bandlimited = [c for c in self.speech if c.cutoff_hz <= 10000]
        self.rirs = []
        self.room_prob = 0.5        # share of examples spoken in a simulated room
        self.babble_weight = 0.12   # weight of corpus babble among the noise kinds
        self.rumble_weight = 0.0    # weight of low rumbling events among the noise kinds
        self.swell_prob = 0.0       # share of noise kinds given a slow gain contour
        self.noise_variety = False  # file noises re-pitched and coloured; rain, wind and clatter among the kinds

    def reseed(self, seed):
        self.rng = np.random.default_rng(seed)

    def audio(self, path):
        if path not in self._audio:
            self._audio[path] = corpus.load(path)[0]
        return self._audio[path]

    def speech_audio(self, clip):
        """A speech clip at its own rate, without the rumble some recordings carry."""
        key = ("speech", clip.path)
        if key not in self._audio:
            self._audio[key] = without_rumble(corpus.load(clip.path)[0], clip.rate)
        return self._audio[key]

    def preload(self):
        for c in self.speech:
            self.speech_audio(c)
        for path, _ in self.noise:
            self.audio(path)

    def make_rirs(self, count, seed=1234):
        rng = np.random.default_rng(seed)
        self.rirs = [image_method_rir(rng) for _ in range(count)]

    # -- speech
    def _clip48(self, clip, speed):
        return resample(self.speech_audio(clip), clip.rate, SR / speed)

    def speech_segment(self):
        """Speech with pauses and onsets; returns the signal and its cutoff frequency."""
        rng = self.rng
        pool = self.fullband if rng.uniform() < 0.45 else self.bandlimited
        speed = rng.uniform(0.9, 1.1) if rng.uniform() < 0.5 else 1.0
        out = np.zeros(self.n, np.float32)
        cutoff = 24000.0
        pos = int(rng.uniform(0, 0.8) * SR) if rng.uniform() < 0.5 else 0
        first = True
        while pos < self.n:
            clip = pool[rng.integers(len(pool))]
            x = self._clip48(clip, speed)
            if first and pos == 0 and len(x) > self.n:
                x = x[rng.integers(0, len(x) - self.n):]
            first = False
            x = x[:self.n - pos]
            x = x / (active_rms(x) + 1e-9) * db_to_lin(rng.uniform(-4, 4))
            out[pos:pos + len(x)] = x
            cutoff = min(cutoff, clip.cutoff_hz * min(speed, 1.0))
            pos += len(x) + int(rng.uniform(0.1, 1.2) * SR)
        if rng.uniform() < 0.6:
            out = random_eq(rng, out)
        return out, cutoff

    def babble(self):
        rng = self.rng
        out = np.zeros(self.n, np.float32)
        for _ in range(rng.integers(3, 8)):
            clip = self.speech[rng.integers(len(self.speech))]
            x = self._clip48(clip, 1.0)
            x = np.tile(x, int(np.ceil(self.n / len(x))) + 1)
            off = rng.integers(0, len(x) - self.n)
            seg = x[off:off + self.n]
            out += seg / (active_rms(seg) + 1e-9) * db_to_lin(rng.uniform(-6, 0))
        if self.rirs and rng.uniform() < 0.7:
            out = fftconvolve(out, self.rirs[rng.integers(len(self.rirs))][0])[:self.n].astype(np.float32)
        return out

    def events(self, files):
        """Short sound events (barks, calls, bangs) at random times, some overlapping, with silence between."""
        rng = self.rng
        out = np.zeros(self.n, np.float32)
        for _ in range(rng.integers(1, 3 + int(self.n / SR * 1.5))):
            path, rate = files[rng.integers(len(files))]
            if self.noise_variety and rng.uniform() < 0.5:
                rate = int(rate * np.exp(rng.uniform(np.log(0.8), np.log(1.25))))
            x = resample(self.audio(path), rate, SR)[:self.n]
            at = rng.integers(-len(x) // 2, self.n)
            lo, hi = max(at, 0), min(at + len(x), self.n)
            if hi > lo:
                out[lo:hi] += x[lo - at:hi - at] * db_to_lin(rng.uniform(-10, 0))
        if not out.any():
            out[rng.integers(self.n)] = 1e-3
        return out

    def noise_file(self):
        rng = self.rng
        if self.extra and rng.uniform() < self.extra_share:
            kinds = sorted({k for _, _, k in self.extra})
            kind = kinds[rng.integers(len(kinds))]
            files = [(p, r) for p, r, k in self.extra if k == kind]
            self.last_noise_kind = kind
            if kind in corpus.EVENT_KINDS:
                return self.events(files)
            path, rate = files[rng.integers(len(files))]
        else:
            path, rate = self.noise[rng.integers(len(self.noise))]
            self.last_noise_kind = corpus.noise_kind(path)
        x = self.audio(path)
        if self.noise_variety and rng.uniform() < 0.5:
            # read as if recorded at another rate: the same sound a little faster and higher, or slower and lower
            rate = int(rate * np.exp(rng.uniform(np.log(0.75), np.log(1.33))))
        need = int(np.ceil(self.n * rate / SR)) + 64
        if len(x) < need:
            x = np.tile(x, need // len(x) + 1)
        off = rng.integers(0, len(x) - need + 1)
        seg = resample(x[off:off + need], rate, SR)[:self.n]
        seg = np.pad(seg, (0, self.n - len(seg)))
        if self.noise_variety and rng.uniform() < 0.5:
            seg = random_eq(rng, seg, max_db=10.0)
        return seg

    def noise_segment(self):
        rng = self.rng
        kinds = [self.noise_file, lambda: colored_noise(rng, self.n), lambda: hum(rng, self.n),
                 lambda: fan(rng, self.n), lambda: clicks(rng, self.n), lambda: keyboard(rng, self.n), self.babble,
                 lambda: rumble(rng, self.n), lambda: rain(rng, self.n), lambda: wind(rng, self.n),
                 lambda: clatter(rng, self.n)]
        texture = 0.06 if self.noise_variety else 0.0
        weights = np.array([0.45, 0.1, 0.07, 0.1, 0.06, 0.1, self.babble_weight, self.rumble_weight,
                            texture, texture, texture])
        count = rng.choice([1, 1, 2, 2, 3])
        out = np.zeros(self.n, np.float32)
        for k in rng.choice(len(kinds), size=count, replace=False, p=weights / weights.sum()):
            x = kinds[k]()
            if self.swell_prob > 0 and rng.uniform() < self.swell_prob:
                x = x * swell(rng, self.n)
            out += x / (np.sqrt(np.mean(x ** 2)) + 1e-9) * db_to_lin(rng.uniform(-10, 0))
        if rng.uniform() < 0.3:
            out = random_eq(rng, out)
        return out

    def sample(self):
        """One training example: (noisy, clean target, noise, speech cutoff in Hz)."""
        rng = self.rng
        u = rng.uniform()
        speech, cutoff = self.speech_segment() if u > 0.04 else (np.zeros(self.n, np.float32), 24000.0)
        target = speech
        if self.rirs and rng.uniform() < self.room_prob:
            h, direct = self.rirs[rng.integers(len(self.rirs))]
            wet = fftconvolve(speech, h)[:self.n]
            target = fftconvolve(speech, early_part(h, direct))[:self.n].astype(np.float32)
            speech = wet.astype(np.float32)
        noise = self.noise_segment()
        level_db = rng.uniform(-60, -10)
        snr_db = rng.uniform(-5, 20) if u < 0.96 else rng.uniform(30, 60)
        s_rms = active_rms(speech) if speech.any() else 0.0
        if s_rms > 0:
            g = db_to_lin(level_db) / s_rms
            speech, target = speech * g, target * g
            noise = noise / (np.sqrt(np.mean(noise ** 2)) + 1e-12) * db_to_lin(level_db - snr_db)
        else:
            noise = noise / (np.sqrt(np.mean(noise ** 2)) + 1e-12) * db_to_lin(level_db)
        noisy = speech + noise
        peak = np.abs(noisy).max()
        if peak > 0.99:
            g = 0.99 / peak
            noisy, target, speech = noisy * g, target * g, speech * g
        return noisy.astype(np.float32), target.astype(np.float32), (noisy - target).astype(np.float32), cutoff
