"""The chain pass that puts the segments of one straight edge on that edge's
line, timed through the native path export (Scene.trace_dfr_paths, software
trace backend, one receiver: the pass over the states is most of the call)
at growing numbers of states, against raw Embree rtcOccluded1 calls for the
export's two legs per state (cpu target only). Its figure of merit is how
the time grows with the states: each row's note gives its time over the
family's smallest.

Families (all states lit by one source, over a ground of about --triangles
triangles that the legs pass over):
  - loop: a closed rim of radius 1 km in --loop pieces (each continues the
    next within the rounding of its coordinates, so every piece is linked
    and the rim closes on itself);
  - ordinary: straight 5 m edges in 0.5 m segments, spread over a 200 m
    box, --ordinary states;
  - ordinary + one far state: the same with one more state 1e9 m or 1e30 m
    out (its tolerance is the rounding of its coordinates, kilometres);
  - star: --star segments of 5 m meeting at one point (straight lines
    through it, each split there), every end within every other's reach;
  - pile: a 1 mm piece repeated --pile n times, each 0.1 mm on from the
    one before, between two 2 cm pieces of one edge 100 km out (n + 2
    states, all holding one float32 point of the edge and its direction):
    n pieces too short for a direction of their own at one joint, where a
    search of every row of them through the joint would grow as a power of n;
  - row: a straight edge 10 km out split throughout into --row n pieces of
    0.4 mm (shorter than the float32 step of its coordinates there), each
    between its two float32 vertices (--row-along picks the edge's
    direction and place: "random", (0.6115, 0.5210, -0.5956) at (4899.4,
    -8309.9, -2634.5), or "x", along x at (1e4, 41.3, -17.9)); pieces the
    rounding left no length are left out: rows of pieces too short for a
    direction of their own, which the pass searches end to end;
  - cone / disc: a mesh fanned from its apex in --fan k sectors, each spoke
    split at its middle, the 2k spoke segments the states, naming their
    faces: a cone (the chains' face planes all differ), and a flat disc with
    a wall standing on each spoke (every chain keeps the disc's k triangles
    at the apex), lit and seen from below. These scenes replace the ground;
    their legs pass over the fan; each fan row gives the process's peak
    memory so far (one size per process gives that size's). Each fan also times the transmitter-state builder
    (Scene.build_dfr_coherent_tx_states, OptiX stand-in, the same segments
    as edges, --builder k; the disc lit from above, where its walls hide
    most segments at every point and the builder tests those again past
    their chains' faces, at the apex the lists the chains share), against
    rtcOccluded1 from the source to each segment's midpoint, with the
    process's peak memory so far (one size per process gives that size's);
    --builder-visible adds after each builder row a plain Scene.visible over
    the legs of the builder's first test (the source to 17 points of every
    segment, ends included, nothing ignored) against rtcOccluded1 on the
    same legs, with Embree's time per leg to the spokes' inner halves (the
    apex side) and to their outer halves. Each fan comes
    in the --form given: aligned with the axes; turned rigidly by --turn degrees about an axis off the axes
    (each chain's normal, its own float32 mean, then differs from the
    others' in its last bits); or aligned with the states' normals
    jittered by about 1e-7 apiece.

Every query runs in alternating rounds with its Embree reference, timed from
the call to the evaluated result after a warm-up; each figure is the best of
its --repeat rounds (the median beside it). Ratios are speed against Embree
(0.50x = twice Embree's time), as in bench/README.md.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_chain_pass.py [--triangles N]
        [--loop N ...] [--ordinary N ...] [--far X ...] [--pile N ...] [--row N ...] [--row-along random|x ...]
        [--fan K ...] [--builder K ...] [--builder-visible]
        [--form aligned|turned|jittered ...] [--turn DEG] [--shape cone|disc ...] [--repeat R]
"""
import argparse
import importlib
import os
import resource
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Step, Table, ratio, versus  # noqa: E402

SRC = np.array([30.0, -40.0, 800.0])
RX = np.array([3.0, 2.0, 20.0])
EXTENT = 1200.0   # the ground spans [-EXTENT, EXTENT] in x and y
TX_EDGE_POINTS = 17  # the points of a segment the builder's first test sees (kTxEdgePoints)


def v3(pts):
    pts = np.asarray(pts, np.float32)
    return mod.Array3f(*(mod.Float(pts[:, k]) for k in range(3)))


def states(a, b, n0):
    """States of the segments a -> b (float32 ends), face normals n0 and -n0."""
    n = len(a)
    d = b - a
    length = np.linalg.norm(d, axis=1)
    st = zarn.DfrStates()
    st.count = n
    st.edge_index = mod.Int(np.arange(n, dtype=np.int32))
    st.edge_pos, st.edge_dir = v3(a), v3(d / length[:, None])
    st.edge_t_min = mod.Float(np.zeros(n, np.float32))
    st.edge_t_max = mod.Float(length.astype(np.float32))
    st.n0, st.n1 = v3(n0), v3(-n0)
    # Each names a face (the ground's first triangle, which no leg meets), so
    # that no call searches the faces of faceless states.
    st.prim0 = mod.Int(np.zeros(n, np.int32))
    st.prim1 = mod.Int(np.zeros(n, np.int32))
    st.exterior_angle = mod.Float(np.full(n, 2 * np.pi, np.float32))
    st.src = v3(np.broadcast_to(SRC, (n, 3)))
    st.src_power = mod.Float(np.ones(n, np.float32))
    return st, a, b


def loop(n, radius=1000.0):
    """A closed rim of n pieces in the plane z = 0."""
    t = np.linspace(0.0, 2 * np.pi, n + 1)
    p = np.stack([radius * np.cos(t), radius * np.sin(t), np.zeros_like(t)], 1)
    p[-1] = p[0]
    p = p.astype(np.float32).astype(np.float64)
    return states(p[:-1], p[1:], np.tile([0.0, 0.0, 1.0], (n, 1)))


def ordinary(n, far=None, seed=3):
    """n states: straight 5 m edges of 10 segments in a 200 m box; `far`: one
    more state that far out (and as long as a thousandth of that)."""
    rng = np.random.default_rng(seed)
    k = max(1, n // 10)
    o = rng.uniform(-100.0, 100.0, (k, 3))
    e = rng.normal(size=(k, 3))
    e /= np.linalg.norm(e, axis=1, keepdims=True)
    nn = np.cross(e, rng.normal(size=(k, 3)))
    nn /= np.linalg.norm(nn, axis=1, keepdims=True)
    t = np.arange(11) * 0.5
    p = (o[:, None, :] + t[None, :, None] * e[:, None, :]).astype(np.float32).astype(np.float64)
    a, b = p[:, :-1].reshape(-1, 3)[:n], p[:, 1:].reshape(-1, 3)[:n]
    n0 = np.repeat(nn, 10, axis=0)[:n]
    if far is not None:
        a = np.vstack([a, [far, -far, far]])
        b = np.vstack([b, [far, -far + 1e-3 * far, far]])
        n0 = np.vstack([n0, [1.0, 0.0, 0.0]])
    return states(a, b, n0)


def star(n):
    """n segments from the origin: n / 2 straight lines through it, split there."""
    k = max(1, n // 2)
    ang = np.arange(k) * np.pi / k
    e = np.stack([np.cos(ang), np.sin(ang), np.zeros(k)], 1)
    a = np.zeros((2 * k, 3))
    b = np.concatenate([5.0 * e, -5.0 * e]).astype(np.float32).astype(np.float64)
    return states(a, b, np.tile([0.0, 0.0, 1.0], (2 * k, 1)))


def pile(n, out=1e5):
    """A 1 mm piece n times, each 0.1 mm on from the one before, between a
    2 cm piece ending where the first starts and one starting where the
    last ends, on one edge `out` metres out: states holding the edge's
    float32 point and direction, each its stretch as parameters."""
    e = np.array([0.41, -0.23, 0.88]) / np.linalg.norm([0.41, -0.23, 0.88])
    q = (out * np.array([0.62, -0.55, 0.56]) / np.linalg.norm([0.62, -0.55, 0.56])).astype(np.float32)
    ts = [(-0.02, 0.0)] + [(1e-4 * k, 1e-4 * k + 1e-3) for k in range(n)] + [(1e-4 * (n - 1) + 1e-3, 1e-4 * n + 0.021)]
    t0, t1 = (np.array(t, np.float32) for t in zip(*ts))
    k = len(ts)
    n0 = np.cross(e, (1.0, 0.0, 0.0))
    n0 /= np.linalg.norm(n0)
    a, b = q + np.outer(t0, e), q + np.outer(t1, e)
    st = states(a, b, np.tile(n0, (k, 1)))[0]
    st.edge_pos, st.edge_dir = v3(np.tile(q, (k, 1))), v3(np.tile(e, (k, 1)))
    st.edge_t_min, st.edge_t_max = mod.Float(t0), mod.Float(t1)
    return st, a, b


def row(n, along="random", length=4e-4):
    """A straight edge split throughout into n pieces of `length` between
    float32 vertices, 10 km out (along the space diagonal of a random frame,
    or along x); pieces of no length in float32 left out."""
    e, out = (((0.6115, 0.5210, -0.5956), (4899.4, -8309.9, -2634.5)) if along == "random"
              else ((1.0, 0.0, 0.0), (1e4, 41.3, -17.9)))
    e = np.array(e) / np.linalg.norm(e)
    p = (np.asarray(out) + np.outer((np.arange(n + 1) - 0.5 * n) * length, e)).astype(np.float32).astype(np.float64)
    a, b = p[:-1], p[1:]
    keep = np.any(a != b, axis=1)
    n0 = np.cross(e, (0.0, 0.0, 1.0))
    n0 /= np.linalg.norm(n0)
    return states(a[keep], b[keep], np.tile(n0, (int(keep.sum()), 1)))


def turning(degrees):
    """The rotation by `degrees` about the axis (1, 2, 3) / |(1, 2, 3)|."""
    w = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    a = np.radians(degrees)
    K = np.array([[0.0, -w[2], w[1]], [w[2], 0.0, -w[0]], [-w[1], w[0], 0.0]])
    return np.eye(3) + np.sin(a) * K + (1.0 - np.cos(a)) * K @ K


def fan(k, cone, form="aligned", turn=30.0, above=False):
    """A mesh fanned from its apex at the origin in k sectors of radius 10 m,
    each spoke split at its middle: a cone 5 m deep, or (cone false) a flat
    disc with a 2 m wall standing on each spoke. Vertices, faces, and the
    states of the 2k spoke segments, each naming its two faces (the disc's
    the disc and the wall), with the source and receiver that see them.
    `form`: "turned" turns the whole (source and receiver too) by `turn`
    degrees about an axis off the axes; "jittered" moves each state's
    normals by about 1e-7 (seeded). `above`: the disc's source above it,
    where the walls hide most segments."""
    a = np.arange(k) * 2 * np.pi / k
    rim = np.stack([10.0 * np.cos(a), 10.0 * np.sin(a), np.full(k, -5.0 if cone else 0.0)], 1)
    j = np.arange(k)
    M, R, Mn, Rn = 1 + j, 1 + k + j, 1 + (j + 1) % k, 1 + k + (j + 1) % k
    zero = np.zeros(k, np.int64)
    verts = [np.zeros((1, 3)), 0.5 * rim, rim]
    faces = [np.stack([zero, M, Mn], 1), np.stack([M, R, Rn], 1), np.stack([M, Rn, Mn], 1)]
    if not cone:
        up = np.array([0.0, 0.0, 2.0])
        top = 1 + 2 * k
        verts.append(np.concatenate([[up], 0.5 * rim + up, rim + up]))
        TM, TR = top + 1 + j, top + 1 + k + j
        faces += [np.stack([zero, M, TM], 1), np.stack([zero, TM, np.full(k, top)], 1), np.stack([M, R, TR], 1),
                  np.stack([M, TR, TM], 1)]
    rot = turning(turn) if form == "turned" else np.eye(3)
    verts = (np.concatenate(verts) @ rot.T).astype(np.float32)
    faces = np.concatenate(faces).astype(np.int32)
    v = verts.astype(np.float64)

    def normal(f):
        n = np.cross(v[faces[f, 1]] - v[faces[f, 0]], v[faces[f, 2]] - v[faces[f, 0]])
        return n / np.linalg.norm(n, axis=1, keepdims=True)
    # (start, end, face 0, face 1) of the inner and the outer segment of each spoke
    prev = (j - 1) % k
    inner = (zero, M, j, 3 * k + j if not cone else prev)
    outer = (M, R, k + j, 5 * k + j if not cone else 2 * k + prev)
    a0, a1, f0, f1 = (np.concatenate([x, y]) for x, y in zip(inner, outer))
    a, b = v[a0], v[a1]
    n0, n1 = normal(f0), normal(f1)
    n = len(a)
    if form == "jittered":
        rng = np.random.default_rng(5)
        n0, n1 = (m + rng.normal(scale=1e-7 / np.sqrt(3.0), size=m.shape) for m in (n0, n1))
        n0, n1 = (m / np.linalg.norm(m, axis=1, keepdims=True) for m in (n0, n1))
    st = states(a, b, n0)[0]
    st.n1 = v3(n1)
    st.prim0, st.prim1 = mod.Int(f0.astype(np.int32)), mod.Int(f1.astype(np.int32))
    alpha = np.pi + np.arccos(np.clip(np.sum(n0 * n1, axis=1), -1.0, 1.0)) if cone else np.full(n, 1.5 * np.pi)
    st.exterior_angle = mod.Float(alpha.astype(np.float32))
    # The disc's source and receiver below it: above, every leg from a spoke
    # but at the apex crosses a neighbouring wall, and the paths left are
    # the apex's own, decided by whether a point rounds onto it.
    src, rx = ((4.3, 9.2, 3.7), (17.4, 12.6, 21.9)) if cone else ((3.0, 4.0, 20.0 if above else -20.0),
                                                                  (-5.0, 2.0, -8.0))
    src, rx = np.array(src) @ rot.T, np.array(rx) @ rot.T
    st.src = v3(np.tile(src, (n, 1)))
    return verts, faces, st, a, b, src, rx


def ground(triangles):
    """A flat ground of about `triangles` triangles at z = -50 under every family."""
    side = max(1, int(np.sqrt(triangles / 2)))
    x = np.linspace(-EXTENT, EXTENT, side + 1)
    gx, gy = np.meshgrid(x, x)
    verts = np.stack([gx.ravel(), gy.ravel(), np.full(gx.size, -50.0)], 1).astype(np.float32)
    i = np.arange(side)
    q = (i[:, None] * (side + 1) + i[None, :]).ravel()
    faces = np.concatenate([np.stack([q, q + 1, q + side + 2], 1), np.stack([q, q + side + 2, q + side + 1], 1)])
    return verts, faces.astype(np.int32)


def builder_row(table, first, family, made, with_embree, repeat, visible=False):
    """The transmitter-state builder over a fan's spoke segments as edges:
    one transmitter at the states' source; `visible` adds a plain
    Scene.visible over the legs of the builder's first test."""
    fverts, ffaces, st, a, b, src_p, _ = made
    scene = zarn.Scene("drjit", "optix")
    fm = zarn.Mesh(v3(fverts), mod.Array3i(*(mod.Int(ffaces[:, k]) for k in range(3))))
    fm.edges_enabled = False
    scene.add_mesh(fm)
    scene.build()
    e = zarn.DfrCoherentEdge()
    e.count = st.count
    e.edge_index, e.edge_pos, e.edge_dir = st.edge_index, st.edge_pos, st.edge_dir
    e.n0, e.n_face_n = st.n0, st.n1
    e.wedge_n = st.exterior_angle / np.float32(np.pi)
    e.edge_line_min, e.edge_line_max = st.edge_t_min, st.edge_t_max
    e.adjacent_face0, e.adjacent_face1 = st.prim0, st.prim1
    mat = zarn.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (mod.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = mod.Bool([False])
    o = zarn.DfrCoherentOptions()
    o.k = 2 * np.pi
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = 1.0, 0.0, 0.0
    tx = v3([src_p])
    out = {}

    def run():
        r = scene.build_dfr_coherent_tx_states(e, tx, mat, o)
        dr.eval(r.edge_pos, r.incident_field)
        out["r"] = r

    ref = None
    if with_embree:
        from zarn import _testing as hooks
        emb = hooks.EmbreeSegments(fverts, ffaces)
        mid = (0.5 * (a + b)).astype(np.float32)
        legs_a = np.ascontiguousarray(np.tile(src_p, (len(mid), 1)).astype(np.float32))
        legs_b = np.ascontiguousarray(mid)
        vis = np.empty(len(legs_a), np.uint8)
        ref = lambda: emb.visible(legs_a, legs_b, vis)  # noqa: E731
    ref_t, got = versus(ref, run, repeat)
    n = st.count // 2
    first.setdefault(family, (n, got.best))
    n0, t0 = first[family]
    note = "%d states; %.2fx the time of k = %d" % (out["r"].count, got.best / t0, n0) if n != n0 else \
        "%d states" % out["r"].count
    # The whole process's peak so far: one size per process makes it that size's.
    note += "; peak RSS %.0f MB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    table.add("%s, k = %d, %d edges" % (family, n, st.count), got, st.count, ratio(ref_t, got), note,
              ("embree rtcOccluded1 (1 per edge), %d edges" % st.count, ref_t, st.count))
    if not visible:
        return
    # The builder's first test as a plain query: the transmitter to the
    # kTxEdgePoints points of every segment, ends included, nothing ignored;
    # Embree beside it on the same legs. How these grow with k tells the
    # occlusion test's own cost near the apex from the builder's.
    frac = np.arange(TX_EDGE_POINTS) / (TX_EDGE_POINTS - 1.0)
    pts = (a[:, None, :] + frac[None, :, None] * (b - a)[:, None, :]).reshape(-1, 3).astype(np.float32)
    starts = np.ascontiguousarray(np.tile(np.asarray(src_p, np.float32), (len(pts), 1)))
    p0, p1 = v3(starts), v3(pts)

    def plain():
        r = scene.visible(p0, p1)
        dr.eval(r.visible)
        out["v"] = r.visible

    vref = None
    if with_embree:
        vis17 = np.empty(len(pts), np.uint8)
        vref = lambda: emb.visible(starts, np.ascontiguousarray(pts), vis17)  # noqa: E731
    vref_t, vgot = versus(vref, plain, repeat)
    vkey = "Scene.visible, " + family
    first.setdefault(vkey, (n, vgot.best))
    n0, t0 = first[vkey]
    vnote = "%.3f visible" % (np.count_nonzero(np.asarray(out["v"])) / len(pts))
    if n != n0:
        vnote += "; %.2fx the time of k = %d" % (vgot.best / t0, n0)
    if with_embree:
        # Where Embree's time goes: per leg, to the spokes' inner halves (the
        # apex side, where the sectors' boxes all meet) and to their outer
        # halves, best of three calls each (not alternated).
        half = len(pts) // 2
        per_leg = []
        for lo, hi in ((0, half), (half, len(pts))):
            pa, pb = np.ascontiguousarray(starts[lo:hi]), np.ascontiguousarray(pts[lo:hi])
            best = min(Step(lambda pa=pa, pb=pb: emb.visible(pa, pb, vis17[lo:hi])).seconds() for _ in range(3))
            per_leg.append(best / (hi - lo))
        vnote += "; Embree per leg %.2f us inner halves, %.2f us outer" % (per_leg[0] * 1e6, per_leg[1] * 1e6)
    if vref_t is not None:
        eref = "embree " + family
        first.setdefault(eref, (n, vref_t.best))
        if n != first[eref][0]:
            vnote += "; Embree %.2fx its time at k = %d" % (vref_t.best / first[eref][1], first[eref][0])
    table.add("Scene.visible, %s, k = %d, its %d legs" % (family[len("builder, "):], n, len(pts)), vgot, len(pts), ratio(vref_t, vgot), vnote,
              ("embree rtcOccluded1 (%d per edge), %d legs" % (TX_EDGE_POINTS, len(pts)), vref_t, len(pts)))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=20_000)
    ap.add_argument("--loop", type=int, nargs="*", default=[10_000, 20_000, 40_000, 80_000])
    ap.add_argument("--ordinary", type=int, nargs="*", default=[5_000, 10_000, 20_000, 40_000])
    ap.add_argument("--far", type=float, nargs="*", default=[1e9, 1e30])
    ap.add_argument("--star", type=int, nargs="*", default=[5_000, 20_000, 80_000])
    ap.add_argument("--pile", type=int, nargs="*", default=[8, 16, 24, 30],
                    help="1 mm pieces piled at one joint of an edge 100 km out")
    ap.add_argument("--row", type=int, nargs="*", default=[],
                    help="0.4 mm pieces of one edge 10 km out (none unless given: 10000 20000 40000 80000)")
    ap.add_argument("--row-along", nargs="*", default=["random", "x"], choices=["random", "x"],
                    help="the rows' directions and places")
    ap.add_argument("--fan", type=int, nargs="*", default=[1_000, 2_000, 4_000, 8_000])
    ap.add_argument("--builder", type=int, nargs="*", default=[1_000, 2_000, 4_000, 8_000],
                    help="fan sectors for the transmitter-state builder's rows")
    ap.add_argument("--builder-visible", action="store_true",
                    help="after each builder row, a plain Scene.visible over the legs of its first test")
    ap.add_argument("--form", nargs="*", default=["aligned", "turned", "jittered"],
                    choices=["aligned", "turned", "jittered"], help="the fans' forms")
    ap.add_argument("--turn", type=float, default=30.0, help="degrees a turned fan is turned by")
    ap.add_argument("--shape", nargs="*", default=["cone", "disc"], choices=["cone", "disc"],
                    help="the fans' shapes (one per process gives each its own peak memory)")
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    verts, faces = ground(args.triangles)
    scene = zarn.Scene("drjit", "cuda")
    mesh = zarn.Mesh(v3(verts), mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    scene.add_mesh(mesh)
    scene.build()
    mat = zarn.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (mod.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = mod.Bool([False])
    print("ground: %d triangles; target: %s" % (len(faces), _target.TARGET))

    embree = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeSegments(verts, faces)

    table = Table("chain pass (through trace_dfr_paths, software backend, one receiver)", "states", args.repeat,
                  "rtcOccluded1 for the two legs of every state (source to midpoint, midpoint to receiver)")
    cases = [("loop", n, lambda n=n: loop(n)) for n in args.loop]
    cases += [("ordinary", n, lambda n=n: ordinary(n)) for n in args.ordinary]
    cases += [("star", n, lambda n=n: star(n)) for n in args.star]
    cases += [("pile of 1 mm pieces at a joint 100 km out", n, lambda n=n: pile(n)) for n in args.pile]
    for along in args.row_along:
        cases += [("row of 0.4 mm pieces 10 km out, %s" % ("random direction" if along == "random" else "along x"), n,
                   lambda n=n, along=along: row(n, along)) for n in args.row]
    for far in args.far:
        cases += [("ordinary + one at %.0e m" % far, n, lambda n=n, far=far: ordinary(n, far)) for n in args.ordinary]
    def fan_name(cone, form):
        name = "cone" if cone else "disc with walls"
        return name if form == "aligned" else "%s, %s" % (name, "turned %g deg" % args.turn if form == "turned"
                                                          else "normals jittered")
    shapes = [shape == "cone" for shape in args.shape]
    for form in args.form:
        for cone in shapes:
            cases += [(fan_name(cone, form), k, lambda k=k, cone=cone, form=form: fan(k, cone, form, args.turn))
                      for k in args.fan]
    for form in args.form:
        for cone in shapes:
            cases += [("builder, " + fan_name(cone, form), k,
                       lambda k=k, cone=cone, form=form: fan(k, cone, form, args.turn, True) + ("builder",))
                      for k in args.builder]
    first = {}
    for family, n, make in cases:
        made = make()
        if isinstance(made[-1], str):
            builder_row(table, first, family, made[:-1], embree is not None, args.repeat, args.builder_visible)
            continue
        the_scene, the_embree, src_p, rx_p = scene, embree, SRC, RX
        if len(made) == 3:
            st, a, b = made
        else:
            fverts, ffaces, st, a, b, src_p, rx_p = made
            fm = zarn.Mesh(v3(fverts), mod.Array3i(*(mod.Int(ffaces[:, k]) for k in range(3))))
            fm.edges_enabled = False
            the_scene = zarn.Scene("drjit", "cuda")
            the_scene.add_mesh(fm)
            the_scene.build()
            if embree is not None:
                from zarn import _testing as hooks
                the_embree = hooks.EmbreeSegments(fverts, ffaces)
        o = zarn.DfrPathOptions()
        o.k, o.wavelength, o.max_paths = 2 * np.pi, 1.0, st.count
        tx, rx = v3([src_p if len(made) > 3 else (0.0, 0.0, 0.0)]), v3([rx_p])
        out = {}

        def run():
            r = the_scene.trace_dfr_paths(tx, rx, st, mat, o)
            dr.eval(r.count, r.valid, r.field_x, r.p0)
            out["r"] = r

        ref = None
        if the_embree is not None:
            # A far state's legs as an ordinary state's (Embree takes no ray
            # from 1e30 m).
            mid = 0.5 * (a + b)
            mid[~(np.abs(mid).max(axis=1) < 1e6)] = 0.0
            mid = mid.astype(np.float32)
            legs_a = np.ascontiguousarray(np.concatenate([np.tile(src_p, (len(mid), 1)).astype(np.float32), mid]))
            legs_b = np.ascontiguousarray(np.concatenate([mid, np.tile(rx_p, (len(mid), 1)).astype(np.float32)]))
            vis = np.empty(len(legs_a), np.uint8)
            ref = lambda e=the_embree: e.visible(legs_a, legs_b, vis)  # noqa: E731
        ref_t, got = versus(ref, run, args.repeat)
        first.setdefault(family, (n, got.best))
        n0, t0 = first[family]
        note = "%d paths; %.2fx the time of %d" % (int(out["r"].count[0]), got.best / t0, n0) if n != n0 else \
            "%d paths" % int(out["r"].count[0])
        if len(made) > 3:
            note += "; peak RSS %.0f MB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        table.add("%s, %d states" % (family, st.count), got, st.count, ratio(ref_t, got), note,
                  ("embree rtcOccluded1 (2 per state), %d states" % st.count, ref_t, st.count))
    table.print()


if __name__ == "__main__":
    main()
