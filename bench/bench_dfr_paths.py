"""Diffraction path export: path slots per second of Scene.trace_dfr_paths,
native (JIT arrays: the staged OptiX programs or the software backend's two
kernels) and differentiable (AD arrays, forward only), on both trace
backends, against raw Embree rtcOccluded1 calls for the same visibility legs
(cpu target only).

The scene is a displaced lat-long sphere of about --triangles triangles; the
diffracting edges are --states segments of --edge-length metres just outside
it, each lit by a source further out, and the receivers a 64 x 64 grid of
points on a plane beside it, so that a good share of the legs is blocked.
Every (receiver, state) pair is a path slot (one transmitter, max_paths =
--states). The native export traces the source leg of every slot, then the
receiver leg of the slots whose source leg is clear; its Embree reference
makes exactly those legs (stationary points from NumPy, outside the timing),
one rtcOccluded1 each. A source leg that repeats one of the last two its
thread traced, bit for bit, takes that answer: on short edges most
stationary points are an end of the edge (the share is printed), so the
native export traces fewer legs than its reference; a long --edge-length
shows the export without that help. The differentiable export tests both legs of every slot at the
segment's midpoint, so its reference is two rtcOccluded1 per slot. Every
query runs in alternating rounds with its Embree reference, timed from the
call to the evaluated result after a warm-up; each figure is the best of its
--repeat rounds (the median beside it). Ratios are speed against Embree
(0.50x = twice Embree's time), as in bench/README.md.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_paths.py [--triangles N] [--states S]
        [--receivers-side R] [--edge-length M] [--repeat K]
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
ad = importlib.import_module(_target.AD_ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dfr_accum_direct import make_states  # noqa: E402
from bench_ray_queries import sphere_mesh  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402


def v3(m, pts):
    pts = np.asarray(pts, np.float32)
    return m.Array3f(*(m.Float(pts[:, k]) for k in range(3)))


def ad_states(st):
    """The JIT states as AD arrays (fresh copies, no gradients requested)."""
    out = zarn.DfrStatesAD()
    out.count = st.count
    for name in ("edge_index", "prim0", "prim1"):
        setattr(out, name, ad.Int(np.array(getattr(st, name))))
    for name in ("edge_t_min", "edge_t_max", "exterior_angle", "src_power"):
        setattr(out, name, ad.Float(np.array(getattr(st, name))))
    for name in ("edge_pos", "edge_dir", "n0", "n1", "src"):
        setattr(out, name, v3(ad, np.array(getattr(st, name)).T))
    return out


def stationary_points(src, rx, p0, e, length):
    """Clamped stationary points of every (receiver, state) slot, slot order
    receiver-major (state fastest), in NumPy, and the share of them at an
    end of their edge."""
    S, P0, E = src[None, :, :], p0[None, :, :], e[None, :, :]
    R = rx[:, None, :]
    hs, hr = ((S - P0) * E).sum(-1), ((R - P0) * E).sum(-1)
    rs = np.linalg.norm(S - P0 - hs[..., None] * E, axis=-1)
    rr = np.linalg.norm(R - P0 - hr[..., None] * E, axis=-1)
    t = (hs * rr + hr * rs) / np.maximum(rs + rr, 1e-12)
    q = P0 + np.clip(t, 0.0, length[None, :])[..., None] * E
    return q.reshape(-1, 3), float(np.mean((t <= 0.0) | (t >= length[None, :])))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=500_000)
    ap.add_argument("--states", type=int, default=256)
    ap.add_argument("--receivers-side", type=int, default=64)
    ap.add_argument("--edge-length", type=float, default=0.2, help="metres")
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    mesh = zarn.Mesh(v3(mod, verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    st, _ = make_states(args.states)
    st.edge_t_max = mod.Float(np.full(args.states, args.edge_length, np.float32))
    side = args.receivers_side
    u, w = np.meshgrid(np.linspace(-3, 3, side), np.linspace(-3, 3, side))
    rx = np.stack([np.full(side * side, 2.5), u.ravel(), w.ravel()], 1).astype(np.float32)
    n_rx = len(rx)
    t = len(faces)
    mat = zarn.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r = (mod.Float(np.full(t, v, np.float32)) for v in (3.0, 0.0, 1.0))
    mat.gain, mat.valid = mod.Float(np.full(t, 0.8, np.float32)), mod.Bool(np.ones(t, bool))
    mat_ad = zarn.DfrMaterialAD()
    mat_ad.eta_r, mat_ad.sigma, mat_ad.mu_r = (ad.Float(np.full(t, v, np.float32)) for v in (3.0, 0.0, 1.0))
    mat_ad.gain, mat_ad.valid = ad.Float(np.full(t, 0.8, np.float32)), ad.Bool(np.ones(t, bool))
    o = zarn.DfrPathOptions()
    o.k, o.wavelength, o.max_paths = 2 * np.pi, 1.0, args.states
    slots = n_rx * args.states
    print("mesh: %d triangles; states: %d; receivers: %d; path slots: %d; target: %s"
          % (t, args.states, n_rx, slots, _target.TARGET))

    ref_native = ref_ad = None
    label_native = label_ad = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        src = np.array(st.src).T.astype(np.float64)
        e = np.array(st.edge_dir).T.astype(np.float64)
        e /= np.linalg.norm(e, axis=1, keepdims=True)
        p0 = np.array(st.edge_pos).T + e * np.array(st.edge_t_min)[:, None]
        length = np.array(st.edge_t_max) - np.array(st.edge_t_min)
        q, at_end = stationary_points(src, rx.astype(np.float64), p0, e, length)
        q = q.astype(np.float32)
        s_all = np.tile(src.astype(np.float32), (n_rx, 1))
        r_all = np.repeat(rx, args.states, axis=0)
        embree = hooks.EmbreeSegments(verts, faces)
        vis = np.empty(slots, np.uint8)
        embree.visible(s_all, q, vis)
        clear = vis.astype(bool)
        q_clear, r_clear = np.ascontiguousarray(q[clear]), np.ascontiguousarray(r_all[clear])
        vis2 = np.empty(len(q_clear), np.uint8)

        def two_passes():
            embree.visible(s_all, q, vis)
            embree.visible(q_clear, r_clear, vis2)

        ref_native = two_passes
        two_passes()
        legs = slots + len(q_clear)
        label_native = "embree rtcOccluded1 (%.2f per slot)" % (legs / slots)
        print("  %d slots clear on both legs (Embree); %.0f%% of the stationary points at an edge end"
              % (int(vis2.sum()), 100 * at_end))
        mid = (p0 + e * (0.5 * length)[:, None]).astype(np.float32)
        m_all = np.tile(mid, (n_rx, 1))
        a2 = np.concatenate([m_all, m_all])
        b2 = np.concatenate([s_all, r_all])
        vis3 = np.empty(len(a2), np.uint8)
        ref_ad = lambda: embree.visible(a2, b2, vis3)  # noqa: E731
        label_ad = "embree rtcOccluded1 (2 per slot)"

    table = Table("diffraction path export", "slots", args.repeat,
                  "one rtcOccluded1 per visibility leg each form traces")

    tx = v3(mod, [(0.0, 0.0, 0.0)])
    st_ad, tx_ad, rx_ad = ad_states(st), v3(ad, [(0.0, 0.0, 0.0)]), v3(ad, rx)
    rx_jit = v3(mod, rx)
    for trace in ("optix", "cuda"):
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(mesh)
        scene.build()
        out = {}

        def run():
            r = scene.trace_dfr_paths(tx, rx_jit, st, mat, o)
            dr.eval(r.count, r.valid, r.delay, r.field_x, r.field_y, r.field_z, r.p0)
            out["r"] = r

        ref, got = versus(ref_native, run, args.repeat)
        table.add("trace_dfr_paths native, %s" % trace, got, slots, ratio(ref, got),
                  "%d paths" % int(out["r"].count[0]), (label_native, ref, slots))

        def run_ad():
            r = scene.trace_dfr_paths(tx_ad, rx_ad, st_ad, mat_ad, o)
            dr.eval(r.count, r.valid, r.delay, r.field_x, r.p0)
            out["r"] = r

        ref, got = versus(ref_ad, run_ad, args.repeat)
        table.add("trace_dfr_paths differentiable, %s" % trace, got, slots, ratio(ref, got),
                  "%d paths" % int(out["r"].count[0]), (label_ad, ref, slots))
    table.print()


if __name__ == "__main__":
    main()
