"""Quantisation of float rows through ggml's own quantiser (libggml-base), so
that a converted file holds exactly the blocks the engine's ggml reads."""
import ctypes
import os

import numpy as np

# ggml_type numbers, as ggml.h numbers them.
TYPES = {
    "F32": 0, "F16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 6, "Q5_1": 7, "Q8_0": 8,
    "Q4_K": 12, "Q5_K": 13, "Q6_K": 14, "BF16": 30,
}
# Elements per block of each quantised type.
BLOCK = {"Q4_0": 32, "Q4_1": 32, "Q5_0": 32, "Q5_1": 32, "Q8_0": 32, "Q4_K": 256, "Q5_K": 256, "Q6_K": 256}


class Quantiser:
    def __init__(self, lib_dir):
        path = os.path.join(lib_dir, "libggml-base.so")
        if not os.path.exists(path):
            raise FileNotFoundError(f"ggml's base library is not at {path} (run tools/setup.sh)")
        self.lib = ctypes.CDLL(path)
        self.lib.ggml_quantize_chunk.restype = ctypes.c_size_t
        self.lib.ggml_quantize_chunk.argtypes = [
            ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64,
            ctypes.c_void_p]
        self.lib.ggml_row_size.restype = ctypes.c_size_t
        self.lib.ggml_row_size.argtypes = [ctypes.c_int, ctypes.c_int64]
        self.lib.ggml_quantize_requires_imatrix.restype = ctypes.c_bool
        self.lib.ggml_quantize_requires_imatrix.argtypes = [ctypes.c_int]

    def fits(self, type_name, n_per_row):
        return n_per_row % BLOCK[type_name] == 0

    def quantise(self, type_name, rows):
        """rows: float32 array (..., n_per_row). Returns uint8 array (..., row bytes)."""
        t = TYPES[type_name]
        if self.lib.ggml_quantize_requires_imatrix(t):
            raise ValueError(f"{type_name} needs an importance matrix")
        src = np.ascontiguousarray(rows, dtype=np.float32)
        n_per_row = src.shape[-1]
        nrows = src.size // n_per_row
        row_bytes = self.lib.ggml_row_size(t, n_per_row)
        dst = np.empty(src.shape[:-1] + (row_bytes,), dtype=np.uint8)
        written = self.lib.ggml_quantize_chunk(t, src.ctypes.data, dst.ctypes.data, 0, nrows, n_per_row, None)
        if written != dst.size:
            raise RuntimeError(f"ggml wrote {written} bytes of {type_name}, expected {dst.size}")
        return dst
