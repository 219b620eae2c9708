"""Coherent first-order diffraction: (cell, state) lanes per second of
Scene.accum_dfr_coherent_direct on both trace backends (OptiX launches, the
software backend's phase 4), from UTD states (with and without the stationary
search) and from sampled states, against raw Embree rtcOccluded1 calls for
the same number of hops (cpu target only).

The scene is a displaced lat-long sphere of about --triangles triangles; the
diffracting edges are --states short segments just outside it, the UTD states
those the builder keeps for one transmitter above it, and the receiver grid
(--cells x --cells) a plane beside it, so that about half the receiver hops
are blocked. A lane of either route traces two hops (source to diffraction
point, diffraction point to cell; a UTD receiver near a wedge face two probes
more), so the Embree reference times one occlusion ray per lane over segments
of the receiver hop's kind, and both routes are compared with twice that (the
source hops, from above the sphere, are the cheaper kind).
The transmitter-state builder (Scene.build_dfr_coherent_tx_states) is timed
on --builder-edges edges of the same kind: above the sphere (the transmitter
sees most of them), below it (hidden behind its small triangles: every
stretch between two tested points has different blockers at its ends, the
most the builder refines), and above it under a plate of two triangles
(hidden, a stretch refined only where the plate's diagonal crosses), against
raw Embree rtcOccluded1 calls for the 17 segments per edge it traces first.
Every query runs in alternating rounds with the Embree reference, timed from
the call to the evaluated result after a warm-up; each figure is the best of
its --repeat rounds (the median beside it) and the ratio is speed against
Embree.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_accum_coherent.py [--triangles N] [--states S]
        [--cells C] [--builder-edges B] [--repeat R]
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
from bench_dfr_accum_direct import make_states, v3  # noqa: E402
from bench_ray_queries import sphere_mesh  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402

TX = (0.0, 0.0, 3.0)


def make_edges(n, seed=5, above=True):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n, 3))
    p[:, 2] = np.abs(p[:, 2]) * (1 if above else -1)  # above: the half the transmitter sees
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    d = np.cross(p, rng.normal(size=(n, 3)))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    e = zarn.DfrCoherentEdge()
    e.count = n
    e.edge_index = mod.Int(np.arange(n, dtype=np.int32))
    e.edge_pos, e.edge_dir = v3(p * 1.1), v3(d)
    e.n0, e.n_face_n = v3(p), v3(np.cross(p, d))
    e.wedge_n = mod.Float(np.full(n, 1.5, np.float32))
    e.edge_line_min, e.edge_line_max = mod.Float(np.full(n, -0.1, np.float32)), mod.Float(np.full(n, 0.1, np.float32))
    e.adjacent_face0, e.adjacent_face1 = mod.Int(np.full(n, -1, np.int32)), mod.Int(np.full(n, -1, np.int32))
    return e


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=500_000)
    ap.add_argument("--states", type=int, default=256)
    ap.add_argument("--cells", type=int, default=64)
    ap.add_argument("--builder-edges", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    mesh = zarn.Mesh(v3(verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    g = zarn.DfrGrid()
    g.axis, g.position = 0, 2.5
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -3.0, 3.0, -3.0, 3.0
    g.resolution0 = g.resolution1 = args.cells
    g.cell_area = (6.0 / args.cells) ** 2
    o = zarn.DfrCoherentOptions()
    o.k, o.wavelength = 2 * np.pi, 1.0
    cells = args.cells * args.cells

    builder = zarn.Scene("drjit", "optix")
    builder.add_mesh(mesh)
    builder.build()
    utd = builder.build_dfr_coherent_tx_states(make_edges(args.states), mod.Array3f(*TX), zarn.DfrMaterial(), o)
    sampled, _ = make_states(args.states)
    mat = zarn.DfrMaterial()
    print("mesh: %d triangles; UTD states: %d of %d edges; cells: %d; target: %s"
          % (len(faces), utd.count, args.states, cells, _target.TARGET))

    embree, n = None, cells * utd.count
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        rng = np.random.default_rng(7)
        q = np.array(utd.edge_pos).T[rng.integers(0, utd.count, n)]
        cell = np.stack([np.full(n, 2.5), rng.uniform(-3, 3, n), rng.uniform(-3, 3, n)], 1)
        a, b = q.astype(np.float32), cell.astype(np.float32)
        embree_segments = hooks.EmbreeSegments(verts, faces)
        vis = np.empty(len(a), np.uint8)
        embree = lambda: embree_segments.visible(a, b, vis)  # noqa: E731
    table = Table("coherent first-order diffraction", "lanes", args.repeat,
                  "one rtcOccluded1 per hop (2 per lane)")

    for trace in ("optix", "cuda"):
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(mesh)
        scene.build()
        out = {}
        cases = [("UTD, search", utd, 0, 1.0, 2), ("UTD, edge_pos", utd, 0, 0.0, 2),
                 ("sampled states", sampled, mat, None, 2)]
        for label, states, material, search, hops in cases:
            if search is not None:
                states.select_stationary_point = mod.Float(np.full(states.count, search, np.float32))

            def run():
                r = scene.accum_dfr_coherent_direct(states, g, material, o)
                dr.eval(r.direct_field_x, r.direct_field_y, r.direct_field_z, r.direct_count)
                out["r"] = r

            ref, got = versus(embree, run, args.repeat)
            kept = int(dr.sum(out["r"].direct_count)[0])
            lanes = cells * states.count
            table.add("coherent %s, %s" % (label, trace), got, lanes,
                      ratio(ref, got, lanes * hops / max(n, 1)), "%d added" % kept,
                      ("embree rtcOccluded1 (1 per lane)", ref, n))
    table.print()
    builder_rows(verts, faces, args)


def builder_rows(verts, faces, args):
    """The transmitter-state builder on three kinds of edges."""
    n = args.builder_edges
    o = zarn.DfrCoherentOptions()
    o.k, o.wavelength = 2 * np.pi, 1.0
    plate_v = np.array([(-5, -5, 2), (5, -5, 2), (5, 5, 2), (-5, 5, 2)], np.float32)
    plate_f = np.array([(0, 1, 2), (0, 2, 3)], np.int32)
    # The edges name a far triangle as both faces: edges that name none
    # would time the search for the triangles holding them instead.
    far_v = np.array([(100, 100, 100), (101, 100, 100), (100, 101, 100)], np.float32)
    far_f = np.array([(0, 1, 2)], np.int32)
    cases = [("edges above the sphere", True, False), ("edges below the sphere", False, False),
             ("edges above the sphere, under a plate", True, True)]
    table = Table("transmitter states, %d edges" % n, "edges", args.repeat, "one rtcOccluded1 per segment (17 per edge)")
    for label, above, plate in cases:
        v, f = verts, faces
        if plate:
            v, f = np.concatenate([verts, plate_v]), np.concatenate([faces, plate_f + len(verts)])
        scene = zarn.Scene("drjit", "optix")
        meshes = [(verts, faces)] + ([(plate_v, plate_f)] if plate else []) + [(far_v, far_f)]
        for mv, mf in meshes:
            m = zarn.Mesh(v3(mv), mod.Array3i(*(mod.Int(mf[:, k]) for k in range(3))))
            m.edges_enabled = False
            scene.add_mesh(m)
        scene.build()
        edges = make_edges(n, seed=11, above=above)
        edges.adjacent_face0 = edges.adjacent_face1 = mod.Int(np.full(n, sum(len(mf) for _, mf in meshes[:-1]),
                                                                      np.int32))
        out = {}

        def run():
            st = scene.build_dfr_coherent_tx_states(edges, mod.Array3f(*TX), zarn.DfrMaterial(), o)
            dr.eval(st.edge_index, st.incident_field)
            out["kept"] = st.count

        embree = None
        if _target.TARGET == "cpu":
            from zarn import _testing as hooks
            p, d = np.array(edges.edge_pos).T, np.array(edges.edge_dir).T
            frac = np.linspace(-0.1, 0.1, 17)
            b = (p[:, None, :] + frac[None, :, None] * d[:, None, :]).reshape(-1, 3).astype(np.float32)
            a = np.broadcast_to(np.asarray(TX, np.float32), b.shape).copy()
            segments = hooks.EmbreeSegments(v, f)
            vis = np.empty(len(a), np.uint8)
            embree = lambda: segments.visible(a, b, vis)  # noqa: E731
        ref, got = versus(embree, run, args.repeat)
        table.add("builder, %s" % label, got, n, ratio(ref, got, 1.0), "%d kept" % out["kept"],
                  ("embree rtcOccluded1 (17 per edge)", ref, 17 * n))
    table.print()


if __name__ == "__main__":
    main()
