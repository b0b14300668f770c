#!/usr/bin/env python3
"""One run of a peer runtime on one WAV, in a process of its own, as a user
runs it: the model is loaded (not timed), the clip transcribed once (timed).

    real_speech_peer.py ct2 MODEL_DIR WAV THREADS COMPUTE_TYPE LANGUAGE
    real_speech_peer.py torch HUB_NAME WAV THREADS float32 LANGUAGE

Prints one line: compute_s=... audio_s=... peak_rss_mb=... text=...
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "speech_models"))
from make_clips import read_wav  # noqa: E402


def peak_rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def ct2(model_dir, audio, threads, compute_type, language):
    from faster_whisper import WhisperModel
    model = WhisperModel(model_dir, device="cpu", compute_type=compute_type, cpu_threads=threads, num_workers=1)
    t0 = time.perf_counter()
    segments, _ = model.transcribe(audio, language=language, task="transcribe", beam_size=1, best_of=1,
                                   temperature=0.0, condition_on_previous_text=False, without_timestamps=True,
                                   vad_filter=False)
    text = " ".join(s.text.strip() for s in segments)  # the generator decodes as it is read
    return time.perf_counter() - t0, text


def torch_run(name, audio, threads, language):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_num_threads(threads)
    processor = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, torch_dtype=torch.float32).eval()
    t0 = time.perf_counter()
    feats = processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt").input_features
    with torch.no_grad():
        ids = model.generate(feats, language=language, task="transcribe", return_timestamps=False, do_sample=False,
                             num_beams=1)
    text = processor.tokenizer.decode(ids[0], skip_special_tokens=True).strip()
    return time.perf_counter() - t0, text


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    kind, model, wav, threads, compute_type, language = argv[1:]
    audio, _ = read_wav(wav)
    if kind == "ct2":
        s, text = ct2(model, audio, int(threads), compute_type, language)
    elif kind == "torch":
        s, text = torch_run(model, audio, int(threads), language)
    else:
        print(f"unknown runtime {kind}", file=sys.stderr)
        return 2
    print(f"compute_s={s:.4f} audio_s={len(audio) / 16000:.3f} peak_rss_mb={peak_rss_mb():.1f} text={text}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
