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
evaluated result (best of --repeat after a warm-up, the median beside it).
The ratio column divides each time by the Embree time for the primal's hops
(2 per first-order sample, order + 1 per chained sample).

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_accum_ad.py [--triangles N] [--samples M]
        [--states S] [--repeat R]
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

ad = importlib.import_module(_target.AD_ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dfr_accum_direct import make_states, mod, v3  # noqa: E402
from bench_ray_queries import best_of, sphere_mesh  # noqa: E402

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


def best_step(repeat, setup, step):
    """best_of for `step` alone, each run after its own `setup`."""
    setup()
    step()
    times = []
    for _ in range(repeat):
        setup()
        dr.sync_thread()
        start = time.perf_counter()
        step()
        dr.sync_thread()
        times.append(time.perf_counter() - start)
    return min(times), float(np.median(times))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=500_000)
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--states", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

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

    reference = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        rng = np.random.default_rng(7)
        s = rng.integers(0, args.states, n)
        q = (p[s] * 1.1).astype(np.float32)
        src = np.array(st.src).T
        cell = np.stack([np.full(n, 2.5), rng.uniform(-3, 3, n), rng.uniform(-3, 3, n)], 1)
        a = np.concatenate([src[s], q]).astype(np.float32)
        b = np.concatenate([q, cell]).astype(np.float32)
        embree = hooks.EmbreeSegments(verts, faces)
        vis = np.empty(len(a), np.uint8)
        reference = best_of(args.repeat, lambda: embree.visible(a, b, vis))

    scene = zarn.Scene("drjit", "cuda")
    scene.add_mesh(mesh)
    scene.build()
    weights = ad.Float(np.random.default_rng(3).uniform(0.5, 1.5, 64 * 64).astype(np.float32))
    rows = []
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

        tp = best_of(args.repeat, primal)
        tb = best_step(args.repeat, primal, backward)
        tf = best_step(args.repeat, primal, forward)
        r = state["r"]
        kept = int(r.direct_count[0]) + int(r.keller_count[0]) + int(r.suffix_count[0])
        hops = 2 if order == 1 else order + 1
        name = "accum_dfr_direct" if order == 1 else "accum_dfr order %d" % order
        rows.append((name + " primal", tp, kept, hops))
        rows.append((name + " reverse pass", tb, kept, hops))
        rows.append((name + " forward pass", tf, kept, hops))

    print("%-36s %10s %10s %14s %9s %s" % ("step", "best s", "median s", "samples/s", "vs embree", ""))
    if reference is not None:
        print("%-36s %10.4f %10.4f %14.0f %9s" % ("embree rtcOccluded1 (2 per sample)", reference[0], reference[1],
                                                 n / reference[0], "1.00x"))
    for label, (best, median), kept, hops in rows:
        ratio = "" if reference is None else "%.2fx" % (best / (reference[0] * hops / 2))
        print("%-36s %10.4f %10.4f %14.0f %9s %d added" % (label, best, median, n / max(best, 1e-9), ratio, kept))


if __name__ == "__main__":
    main()
