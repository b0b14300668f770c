#!/usr/bin/env python3
"""Set-up's real speech: converted public checkpoints, spoken clips and the
reference runtime's features of them, in one folder.

    prepare.py OUT_DIR CLIPS.tsv --ggml-lib DIR [--models NAME,...]

Writes OUT_DIR/models/ (each checkpoint in the types below), OUT_DIR/clips/
(make_clips.py's clips, and <id>.mel.f32: the checkpoint's own feature
extractor's log-mel features of each clip, 80 x 3000 floats, a filter's
frames in a row) and last OUT_DIR/state.json, which names what is there. When
the model hub cannot be reached, state.json says so ("offline") and the
tests that need the folder skip; any other failure fails set-up.
"""
import argparse
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import convert  # noqa: E402
import make_clips  # noqa: E402

# The smallest checkpoint is written in every type the engine loads; the
# others in the types a user picks.
ALL_TYPES = ["F32", "F16", "BF16", "Q8_0", "Q6_K", "Q5_K", "Q5_1", "Q5_0", "Q4_K", "Q4_1", "Q4_0"]
USUAL_TYPES = ["F32", "F16", "Q8_0", "Q5_0"]
LEGACY = "Q5_0"  # the type of the product's own default dictation files


def write_state(out, state):
    tmp = os.path.join(out, "state.json.part")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=1)
    os.replace(tmp, os.path.join(out, "state.json"))


def reference_features(clips_dir, folder):
    import numpy as np
    from transformers import WhisperFeatureExtractor
    extractor = WhisperFeatureExtractor.from_pretrained(folder)
    with open(os.path.join(clips_dir, "clips.json"), encoding="utf-8") as f:
        clips = json.load(f)["clips"]
    for clip in clips:
        audio, _ = make_clips.read_wav(os.path.join(clips_dir, clip["wav"]))
        feats = extractor(audio, sampling_rate=16000, return_tensors="np").input_features[0]
        np.ascontiguousarray(feats, dtype="<f4").tofile(os.path.join(clips_dir, clip["id"] + ".mel.f32"))


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("clips_tsv")
    ap.add_argument("--ggml-lib", required=True)
    ap.add_argument("--models", default="openai/whisper-tiny,openai/whisper-base,openai/whisper-tiny.en")
    args = ap.parse_args(argv)
    names = [m for m in args.models.split(",") if m]
    os.makedirs(args.out, exist_ok=True)
    models_dir = os.path.join(args.out, "models")
    clips_dir = os.path.join(args.out, "clips")
    state = {"offline": None, "models": []}
    q = convert.ggml_quant.Quantiser(args.ggml_lib)
    try:
        folders = [convert.fetch(name) for name in names]
    except convert.HubError as e:
        write_state(args.out, {"offline": str(e), "models": []})
        return 0
    for i, (name, folder) in enumerate(zip(names, folders)):
        model = convert.Whisper(folder, name)
        files = []
        os.makedirs(models_dir, exist_ok=True)
        for t in ALL_TYPES if i == 0 else USUAL_TYPES:
            path = os.path.join(models_dir, f"{model.variant}-{t}.gguf")
            convert.write_gguf(model, q, t, path)
            files.append({"file": os.path.basename(path), "type": t})
        path = os.path.join(models_dir, f"ggml-{model.variant}-{LEGACY.lower()}.bin")
        convert.write_legacy(model, q, LEGACY, path)
        files.append({"file": os.path.basename(path), "type": LEGACY, "legacy": True})
        state["models"].append({"checkpoint": name, "variant": model.variant, "files": files})
        print(f"prepare: converted {name}", file=sys.stderr)
    if os.path.exists(clips_dir):
        shutil.rmtree(clips_dir)
    try:
        make_clips.main(["make_clips.py", args.clips_tsv, clips_dir])
    except Exception as e:  # the piper voices come from the hub too
        if "huggingface" not in type(e).__module__ and "Connection" not in type(e).__name__:
            raise
        write_state(args.out, {"offline": f"the hub's piper voices cannot be had: {type(e).__name__}: {e}",
                               "models": []})
        return 0
    reference_features(clips_dir, folders[0])
    write_state(args.out, state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
