"""The face search of diffraction states that name no faces: seconds of
Scene.accum_dfr_direct with --states states whose edges are sides of a
triangle grid, the states naming no faces (the search finds the triangles
holding each edge, at every call) or naming the triangle beside their edge
(no search), against raw Embree: rtcOccluded1 for the same hops (two per
sample) and the Embree build of the same triangles (cpu target only).

The grid is --sizes triangles (two per square) over 2 km x 2 km, laid as a
ground (z = 0) or stood up as a facade (x = 0): the same triangles and
states, turned. Then the square fan-triangulated from one corner in
--fan-triangles (long thin triangles whose boxes overlap), its spokes and
rim the states. Then the ground of --far-triangles with the same states and
one more state far away (at 1e9 m, then at 1e30 m), which must cost about
what the states without it do. Every state is lit by a source of its own 40
m off the grid; --states samples go to an 8 x 8 grid of cells 30 m off it.
Then --copies c coincident copies of one triangle over the square, its
side split in c segments, the states (--copy-samples samples: every hop
meets all the copies). The search's own time is the faceless row less the named one (the
difference of the two bests), set against the Embree build of the same
triangles: both pass over every triangle once per call.

Every query runs in alternating rounds with its Embree reference, timed from
the call to the evaluated result after a warm-up; each figure is the best of
its --repeat rounds (the median beside it) and the ratio is speed against
Embree (0.50x = twice Embree's time).

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_edge_faces.py [--states S] [--sizes N ...]
        [--far-triangles N] [--copies C ...] [--trace optix|cuda] [--repeat R]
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
from rounds import Step, Table, Timing, ratio, versus  # noqa: E402

SPAN = 2000.0   # the grid's side, metres
LIFT = 40.0     # sources off the grid
CELLS = 30.0    # the receiver grid off the grid


def v3(pts):
    pts = np.asarray(pts, np.float32)
    return mod.Array3f(*(mod.Float(pts[:, k]) for k in range(3)))


def ground(triangles):
    """A square grid of about `triangles` triangles in z = 0, centred on the
    origin: vertices, faces, and every square's three sides (its lower and
    left sides and its diagonal) with the triangle holding each."""
    m = max(1, int(round(np.sqrt(triangles / 2))))
    u = np.linspace(-SPAN / 2, SPAN / 2, m + 1)
    x, y = np.meshgrid(u, u, indexing="ij")
    verts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], 1).astype(np.float32)
    i, j = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
    a = (i * (m + 1) + j).ravel()
    b, c, d = a + (m + 1), a + (m + 2), a + 1
    faces = np.stack([np.stack([a, b, c], 1), np.stack([a, c, d], 1)], 1).reshape(-1, 3).astype(np.int32)
    sq = np.arange(m * m)
    # (start vertex, end vertex, triangle holding the side)
    sides = np.concatenate([np.stack([a, b, 2 * sq], 1), np.stack([a, d, 2 * sq + 1], 1),
                            np.stack([a, c, 2 * sq], 1)])
    return verts, faces, sides


def fan(triangles):
    """The same square in z = 0 fan-triangulated from its corner (-SPAN/2,
    -SPAN/2) to points along its two far sides: long thin triangles whose
    boxes overlap, and every spoke a side with the triangle holding it."""
    k = max(2, triangles) + 1
    t = np.linspace(0.0, 2 * SPAN, k)
    bx = np.where(t <= SPAN, SPAN, 2 * SPAN - t) - SPAN / 2
    by = np.where(t <= SPAN, t, SPAN) - SPAN / 2
    verts = np.concatenate([[[-SPAN / 2, -SPAN / 2, 0.0]], np.stack([bx, by, np.zeros(k)], 1)]).astype(np.float32)
    i = np.arange(k - 1)
    faces = np.stack([np.zeros(k - 1, np.int64), i + 1, i + 2], 1).astype(np.int32)
    sides = np.concatenate([np.stack([np.zeros(k - 1, np.int64), i + 1, i], 1), np.stack([i + 1, i + 2, i], 1)])
    return verts, faces, sides


def copies(c):
    """c coincident copies of one triangle over the square, and its side along
    y = -SPAN/2 split in c segments, each held by its own copy: the split
    points follow the triangle's corners in the vertices (no face uses them)."""
    corners = np.array([[-SPAN / 2, -SPAN / 2, 0.0], [SPAN / 2, -SPAN / 2, 0.0], [0.0, SPAN / 2, 0.0]])
    split = corners[0] + np.outer(np.linspace(0.0, 1.0, c + 1), corners[1] - corners[0])
    verts = np.concatenate([corners, split]).astype(np.float32)
    faces = np.tile(np.array([[0, 1, 2]], np.int32), (c, 1))
    i = np.arange(c)
    return verts, faces, np.stack([3 + i, 4 + i, i], 1)


def facade(verts):
    """The ground stood up in the plane x = 0: (x, y, 0) to (0, x, y)."""
    return np.ascontiguousarray(np.stack([verts[:, 2], verts[:, 0], verts[:, 1]], 1))


def make_states(verts, sides, n, normal, faceless, far=None, seed=3):
    """n states on distinct sides of the grid (a far one appended at `far`),
    each with a source of its own LIFT off the grid."""
    rng = np.random.default_rng(seed)
    pick = sides[rng.choice(len(sides), size=min(n, len(sides)), replace=False)]
    p, q = verts[pick[:, 0]].astype(np.float64), verts[pick[:, 1]].astype(np.float64)
    d = q - p
    length = np.linalg.norm(d, axis=1)
    d /= length[:, None]
    mid = 0.5 * (p + q)
    src = mid + LIFT * normal + rng.normal(scale=5.0, size=mid.shape)
    prim = pick[:, 2].astype(np.int32) if not faceless else np.full(len(pick), -1, np.int32)
    if far is not None:
        p = np.concatenate([p, [[far, far, 0.5 * far]]])
        d = np.concatenate([d, [[1.0, 0.0, 0.0]]])
        length = np.concatenate([length, [1.0]])
        src = np.concatenate([src, [[far, far, 0.5 * far] + LIFT * normal]])
        prim = np.concatenate([prim, [-1]]).astype(np.int32)
    k = len(p)
    side = np.cross(normal, d)
    st = zarn.DfrStates()
    st.count = k
    st.edge_index = mod.Int(np.arange(k, dtype=np.int32))
    st.edge_pos, st.edge_dir = v3(p), v3(d)
    st.edge_t_min, st.edge_t_max = mod.Float(np.zeros(k, np.float32)), mod.Float(length.astype(np.float32))
    st.n0, st.n1 = v3(np.tile(normal, (k, 1))), v3(side)
    st.prim0, st.prim1 = mod.Int(prim), mod.Int(np.full(k, -1, np.int32))
    st.exterior_angle = mod.Float(np.full(k, 1.5 * np.pi, np.float32))
    st.src, st.src_power = v3(src), mod.Float(np.ones(k, np.float32))
    st.wi = st.d0 = v3(np.tile(-normal, (k, 1)))
    st.prefix_depth = mod.Int(np.zeros(k, np.int32))
    return st, (p, d, length, src)


def cell_grid(axis):
    g = zarn.DfrGrid()
    g.axis, g.position = axis, CELLS
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -SPAN / 2, SPAN / 2, -SPAN / 2, SPAN / 2
    g.resolution0 = g.resolution1 = 8
    g.cell_area = (SPAN / 8) ** 2
    return g


def cell_centres(axis):
    c = (np.arange(8) + 0.5) * (SPAN / 8) - SPAN / 2
    u, w = np.meshgrid(c, c, indexing="ij")
    out = np.zeros((64, 3))
    others = [k for k in range(3) if k != axis]
    out[:, axis] = CELLS
    out[:, others[0]], out[:, others[1]] = u.ravel(), w.ravel()
    return out


def embree_refs(verts, faces, geom, axis, samples):
    """The Embree hops of `samples` two-hop samples (source to a point of a
    state's edge, that point to a cell) and the Embree build of the
    triangles, or (None, None) off the cpu target."""
    if _target.TARGET != "cpu":
        return None, None
    from zarn import _testing as hooks
    p, d, length, src = geom
    rng = np.random.default_rng(7)
    s = rng.integers(0, len(p), samples)
    q = p[s] + d[s] * (rng.uniform(0, 1, samples) * length[s])[:, None]
    cell = cell_centres(axis)[rng.integers(0, 64, samples)]
    a = np.ascontiguousarray(np.concatenate([src[s], q]).astype(np.float32))
    b = np.ascontiguousarray(np.concatenate([q, cell]).astype(np.float32))
    embree = hooks.EmbreeSegments(verts, faces)
    vis = np.empty(len(a), np.uint8)
    build = Step(lambda: hooks.embree_build_seconds(verts, faces), self_timed=True)
    return (lambda: embree.visible(a, b, vis)), build


def run_case(table, label, verts, faces, sides, normal, axis, args, far=None, samples=None):
    mesh = zarn.Mesh(v3(verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    scene = zarn.Scene("drjit", args.trace)
    scene.add_mesh(mesh)
    scene.build()
    g = cell_grid(axis)
    t = len(faces)
    mat = zarn.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r = (mod.Float(np.full(1, v, np.float32)) for v in (1.0, 0.0, 1.0))
    mat.gain, mat.valid = mod.Float(np.full(1, 1.0, np.float32)), mod.Bool(np.zeros(1, bool))
    o = zarn.DfrOptions()
    o.direct_samples, o.strategy_mask, o.wavelength = samples or args.states, 1, 1.0
    hops, build = None, None
    timings = {}
    for faceless in (False, True):
        if far is not None and not faceless:
            continue
        st, geom = make_states(verts, sides, args.states, normal, faceless, far)
        if hops is None:
            # Embree's hops from the grid's states alone (it takes no ray 1e30 m out).
            near = tuple(x[:args.states] for x in geom)
            hops, build = embree_refs(verts, faces, near, axis, o.direct_samples)
        out = {}

        def run():
            r = scene.accum_dfr_direct(st, g, mat, o)
            dr.eval(r.power, r.direct_count)
            out["r"] = r

        ref, got = versus(hops, run, args.repeat)
        timings[faceless] = got
        if faceless and far is None and build is not None:
            # Embree's build in rounds of its own that alternate with the same query.
            timings["build"] = versus(build, run, args.repeat)[0]
        what = "faceless" if faceless else "named"
        table.add("%s, %d triangles, %s" % (label, t, what), got, o.direct_samples, ratio(ref, got),
                  "%d added" % int(out["r"].direct_count[0]), ("embree rtcOccluded1 (2 per sample)", ref,
                                                                o.direct_samples))
    if True in timings and False in timings:
        ref = timings.get("build")
        diff = Timing(max(timings[True].best - timings[False].best, 1e-9),
                      max(timings[True].median - timings[False].median, 0.0))
        table.add("  the search alone (faceless - named)", diff, t, ratio(ref, diff),
                  "triangles/s; ratio to the Embree build", ("embree build (rtcCommitScene), %d triangles" % t, ref, t)
                  if ref is not None else None)
    return timings


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--states", type=int, default=40_000)
    ap.add_argument("--sizes", type=int, nargs="+", default=[180_000, 1_000_000])
    ap.add_argument("--far-triangles", type=int, default=320_000)
    ap.add_argument("--trace", default="optix", choices=["optix", "cuda"])
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--fan-triangles", type=int, default=64_000)
    ap.add_argument("--copies", type=int, nargs="*", default=[2_000, 4_000, 8_000, 16_000])
    ap.add_argument("--copy-samples", type=int, default=1_000)
    ap.add_argument("--skip", nargs="*", default=[], choices=["ground", "facade", "far", "fan", "copies"])
    args = ap.parse_args(argv)
    print("states: %d; trace backend: %s; target: %s" % (args.states, args.trace, _target.TARGET))
    table = Table("face search of faceless states", "samples", args.repeat,
                  "one rtcOccluded1 per hop (2 per sample); the search against Embree's build")
    up, east = np.array([0.0, 0.0, 1.0]), np.array([1.0, 0.0, 0.0])
    for n in args.sizes:
        verts, faces, sides = ground(n)
        if "ground" not in args.skip:
            run_case(table, "ground", verts, faces, sides, up, 2, args)
        if "facade" not in args.skip:
            run_case(table, "facade", facade(verts), faces, sides, east, 0, args)
    if "fan" not in args.skip:
        verts, faces, sides = fan(args.fan_triangles)
        run_case(table, "fan", verts, faces, sides, up, 2, args)
    if "copies" not in args.skip:
        for c in args.copies:
            verts, faces, sides = copies(c)
            run_case(table, "coincident copies", verts, faces, sides, up, 2, args, samples=args.copy_samples)
    if "far" not in args.skip:
        verts, faces, sides = ground(args.far_triangles)
        run_case(table, "ground", verts, faces, sides, up, 2, args)
        for far in (1e9, 1e30):
            run_case(table, "ground + one state at %g m" % far, verts, faces, sides, up, 2, args, far=far)
    table.print()


if __name__ == "__main__":
    main()
