#!/usr/bin/python3
"""Writes the 16 kHz weights of a Silero VAD ONNX model as a legacy
"silero-16k" file: header, version, geometry, then 15 F32 records.

Only the weight tensors are read from the ONNX file (its Constant nodes and
initialisers); nothing of the graph is used.

usage: silero_onnx_to_legacy.py MODEL.onnx OUT.bin [--version 5.1.2]
"""
import argparse
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GEOMETRY = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]

# legacy name suffix -> dims the file carries (innermost first)
RECORDS = [
    ("encoder.0.reparam_conv.weight", (3, 129, 128)),
    ("encoder.0.reparam_conv.bias", (128,)),
    ("encoder.1.reparam_conv.weight", (3, 128, 64)),
    ("encoder.1.reparam_conv.bias", (64,)),
    ("encoder.2.reparam_conv.weight", (3, 64, 64)),
    ("encoder.2.reparam_conv.bias", (64,)),
    ("encoder.3.reparam_conv.weight", (3, 64, 128)),
    ("encoder.3.reparam_conv.bias", (128,)),
    ("decoder.rnn.weight_ih", (128, 512)),
    ("decoder.rnn.weight_hh", (128, 512)),
    ("decoder.rnn.bias_ih", (512,)),
    ("decoder.rnn.bias_hh", (512,)),
    ("decoder.decoder.2.weight", (128,)),
    ("decoder.decoder.2.bias", ()),
    ("stft.forward_basis_buffer", (256, 1, 258)),
]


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--version", default="5.1.2", choices=["5.1.2", "6.2.0"])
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

    out = bytearray()
    out += struct.pack("<II", 0x67676D6C, 10) + b"silero-16k"
    out += struct.pack("<III", *[int(v) for v in args.version.split(".")])
    out += struct.pack("<19I", *GEOMETRY)
    for suffix, dims in RECORDS:
        value = pick(chosen, suffix)
        if value is None:
            sys.exit("weight %s missing or ambiguous" % suffix)
        value = np.ascontiguousarray(value, dtype="<f4")
        if value.size != int(np.prod(dims)):
            sys.exit("weight %s has %d values, want %s" % (suffix, value.size, dims))
        if not np.all(np.isfinite(value)):
            sys.exit("weight %s is not finite" % suffix)
        name = ("_model." + suffix).encode()
        out += struct.pack("<III", len(dims), len(name), 0)
        out += struct.pack("<%dI" % len(dims), *dims)
        out += name + value.tobytes()

    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
