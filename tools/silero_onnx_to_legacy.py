#!/usr/bin/python3
"""Writes the 16 kHz weights of a Silero VAD ONNX model as a legacy
"silero-16k" file (header, version, geometry, then 15 F32 records), or with
--gguf as the engine's GGUF form of the same weights (architecture
"silero_vad", its geometry keys and 15 F32 tensors).

Only the weight tensors are read from the ONNX file (its Constant nodes and
initialisers); nothing of the graph is used.

usage: silero_onnx_to_legacy.py MODEL.onnx OUT [--version 5.1.2] [--gguf]
"""
import argparse
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GEOMETRY = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]

# legacy name suffix -> dims the legacy file carries (innermost first), the
# GGUF tensor name and its sizes (innermost first; the same values in the
# same order)
RECORDS = [
    ("encoder.0.reparam_conv.weight", (3, 129, 128), "enc.0.conv.weight", (3, 129, 128)),
    ("encoder.0.reparam_conv.bias", (128,), "enc.0.conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", (3, 128, 64), "enc.1.conv.weight", (3, 128, 64)),
    ("encoder.1.reparam_conv.bias", (64,), "enc.1.conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", (3, 64, 64), "enc.2.conv.weight", (3, 64, 64)),
    ("encoder.2.reparam_conv.bias", (64,), "enc.2.conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", (3, 64, 128), "enc.3.conv.weight", (3, 64, 128)),
    ("encoder.3.reparam_conv.bias", (128,), "enc.3.conv.bias", (128,)),
    ("decoder.rnn.weight_ih", (128, 512), "lstm.weight_ih", (128, 512)),
    ("decoder.rnn.weight_hh", (128, 512), "lstm.weight_hh", (128, 512)),
    ("decoder.rnn.bias_ih", (512,), "lstm.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", (512,), "lstm.bias_hh", (512,)),
    ("decoder.decoder.2.weight", (128,), "head.weight", (128,)),
    ("decoder.decoder.2.bias", (), "head.bias", (1,)),
    ("stft.forward_basis_buffer", (256, 1, 258), "frontend.stft_basis", (256, 258)),
]

# GGUF value types
GGUF_U32, GGUF_I32, GGUF_STRING, GGUF_ARRAY = 4, 5, 8, 9
GGUF_ALIGN = 32


def weight_sets(graph):
    """Every (sub)graph's weight tensors by name, graphs in walk order."""
    found = []

    def walk(g):
        tensors = {t.name: numpy_helper.to_array(t) for t in g.initializer}
        for node in g.node:
            if node.op_type == "Constant":
                for a in node.attribute:
                    if a.name == "value" and a.HasField("t"):
                        tensors[node.output[0]] = numpy_helper.to_array(a.t)
            for a in node.attribute:
                if a.HasField("g"):
                    walk(a.g)
                for sub in a.graphs:
                    walk(sub)
        found.append(tensors)

    walk(graph)
    return found


def pick(tensors, suffix):
    hits = [v for k, v in tensors.items() if k == suffix or k.endswith("__" + suffix) or k.endswith("." + suffix)]
    return hits[0] if len(hits) == 1 else None


def weights(chosen):
    """The 15 weights as little-endian F32 arrays, in RECORDS order."""
    out = []
    for suffix, dims, _, _ in RECORDS:
        value = pick(chosen, suffix)
        if value is None:
            sys.exit("weight %s missing or ambiguous" % suffix)
        value = np.ascontiguousarray(value, dtype="<f4")
        if value.size != int(np.prod(dims)):
            sys.exit("weight %s has %d values, want %s" % (suffix, value.size, dims))
        if not np.all(np.isfinite(value)):
            sys.exit("weight %s is not finite" % suffix)
        out.append(value)
    return out


def legacy_bytes(values, version):
    out = bytearray()
    out += struct.pack("<II", 0x67676D6C, 10) + b"silero-16k"
    out += struct.pack("<III", *[int(v) for v in version.split(".")])
    out += struct.pack("<19I", *GEOMETRY)
    for (suffix, dims, _, _), value in zip(RECORDS, values):
        name = ("_model." + suffix).encode()
        out += struct.pack("<III", len(dims), len(name), 0)
        out += struct.pack("<%dI" % len(dims), *dims)
        out += name + value.tobytes()
    return out


def gguf_string(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def gguf_bytes(values, version):
    kvs = [
        ("general.architecture", GGUF_STRING, "silero_vad"),
        ("general.version", GGUF_STRING, version),
        ("stt.variant", GGUF_STRING, "silero-vad-v" + version),
        ("stt.frontend.sample_rate", GGUF_U32, 16000),
        ("stt.frontend.n_fft", GGUF_U32, 256),
        ("stt.frontend.hop_length", GGUF_U32, 128),
        ("stt.vad.frame_samples", GGUF_U32, GEOMETRY[0]),
        ("stt.silero_vad.context_samples", GGUF_U32, GEOMETRY[1]),
        ("stt.silero_vad.reflect_pad", GGUF_U32, 64),
        ("stt.silero_vad.lstm_hidden", GGUF_U32, 128),
        ("stt.silero_vad.encoder_channels", GGUF_ARRAY, [129, 128, 64, 64, 128]),
        ("stt.silero_vad.encoder_strides", GGUF_ARRAY, [1, 2, 2, 1]),
    ]
    out = bytearray(b"GGUF") + struct.pack("<IQQ", 3, len(RECORDS), len(kvs))
    for key, kind, value in kvs:
        out += gguf_string(key) + struct.pack("<I", kind)
        if kind == GGUF_STRING:
            out += gguf_string(value)
        elif kind == GGUF_U32:
            out += struct.pack("<I", value)
        else:
            out += struct.pack("<IQ", GGUF_I32, len(value)) + struct.pack("<%di" % len(value), *value)
    offset = 0
    for (_, _, name, ne), value in zip(RECORDS, values):
        out += gguf_string(name) + struct.pack("<I", len(ne)) + struct.pack("<%dQ" % len(ne), *ne)
        out += struct.pack("<IQ", 0, offset)  # F32
        offset += -(-value.nbytes // GGUF_ALIGN) * GGUF_ALIGN
    out += bytes(-len(out) % GGUF_ALIGN)
    for value in values:
        data = value.tobytes()
        out += data + bytes(-len(data) % GGUF_ALIGN)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--version", default="5.1.2", choices=["5.1.2", "6.2.0"])
    ap.add_argument("--gguf", action="store_true", help="write the GGUF form")
    args = ap.parse_args()

    model = onnx.load(args.model)
    chosen = None
    for tensors in weight_sets(model.graph):
        basis = pick(tensors, "stft.forward_basis_buffer")
        if basis is not None and basis.shape[0] == 258:
            chosen = tensors
            break
    if chosen is None:
        sys.exit("no 16 kHz weight set in " + args.model)

    values = weights(chosen)
    out = gguf_bytes(values, args.version) if args.gguf else legacy_bytes(values, args.version)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
