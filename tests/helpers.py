"""What the test files share: Dr.Jit arrays from NumPy and back, records
filled and read, the trace backends a scene builds with here and the PNG
reader.

NumPy references of the system's models are in references.py; fixtures (the
trace backend, the launch audit) in conftest.py.
"""

import struct
import zlib

import drjit as dr
import numpy as np

# The triangle trace backends a scene builds with on this target: the
# `trace` fixture runs a test once for each.
TRACE_BACKENDS = ["optix", "cuda"]


# Embree's kernels differ by CPU, and so do the hit distances the "optix"
# backend returns (a triangle 1 m ahead: 1.0 with AVX-512, 0.99999994 with
# AVX2). A distance from it is held to the rounding docs/accuracy.md promises
# near a triangle's first corner within 60 degrees of its normal, 8 float32
# steps of the distance (3.5 measured), never to one value. Farther from that
# corner or nearer grazing the error grows: there a test takes the figure
# docs/accuracy.md gives for its case.
EMBREE_T_RTOL = 8 * 2.0 ** -23


def assert_embree_t(got, want):
    """Distances from the "optix" backend against the exact ones."""
    np.testing.assert_allclose(np.asarray(got, np.float64), want, rtol=EMBREE_T_RTOL, atol=0)


# ---------------------------------------------------------------- arrays

def vec3(mod, pts):
    """Array3f of `mod` from points, one lane each (a single point is one lane)."""
    pts = np.asarray(pts, dtype=np.float32).reshape(-1, 3)
    return mod.Array3f(*(mod.Float(pts[:, i]) for i in range(3)))


def idx3(mod, faces):
    """Array3i of `mod` from index triples, one lane each."""
    faces = np.asarray(faces, dtype=np.int32).reshape(-1, 3)
    return mod.Array3i(*(mod.Int(faces[:, i]) for i in range(3)))


def make_ray(C, mod, o, d, tmax=None, ad=False):
    """A Ray (RayAD with `ad`) of `C` from origins and directions, one lane each."""
    ray = (C.RayAD if ad else C.Ray)(vec3(mod, o), vec3(mod, d))
    if tmax is not None:
        ray.tmax = mod.Float(np.asarray(tmax, np.float32))
    return ray


def np3(a):
    """(N, 3) float64 NumPy copy of a Dr.Jit 3-vector array."""
    return np.stack([np.array(a[i], dtype=np.float64) for i in range(3)], -1)


def npv(a):
    """float64 NumPy copy of a Dr.Jit array."""
    return np.array(a, dtype=np.float64)


def values(a):
    """Host copy of a one-component array as a list."""
    return list(a.numpy()) if dr.width(a) else []


def read(v):
    """Plain Python values of an array member: a list, or one list per component."""
    if dr.size_v(v) in (2, 3):
        return [values(v[i]) for i in range(dr.size_v(v))]
    return values(v)


def props(cls):
    """The names of a bound class's properties, in their order."""
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def with_fields(record, **fields):
    """`record` with the given members set (options, grids and other records)."""
    for name, value in fields.items():
        setattr(record, name, value)
    return record


# ---------------------------------------------------------------- images

def read_png(path):
    """(colour type, pixels as (height, width, channels) uint8) of an 8-bit
    grey or RGB PNG with unfiltered rows, the form the examples write;
    checks the signature and every chunk's CRC."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, {}
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0] == zlib.crc32(tag + body)
        chunks[tag] = chunks.get(tag, b"") + body
        pos += 12 + length
    w, h, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    channels = 3 if colour == 2 else 1
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(h, w * channels + 1)
    assert depth == 8 and np.all(rows[:, 0] == 0)
    return colour, rows[:, 1:].reshape(h, w, channels)
