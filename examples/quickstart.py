"""zarn quick start: a depth image of a procedural terrain.

Builds a scene from one mesh (a displaced grid), shoots one camera ray per
pixel with Scene.intersect on both triangle trace backends, checks that they
agree, writes the depth image as a PNG and prints rays per second.

    python examples/quickstart.py [output.png]        (default: ./quickstart_depth.png)
"""
import importlib
import struct
import sys
import time
import zlib

import drjit as dr
import numpy as np

import zarn

# The Dr.Jit array module zarn was built for (drjit.cuda on GPUs).
mod = importlib.import_module(zarn._target.ARRAY_MODULE)

WIDTH, HEIGHT = 640, 480


def terrain(n=256, size=4.0, seed=1):
    """A grid of n x n quads over [-size/2, size/2]^2 with rolling hills."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.linspace(-size / 2, size / 2, n + 1), np.linspace(-size / 2, size / 2, n + 1))
    z = np.zeros_like(x)
    for _ in range(12):
        k = rng.uniform(1.0, 6.0, 2)
        z += rng.uniform(0.02, 0.12) * np.sin(k[0] * x + rng.uniform(0, 6)) * np.cos(k[1] * y + rng.uniform(0, 6))
    verts = np.stack([x, y, z], -1).reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    b, c, d = a + 1, a + n + 1, a + n + 2
    faces = np.concatenate([np.stack([a, b, d], -1), np.stack([a, d, c], -1)]).astype(np.int32)
    return verts, faces


def camera_rays(eye, target, fov_deg=50.0):
    """One ray per pixel of a pinhole camera looking from eye to target."""
    eye, target = np.asarray(eye, np.float64), np.asarray(target, np.float64)
    fwd = target - eye
    fwd /= np.linalg.norm(fwd)
    right = np.cross(fwd, [0, 0, 1])
    right /= np.linalg.norm(right)
    up = np.cross(right, fwd)
    half = np.tan(np.radians(fov_deg) / 2)
    px, py = np.meshgrid((np.arange(WIDTH) + 0.5) / WIDTH * 2 - 1, 1 - (np.arange(HEIGHT) + 0.5) / HEIGHT * 2)
    d = fwd + (px * half * WIDTH / HEIGHT)[..., None] * right + (py * half)[..., None] * up
    d = (d / np.linalg.norm(d, axis=-1, keepdims=True)).reshape(-1, 3).astype(np.float32)
    o = np.broadcast_to(eye.astype(np.float32), d.shape)
    return zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                    mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))


def write_png(path, gray):
    """8-bit grayscale PNG, written with the standard library only."""
    h, w = gray.shape

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + gray[r].tobytes() for r in range(h))  # filter type 0 per row
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def trace(backend, mesh, ray, repeat=3):
    scene = zarn.Scene("drjit", backend)
    scene.add_mesh(mesh)
    scene.build()
    hit = scene.intersect(ray)
    dr.eval(hit.t, hit.p, hit.n, hit.prim_id)  # the first run also compiles the kernel
    best = float("inf")
    for _ in range(repeat):
        dr.sync_thread()
        start = time.perf_counter()
        hit = scene.intersect(ray)
        dr.eval(hit.t, hit.p, hit.n, hit.prim_id)
        dr.sync_thread()
        best = min(best, time.perf_counter() - start)
    return hit, best


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "quickstart_depth.png"
    print("zarn on %s, device %d of %d, OptiX available: %s" % (
        zarn._target.TARGET, zarn.current_device(), zarn.device_count(), zarn.optix_available()))

    verts, faces = terrain()
    mesh = zarn.Mesh(mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3))),
                     mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False  # depth only: the edge structures are not needed
    ray = camera_rays(eye=(0.0, -3.2, 1.6), target=(0.0, 0.0, -0.1))
    n = WIDTH * HEIGHT
    print("mesh: %d triangles; rays: %d (%d x %d)" % (len(faces), n, WIDTH, HEIGHT))

    results = {}
    for backend in ("optix", "cuda"):
        hit, seconds = trace(backend, mesh, ray)
        results[backend] = hit
        print("  %-5s backend: %7.2f M rays/s (%.1f ms for the batch, with point, normal and ids)"
              % (backend, n / seconds / 1e6, seconds * 1e3))

    a, b = results["optix"], results["cuda"]
    ta, tb = np.array(a.t), np.array(b.t)
    same = np.mean(np.array(a.prim_id) == np.array(b.prim_id))
    both = np.isfinite(ta) & np.isfinite(tb)
    print("backends agree on %.3f%% of the triangle ids; max depth difference %.2e"
          % (100 * same, np.max(np.abs(ta[both] - tb[both])) if both.any() else 0.0))

    depth = ta.reshape(HEIGHT, WIDTH)
    hit_mask = np.isfinite(depth)
    gray = np.zeros(depth.shape, np.uint8)
    if hit_mask.any():
        near, far = depth[hit_mask].min(), depth[hit_mask].max()
        gray[hit_mask] = (255 - 215 * (depth[hit_mask] - near) / max(far - near, 1e-6)).astype(np.uint8)
    write_png(out, gray)
    print("depth image: %s (%d x %d, %.1f%% of the pixels hit, depth %.2f to %.2f)"
          % (out, WIDTH, HEIGHT, 100 * hit_mask.mean(), depth[hit_mask].min(), depth[hit_mask].max()))


if __name__ == "__main__":
    main()
