"""Diffraction from one straight edge that a mesh splits into many segments,
its legs skimming the faces: Scene.trace_dfr_paths (native), the coherent
transmitter-state builder and Scene.accum_dfr_coherent_direct over its
states, on both trace backends, against raw Embree rtcOccluded1 calls for the
same legs (cpu target only).

The edge is the 40 m front edge of a conducting plate 30 m deep, split into
--segments equal segments, 1 km out, its faces meshed as a strip (two
triangles a segment, one touching the edge at a vertex only) or as a fan (a
triangle a segment, all meeting at one corner); beside it a displaced sphere
of about --triangles triangles 60 m away, which no leg meets, sets the size
of the scene. The source lies 2 km away 0.5 degrees off the plate's face,
the receivers are a --receivers-side square grid 4 to 15 m behind the edge,
so that every leg from a point of the edge runs within the rounding of the
faces over many segments around it. Every query first finds, per call, the
faces of the edge's segments and the triangles in their planes at its
vertices (a pass over the scene's triangles), which legs from a point of
the edge pass through.

Each Embree reference makes the legs its query tests, one rtcOccluded1
each, on the same scene without the plate (a leg from the edge is clear of
it): the export's two legs of every (receiver, segment) slot, from the
stationary points of NumPy; the builder's 17 legs per segment; the
accumulation's two legs per (cell, state) lane. Every query runs in
alternating rounds with its reference, timed from the call to the evaluated
result after a warm-up; each figure is the best of its --repeat rounds (the
median beside it). Ratios are speed against Embree (0.50x = twice Embree's
time), as in bench/README.md.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_split_edge.py [--triangles N] [--segments S]
        [--receivers-side R] [--repeat K]
"""
import argparse
import importlib
import math
import os
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dfr_paths import stationary_points, v3  # noqa: E402
from bench_ray_queries import sphere_mesh  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402

OUT = np.array([620.0, -550.0, 560.0])   # the edge's middle, 1 km out
EDGE = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
HALF, DEPTH = 20.0, 30.0


def frame():
    """The face direction x_f (away from the edge) and the face normal n0."""
    x_f = np.cross(EDGE, (1.0, 0.0, 0.0))
    x_f /= np.linalg.norm(x_f)
    return x_f, np.cross(EDGE, x_f)


def plate(segments, kind):
    """Vertices and faces of the plate: the edge's k = segments + 1
    vertices first, then its far row (strip) or its far corner (fan)."""
    x_f, _ = frame()
    front = OUT + np.outer(np.linspace(-HALF, HALF, segments + 1), EDGE)
    k = segments + 1
    if kind == "strip":
        verts = np.concatenate([front, front + DEPTH * x_f])
        faces = [f for i in range(k - 1) for f in ((i, i + 1, k + i + 1), (i, k + i + 1, k + i))]
    else:
        verts = np.concatenate([front, [OUT + DEPTH * x_f]])
        faces = [(i, i + 1, k) for i in range(k - 1)]
    return verts.astype(np.float32), np.asarray(faces, np.int32)


def geometry(side):
    """The source, 0.5 degrees off the face's plane, and the receivers."""
    x_f, n0 = frame()
    graze = math.radians(0.5)
    src = OUT - 2000.0 * (math.cos(graze) * x_f + math.sin(graze) * n0) + 300.0 * EDGE
    u, w = np.meshgrid(np.linspace(4.0, 15.0, side), np.linspace(-math.pi / 3, math.pi / 3, side))
    rx = OUT + u.ravel()[:, None] * (np.cos(w.ravel())[:, None] * (-x_f) + np.sin(w.ravel())[:, None] * n0)
    return src, rx.astype(np.float32)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=500_000)
    ap.add_argument("--segments", type=int, default=2000)
    ap.add_argument("--receivers-side", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    sv, sf = sphere_mesh(args.triangles)
    sv = (sv * 5.0 + OUT + (0.0, 60.0, 0.0)).astype(np.float32)
    src, rx = geometry(args.receivers_side)
    S, n_rx = args.segments, len(rx)
    x_f, n0 = frame()
    print("sphere: %d triangles; %d segments of %.3f m; receivers: %d; target: %s"
          % (len(sf), S, 2 * HALF / S, n_rx, _target.TARGET))

    # The segments as the scene's edge records would give them, naming their faces.
    starts = OUT + np.outer(np.linspace(-HALF, HALF, S + 1)[:-1], EDGE)
    length = np.full(S, 2 * HALF / S)
    embree = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeSegments(sv, sf)

    table = Table("split edge, legs skimming its faces", "legs", args.repeat,
                  "one rtcOccluded1 per leg each query tests")
    for kind in ("strip", "fan"):
        pv, pf = plate(S, kind)
        carried = np.arange(S) * (2 if kind == "strip" else 1) + len(sf)   # global ids: the sphere comes first
        scenes = {}
        for trace in ("optix", "cuda"):
            s = zarn.Scene("drjit", trace)
            for verts, faces in ((sv, sf), (pv, pf)):
                m = zarn.Mesh(v3(mod, verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
                m.edges_enabled = False
                s.add_mesh(m)
            s.build()
            scenes[trace] = s
        t_all = len(sf) + len(pf)

        st = zarn.DfrStates()
        st.count = S
        st.edge_index = mod.Int(np.arange(S, dtype=np.int32))
        st.edge_pos, st.edge_dir = v3(mod, starts), v3(mod, np.tile(EDGE, (S, 1)))
        st.edge_t_min, st.edge_t_max = mod.Float(np.zeros(S, np.float32)), mod.Float(length.astype(np.float32))
        st.n0, st.n1 = v3(mod, np.tile(n0, (S, 1))), v3(mod, np.tile(-n0, (S, 1)))
        st.prim0, st.prim1 = mod.Int(carried.astype(np.int32)), mod.Int(carried.astype(np.int32))
        st.exterior_angle = mod.Float(np.full(S, 2 * np.pi, np.float32))
        st.src, st.src_power = v3(mod, np.tile(src, (S, 1))), mod.Float(np.ones(S, np.float32))
        mat = zarn.DfrMaterial()
        mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (mod.Float(np.full(t_all, v, np.float32))
                                                    for v in (1.0, 0.0, 1.0, 1.0))
        mat.valid = mod.Bool(np.zeros(t_all, bool))
        o = zarn.DfrPathOptions()
        o.k, o.wavelength, o.max_paths = 2 * np.pi, 1.0, S

        edges = zarn.DfrCoherentEdge()
        edges.count = S
        edges.edge_index = mod.Int(np.arange(S, dtype=np.int32))
        edges.edge_pos, edges.edge_dir = st.edge_pos, st.edge_dir
        edges.n0, edges.n_face_n = st.n0, st.n1
        edges.wedge_n = mod.Float(np.full(S, 2.0, np.float32))
        edges.edge_line_min, edges.edge_line_max = st.edge_t_min, st.edge_t_max
        edges.adjacent_face0, edges.adjacent_face1 = st.prim0, st.prim1
        co = zarn.DfrCoherentOptions()
        co.k, co.wavelength = 2 * np.pi, 1.0
        co.tx_pol_x, co.tx_pol_y, co.tx_pol_z = 1.0, 0.0, 0.0
        tx = v3(mod, [src])
        states = scenes["optix"].build_dfr_coherent_tx_states(edges, tx, mat, co)
        cells = zarn.DfrGrid()
        x0, y0 = float(rx[:, 0].min()), float(rx[:, 1].min())
        cells.axis, cells.position = 2, float(OUT[2] - 5.0)
        cells.coord0_min, cells.coord0_max = x0, x0 + 12.0
        cells.coord1_min, cells.coord1_max = y0, y0 + 12.0
        cells.resolution0 = cells.resolution1 = args.receivers_side
        cells.cell_area = 1.0
        n_cells = args.receivers_side ** 2

        # The references' legs, in NumPy.
        refs = {}
        if embree is not None:
            e = np.tile(EDGE, (S, 1))
            q, _ = stationary_points(np.tile(src, (S, 1)), rx.astype(np.float64), starts, e, length)
            r_all = np.repeat(rx, S, axis=0)
            a = np.concatenate([np.tile(src, (len(q), 1)), q]).astype(np.float32)
            b = np.concatenate([q, r_all]).astype(np.float32)
            out_paths = np.empty(len(a), np.uint8)
            refs["paths"] = (lambda: embree.visible(a, b, out_paths), len(a))
            pts = (starts[:, None, :] + np.linspace(0, 1, 17)[None, :, None] * (length[:, None, None] * EDGE))
            pts = pts.reshape(-1, 3).astype(np.float32)
            ta = np.tile(src, (len(pts), 1)).astype(np.float32)
            out_b = np.empty(len(pts), np.uint8)
            refs["builder"] = (lambda: embree.visible(ta, pts, out_b), len(pts))
            gx = x0 + (np.arange(args.receivers_side) + 0.5) * 12.0 / args.receivers_side
            gy = y0 + (np.arange(args.receivers_side) + 0.5) * 12.0 / args.receivers_side
            cx, cy = np.meshgrid(gx, gy, indexing="xy")
            centres = np.stack([cx, cy, np.full(cx.shape, cells.position)], -1).reshape(-1, 3)
            qc, _ = stationary_points(np.tile(src, (S, 1)), centres, starts, e, length)
            ca = np.concatenate([np.tile(src, (len(qc), 1)), qc]).astype(np.float32)
            cb = np.concatenate([qc, np.repeat(centres, S, axis=0)]).astype(np.float32)
            out_c = np.empty(len(ca), np.uint8)
            refs["coherent"] = (lambda: embree.visible(ca, cb, out_c), len(ca))

        def ref(name):
            return refs[name] if name in refs else (None, 0)

        for trace in ("optix", "cuda"):
            s = scenes[trace]
            out = {}

            def paths():
                r = s.trace_dfr_paths(tx, v3(mod, rx), st, mat, o)
                dr.eval(r.count, r.valid, r.field_x, r.field_y, r.field_z)
                out["paths"] = int(r.count[0])

            fn, legs = ref("paths")
            got_ref, got = versus(fn, paths, args.repeat)
            table.add("trace_dfr_paths native, %s faces, %s" % (kind, trace), got, legs or 2 * S * n_rx,
                      ratio(got_ref, got), "%d paths" % out["paths"], ("embree, export's legs", got_ref, legs))

            def accumulate():
                r = s.accum_dfr_coherent_direct(states, cells, 0, co)
                dr.eval(r.direct_field_x, r.direct_field_y, r.direct_field_z, r.direct_count)
                out["lanes"] = int(np.array(r.direct_count).sum())

            fn, legs = ref("coherent")
            got_ref, got = versus(fn, accumulate, args.repeat)
            table.add("accum_dfr_coherent_direct, %s faces, %s" % (kind, trace), got, legs or 2 * S * n_cells,
                      ratio(got_ref, got), "%d lanes with a field" % out["lanes"],
                      ("embree, accumulation's legs", got_ref, legs))

        def build():
            r = scenes["optix"].build_dfr_coherent_tx_states(edges, tx, mat, co)
            dr.eval(r.edge_pos, r.edge_index)
            out["kept"] = r.count

        fn, legs = ref("builder")
        got_ref, got = versus(fn, build, args.repeat)
        table.add("build_dfr_coherent_tx_states, %s faces" % kind, got, legs or 17 * S, ratio(got_ref, got),
                  "%d of %d segments kept" % (out["kept"], S), ("embree, builder's legs", got_ref, legs))
    table.print()


if __name__ == "__main__":
    main()
