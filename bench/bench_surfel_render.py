"""Surfel queries: rays per second of the plain render, of the differentiable
render (forward and backward), and of composite_alpha, in each primitive mode.

The scene is a sphere of about 100,000 coloured surfels (tangent to it, as in
examples/surfel_render.py); the one million rays come from a pinhole camera
that sees the whole sphere (about a third of them hit it). The queries of
one mode run in alternating rounds, timed from the call to evaluated results
after one warm-up run that also compiles the kernels; each figure is the best
of its --repeat rounds (the median beside it). Rendering surfels has no raw
Embree counterpart (Embree intersects the proxy triangles, not the Gaussian
surfels behind them), so no ratio to rtcIntersect1 is printed.

    PYTHONPATH=build/<dir>/pkg python bench/bench_surfel_render.py [--surfels N] [--rays M] [--repeat R]
        [--modes Icosahedron20,QuadTriangles,SingleTriangle] [--k K]
"""
import argparse
import importlib
import os
import sys
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Table, alternate  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)
mod_ad = importlib.import_module(_target.AD_ARRAY_MODULE)


def sphere_surfels(n, radius=1.0):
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
    return radius * normal, sigma * tu, sigma * tv, 0.5 + 0.5 * normal


def vec3(m, a):
    a = np.asarray(a, np.float32)
    return m.Array3f(*(m.Float(a[:, k]) for k in range(3)))


def camera(rays, eye=(0.0, -3.6, 1.2), fov_deg=40.0):
    side = int(np.sqrt(rays))
    eye = np.asarray(eye, np.float64)
    fwd = -eye / np.linalg.norm(eye)
    right = np.cross(fwd, [0, 0, 1])
    right /= np.linalg.norm(right)
    up = np.cross(right, fwd)
    half = np.tan(np.radians(fov_deg) / 2)
    px, py = np.meshgrid((np.arange(side) + 0.5) / side * 2 - 1, 1 - (np.arange(side) + 0.5) / side * 2)
    d = fwd + (px * half)[..., None] * right + (py * half)[..., None] * up
    d = (d / np.linalg.norm(d, axis=-1, keepdims=True)).reshape(-1, 3)
    return np.broadcast_to(eye, d.shape), d


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--surfels", type=int, default=100_000)
    p.add_argument("--rays", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    p.add_argument("--k", type=int, default=16, help="max_candidate_hits")
    p.add_argument("--modes", default="Icosahedron20,QuadTriangles,SingleTriangle")
    a = p.parse_args(argv)

    centre, tu, tv, colour = sphere_surfels(a.surfels)
    o, d = camera(a.rays)
    n = len(o)
    print("zarn on %s: %d surfels, %d camera rays, max_candidate_hits %d, continued segments on"
          % (_target.TARGET, a.surfels, n, a.k))
    print("no raw Embree counterpart: Embree would intersect the proxy triangles, not the surfels")

    ray = zarn.Ray(vec3(mod, o), vec3(mod, d))
    ray_ad = zarn.RayAD(vec3(mod_ad, o), vec3(mod_ad, d))
    dr.eval(ray.o, ray.d, ray_ad.o, ray_ad.d)
    opacity = np.full(a.surfels, 0.9, np.float32)
    table = Table("surfel render (no Embree equivalent)", "rays", a.repeat)

    for mode in a.modes.split(","):
        options = zarn.SurfelTraceOptions()
        options.primitive_mode = getattr(zarn.SurfelPrimitiveMode, mode)
        options.max_candidate_hits = a.k
        options.continue_after_full_buffer = True

        # Plain scene and render.
        scene = zarn.SurfelScene(zarn.SurfelGeometry(vec3(mod, centre), vec3(mod, tu), vec3(mod, tv)), options)
        scene.update_appearance(zarn.SurfelAppearance.rgb(mod.Float(opacity), vec3(mod, colour)))
        start = time.perf_counter()
        scene.build()
        dr.sync_thread()
        build = time.perf_counter() - start
        render_options = zarn.SurfelRenderOptions()

        def plain():
            r = scene.render(ray, render_options)
            dr.eval(r.rgb, r.alpha, r.depth)
            return r

        def composite():
            r = scene.composite_alpha(ray)
            dr.eval(r.intensity, r.alpha, r.depth)

        # Differentiable scene: gradients to centres, opacities and colours.
        c_ad, op_ad, col_ad = vec3(mod_ad, centre), mod_ad.Float(opacity), vec3(mod_ad, colour)
        dr.enable_grad(c_ad, op_ad, col_ad)
        scene_ad = zarn.SurfelScene(zarn.SurfelGeometry(c_ad, vec3(mod_ad, tu), vec3(mod_ad, tv)), options)
        scene_ad.update_appearance(zarn.SurfelAppearance.rgb(op_ad, col_ad))
        scene_ad.build()

        def differentiable():
            r = scene_ad.render(ray_ad, render_options)
            dr.backward(dr.sum(r.rgb.x + r.rgb.y + r.rgb.z) + dr.sum(r.alpha))
            dr.eval(dr.grad(c_ad), dr.grad(op_ad), dr.grad(col_ad))
            dr.clear_grad(c_ad)
            dr.clear_grad(op_ad)
            dr.clear_grad(col_ad)

        hit = float(np.mean(np.array(plain().alpha) > 0))
        print("%s: %d proxy triangles, build %.0f ms, %.1f%% of the rays see a surfel"
              % (mode, scene.triangle_count, build * 1e3, 100 * hit))
        queries = (("render (plain)", plain), ("render (AD, forward + backward)", differentiable),
                   ("composite_alpha", composite))
        for (name, _), timing in zip(queries, alternate([fn for _, fn in queries], a.repeat)):
            table.add("%s, %s" % (name, mode), timing, n)
    table.print()


if __name__ == "__main__":
    main()
