#!/usr/bin/env python3
"""Speaks the tests' texts into WAV files.

    make_clips.py CLIPS.tsv OUT_DIR

For each row of CLIPS.tsv (id, language, voice, effect, text) writes
OUT_DIR/<id>.wav (16 kHz mono, 16-bit) and OUT_DIR/<id>.mic.wav (48 kHz
stereo, as a microphone gives it), and OUT_DIR/clips.json listing them with
their texts. Piper voices come from the model hub (rhasspy/piper-voices) and
speak without their random variation, so that a clip is the same on every
run; espeak-ng speaks the rest.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
PAUSE_S = 1.5
EDGE_S = 0.3


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 5:
                raise SystemExit(f"make_clips: {path}: a row has {len(cols)} columns, not 5: {line!r}")
            rows.append(dict(zip(("id", "language", "voice", "effect", "text"), cols)))
    return rows


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"make_clips: {path} is not 16-bit")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
        return data.reshape(-1, w.getnchannels()).mean(axis=1), w.getframerate()


def write_wav(path, samples, rate=RATE, channels=1):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    if channels > 1:
        pcm = np.repeat(pcm[:, None], channels, axis=1)
    tmp = path + ".part"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    os.replace(tmp, path)


def resample(samples, rate_in, rate_out, tmpdir):
    """Through sox, in floats and without dither, so that the same input
    gives the same samples on every run."""
    if rate_in == rate_out:
        return samples
    src, dst = os.path.join(tmpdir, "in.f32"), os.path.join(tmpdir, "out.f32")
    np.asarray(samples, dtype="<f4").tofile(src)
    subprocess.run(["sox", "-q", "-D", "-t", "f32", "-r", str(rate_in), "-c", "1", src,
                    "-t", "f32", "-r", str(rate_out), "-c", "1", dst], check=True)
    return np.fromfile(dst, dtype="<f4")


class Piper:
    def __init__(self):
        self.voices = {}

    def voice(self, name):
        if name not in self.voices:
            from huggingface_hub import hf_hub_download
            from piper import PiperVoice
            lang, region_speaker, quality = name.split("-", 2)
            region = lang
            speaker = region_speaker
            folder = f"{region.split('_')[0]}/{region}/{speaker}/{quality}"
            onnx = hf_hub_download("rhasspy/piper-voices", f"{folder}/{name}.onnx")
            hf_hub_download("rhasspy/piper-voices", f"{folder}/{name}.onnx.json")
            self.voices[name] = PiperVoice.load(onnx)
        return self.voices[name]

    def speak(self, name, text, tmpdir):
        from piper import SynthesisConfig
        voice = self.voice(name)
        path = os.path.join(tmpdir, "piper.wav")
        with wave.open(path, "wb") as w:
            voice.synthesize_wav(text, w, syn_config=SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0))
        samples, rate = read_wav(path)
        return resample(samples * 0.5, rate, RATE, tmpdir)


def espeak(name, text, tmpdir):
    path = os.path.join(tmpdir, "espeak.wav")
    subprocess.run(["espeak-ng", "-v", name, "-w", path, text], check=True)
    samples, rate = read_wav(path)
    return resample(samples * 0.5, rate, RATE, tmpdir)


def pink_noise(n, seed):
    """1/f noise of unit RMS, the same for the same seed."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    noise = np.fft.irfft(spectrum / np.sqrt(f), n)
    return (noise / np.sqrt(np.mean(noise ** 2))).astype(np.float32)


def speak_row(row, piper, tmpdir):
    kind, _, voice = row["voice"].partition(":")
    parts = row["text"].split("|") if row["effect"] == "pause" else [row["text"]]
    pieces = []
    for i, part in enumerate(parts):
        if i:
            pieces.append(np.zeros(int(PAUSE_S * RATE), dtype=np.float32))
        if kind == "piper":
            pieces.append(piper.speak(voice, part.strip(), tmpdir))
        elif kind == "espeak":
            pieces.append(espeak(voice, part.strip(), tmpdir))
        else:
            raise SystemExit(f"make_clips: {row['id']}: unknown voice {row['voice']!r}")
    edge = np.zeros(int(EDGE_S * RATE), dtype=np.float32)
    speech = np.concatenate([edge] + pieces + [edge])
    peak = float(np.max(np.abs(speech))) or 1.0
    speech = speech * (0.5 / peak)
    if row["effect"] == "noise":
        voiced = speech[np.abs(speech) > 0.01]
        rms = float(np.sqrt(np.mean(voiced ** 2))) if voiced.size else 0.1
        seed = int(hashlib.sha256(row["id"].encode()).hexdigest()[:8], 16)
        speech = speech + pink_noise(len(speech), seed) * rms * 0.1
    return speech


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    rows = read_rows(argv[1])
    out = argv[2]
    os.makedirs(out, exist_ok=True)
    piper = Piper()
    listed = []
    with tempfile.TemporaryDirectory() as tmpdir:
        for row in rows:
            speech = speak_row(row, piper, tmpdir)
            path = os.path.join(out, row["id"] + ".wav")
            write_wav(path, speech)
            mic = resample(speech, RATE, 48000, tmpdir)
            write_wav(os.path.join(out, row["id"] + ".mic.wav"), mic, 48000, channels=2)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            text = " ".join(p.strip() for p in row["text"].split("|"))
            listed.append({"id": row["id"], "language": row["language"], "voice": row["voice"],
                           "effect": row["effect"], "text": text, "wav": row["id"] + ".wav",
                           "mic_wav": row["id"] + ".mic.wav", "samples": len(speech), "sha256": digest})
    tmp = os.path.join(out, "clips.json.part")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"clips": listed}, f, ensure_ascii=False, indent=1)
    os.replace(tmp, os.path.join(out, "clips.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
