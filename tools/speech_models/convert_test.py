#!/usr/bin/env python3
"""The converter on small checkpoints of its own: a whole one converts into
every type, and each damaged one is refused with a line that names what is
missing, leaving no file behind.

    convert_test.py GGML_LIB_DIR [ENGINE_LIBRARY]

With the engine's shared library, every file written is also loaded by it.
"""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from safetensors.numpy import save_file

HERE = os.path.dirname(os.path.abspath(__file__))
GGML_LIB = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VOKRA_GGML_LIB", "")
ENGINE = sys.argv.pop(1) if len(sys.argv) > 1 else ""
sys.path.insert(0, HERE)
import convert  # noqa: E402

D, HEADS, FFN, MELS, SRC, TGT, LAYERS = 64, 2, 256, 80, 24, 16, 1
SPECIAL = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|no|>", "<|translate|>", "<|transcribe|>",
           "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]


def tensors(vocab):
    rng = np.random.default_rng(7)
    t = {}

    def put(name, *shape):
        t["model." + name] = rng.standard_normal(shape).astype(np.float32) * 0.02

    put("encoder.conv1.weight", D, MELS, 3)
    put("encoder.conv1.bias", D)
    put("encoder.conv2.weight", D, D, 3)
    put("encoder.conv2.bias", D)
    put("encoder.embed_positions.weight", SRC, D)
    put("encoder.layer_norm.weight", D)
    put("encoder.layer_norm.bias", D)
    put("decoder.embed_tokens.weight", vocab, D)
    put("decoder.embed_positions.weight", TGT, D)
    put("decoder.layer_norm.weight", D)
    put("decoder.layer_norm.bias", D)
    for side, attns in (("encoder", ["self_attn"]), ("decoder", ["self_attn", "encoder_attn"])):
        for i in range(LAYERS):
            p = f"{side}.layers.{i}."
            for a in attns:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    put(f"{p}{a}.{proj}.weight", D, D)
                    if proj != "k_proj":
                        put(f"{p}{a}.{proj}.bias", D)
                put(f"{p}{a}_layer_norm.weight", D)
                put(f"{p}{a}_layer_norm.bias", D)
            put(f"{p}fc1.weight", FFN, D)
            put(f"{p}fc1.bias", FFN)
            put(f"{p}fc2.weight", D, FFN)
            put(f"{p}fc2.bias", D)
            put(f"{p}final_layer_norm.weight", D)
            put(f"{p}final_layer_norm.bias", D)
    return t


def checkpoint(folder, drop_file=None, drop_tensor=None, model_type="whisper", reshape=None):
    """A checkpoint of the transformers layout with a byte-level vocabulary
    of 256 pieces and the special tokens after them."""
    os.makedirs(folder, exist_ok=True)
    table = convert.byte_decoder()
    pieces = sorted(table, key=lambda c: table[c])
    vocab = {p: i for i, p in enumerate(pieces)}
    added = {s: len(pieces) + i for i, s in enumerate(SPECIAL)}
    V = len(pieces) + len(SPECIAL)
    files = {
        "config.json": {"model_type": model_type, "encoder_layers": LAYERS, "decoder_layers": LAYERS, "d_model": D,
                        "encoder_attention_heads": HEADS, "decoder_attention_heads": HEADS, "encoder_ffn_dim": FFN,
                        "decoder_ffn_dim": FFN, "num_mel_bins": MELS, "max_source_positions": SRC,
                        "max_target_positions": TGT, "vocab_size": V, "decoder_start_token_id": added[SPECIAL[1]],
                        "activation_function": "gelu", "scale_embedding": False},
        "generation_config.json": {"suppress_tokens": [1, 2], "begin_suppress_tokens": [32, added[SPECIAL[0]]],
                                   "lang_to_id": {"<|en|>": added["<|en|>"], "<|no|>": added["<|no|>"]}},
        "vocab.json": vocab,
        "added_tokens.json": added,
    }
    for name, value in files.items():
        if name != drop_file:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                json.dump(value, f)
    if drop_file != "merges.txt":
        with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
            f.write("#version: 0.2\nĠ t\n")
    t = tensors(V)
    if drop_tensor:
        del t["model." + drop_tensor]
    if reshape:
        t["model." + reshape] = t["model." + reshape][:-1]
    if drop_file != "model.safetensors":
        save_file(t, os.path.join(folder, "model.safetensors"))
    return V


def run(*args):
    return subprocess.run([sys.executable, os.path.join(HERE, "convert.py"), *args, "--ggml-lib", GGML_LIB],
                          capture_output=True, text=True)


def engine_loads(path):
    """The engine's load status of a file (0: loaded)."""
    import ctypes
    lib = ctypes.CDLL(ENGINE)
    lib.taleverk_model_load_file.restype = ctypes.c_int
    lib.taleverk_model_load_file.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.taleverk_model_free.argtypes = [ctypes.c_void_p]
    model = ctypes.c_void_p()
    status = lib.taleverk_model_load_file(path.encode(), None, ctypes.byref(model))
    if model:
        lib.taleverk_model_free(model)
    return status


def gguf_keys(path):
    import gguf
    r = gguf.GGUFReader(path)
    return {f.name: f for f in r.fields.values()}, {t.name: t for t in r.tensors}


class Converter(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "ckpt")
        self.out = os.path.join(self.tmp.name, "out")

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_whole_checkpoint_converts_into_every_type_with_the_keys_the_engine_reads(self):
        V = checkpoint(self.src)
        r = run(self.src, self.out, "--types", ",".join(convert.MATRIX_TYPES), "--legacy", "Q5_0")
        self.assertEqual(r.returncode, 0, r.stderr)
        written = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(written), len(convert.MATRIX_TYPES) + 1)
        files = {w["type"] + ("-legacy" if w.get("legacy") else ""): w["file"] for w in written}
        fields, ts = gguf_keys(files["F32"])
        for key in ("general.architecture", "stt.whisper.encoder.n_layers", "stt.whisper.decoder.vocab_size",
                    "stt.whisper.no_timestamps_token_id", "stt.whisper.suppress_tokens", "stt.frontend.normalize",
                    "tokenizer.ggml.tokens", "tokenizer.ggml.merges", "general.languages"):
            self.assertIn(key, fields)
        self.assertEqual(len(fields["tokenizer.ggml.tokens"].data), V)
        self.assertEqual(list(ts["frontend.mel_filterbank"].shape), [201, MELS])
        self.assertEqual(list(ts["enc.blocks.0.ffn.fc1.weight"].shape), [D, FFN])
        # A K-quant's blocks are 256 wide: rows of 64 take Q8_0 instead, rows of 256 the type asked.
        _, q = gguf_keys(files["Q4_K"])
        self.assertEqual(q["enc.blocks.0.attn.q.weight"].tensor_type.name, "Q8_0")
        self.assertEqual(q["enc.blocks.0.ffn.fc2.weight"].tensor_type.name, "Q4_K")
        self.assertEqual(q["enc.blocks.0.norm_attn.weight"].tensor_type.name, "F32")
        self.assertEqual(q["dec.blocks.0.cross_attn.v.bias"].tensor_type.name, "F32")
        self.assertEqual(q["enc.conv.0.weight"].tensor_type.name, "F16")
        with open(files["Q5_0-legacy"], "rb") as f:
            self.assertEqual(struct.unpack("<I", f.read(4))[0], 0x67676D6C)
        self.assertFalse([n for n in os.listdir(self.out) if n.endswith(".part")])
        if ENGINE:  # the single-file form holds only Whisper's own vocabulary sizes: the real-speech test loads it
            for kind, path in files.items():
                if kind.endswith("-legacy"):
                    continue
                self.assertEqual(engine_loads(path), 0, f"the engine does not load the {kind} file")

    def test_a_damaged_checkpoint_is_refused_naming_what_is_missing(self):
        cases = [
            ({"drop_file": "vocab.json"}, "has no vocab.json"),
            ({"drop_file": "merges.txt"}, "merges.txt"),
            ({"drop_file": "config.json"}, "has no config.json"),
            ({"drop_file": "model.safetensors"}, "has no model.safetensors"),
            ({"drop_tensor": "decoder.layers.0.fc2.bias"}, "\"decoder.layers.0.fc2.bias\""),
            ({"drop_tensor": "encoder.conv1.weight"}, "\"encoder.conv1.weight\""),
            ({"reshape": "decoder.embed_positions.weight"}, "\"decoder.embed_positions.weight\" has the shape"),
            ({"model_type": "wav2vec2"}, "is a \"wav2vec2\" checkpoint"),
        ]
        for damage, says in cases:
            with self.subTest(damage=damage):
                src = os.path.join(self.tmp.name, "c-" + "-".join(f"{k}{v}" for k, v in damage.items()))
                out = src + "-out"
                checkpoint(src, **damage)
                r = run(src, out)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(out) and os.listdir(out), "a refused checkpoint left files")

    def test_an_unknown_type_is_refused_before_any_work(self):
        checkpoint(self.src)
        r = run(self.src, self.out, "--types", "Q3_K")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown type Q3_K", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
