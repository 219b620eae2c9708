"""Gradients of the sampled diffraction: the differentiable Scene.accum_dfr_direct
(first order) and Scene.accum_dfr (second and third order) on the software
trace backend, timed as primal call, reverse pass (dr.backward of a weighted
sum of power and field) and forward pass (dr.forward_to from the source
powers), each pass on its own after a fresh primal call, against raw Embree rtcOccluded1 calls for the primal's hops (cpu
target only).

The scene and states are those of bench_dfr_accum_direct.py (a displaced
sphere of about --triangles triangles, --states short edges outside it, a
64 x 64 receiver grid beside it); every float member of the states and the
material gains carry gradients. Each step is timed from its call to the
evaluated result after a warm-up, in alternating rounds with the Embree
reference; each figure is the best of its --repeat rounds (the median beside
it). The ratio is speed against the Embree time for the primal's hops (2 per
first-order sample, order + 1 per chained sample).

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_accum_ad.py [--triangles N] [--samples M]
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

ad = importlib.import_module(_target.AD_ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dfr_accum_direct import embree_hops, make_states, mod, v3  # noqa: E402
from bench_ray_queries import sphere_mesh  # noqa: E402
from rounds import Step, Table, ratio, versus  # noqa: E402

FLOATS3 = ("edge_pos", "edge_dir", "n0", "n1", "src", "wi", "d0")
FLOATS = ("edge_t_min", "edge_t_max", "exterior_angle", "src_power")


def to_ad(st):
    """The states as AD records, every float member with gradients."""
    a = zarn.DfrStatesAD()
    a.count = st.count
    for k in ("edge_index", "prim0", "prim1", "prefix_depth"):
        setattr(a, k, ad.Int(getattr(st, k)))
    grads = {}
    for k in FLOATS3 + FLOATS:
        x = (ad.Array3f if k in FLOATS3 else ad.Float)(getattr(st, k))
        dr.enable_grad(x)
        grads[k] = x
        setattr(a, k, x)
    return a, grads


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
    t = len(faces)
    mat = zarn.DfrMaterialAD()
    mat.eta_r, mat.sigma, mat.mu_r = (ad.Float(np.full(t, v, np.float32)) for v in (3.0, 0.0, 1.0))
    gain = ad.Float(np.full(t, 0.8, np.float32))
    dr.enable_grad(gain)
    mat.gain, mat.valid = gain, ad.Bool(np.ones(t, bool))
    third = args.samples // 3
    n = args.samples
    print("mesh: %d triangles; states: %d; samples: %d; target: %s" % (t, args.states, n, _target.TARGET))

    embree = embree_hops(verts, faces, st, p, n)
    table = Table("differentiable sampled diffraction (software backend)", "samples", args.repeat,
                  "one rtcOccluded1 per hop of the primal (2 per first-order sample, order + 1 per chained one)")
    reference = "embree rtcOccluded1 (2 per sample)"

    scene = zarn.Scene("drjit", "cuda")
    scene.add_mesh(mesh)
    scene.build()
    weights = ad.Float(np.random.default_rng(3).uniform(0.5, 1.5, 64 * 64).astype(np.float32))
    for order in (1, 2, 3):
        o = zarn.DfrOptions()
        o.direct_samples, o.keller_samples, o.suffix_samples = third, third, n - 2 * third
        o.strategy_mask, o.max_order = 7, order
        state = {}

        def primal():
            init, grads = to_ad(st)
            r = (scene.accum_dfr_direct(init, g, mat, o) if order == 1 else
                 scene.accum_dfr(init, to_ad(rec)[0], g, mat, o))
            dr.eval(r.power, r.field_x.real)
            state.update(r=r, grads=grads)

        def backward():
            r = state["r"]
            dr.backward(dr.sum(weights * r.power + 1e-3 * weights * r.field_x.real))
            dr.eval(*(dr.grad(x) for x in state["grads"].values()), dr.grad(gain))

        def forward():
            sp = state["grads"]["src_power"]
            dr.set_grad(sp, 1.0)
            dr.forward_to(state["r"].power)
            dr.eval(dr.grad(state["r"].power))

        r = None
        for step, timed in (("primal", Step(primal)), ("reverse pass", Step(backward, setup=primal)),
                            ("forward pass", Step(forward, setup=primal))):
            ref, got = versus(embree, timed, args.repeat)
            if r is None:
                r = state["r"]
                kept = int(r.direct_count[0]) + int(r.keller_count[0]) + int(r.suffix_count[0])
            hops = 2 if order == 1 else order + 1
            name = "accum_dfr_direct AD" if order == 1 else "accum_dfr AD order %d" % order
            table.add("%s, %s" % (name, step), got, n, ratio(ref, got, hops / 2), "%d added" % kept,
                      (reference, ref, n))
    table.print()


if __name__ == "__main__":
    main()
