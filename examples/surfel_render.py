"""zarn surfel rendering: a sphere of coloured surfels in RGB and depth.

Places a few thousand oriented Gaussian surfels on a sphere (tangent to it,
coloured by their direction), builds a SurfelScene, renders one camera ray
per pixel with SurfelScene.render, writes the colour image and the depth
image as PNGs and prints rays per second.

    python examples/surfel_render.py [rgb.png [depth.png]]
        (default: ./surfel_rgb.png and ./surfel_depth.png)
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


def sphere_surfels(n=4000, radius=1.0):
    """n surfels spread evenly over a sphere (a Fibonacci lattice), each
    tangent to it with a Gaussian footprint about as wide as the spacing."""
    k = np.arange(n) + 0.5
    z = 1 - 2 * k / n
    phi = np.pi * (1 + 5 ** 0.5) * k
    r = np.sqrt(1 - z * z)
    normal = np.stack([r * np.cos(phi), r * np.sin(phi), z], -1)
    helper = np.where(np.abs(normal[:, 2:3]) < 0.9, [[0.0, 0.0, 1.0]], [[1.0, 0.0, 0.0]])
    tu = np.cross(helper, normal)
    tu /= np.linalg.norm(tu, axis=-1, keepdims=True)
    tv = np.cross(normal, tu)
    sigma = 0.6 * radius * np.sqrt(4 * np.pi / n)
    colour = 0.5 + 0.5 * normal
    return radius * normal, sigma * tu, sigma * tv, colour


def vec3(a):
    a = np.asarray(a, np.float32)
    return mod.Array3f(*(mod.Float(a[:, k]) for k in range(3)))


def camera_rays(eye, target, fov_deg=40.0):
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
    d = (d / np.linalg.norm(d, axis=-1, keepdims=True)).reshape(-1, 3)
    return zarn.Ray(vec3(np.broadcast_to(eye, d.shape)), vec3(d))


def write_png(path, pixels):
    """8-bit PNG from an (h, w) grey or (h, w, 3) RGB uint8 array, written with
    the standard library only (colour type 0 or 2)."""
    h, w = pixels.shape[:2]
    colour_type = 2 if pixels.ndim == 3 else 0

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + pixels[r].tobytes() for r in range(h))  # filter type 0 per row
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def render(scene, ray, options, repeat=3):
    out = scene.render(ray, options)
    dr.eval(out.rgb, out.depth, out.alpha)  # the first run also compiles the kernels
    best = float("inf")
    for _ in range(repeat):
        dr.sync_thread()
        start = time.perf_counter()
        out = scene.render(ray, options)
        dr.eval(out.rgb, out.depth, out.alpha)
        dr.sync_thread()
        best = min(best, time.perf_counter() - start)
    return out, best


def main():
    rgb_path = sys.argv[1] if len(sys.argv) > 1 else "surfel_rgb.png"
    depth_path = sys.argv[2] if len(sys.argv) > 2 else "surfel_depth.png"
    print("zarn on %s, device %d of %d" % (zarn._target.TARGET, zarn.current_device(), zarn.device_count()))

    centre, tu, tv, colour = sphere_surfels()
    n = len(centre)
    geometry = zarn.SurfelGeometry(vec3(centre), vec3(tu), vec3(tv))
    # On a curved surface the tangent planes of a pixel's neighbours lie in
    # front of its own surfel, so the nearest candidates along a ray are
    # mostly faint Gaussian tails: keep more of them per trace segment, and
    # let full buffers continue in further segments.
    trace_options = zarn.SurfelTraceOptions()
    trace_options.max_candidate_hits = 16
    trace_options.continue_after_full_buffer = True
    scene = zarn.SurfelScene(geometry, trace_options)
    scene.update_appearance(zarn.SurfelAppearance.rgb(mod.Float(np.full(n, 0.9, np.float32)), vec3(colour)))
    scene.build()
    print("surfels: %d (%d proxy triangles)" % (n, scene.triangle_count))

    ray = camera_rays(eye=(0.0, -3.6, 1.2), target=(0.0, 0.0, 0.0))
    options = zarn.SurfelRenderOptions.rgb(background_rgb=dr.scalar.Array3f(0.05, 0.05, 0.08))
    out, seconds = render(scene, ray, options)
    rays = WIDTH * HEIGHT
    print("render: %.2f M rays/s (%.1f ms for %d x %d rays, colour, depth and alpha)"
          % (rays / seconds / 1e6, seconds * 1e3, WIDTH, HEIGHT))

    rgb = np.stack([np.array(c) for c in out.rgb], -1).reshape(HEIGHT, WIDTH, 3)
    write_png(rgb_path, (np.clip(rgb, 0, 1) * 255 + 0.5).astype(np.uint8))
    depth = np.array(out.depth).reshape(HEIGHT, WIDTH)
    hit = np.isfinite(depth)
    grey = np.zeros(depth.shape, np.uint8)
    if hit.any():
        near, far = depth[hit].min(), depth[hit].max()
        grey[hit] = (255 - 215 * (depth[hit] - near) / max(far - near, 1e-6)).astype(np.uint8)
    write_png(depth_path, grey)
    print("images: %s, %s (%.1f%% of the pixels see a surfel, depth %.2f to %.2f)"
          % (rgb_path, depth_path, 100 * hit.mean(), depth[hit].min() if hit.any() else 0,
             depth[hit].max() if hit.any() else 0))


if __name__ == "__main__":
    main()
