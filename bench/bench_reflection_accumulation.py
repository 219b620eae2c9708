"""Native reflection accumulation: rays per second of
Scene.accumulate_reflections on both trace backends, and of its
differentiable form (forward only).

The mesh is the displaced sphere of bench_ray_queries (closed, so every ray
keeps reflecting up to --bounces times); the rays start at random points
inside it and the receiver grid is the plane z = 0 across the sphere. Each
row also gives the traced segments per second (bounces plus the last
segment, as the device traces them) and its ratio to one direct
rtcIntersect1 per traced segment on Embree's default scene over the same mesh
(timed on the first segments, cpu target only), the two run in alternating
rounds; each figure is the best of its --repeat rounds.

--offset moves the sphere, the rays, the transmitter and the grid that many
metres from the origin, as in bench_reflection_trace.

    PYTHONPATH=build/<dir>/pkg python bench/bench_reflection_accumulation.py [--triangles N] [--rays M]
        [--bounces B] [--repeat R] [--backends optix,cuda] [--no-ad] [--offset METRES]
"""
import argparse
import importlib
import os
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import scene_mesh, sphere_mesh  # noqa: E402
from bench_reflection_trace import embree_intersect, inside_rays, moved  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)
ad = importlib.import_module(_target.AD_ARRAY_MODULE)


def arrays3(m, a):
    return m.Array3f(*(m.Float(a[:, k]) for k in range(3)))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=200_000)
    ap.add_argument("--rays", type=int, default=500_000)
    ap.add_argument("--bounces", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--backends", default="optix,cuda")
    ap.add_argument("--no-ad", action="store_true")
    ap.add_argument("--offset", type=float, default=0.0, help="metres from the origin")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    o, d, tmax = inside_rays(args.rays)
    verts, o, centre = moved(args.offset, verts, o, np.zeros((1, 3)))
    centre = centre[0].astype(np.float64)
    n, n_tri = len(o), len(faces)
    print("sphere: %d triangles, %g m out; rays: %d; bounces: %d; target: %s"
          % (n_tri, args.offset, n, args.bounces, _target.TARGET))

    embree = embree_intersect(verts, faces, o, d, tmax)

    grid = zarn.AccumGrid()
    grid.axis, grid.position = 2, float(centre[2])
    grid.coord0_min, grid.coord1_min = float(centre[0] - 1.5), float(centre[1] - 1.5)
    grid.coord0_max, grid.coord1_max = float(centre[0] + 1.5), float(centre[1] + 1.5)
    grid.resolution0 = grid.resolution1 = 256
    options = zarn.AccumOptions()
    options.wavelength, options.solid_angle_per_ray, options.cell_area = 0.05, 4 * np.pi / n, (3.0 / 256) ** 2

    def material(m, cls):
        mat = cls()
        mat.eta_r, mat.sigma = m.Float(np.full(n_tri, 5.0, np.float32)), m.Float(np.full(n_tri, 0.01, np.float32))
        mat.gain, mat.mu_r = m.Float(np.ones(n_tri, np.float32)), m.Float(np.ones(n_tri, np.float32))
        mat.valid = m.Bool(np.ones(n_tri, bool))
        dr.eval(mat.eta_r, mat.sigma, mat.gain, mat.mu_r, mat.valid)
        return mat

    flavours = [("native", mod, zarn.Ray, zarn.Material)]
    if not args.no_ad:
        flavours.append(("ad", ad, zarn.RayAD, zarn.MaterialAD))
    # Segments the device traces: every bounce and the segment after the last one.
    segments = None
    table = Table("reflection accumulation", "rays", args.repeat, "one rtcIntersect1 per traced segment")
    for backend in args.backends.split(","):
        scene = zarn.Scene("drjit", backend)
        scene.add_mesh(scene_mesh(verts, faces), False)
        scene.build()
        if segments is None:
            ch = scene.trace_reflections(zarn.Ray(arrays3(mod, o), arrays3(mod, d)), args.bounces, symbolic=False)
            counts = np.array(ch.bounce_count)
            segments = counts.sum() + (counts > 0).sum()
        for name, m, ray_cls, mat_cls in flavours:
            ray = ray_cls(arrays3(m, o), arrays3(m, d))
            ray.tmax = m.Float(tmax)
            dr.eval(ray.o, ray.d, ray.tmax)
            mat = material(m, mat_cls)
            tx = m.Array3f(*map(float, centre))

            def run():
                r = scene.accumulate_reflections(ray, tx, grid, mat, args.bounces, options)
                dr.eval(r.reflection_power, r.reflection_field_x, r.reflection_field_y, r.reflection_field_z,
                        r.reflection_count)
                return r

            ref, got = versus(embree, run, args.repeat)
            table.add("accumulate_reflections %s, %s" % (name, backend), got, n, ratio(ref, got, segments / n),
                      "%.2f M segments/s" % (segments / got.best / 1e6),
                      ("embree rtcIntersect1 (first segments)", ref, n))
    table.print()


if __name__ == "__main__":
    main()
