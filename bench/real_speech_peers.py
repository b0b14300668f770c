#!/usr/bin/env python3
"""The engine beside the runtimes a user would pick instead, on the same
public Whisper checkpoints and the same real speech, each run a fresh
process: CTranslate2 through faster-whisper (float32 and int8, the
checkpoint converted by its own converter) and transformers on torch (the
CPU, float32). Prints a table of seconds of compute per second of audio and
peak resident memory (medians), per model, precision, clip, threads and load.

    bench/real_speech_peers.py --python VENV_PYTHON [--models tiny,base,small]
        [--threads 1,4,all] [--seconds 10,30] [--loads idle,busy] [--repeats 3]

VENV_PYTHON is a Python with torch, transformers, faster-whisper and
ctranslate2 installed (not set-up's: torch is gigabytes); the engine's files
are set-up's ($VOKRA_DEPS/real-speech) or converted here with our converter.
"busy" runs beside stress-ng on every CPU. Before the table it reruns the
reference record (tools/speech_models/reference.py --check) with that Python.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOIN = ["en01", "en02", "en03", "en05", "en07", "en08", "en11", "en12"]


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def joined(clips, seconds, out):
    pcm = []
    n = 0
    while n < seconds * 16000:
        for cid in JOIN:
            a = read_wav(os.path.join(clips, cid + ".wav"))
            pcm.append(a)
            n += len(a)
            if n >= seconds * 16000:
                break
    data = np.concatenate(pcm)[: seconds * 16000]
    path = os.path.join(out, f"joined-{seconds}s.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(data.astype("<i2").tobytes())
    return path


def parse(line):
    out = {}
    for part in line.split(" text=")[0].split():
        k, _, v = part.partition("=")
        out[k] = float(v)
    out["text"] = line.partition(" text=")[2].strip()
    return out


def fresh(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    lines = [l for l in r.stdout.splitlines() if l.startswith("compute_s=")]
    if r.returncode != 0 or not lines:
        raise RuntimeError(f"{' '.join(cmd)} failed: {r.stderr[-2000:]}")
    return parse(lines[-1])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", required=True)
    ap.add_argument("--deps", default=os.environ.get("VOKRA_DEPS", os.path.expanduser("~/.cache/vokra/current")))
    ap.add_argument("--engine", default=os.path.join(ROOT, "build/release/bench/bench_engine_real_speech"))
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "vokra-real-speech-peers"))
    ap.add_argument("--models", default="tiny,base,small")
    ap.add_argument("--threads", default="1,4,all")
    ap.add_argument("--seconds", default="10,30")
    ap.add_argument("--loads", default="idle,busy")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-check", action="store_true")
    args = ap.parse_args(argv)
    speech = os.path.join(args.deps, "real-speech")
    clips = os.path.join(speech, "clips")
    os.makedirs(args.work, exist_ok=True)
    cpus = len(os.sched_getaffinity(0))
    threads = [cpus if t == "all" else int(t) for t in args.threads.split(",")]

    if not args.no_check:
        r = subprocess.run([args.python, os.path.join(ROOT, "tools/speech_models/reference.py"), clips,
                            os.path.join(args.work, "reference.json"), "--check",
                            os.path.join(ROOT, "engine/tests/fixtures/real_speech/reference.json")])
        if r.returncode != 0:
            print("the reference record does not agree with this run's reference runtime", file=sys.stderr)
            return 1

    wavs = {s: joined(clips, int(s), args.work) for s in args.seconds.split(",")}
    rows = []
    for size in args.models.split(","):
        hub = f"openai/whisper-{size}"
        mdir = os.path.join(speech, "models")
        gguf = {p: os.path.join(mdir, f"whisper-{size}-{p}.gguf") for p in ("F32", "Q8_0")}
        if not all(os.path.exists(f) for f in gguf.values()):
            mdir = os.path.join(args.work, "models")
            subprocess.run([args.python, os.path.join(ROOT, "tools/speech_models/convert.py"), hub, mdir,
                            "--types", "F32,Q8_0", "--ggml-lib", os.path.join(args.deps, "lib")], check=True)
            gguf = {p: os.path.join(mdir, f"whisper-{size}-{p}.gguf") for p in ("F32", "Q8_0")}
        ct2 = os.path.join(args.work, f"ct2-{size}")
        if not os.path.exists(os.path.join(ct2, "model.bin")):
            conv = os.path.join(os.path.dirname(args.python), "ct2-transformers-converter")
            subprocess.run([conv, "--model", hub, "--output_dir", ct2, "--quantization", "float32",
                            "--copy_files", "tokenizer.json", "preprocessor_config.json", "--force"], check=True)
        runtimes = {
            "float32": {"engine": lambda w, t: [args.engine, "--run", gguf["F32"], w, str(t), "en"],
                        "ct2": lambda w, t: [args.python, os.path.join(ROOT, "bench/real_speech_peer.py"), "ct2", ct2,
                                             w, str(t), "float32", "en"],
                        "torch": lambda w, t: [args.python, os.path.join(ROOT, "bench/real_speech_peer.py"), "torch",
                                               hub, w, str(t), "float32", "en"]},
            "8-bit": {"engine": lambda w, t: [args.engine, "--run", gguf["Q8_0"], w, str(t), "en"],
                      "ct2": lambda w, t: [args.python, os.path.join(ROOT, "bench/real_speech_peer.py"), "ct2", ct2,
                                           w, str(t), "int8", "en"]},
        }
        for load in args.loads.split(","):
            stress = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--quiet"]) if load == "busy" else None
            try:
                for seconds, wav in wavs.items():
                    for t in threads:
                        for precision, sides in runtimes.items():
                            row = {"model": size, "precision": precision, "clip": f"{seconds} s", "threads": t,
                                   "load": load}
                            for name, cmd in sides.items():
                                runs = [fresh(cmd(wav, t)) for _ in range(args.repeats)]
                                row[name] = statistics.median(r["compute_s"] / r["audio_s"] for r in runs)
                                row[name + "_mb"] = statistics.median(r["peak_rss_mb"] for r in runs)
                                row[name + "_text"] = runs[0]["text"]
                            rows.append(row)
                            print(json.dumps(row), file=sys.stderr, flush=True)
            finally:
                if stress:
                    stress.terminate()
                    stress.wait()
    print("| model | precision | clip | threads | load | engine s/s | CTranslate2 s/s | torch s/s "
          "| engine MB | CTranslate2 MB | torch MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        f = lambda k: f"{r[k]:.3f}" if k in r else "–"
        m = lambda k: f"{r[k]:.0f}" if k in r else "–"
        print(f"| {r['model']} | {r['precision']} | {r['clip']} | {r['threads']} | {r['load']} | {f('engine')} | "
              f"{f('ct2')} | {f('torch')} | {m('engine_mb')} | {m('ct2_mb')} | {m('torch_mb')} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
