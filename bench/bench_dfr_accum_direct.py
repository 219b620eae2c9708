"""Sampled diffraction: samples per second of Scene.accum_dfr_direct (first
order) and Scene.accum_dfr (second and third order) on both trace backends
(OptiX launches, the software backend's phases), against raw Embree
rtcOccluded1 calls for the same number of hops (cpu target only).

The scene is a displaced lat-long sphere of about --triangles triangles; the
diffracting edges are --states short segments just outside it, each lit by a
source further out, and the receiver grid (64 x 64 cells) a plane beside it,
so that about half the hops are blocked. Samples are split between the direct,
Keller and suffix strategies. Each sample traces two hops (source and receiver;
suffix samples a third), so the Embree reference times 2 x samples occlusion
rays over the same kind of segments. A chain of o edges traces o + 1 hops
(over a second set of --states recursive edges); its ratio is taken to the
Embree time scaled to that many hops. Every query runs in alternating rounds
with the Embree reference, timed from the call to the evaluated result after a
warm-up; each figure is the best of its --repeat rounds (the median beside
it) and the ratio is speed against Embree.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_accum_direct.py [--triangles N] [--samples M]
        [--states S] [--repeat R]
"""
import argparse
import importlib
import os
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import sphere_mesh  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402


def v3(pts):
    pts = np.asarray(pts, np.float32)
    return mod.Array3f(*(mod.Float(pts[:, k]) for k in range(3)))


def make_states(n, seed=5, first_index=0):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n, 3))
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    d = np.cross(p, rng.normal(size=(n, 3)))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    st = zarn.DfrStates()
    st.count = n
    st.edge_index = mod.Int(np.arange(first_index, first_index + n, dtype=np.int32))
    st.edge_pos = v3(p * 1.1)
    st.edge_dir = v3(d)
    st.edge_t_min, st.edge_t_max = mod.Float(np.zeros(n, np.float32)), mod.Float(np.full(n, 0.2, np.float32))
    st.n0, st.n1 = v3(p), v3(np.cross(p, d))
    st.prim0 = mod.Int(rng.integers(0, 1000, n).astype(np.int32))
    st.prim1 = mod.Int(np.full(n, -1, np.int32))
    st.exterior_angle = mod.Float(np.full(n, 1.5 * np.pi, np.float32))
    st.src = v3(p * 3.0 + rng.normal(scale=0.5, size=(n, 3)))
    st.src_power = mod.Float(np.ones(n, np.float32))
    st.wi, st.d0 = v3(-p), v3(-p)
    st.prefix_depth = mod.Int(np.zeros(n, np.int32))
    return st, p


def embree_hops(verts, faces, st, p, n):
    """One rtcOccluded1 per hop of n two-hop samples (source to a point of a
    random state's edge, that point to a random grid cell), or None off the
    cpu target."""
    if _target.TARGET != "cpu":
        return None
    from zarn import _testing as hooks
    rng = np.random.default_rng(7)
    s = rng.integers(0, st.count, n)
    q = (p[s] * 1.1).astype(np.float32)
    src = np.array(st.src).T
    cell = np.stack([np.full(n, 2.5), rng.uniform(-3, 3, n), rng.uniform(-3, 3, n)], 1)
    a = np.concatenate([src[s], q]).astype(np.float32)
    b = np.concatenate([q, cell]).astype(np.float32)
    embree = hooks.EmbreeSegments(verts, faces)
    vis = np.empty(len(a), np.uint8)
    return lambda: embree.visible(a, b, vis)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=500_000)
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--states", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    mesh = zarn.Mesh(v3(verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    st, p = make_states(args.states)
    rec, _ = make_states(args.states, seed=6, first_index=args.states)
    g = zarn.DfrGrid()
    g.axis, g.position = 0, 2.5
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -3.0, 3.0, -3.0, 3.0
    g.resolution0 = g.resolution1 = 64
    g.cell_area = (6.0 / 64) ** 2
    mat = zarn.DfrMaterial()
    t = len(faces)
    mat.eta_r, mat.sigma, mat.mu_r = (mod.Float(np.full(t, v, np.float32)) for v in (3.0, 0.0, 1.0))
    mat.gain, mat.valid = mod.Float(np.full(t, 0.8, np.float32)), mod.Bool(np.ones(t, bool))
    o = zarn.DfrOptions()
    third = args.samples // 3
    o.direct_samples, o.keller_samples, o.suffix_samples = third, third, args.samples - 2 * third
    o.strategy_mask = 7
    n = o.direct_samples + o.keller_samples + o.suffix_samples
    print("mesh: %d triangles; states: %d; samples: %d; target: %s" % (t, args.states, n, _target.TARGET))

    embree = embree_hops(verts, faces, st, p, n)
    table = Table("sampled diffraction", "samples", args.repeat,
                  "one rtcOccluded1 per hop (2 per first-order sample, order + 1 per chained one)")
    reference = "embree rtcOccluded1 (2 per sample)"

    for trace in ("optix", "cuda"):
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(mesh)
        scene.build()
        out = {}

        def run():
            r = scene.accum_dfr_direct(st, g, mat, o)
            dr.eval(r.power, r.direct_count, r.keller_count, r.suffix_count)
            out["r"] = r

        ref, got = versus(embree, run, args.repeat)
        r = out["r"]
        kept = int(r.direct_count[0]) + int(r.keller_count[0]) + int(r.suffix_count[0])
        table.add("accum_dfr_direct, %s" % trace, got, n, ratio(ref, got), "%d added" % kept, (reference, ref, n))

        for order in (2, 3):
            oc = zarn.DfrOptions()
            oc.direct_samples, oc.keller_samples, oc.suffix_samples = (o.direct_samples, o.keller_samples,
                                                                       o.suffix_samples)
            oc.strategy_mask, oc.max_order = 7, order

            def run_chain():
                r = scene.accum_dfr(st, rec, g, mat, oc)
                dr.eval(r.power, r.direct_count, r.keller_count, r.suffix_count)
                out["r"] = r

            ref, got = versus(embree, run_chain, args.repeat)
            r = out["r"]
            kept = int(r.direct_count[0]) + int(r.keller_count[0]) + int(r.suffix_count[0])
            table.add("accum_dfr order %d, %s" % (order, trace), got, n, ratio(ref, got, (order + 1) / 2),
                      "%d added" % kept, (reference, ref, n))
    table.print()


if __name__ == "__main__":
    main()
