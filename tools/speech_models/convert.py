#!/usr/bin/env python3
"""Converts a public speech checkpoint to the engine's own files.

    convert.py CHECKPOINT OUT_DIR [--types F32,F16,Q8_0,...] [--legacy Q5_0] [--ggml-lib DIR]

CHECKPOINT is a model hub name (downloaded through huggingface_hub, with the
machine's HF_HUB_* settings) or a folder holding the checkpoint's files.
Writes OUT_DIR/<variant>-<TYPE>.gguf for each type and, with --legacy, the
single-file ggml form OUT_DIR/ggml-<variant>-<type>.bin. Each file is written
beside its place and renamed into it once whole, so a failed conversion
leaves no file behind. Prints one JSON line per file written.

Families: whisper (the transformers layout: config.json, model.safetensors,
vocab.json, merges.txt, added_tokens.json, generation_config.json).
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ggml_quant  # noqa: E402

MATRIX_TYPES = ["F32", "F16", "BF16", "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0", "Q4_K", "Q5_K", "Q6_K"]
DEFAULT_TYPES = ["F32", "F16", "Q8_0", "Q5_0"]
WHISPER_FILES = ["config.json", "model.safetensors", "vocab.json", "merges.txt", "generation_config.json"]
WHISPER_OPTIONAL = ["added_tokens.json", "tokenizer.json", "preprocessor_config.json"]


class ConvertError(Exception):
    pass


class HubError(ConvertError):
    """The checkpoint could not be had from the hub (not a fault of the checkpoint)."""


# --- the checkpoint ----------------------------------------------------------

def fetch(checkpoint):
    """A local folder with the checkpoint's files: the folder itself, or the
    hub's download of the name."""
    if os.path.isdir(checkpoint):
        return checkpoint
    try:
        from huggingface_hub import snapshot_download
        from huggingface_hub.utils import HfHubHTTPError
    except ImportError as e:
        raise ConvertError(f"huggingface_hub is not installed ({e})")
    try:
        return snapshot_download(checkpoint, allow_patterns=WHISPER_FILES + WHISPER_OPTIONAL + ["*.json"])
    except HfHubHTTPError as e:
        status = getattr(getattr(e, "response", None), "status_code", None)
        if status is not None:
            raise HubError(f"the hub does not serve {checkpoint} (HTTP {status})")
        raise HubError(f"the hub cannot be reached for {checkpoint}: {e}")
    except Exception as e:  # connection refused, no route, a time-out, nothing cached offline
        first = (str(e).splitlines() or [""])[0]
        raise HubError(f"the hub cannot be reached for {checkpoint}: {type(e).__name__}: {first}")


def read_json(folder, name, required=True):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        if required:
            raise ConvertError(f"the checkpoint has no {name}")
        return None
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f)
        except json.JSONDecodeError as e:
            raise ConvertError(f"{name} is not valid JSON: {e}")


def load_tensors(folder):
    path = os.path.join(folder, "model.safetensors")
    if not os.path.exists(path):
        raise ConvertError("the checkpoint has no model.safetensors (only safetensors weights are read)")
    from safetensors.numpy import load_file
    try:
        raw = load_file(path)
    except Exception as e:
        raise ConvertError(f"model.safetensors cannot be read: {e}")
    return {k.removeprefix("model."): v for k, v in raw.items()}


def need(cfg, key, source="config.json"):
    if key not in cfg or cfg[key] is None:
        raise ConvertError(f"{source} has no \"{key}\"")
    return cfg[key]


# --- the tokenizer -----------------------------------------------------------

def byte_decoder():
    """The byte-level BPE's map from its printable characters to bytes."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def whisper_vocab(folder, vocab_size):
    vocab = read_json(folder, "vocab.json")
    added = read_json(folder, "added_tokens.json", required=False) or {}
    tok = read_json(folder, "tokenizer.json", required=False)
    if tok:
        for entry in tok.get("added_tokens", []):
            added.setdefault(entry["content"], entry["id"])
    pieces = [None] * vocab_size
    special = set()
    for table, is_special in ((vocab, False), (added, True)):
        for piece, i in table.items():
            if not isinstance(i, int) or i < 0:
                raise ConvertError(f"token {piece!r} has the id {i!r}")
            if i >= vocab_size:
                continue
            pieces[i] = piece
            if is_special or (piece.startswith("<|") and piece.endswith("|>")):
                special.add(i)
    missing = [i for i, p in enumerate(pieces) if p is None]
    if missing:
        raise ConvertError(f"the tokenizer names no piece for {len(missing)} of {vocab_size} ids (first: {missing[0]})")
    if not os.path.exists(os.path.join(folder, "merges.txt")):
        raise ConvertError("the checkpoint has no merges.txt")
    with open(os.path.join(folder, "merges.txt"), encoding="utf-8") as f:
        merges = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#version")]
    for m in merges[:3]:
        if " " not in m:
            raise ConvertError(f"merges.txt line {m!r} is not two pieces")
    return pieces, special, merges


# --- the front end -----------------------------------------------------------

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def slaney_filterbank(sample_rate, n_fft, n_mels, f_min=0.0, f_max=None):
    """Triangular filters on the Slaney mel scale, area-normalised: (n_mels, n_fft/2+1)."""
    f_max = sample_rate / 2 if f_max is None else f_max
    fft_freqs = np.linspace(0, sample_rate / 2, n_fft // 2 + 1)
    mel_pts = np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2)
    hz_pts = mel_to_hz(mel_pts)
    fdiff = np.diff(hz_pts)
    ramps = hz_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (hz_pts[2:n_mels + 2] - hz_pts[:n_mels])
    return (weights * enorm[:, None]).astype(np.float32)


def hann_periodic(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * (1 - np.cos(2 * np.pi * i / n))).astype(np.float32)


# --- Whisper -----------------------------------------------------------------

LANGUAGE_ORDER = [
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi",
    "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml",
    "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs",
    "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am",
    "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln",
    "ha", "ba", "jw", "su", "yue"]


def whisper_variant(cfg):
    layers, vocab = cfg["encoder_layers"], cfg["vocab_size"]
    name = {4: "whisper-tiny", 6: "whisper-base", 12: "whisper-small", 24: "whisper-medium"}.get(layers)
    if layers == 32:
        name = ("whisper-large-v3-turbo" if cfg["decoder_layers"] == 4
                else "whisper-large-v3" if cfg["num_mel_bins"] == 128 else "whisper-large")
    name = name or "whisper"
    return name if vocab >= 51865 else name + ".en"


class Whisper:
    """The checkpoint read into the engine's names, values and keys."""

    def __init__(self, folder, checkpoint):
        cfg = read_json(folder, "config.json")
        kind = cfg.get("model_type")
        if kind != "whisper":
            raise ConvertError(f"{checkpoint} is a \"{kind}\" checkpoint; this converter reads whisper checkpoints")
        gen = read_json(folder, "generation_config.json")
        self.cfg, self.gen = cfg, gen
        for key in ("encoder_layers", "decoder_layers", "d_model", "encoder_attention_heads", "decoder_attention_heads",
                    "encoder_ffn_dim", "decoder_ffn_dim", "num_mel_bins", "max_source_positions",
                    "max_target_positions", "vocab_size", "decoder_start_token_id", "activation_function"):
            need(cfg, key)
        self.V = cfg["vocab_size"]
        self.multilingual = self.V >= 51865
        self.variant = whisper_variant(cfg)
        self.pieces, self.special, self.merges = whisper_vocab(folder, self.V)
        self.ids = {p: i for i, p in enumerate(self.pieces)}
        for piece in ("<|endoftext|>", "<|startoftranscript|>", "<|notimestamps|>", "<|startofprev|>"):
            if piece not in self.ids:
                raise ConvertError(f"the tokenizer has no {piece}")
        lang_to_id = gen.get("lang_to_id") or {}
        self.languages = [code for code in LANGUAGE_ORDER if f"<|{code}|>" in lang_to_id] if self.multilingual else ["en"]
        pre = read_json(folder, "preprocessor_config.json", required=False) or {}
        self.n_fft = pre.get("n_fft", 400)
        self.hop = pre.get("hop_length", 160)
        self.sample_rate = pre.get("sampling_rate", 16000)
        self.chunk = pre.get("chunk_length", 30)
        self.t = load_tensors(folder)
        self.check_tensors()

    def tensor(self, name):
        if name not in self.t:
            raise ConvertError(f"model.safetensors has no tensor \"{name}\"")
        return self.t[name]

    def check_tensors(self):
        cfg = self.cfg
        D = cfg["d_model"]
        shapes = {"encoder.conv1.weight": (D, cfg["num_mel_bins"], 3), "encoder.conv2.weight": (D, D, 3),
                  "encoder.embed_positions.weight": (cfg["max_source_positions"], D),
                  "decoder.embed_tokens.weight": (self.V, D),
                  "decoder.embed_positions.weight": (cfg["max_target_positions"], D)}
        for name, shape in shapes.items():
            got = tuple(self.tensor(name).shape)
            if got != shape:
                raise ConvertError(f"tensor \"{name}\" has the shape {got}, the config says {shape}")
        for _, hf in self.rows():
            self.tensor(hf)
        if "proj_out.weight" in self.t and not np.array_equal(self.t["proj_out.weight"], self.t["decoder.embed_tokens.weight"]):
            raise ConvertError("proj_out.weight differs from the token embedding; the engine reads tied embeddings only")

    def rows(self):
        """(engine name, checkpoint name) of every weight, in the engine's order."""
        out = [("enc.conv.0.weight", "encoder.conv1.weight"), ("enc.conv.0.bias", "encoder.conv1.bias"),
               ("enc.conv.1.weight", "encoder.conv2.weight"), ("enc.conv.1.bias", "encoder.conv2.bias"),
               ("enc.pos_emb.weight", "encoder.embed_positions.weight"),
               ("enc.final_norm.weight", "encoder.layer_norm.weight"), ("enc.final_norm.bias", "encoder.layer_norm.bias")]
        attn = [("q.weight", "q_proj.weight"), ("q.bias", "q_proj.bias"), ("k.weight", "k_proj.weight"),
                ("v.weight", "v_proj.weight"), ("v.bias", "v_proj.bias"), ("out.weight", "out_proj.weight"),
                ("out.bias", "out_proj.bias")]
        ffn = [("norm_ffn.weight", "final_layer_norm.weight"), ("norm_ffn.bias", "final_layer_norm.bias"),
               ("ffn.fc1.weight", "fc1.weight"), ("ffn.fc1.bias", "fc1.bias"), ("ffn.fc2.weight", "fc2.weight"),
               ("ffn.fc2.bias", "fc2.bias")]
        for i in range(self.cfg["encoder_layers"]):
            e, h = f"enc.blocks.{i}.", f"encoder.layers.{i}."
            out += [(e + "norm_attn.weight", h + "self_attn_layer_norm.weight"),
                    (e + "norm_attn.bias", h + "self_attn_layer_norm.bias")]
            out += [(e + "attn." + a, h + "self_attn." + b) for a, b in attn]
            out += [(e + a, h + b) for a, b in ffn]
        out += [("dec.token_embd.weight", "decoder.embed_tokens.weight"),
                ("dec.pos_emb.weight", "decoder.embed_positions.weight"),
                ("dec.final_norm.weight", "decoder.layer_norm.weight"), ("dec.final_norm.bias", "decoder.layer_norm.bias")]
        for i in range(self.cfg["decoder_layers"]):
            d, h = f"dec.blocks.{i}.", f"decoder.layers.{i}."
            out += [(d + "norm_self.weight", h + "self_attn_layer_norm.weight"),
                    (d + "norm_self.bias", h + "self_attn_layer_norm.bias")]
            out += [(d + "self_attn." + a, h + "self_attn." + b) for a, b in attn]
            out += [(d + "norm_cross.weight", h + "encoder_attn_layer_norm.weight"),
                    (d + "norm_cross.bias", h + "encoder_attn_layer_norm.bias")]
            out += [(d + "cross_attn." + a, h + "encoder_attn." + b) for a, b in attn]
            out += [(d + a, h + b) for a, b in ffn]
        return out

    @staticmethod
    def kind(name):
        """"matrix", "conv" or "f32": which types the engine takes for the tensor."""
        if name.startswith("enc.conv.") and name.endswith(".weight"):
            return "conv"
        parts = name.split(".")
        if name == "dec.token_embd.weight" or (parts[-1] == "weight" and parts[-2] in ("q", "k", "v", "out", "fc1", "fc2")):
            return "matrix"
        return "f32"

    def special_id(self, piece):
        return self.ids.get(piece, -1)

    def suppress(self):
        return [int(i) for i in self.gen.get("suppress_tokens") or []], \
               [int(i) for i in self.gen.get("begin_suppress_tokens") or []]

    def filterbank(self):
        return slaney_filterbank(self.sample_rate, self.n_fft, self.cfg["num_mel_bins"], 0.0, 8000.0)

    def gguf_keys(self):
        cfg = self.cfg
        act = cfg["activation_function"]
        if act not in ("gelu",):
            raise ConvertError(f"config.json's activation_function is \"{act}\"; the engine computes gelu only")
        if cfg.get("scale_embedding"):
            raise ConvertError("config.json sets scale_embedding; the engine's decoder does not scale the embedding")
        suppress, begin = self.suppress()
        u32 = {
            "stt.whisper.encoder.n_layers": cfg["encoder_layers"], "stt.whisper.encoder.d_model": cfg["d_model"],
            "stt.whisper.encoder.n_heads": cfg["encoder_attention_heads"],
            "stt.whisper.encoder.ffn_dim": cfg["encoder_ffn_dim"],
            "stt.whisper.encoder.num_mel_bins": cfg["num_mel_bins"],
            "stt.whisper.encoder.max_source_positions": cfg["max_source_positions"],
            "stt.whisper.decoder.n_layers": cfg["decoder_layers"], "stt.whisper.decoder.d_model": cfg["d_model"],
            "stt.whisper.decoder.n_heads": cfg["decoder_attention_heads"],
            "stt.whisper.decoder.ffn_dim": cfg["decoder_ffn_dim"],
            "stt.whisper.decoder.max_target_positions": cfg["max_target_positions"],
            "stt.whisper.decoder.vocab_size": self.V,
            "stt.whisper.decoder_start_token_id": cfg["decoder_start_token_id"],
            "stt.whisper.no_timestamps_token_id": self.special_id("<|notimestamps|>"),
            "stt.whisper.sot_token_id": self.special_id("<|startoftranscript|>"),
            "stt.whisper.prev_sot_token_id": self.special_id("<|startofprev|>"),
            "stt.frontend.num_mels": cfg["num_mel_bins"], "stt.frontend.sample_rate": self.sample_rate,
            "stt.frontend.n_fft": self.n_fft, "stt.frontend.win_length": self.n_fft,
            "stt.frontend.hop_length": self.hop, "stt.frontend.chunk_length": self.chunk,
            "stt.frontend.n_samples": self.chunk * self.sample_rate,
            "stt.frontend.nb_max_frames": self.chunk * self.sample_rate // self.hop,
        }
        if self.multilingual:
            u32["stt.whisper.taleverk_token_id"] = self.special_id("<|transcribe|>")
            u32["stt.whisper.translate_token_id"] = self.special_id("<|translate|>")
        strings = {"stt.whisper.encoder.activation": act, "stt.whisper.decoder.activation": act,
                   "stt.frontend.type": "mel", "stt.frontend.window": "hann_periodic",
                   "stt.frontend.normalize": "whisper_logmel", "stt.frontend.pad_mode": "reflect",
                   "stt.frontend.mel_norm": "slaney", "stt.variant": self.variant}
        bools = {"stt.whisper.decoder.tie_word_embeddings": True, "stt.whisper.decoder.scale_embedding": False,
                 "stt.frontend.center": True, "stt.capability.lang_detect": self.multilingual,
                 "stt.capability.translate": self.multilingual, "stt.capability.timestamps": True}
        floats = {"stt.frontend.dither": 0.0, "stt.frontend.pre_emphasis": 0.0, "stt.frontend.f_min": 0.0,
                  "stt.frontend.f_max": 8000.0}
        arrays = {"stt.whisper.suppress_tokens": suppress, "stt.whisper.begin_suppress_tokens": begin}
        return u32, strings, bools, floats, arrays


# --- writing -----------------------------------------------------------------

def matrix_bytes(q, type_name, arr):
    """The tensor in the matrix type, or a type its rows fit: K-quants need
    rows of 256, so a narrower model's rows fall back to Q8_0's blocks."""
    n = arr.shape[-1]
    if type_name in ("F32", "F16", "BF16"):
        return type_name, None
    if not q.fits(type_name, n):
        type_name = "Q8_0" if q.fits("Q8_0", n) else "F16"
        if type_name == "F16":
            return type_name, None
    return type_name, q.quantise(type_name, arr.astype(np.float32))


def stored(q, model, name, arr, type_name):
    """(ggml type name, array to write) of one weight for a file of type_name."""
    kind = model.kind(name)
    arr = np.asarray(arr, dtype=np.float32)
    if kind == "f32" or type_name == "F32":
        return "F32", arr
    if kind == "conv":
        return "F16", arr.astype(np.float16)
    t, raw = matrix_bytes(q, type_name, arr)
    if t == "F16":
        return "F16", arr.astype(np.float16)
    if t == "BF16":
        bits = (arr.view(np.uint32) + 0x7FFF + ((arr.view(np.uint32) >> 16) & 1)) >> 16
        return "BF16", bits.astype(np.uint16)
    return t, raw


def write_gguf(model, q, type_name, path):
    import gguf
    tmp = path + ".part"
    w = gguf.GGUFWriter(tmp, arch="whisper")
    w.add_name(model.variant)
    u32, strings, bools, floats, arrays = model.gguf_keys()
    for k, v in u32.items():
        w.add_uint32(k, int(v))
    for k, v in strings.items():
        w.add_string(k, v)
    for k, v in bools.items():
        w.add_bool(k, bool(v))
    for k, v in floats.items():
        w.add_float32(k, float(v))
    for k, v in arrays.items():
        w.add_array(k, [int(x) for x in v])
    w.add_array("general.languages", model.languages)
    w.add_string("tokenizer.ggml.model", "gpt2")
    w.add_string("tokenizer.ggml.pre", "gpt2")
    w.add_array("tokenizer.ggml.tokens", model.pieces)
    w.add_array("tokenizer.ggml.token_type", [3 if i in model.special else 1 for i in range(model.V)])
    w.add_array("tokenizer.ggml.merges", model.merges)
    eot = model.special_id("<|endoftext|>")
    w.add_uint32("tokenizer.ggml.bos_token_id", eot)
    w.add_uint32("tokenizer.ggml.eos_token_id", eot)
    w.add_uint32("general.file_type", ggml_quant.TYPES[type_name])
    w.add_tensor("frontend.mel_filterbank", model.filterbank())
    w.add_tensor("frontend.window", hann_periodic(model.n_fft))
    types = {}
    for name, hf in model.rows():
        t, arr = stored(q, model, name, model.tensor(hf), type_name)
        types[t] = types.get(t, 0) + 1
        if t in ("F32", "F16"):
            w.add_tensor(name, arr)
        else:  # raw blocks: the writer reads the element shape from the byte shape
            w.add_tensor(name, arr, raw_dtype=getattr(gguf.GGMLQuantizationType, t))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, path)
    return types


# The legacy file's names of the engine's tensors.
def legacy_name(name):
    fixed = {"enc.pos_emb.weight": "encoder.positional_embedding", "enc.conv.0.weight": "encoder.conv1.weight",
             "enc.conv.0.bias": "encoder.conv1.bias", "enc.conv.1.weight": "encoder.conv2.weight",
             "enc.conv.1.bias": "encoder.conv2.bias", "enc.final_norm.weight": "encoder.ln_post.weight",
             "enc.final_norm.bias": "encoder.ln_post.bias", "dec.pos_emb.weight": "decoder.positional_embedding",
             "dec.token_embd.weight": "decoder.token_embedding.weight", "dec.final_norm.weight": "decoder.ln.weight",
             "dec.final_norm.bias": "decoder.ln.bias"}
    if name in fixed:
        return fixed[name]
    side, _, i, rest = name.split(".", 3)
    block = {"enc": "encoder", "dec": "decoder"}[side] + f".blocks.{i}."
    parts = {"norm_attn": "attn_ln", "norm_self": "attn_ln", "norm_cross": "cross_attn_ln", "norm_ffn": "mlp_ln",
             "attn": "attn", "self_attn": "attn", "cross_attn": "cross_attn"}
    head, _, tail = rest.partition(".")
    if head == "ffn":
        layer, _, leaf = tail.partition(".")
        return block + {"fc1": "mlp.0", "fc2": "mlp.2"}[layer] + "." + leaf
    if head in ("attn", "self_attn", "cross_attn"):
        proj, _, leaf = tail.partition(".")
        return block + parts[head] + "." + {"q": "query", "k": "key", "v": "value", "out": "out"}[proj] + "." + leaf
    return block + parts[head] + "." + tail


def write_legacy(model, q, type_name, path):
    cfg = model.cfg
    if type_name not in ("F32", "F16") and type_name not in ggml_quant.BLOCK:
        raise ConvertError(f"the single-file form has no type {type_name}")
    decode = byte_decoder()
    first_special = model.special_id("<|endoftext|>")
    tmp = path + ".part"
    ftype = {"F32": 0, "F16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 8, "Q5_1": 9, "Q8_0": 7,
             "Q4_K": 12, "Q5_K": 13, "Q6_K": 14}[type_name]
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", model.V, cfg["max_source_positions"], cfg["d_model"], cfg["encoder_attention_heads"],
                            cfg["encoder_layers"], cfg["max_target_positions"], cfg["d_model"],
                            cfg["decoder_attention_heads"], cfg["decoder_layers"], cfg["num_mel_bins"],
                            ftype + (1000 * 2 if type_name not in ("F32", "F16") else 0)))
        fb = model.filterbank()
        f.write(struct.pack("<2i", fb.shape[0], fb.shape[1]))
        f.write(fb.astype("<f4").tobytes())
        f.write(struct.pack("<i", first_special))
        for piece in model.pieces[:first_special]:
            raw = bytes(decode[c] for c in piece)
            f.write(struct.pack("<I", len(raw)))
            f.write(raw)
        for name, hf in model.rows():
            arr = model.tensor(hf)
            t, data = stored(q, model, name, arr, type_name)
            shape = list(arr.shape)
            if name in ("enc.conv.0.bias", "enc.conv.1.bias"):
                shape = [shape[0], 1]
            ne = list(reversed(shape))
            lname = legacy_name(name).encode()
            f.write(struct.pack("<3i", len(ne), len(lname), ggml_quant.TYPES[t]))
            f.write(struct.pack(f"<{len(ne)}i", *ne))
            f.write(lname)
            f.write(np.ascontiguousarray(data).tobytes())
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint")
    ap.add_argument("out_dir")
    ap.add_argument("--types", default=",".join(DEFAULT_TYPES),
                    help="GGUF files to write, comma-separated, of " + ", ".join(MATRIX_TYPES))
    ap.add_argument("--legacy", default="", help="also the single-file form in this type (e.g. Q5_0)")
    ap.add_argument("--ggml-lib", default=os.environ.get("VOKRA_GGML_LIB", ""),
                    help="folder of ggml's base library (quantised types)")
    args = ap.parse_args(argv)
    types = [t for t in args.types.split(",") if t]
    for t in types + ([args.legacy] if args.legacy else []):
        if t not in MATRIX_TYPES:
            print(f"convert: unknown type {t} (one of {', '.join(MATRIX_TYPES)})", file=sys.stderr)
            return 2
    try:
        folder = fetch(args.checkpoint)
        model = Whisper(folder, args.checkpoint)
        quant_needed = any(t in ggml_quant.BLOCK for t in types + [args.legacy])
        q = ggml_quant.Quantiser(args.ggml_lib) if quant_needed else None
        os.makedirs(args.out_dir, exist_ok=True)
        for t in types:
            path = os.path.join(args.out_dir, f"{model.variant}-{t}.gguf")
            used = write_gguf(model, q, t, path)
            print(json.dumps({"checkpoint": args.checkpoint, "file": path, "type": t, "tensor_types": used}))
        if args.legacy:
            path = os.path.join(args.out_dir, f"ggml-{model.variant}-{args.legacy.lower()}.bin")
            write_legacy(model, q, args.legacy, path)
            print(json.dumps({"checkpoint": args.checkpoint, "file": path, "type": args.legacy, "legacy": True}))
    except ConvertError as e:
        print(f"convert: {args.checkpoint}: {e}", file=sys.stderr)
        return 1
    except FileNotFoundError as e:
        print(f"convert: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
