#!/usr/bin/env python3
"""Reference values for the frame analysis of the recurrent denoiser.

Computed from the analysis formulas alone, in double precision, sharing no
code with the C++ implementation: the pitch search (period and gain) for a
handful of pitch buffers, and the 42 features of a short run of frames. The
input signals are integers, so the tests rebuild exactly the same buffers
(rnnoise/testing/reference_signals.h mirrors the generators below).

    python3 rnnoise/testing/analysis_reference.py

prints the C++ rows that rnnoise/pitch_test.cpp and
rnnoise/denoise_features_test.cpp hold. Beside each pitch case it prints its
closest call: the smallest relative gap, over the comparisons that shape the
result, between the two sides compared. Single precision could turn a call
only where that gap is tiny; every pitch case kept has one of 5e-3 or more.
The low tone's pitch is a near tie, so its test compares only the features
that do not depend on the pitch. Standard library only; a few seconds.
"""

import cmath
import math

FRAME = 480
WINDOW = 960
FREQ = 481
BANDS = 22
MIN_PERIOD = 60
PITCH_BUFFER = 1728
FEATURES = 42
EDGES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100]

# ---------------------------------------------------------------------------
# Test signals: integer samples on the 16-bit scale.


def pulse(t, amplitude):
    """One sample of a decaying resonance restarted at t = 0."""
    return math.floor(amplitude * 8000.0 * math.exp(-t / 25.0) * math.cos(0.2 * t) + 0.5)


def pulse_train(n, period, alternate=1.0):
    """Pulses every `period` samples, every other one times `alternate`."""
    return [pulse(i % period, alternate if (i // period) % 2 else 1.0) for i in range(n)]


def noise(n, amplitude, seed):
    """xorshift32 integers in [-amplitude, amplitude]."""
    state = seed
    out = []
    for _ in range(n):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out.append(state % (2 * amplitude + 1) - amplitude)
    return out


def tone(n, frequency, amplitude):
    """A sine of `frequency` Hz at 48 kHz."""
    return [math.floor(amplitude * math.sin(2.0 * math.pi * frequency * i / 48000.0) + 0.5) for i in range(n)]


def voiced(n, period, noise_amplitude, seed, alternate=1.0):
    """A pulse train in noise: the noise keeps the multiples of the period
    from correlating exactly alike."""
    return [a + b for a, b in zip(pulse_train(n, period, alternate), noise(n, noise_amplitude, seed))]


# ---------------------------------------------------------------------------
# Pitch search. `calls` collects, for each decision that shapes the result,
# how close it was: the relative gap between the two sides of the comparison.


def gap(a, b):
    scale = max(abs(a), abs(b))
    return abs(a - b) / scale if scale > 0.0 else math.inf


def dot(x, xo, y, yo, n):
    return sum(x[xo + j] * y[yo + j] for j in range(n))


def decimate(p):
    xd = [0.0] * (PITCH_BUFFER // 2)
    xd[0] = (p[1] * 0.5 + p[0]) * 0.5
    for i in range(1, len(xd)):
        xd[i] = ((p[2 * i - 1] + p[2 * i + 1]) * 0.5 + p[2 * i]) * 0.5
    return xd


def whiten(xd):
    n = len(xd)
    a = [sum(xd[i] * xd[i - k] for i in range(k, n)) for k in range(5)]
    a[0] *= 1.0001
    for k in range(1, 5):
        a[k] -= a[k] * (0.008 * k) ** 2
    lpc = [0.0] * 4
    if a[0] != 0.0:
        err = a[0]
        for i in range(4):
            r = -(sum(lpc[j] * a[i - j] for j in range(i)) + a[i + 1]) / err
            previous = lpc[:]
            lpc[i] = r
            for j in range(i):
                lpc[j] = previous[j] + r * previous[i - 1 - j]
            err -= r * r * err
            if err < 0.001 * a[0]:
                break
    lpc = [c * 0.9 ** (k + 1) for k, c in enumerate(lpc)]
    num = [lpc[0] + 0.8, lpc[1] + 0.8 * lpc[0], lpc[2] + 0.8 * lpc[1], lpc[3] + 0.8 * lpc[2], 0.8 * lpc[3]]
    old = xd[:]
    for i in range(n):
        xd[i] = old[i] + sum(num[k] * old[i - 1 - k] for k in range(5) if i - 1 - k >= 0)


def best_two(correlation, past, frame, calls, pair):
    """The two best lags by c^2 / energy (energy of `past` sliding with the
    lag), offered in order; scores compared by cross-multiplication. With
    `pair` both lags count (in either order), else the best alone."""
    energy = 1.0 + sum(v * v for v in past[:frame])
    num, den, lag = [-1.0, -1.0], [0.0, 0.0], [0, 1]
    scores = []
    for t, c in enumerate(correlation):
        if c > 0.0:
            n = c * c
            scores.append(n / energy)
            if n * den[1] > num[1] * energy:
                if n * den[0] > num[0] * energy:
                    num[1], den[1], lag[1] = num[0], den[0], lag[0]
                    num[0], den[0], lag[0] = n, energy, t
                else:
                    num[1], den[1], lag[1] = n, energy, t
        energy = max(1.0, energy + past[t + frame] ** 2 - past[t] ** 2)
    scores.sort(reverse=True)
    if len(scores) > (2 if pair else 1):
        calls.append(gap(scores[1 if pair else 0], scores[2 if pair else 1]))
    return lag[0], lag[1]


def peak_offset(a, m, n, calls):
    calls.append(gap(n - a, 0.7 * (m - a)))
    if n - a > 0.7 * (m - a):
        return 1
    calls.append(gap(a - n, 0.7 * (m - n)))
    if a - n > 0.7 * (m - n):
        return -1
    return 0


def search_pitch(buffer, last_period, last_gain):
    """(period, gain, notes, closest call): the notes tell which rules acted."""
    calls = []
    xd = decimate(buffer)
    whiten(xd)

    x4 = [xd[384 + 2 * j] for j in range(240)]
    y4 = [xd[2 * j] for j in range(387)]
    coarse = [dot(x4, 0, y4, t, 240) for t in range(147)]
    best1, best2 = best_two(coarse, y4, 240, calls, pair=True)

    fine = [0.0] * 294
    for t in range(294):
        if abs(t - 2 * best1) <= 2 or abs(t - 2 * best2) <= 2:
            fine[t] = max(-1.0, dot(xd, 384, xd, t, 480))
    b, _ = best_two(fine, xd, 480, calls, pair=False)
    offset = peak_offset(fine[b - 1], fine[b], fine[b + 1], calls) if 0 < b < 293 else 0
    t0 = min((768 - (2 * b - offset)) // 2, 383)

    x = xd[384:]  # x[j - T] is xd[384 + j - T]

    def corr(period):
        return sum(xd[384 + j] * xd[384 + j - period] for j in range(480))

    xx = sum(v * v for v in x[:480])
    yy = [xx] + [0.0] * 384
    s = xx
    for i in range(1, 385):
        s = s + xd[384 - i] ** 2 - x[480 - i] ** 2
        yy[i] = max(0.0, s)
    g0 = corr(t0) / math.sqrt(1.0 + xx * yy[t0])
    best = (t0, corr(t0), yy[t0], g0)
    second_check = [0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2]
    for k in range(2, 16):
        t1 = (2 * t0 + k) // (2 * k)
        if t1 < 30:
            break
        if k == 2:
            t1b = t0 if t0 + t1 > 384 else t0 + t1
        else:
            t1b = (2 * second_check[k] * t0 + k) // (2 * k)
        xy1 = (corr(t1) + corr(t1b)) / 2
        yy1 = (yy[t1] + yy[t1b]) / 2
        g1 = xy1 / math.sqrt(1.0 + xx * yy1)
        distance = abs(t1 - last_period // 2)
        if distance <= 1:
            cont = last_gain
        elif distance == 2 and 5 * k * k < t0:
            cont = 0.5 * last_gain
        else:
            cont = 0.0
        threshold = max(0.4, 0.85 * g0 - cont) if t1 < 90 else max(0.3, 0.7 * g0 - cont)
        calls.append(gap(g1, threshold))
        if g1 > threshold:
            best = (t1, xy1, yy1, g1)
    t, xy, yy_best, g_best = best
    xy = max(0.0, xy)
    gain = 1.0 if yy_best <= xy else xy / (yy_best + 1.0)
    offset = peak_offset(corr(t - 1), corr(t), corr(t + 1), calls)
    gain = min(gain, g_best)
    notes = "T0 %d, T %d, 2T%+d" % (t0, t, offset)
    return max(MIN_PERIOD, 2 * t + offset), gain, notes, min(calls, default=math.inf)


# ---------------------------------------------------------------------------
# Spectra, bands and features.

WINDOW_VALUES = [0.0] * WINDOW
for i in range(FRAME):
    s = math.sin(0.5 * math.pi * (i + 0.5) / FRAME)
    WINDOW_VALUES[i] = WINDOW_VALUES[WINDOW - 1 - i] = math.sin(0.5 * math.pi * s * s)
WINDOW_NORM = 1.0 / sum(w * w for w in WINDOW_VALUES)
TWIDDLES = [cmath.exp(-2j * math.pi * n / WINDOW) for n in range(WINDOW)]


def spectrum(buffer, delay):
    """The windowed 960-point DFT of the samples ending `delay` before the end, scaled by the window norm."""
    start = PITCH_BUFFER - WINDOW - delay
    x = [buffer[start + n] * WINDOW_VALUES[n] for n in range(WINDOW)]
    return [WINDOW_NORM * sum(x[n] * TWIDDLES[(k * n) % WINDOW] for n in range(WINDOW)) for k in range(FREQ)]


def band_correlation(a, b):
    out = [0.0] * BANDS
    for band in range(BANDS - 1):
        n = 4 * (EDGES[band + 1] - EDGES[band])
        for m in range(n):
            k = 4 * EDGES[band] + m
            t = a[k].real * b[k].real + a[k].imag * b[k].imag
            out[band] += (1 - m / n) * t
            out[band + 1] += (m / n) * t
    out[0] *= 2
    out[BANDS - 1] *= 2
    return out


def band_dct(values):
    """Orthonormal DCT-II."""
    def basis(n, k):
        return math.cos((n + 0.5) * k * math.pi / BANDS) * (math.sqrt(0.5) if k == 0 else 1.0)
    return [math.sqrt(2 / BANDS) * sum(values[n] * basis(n, k) for n in range(BANDS)) for k in range(BANDS)]


class Features:
    """The analysis state across frames: cepstral memory and the pitch state."""

    def __init__(self):
        self.memory = [[0.0] * BANDS for _ in range(8)]
        self.index = 0
        self.period = 0
        self.gain = 0.0

    def frame(self, buffer):
        """Returns (silent, the 42 features, the pitch period)."""
        features = [0.0] * FEATURES
        x = spectrum(buffer, 0)
        ex = band_correlation(x, x)
        self.period, self.gain, _, _ = search_pitch(buffer, self.period, self.gain)
        p = spectrum(buffer, self.period)
        ep = band_correlation(p, p)
        exp = band_correlation(x, p)
        exp = [exp[b] / math.sqrt(0.001 + ex[b] * ep[b]) for b in range(BANDS)]
        features[34:40] = band_dct(exp)[:6]
        features[34] -= 1.3
        features[35] -= 0.9
        features[40] = 0.01 * (self.period - 300)

        log_max, follow, energy, ly = -2.0, -2.0, 0.0, [0.0] * BANDS
        for b in range(BANDS):
            ly[b] = max(log_max - 7, max(follow - 1.5, math.log10(ex[b] + 0.01)))
            log_max = max(log_max, ly[b])
            follow = max(follow - 1.5, ly[b])
            energy += ex[b]
        if energy < 0.04:
            return True, [0.0] * FEATURES, self.period

        cepstrum = band_dct(ly)
        cepstrum[0] -= 12
        cepstrum[1] -= 4
        features[:BANDS] = cepstrum
        self.memory[self.index] = cepstrum
        c0, c1, c2 = cepstrum, self.memory[(self.index - 1) % 8], self.memory[(self.index - 2) % 8]
        for i in range(6):
            features[i] = c0[i] + c1[i] + c2[i]
            features[22 + i] = c0[i] - c2[i]
            features[28 + i] = c0[i] - 2 * c1[i] + c2[i]
        self.index = (self.index + 1) % 8
        variability = 0.0
        for i in range(8):
            variability += min(sum((u - v) ** 2 for u, v in zip(self.memory[i], self.memory[j]))
                               for j in range(8) if j != i)
        features[41] = variability * 0.125 - 2.1
        return False, features, self.period


# ---------------------------------------------------------------------------
# The cases.

# name, the signal as the C++ test writes it, the buffer, last period, last gain.
PITCH_CASES = [
    ("silence", "zeros", [0] * PITCH_BUFFER, 0, 0.0),
    ("period 100", "voiced(100, 1500, 5)", voiced(PITCH_BUFFER, 100, 1500, 5), 0, 0.0),
    ("period 177", "voiced(177, 800, 3)", voiced(PITCH_BUFFER, 177, 800, 3), 0, 0.0),
    ("period 201", "voiced(201, 800, 3)", voiced(PITCH_BUFFER, 201, 800, 3), 0, 0.0),
    ("period 237", "voiced(237, 1500, 5)", voiced(PITCH_BUFFER, 237, 1500, 5), 0, 0.0),
    ("period 366", "voiced(366, 1500, 5)", voiced(PITCH_BUFFER, 366, 1500, 5), 0, 0.0),
    ("period 700", "voiced(700, 800, 3)", voiced(PITCH_BUFFER, 700, 800, 3), 0, 0.0),
    ("period 59", "voiced(59, 800, 3)", voiced(PITCH_BUFFER, 59, 800, 3), 0, 0.0),
    ("alternating pulses 220", "voiced(220, 1500, 3, 0.4)", voiced(PITCH_BUFFER, 220, 1500, 3, 0.4), 0, 0.0),
    ("alternating pulses 174", "voiced(174, 1500, 3, 0.4)", voiced(PITCH_BUFFER, 174, 1500, 3, 0.4), 0, 0.0),
    ("alternating pulses 148", "voiced(148, 1500, 3, 0.5)", voiced(PITCH_BUFFER, 148, 1500, 3, 0.5), 0, 0.0),
    ("alternating pulses 150", "voiced(150, 1500, 3, 0.4)", voiced(PITCH_BUFFER, 150, 1500, 3, 0.4), 0, 0.0),
] + [
    ("alternating pulses 150 after pitch %d, gain %.1f" % last, "voiced(150, 1500, 3, 0.4)",
     voiced(PITCH_BUFFER, 150, 1500, 3, 0.4), *last)
    for last in [(153, 0.2), (154, 0.9), (154, 0.2), (156, 0.9)]
] + [
    ("noise", "noise(3000, 7)", noise(PITCH_BUFFER, 3000, 7), 0, 0.0),
]

# Frame sequences for the features: the frames are 480 samples apart.
FEATURE_SEQUENCES = [
    # Voiced frames; the third is digital silence.
    ("voiced(200, 1500, 3), the third frame all zeros", 4, lambda n: voiced(n, 200, 1500, 3), [2]),
    # A low tone in faint hiss: the band energies fall by more than the floors
    # allow, and some sit near the 0.01 added before the logarithm.
    ("tone(100, 1000) + noise(1, 5)", 1, lambda n: [a + b for a, b in zip(tone(n, 100, 1000), noise(n, 1, 5))], []),
]


def main():
    print("// Pitch search: {name, last period, last gain, period, gain}")
    for name, signal, buffer, last_period, last_gain in PITCH_CASES:
        period, gain, notes, closest = search_pitch(buffer, last_period, last_gain)
        print('{"%s", %d, %.1ff, %d, %.6ff},  // %s; %s; closest call %.2g'
              % (name, last_period, last_gain, period, gain, signal, notes, closest))

    for name, count, make, silenced in FEATURE_SEQUENCES:
        print("// Features of %s" % name)
        signal = make(PITCH_BUFFER + (count - 1) * FRAME)
        state = Features()
        for frame in range(count):
            buffer = [0] * PITCH_BUFFER if frame in silenced else signal[frame * FRAME:frame * FRAME + PITCH_BUFFER]
            closest = search_pitch(buffer, state.period, state.gain)[3]
            silent, features, period = state.frame(buffer)
            print("// frame %d: silent %s, period %d (closest call %.2g), cepstral index %d"
                  % (frame, silent, period, closest, state.index))
            if not silent:
                print("{" + ", ".join("%.6ff" % v for v in features) + "}")


if __name__ == "__main__":
    main()
