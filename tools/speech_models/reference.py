#!/usr/bin/env python3
"""The reference runtime's transcripts of the real-speech clips.

    reference.py CLIPS_DIR OUT.json [--models openai/whisper-tiny,...]
    reference.py CLIPS_DIR OUT.json --check RECORDED.json

Runs each checkpoint in transformers with torch on the CPU, greedy, in the
clip's language, transcribing without timestamps, and records per clip the
generated token ids, the margin of each step (the chosen token's processed
logit less the next best one's) and the text, with the versions that made
them. The engine's real-speech test reads the record; torch is not installed
by set-up, so the record is made here and committed (and rerun with
--check by the benchmarks, which install torch: every token must agree).
"""
import argparse
import json
import os
import platform
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_clips import read_wav  # noqa: E402

DEFAULT_MODELS = ["openai/whisper-tiny", "openai/whisper-base", "openai/whisper-small", "openai/whisper-tiny.en"]


def run_model(name, clips, clips_dir):
    import torch
    from huggingface_hub import model_info
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    torch.set_num_threads(max(1, torch.get_num_threads()))
    processor = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, torch_dtype=torch.float32).eval()
    try:
        revision = model_info(name).sha
    except Exception:
        revision = ""
    out = {}
    english_only = name.endswith(".en")
    for clip in clips:
        if english_only and clip["language"] != "en":
            continue
        audio, _ = read_wav(f"{clips_dir}/{clip['wav']}")
        feats = processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            asked = {} if english_only else {"language": clip["language"], "task": "transcribe"}
            gen = model.generate(feats, **asked, return_timestamps=False, do_sample=False, num_beams=1,
                                 output_scores=True, return_dict_in_generate=True)
        seq = gen.sequences[0].tolist()
        steps = len(gen.scores)
        tokens = seq[-steps:] if steps else []
        margins = []
        for s in gen.scores:
            top = torch.topk(s[0].float(), 2).values.tolist()
            margins.append(round(top[0] - top[1], 4))
        special = set(processor.tokenizer.all_special_ids)
        text = processor.tokenizer.decode([t for t in tokens if t not in special], skip_special_tokens=True).strip()
        out[clip["id"]] = {"tokens": [t for t in tokens if t not in special], "margins": margins, "text": text}
        print(f"{name} {clip['id']}: {text}", file=sys.stderr)
    return {"revision": revision, "clips": out}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("clips_dir")
    ap.add_argument("out")
    ap.add_argument("--models", default=",".join(DEFAULT_MODELS))
    ap.add_argument("--check", default="")
    args = ap.parse_args(argv)
    import torch
    import transformers
    with open(f"{args.clips_dir}/clips.json", encoding="utf-8") as f:
        clips = json.load(f)["clips"]
    record = {"made_by": "tools/speech_models/reference.py",
              "versions": {"python": platform.python_version(), "torch": torch.__version__,
                           "transformers": transformers.__version__, "numpy": np.__version__},
              "decoding": "greedy, the clip's language, transcribe, no timestamps, float32 on the CPU",
              "clip_sha256": {c["id"]: c["sha256"] for c in clips},
              "models": {}}
    for name in [m for m in args.models.split(",") if m]:
        record["models"][name] = run_model(name, clips, args.clips_dir)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=1)
        f.write("\n")
    if args.check:
        with open(args.check, encoding="utf-8") as f:
            recorded = json.load(f)
        bad = []
        for name, m in record["models"].items():
            for cid, c in m["clips"].items():
                old = recorded.get("models", {}).get(name, {}).get("clips", {}).get(cid)
                if old is None or old["tokens"] != c["tokens"]:
                    bad.append(f"{name} {cid}")
        if bad:
            print("reference: the record differs from this run for " + ", ".join(bad), file=sys.stderr)
            return 1
        print("reference: the record agrees with this run", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
