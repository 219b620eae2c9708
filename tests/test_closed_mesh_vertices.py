"""Segments and rays aimed through the vertices of a closed mesh: a sphere of
1,280 triangles (an icosahedron subdivided three times) and 140 segments
through each of its 642 vertices, from three radii outside to the point of
their line nearest the centre. Every one enters the mesh at that vertex, so
every segment route must find it blocked and a ray's closest hit must lie
there.

The software backend ("cuda") does so wherever the sphere is and whatever
its size. Embree's triangle test behind "optix" lets a few through at the
vertices (docs/accuracy.md, "Segments through a mesh vertex"): their counts
on the sphere at the origin, and at the turns where a wider sweep met its
largest counts, are held to the figures stated there, on the kernels the
machine picks and on Embree's AVX2 and SSE4.2 kernels; and none gets
through once the line of its float32 values passes 2^-22 of its distance
off the vertex."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import idx3, vec3

PER_VERTEX = 140


def icosphere(subdivisions=3):
    """Unit vertices (float64) and faces of an icosahedron whose triangles are
    split in four `subdivisions` times, the new vertices pushed out onto the
    sphere; every edge is shared by two faces."""
    g = (1 + 5 ** 0.5) / 2
    verts = [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g), (0, -1, -g), (0, 1, -g),
             (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]
    verts = [np.array(p, float) / np.linalg.norm(p) for p in verts]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle, split = {}, []

        def mid(i, j):
            key = (min(i, j), max(i, j))
            if key not in middle:
                p = verts[i] + verts[j]
                verts.append(p / np.linalg.norm(p))
                middle[key] = len(verts) - 1
            return middle[key]

        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            split += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = split
    return np.array(verts), np.array(faces, np.int64)


def rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def sphere_case(radius=1.0, centre=(0.0, 0.0, 0.0), turn=None, seed=5, aside=None):
    """The float32 sphere and its segments a -> b: each aimed in float64
    through its vertex (`aim`), the first of each vertex along the sphere's
    radius, the others up to 60 degrees off it, from three radii out to the
    point of its line nearest the centre, then rounded; `aside` (lo, hi):
    each aimed instead that many 2^-23 of its distance from a off the vertex
    (drawn evenly between the two), across its line. Checked in float64: a
    lies outside the sphere's corners and b inside its faces, so each
    segment crosses the closed mesh, half a radius or more from its ends."""
    unit, faces = icosphere()
    turn_m = np.eye(3) if turn is None else rotation(turn)
    centre = np.asarray(centre, float)
    verts = (centre + radius * unit @ turn_m.T).astype(np.float32)
    v = verts.astype(np.float64)
    normal = (v - centre) / np.linalg.norm(v - centre, axis=1, keepdims=True)
    rng = np.random.default_rng(seed)
    u = np.repeat(normal, PER_VERTEX, 0)
    side = rng.normal(size=u.shape)
    side -= np.einsum("nk,nk->n", side, u)[:, None] * u
    side /= np.linalg.norm(side, axis=1, keepdims=True)
    off = np.radians(rng.uniform(0, 60, len(u)))
    off[::PER_VERTEX] = 0.0
    u = np.cos(off)[:, None] * u + np.sin(off)[:, None] * side
    aim = np.repeat(v, PER_VERTEX, 0)
    through = aim
    if aside is not None:
        w = rng.normal(size=u.shape)
        w -= np.einsum("nk,nk->n", w, u)[:, None] * u
        w /= np.linalg.norm(w, axis=1, keepdims=True)
        through = aim + (rng.uniform(*aside, len(u)) * 2.0 ** -23 * 3 * radius)[:, None] * w
    a = (through + 3 * radius * u).astype(np.float32)
    b = (through - radius * np.cos(off)[:, None] * u).astype(np.float32)
    corners = np.linalg.norm(v - centre, axis=1).max()
    tri = v[faces]
    n = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    faces_in = np.abs(np.einsum("fk,fk->f", n, tri[:, 0] - centre)).min()
    assert (np.linalg.norm(a - centre, axis=1) > 1.5 * corners).all()
    assert (np.linalg.norm(b - centre, axis=1) < 0.9 * faces_in).all()
    return dict(verts=verts, faces=faces, a=a, b=b, aim=aim, radius=radius)


def answers(C, L, case, trace):
    """What each route says of the case's segments on `trace`: visibility by
    Scene.visible, visible_pair (both ends b), visible_chain (two points),
    shadow_test (the ray from a to b); closest hits by intersect and the
    reflection trace's first bounce (the ray from a past b)."""
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(L, case["verts"]), idx3(L, case["faces"]))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    a, b = case["a"], case["b"]
    d = b.astype(np.float64) - a
    length = np.linalg.norm(d, axis=1)
    u = (d / length[:, None]).astype(np.float32)
    pair = s.visible_pair(vec3(L, a), vec3(L, b), vec3(L, b))
    chain = s.visible_chain(vec3(L, np.stack([a, b], 1)), L.Int(np.full(len(a), 2, np.int32)))
    shadow_ray = C.Ray(vec3(L, a), vec3(L, u))
    shadow_ray.tmax = L.Float(length.astype(np.float32))
    bounce = s.trace_reflections(C.Ray(vec3(L, a), vec3(L, u)), 1).bounces[0]
    t = np.array(s.intersect(C.Ray(vec3(L, a), vec3(L, u))).t, np.float64)
    return dict(visible=np.array(s.visible(vec3(L, a), vec3(L, b)).visible, bool),
                pair=np.stack([np.array(pair.visible_a, bool), np.array(pair.visible_b, bool)]),
                chain=np.array(chain.all_visible, bool),
                unblocked=~np.array(s.shadow_test(shadow_ray), bool),
                hit=a + t[:, None] * u.astype(np.float64),
                bounce=np.stack([np.array(bounce.hit_points[k], np.float64) for k in range(3)], 1))


def slips(case, out):
    """How many segments each route lets through, and how many closest hits
    lie elsewhere than at the vertex aimed at (a twentieth of the radius off:
    the vertex's own faces reach three times as far, the far side of the
    sphere is a radius or more away)."""
    off = lambda p: int((~(np.linalg.norm(p - case["aim"], axis=1) <= 0.05 * case["radius"])).sum())  # noqa: E731
    return dict(visible=int(out["visible"].sum()), pair=int(out["pair"].sum()), chain=int(out["chain"].sum()),
                shadow_test=int(out["unblocked"].sum()), intersect=off(out["hit"]), reflection=off(out["bounce"]))


CASES = {
    "origin": dict(),
    "turned": dict(turn=1),
    "radius 10 m": dict(radius=10.0, turn=2),
    "radius 100 m": dict(radius=100.0, turn=3),
    "1 km out": dict(centre=(577.35, -577.35, 577.35), turn=4),
    "10 km out": dict(centre=(5773.5, 5773.5, -5773.5), turn=5),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_software_backend_blocks_every_segment_through_a_vertex(C, dr_jit, name):
    case = sphere_case(**CASES[name])
    assert len(case["a"]) == 89_880
    got = slips(case, answers(C, dr_jit, case, "cuda"))
    assert got == dict.fromkeys(got, 0)


# What docs/accuracy.md states of "optix" on the sphere at the origin: the
# segments each route lets through (visible_pair counts both ends) and the
# closest hits past the vertex, on Embree's AVX-512 and AVX2 kernels and on
# its SSE4.2 kernels, native launches and recorded traces alike.
OPTIX_STATED = {
    "avx": dict(visible=172, pair=344, chain=172, shadow_test=310, intersect=310, reflection=310),
    "sse4.2": dict(visible=76, pair=152, chain=76, shadow_test=103, intersect=103, reflection=103),
}

# Where the sweep of docs/accuracy.md (the sphere at the origin in 100 turns,
# at radius 10 and 100 m in 10 turns each and moved 3 radii in 5, 1 km out in
# 12 placements and 10 km out in 4) met its largest counts: through
# `visible` on AVX2 (turn 71) and SSE4.2 (radius 10 m, turn 106), along the
# rays on AVX2 (turn 34) and SSE4.2 (turn 29); the counts on each kernel
# set, recorded traces.
SWEEP_WORST = {"turn 71": dict(turn=71), "turn 34": dict(turn=34), "radius 10 m, turn 106": dict(radius=10.0, turn=106),
               "turn 29": dict(turn=29)}
SWEEP_STATED = {
    ("turn 71", "avx2"): dict(visible=247, pair=494, chain=247, shadow_test=330, intersect=330, reflection=330),
    ("turn 34", "avx2"): dict(visible=219, pair=438, chain=219, shadow_test=380, intersect=380, reflection=380),
    ("radius 10 m, turn 106", "avx2"): dict(visible=223, pair=446, chain=223, shadow_test=303, intersect=303,
                                            reflection=303),
    ("turn 29", "avx2"): dict(visible=216, pair=432, chain=216, shadow_test=328, intersect=328, reflection=328),
    ("turn 71", "sse4.2"): dict(visible=103, pair=206, chain=103, shadow_test=120, intersect=120, reflection=120),
    ("turn 34", "sse4.2"): dict(visible=99, pair=198, chain=99, shadow_test=129, intersect=129, reflection=129),
    ("radius 10 m, turn 106", "sse4.2"): dict(visible=131, pair=262, chain=131, shadow_test=143, intersect=143,
                                              reflection=143),
    ("turn 29", "sse4.2"): dict(visible=84, pair=168, chain=84, shadow_test=166, intersect=166, reflection=166),
}

# Segments aimed 1.5 to 3.5 float32 steps of their distance off the vertices
# (1.5 to 3.5 x 2^-23 of it): at the origin, at the turn where the sweep let
# the most through `visible`, and a sphere of radius 100 m 1 km out whose
# ends' rounding (6e-5 m) moves its lines by up to 1.5 such steps.
ASIDE = (1.5, 3.5)
OFF_VERTEX = {"origin, aimed aside": dict(aside=ASIDE), "turn 71, aimed aside": dict(turn=71, aside=ASIDE),
              "1 km out, radius 100 m, aimed aside": dict(radius=100.0, centre=(-83.7, 940.1, -330.4), turn=311,
                                                          aside=ASIDE)}

OPTIX_CASES = dict({"origin": CASES["origin"]}, **SWEEP_WORST, **OFF_VERTEX)

CHILD = r"""
import sys
import numpy as np
sys.path.insert(0, __TESTS__)
import drjit.llvm as L
from zarn import _C as C
import test_closed_mesh_vertices as T
for path, out in __FILES__:
    case = dict(np.load(path))
    case["radius"] = float(case["radius"])
    np.savez(out, **T.answers(C, L, case, "optix"))
"""


@pytest.fixture(scope="module")
def optix_answers(tmp_path_factory):
    """`get(embree, mode)`: the cases of OPTIX_CASES and the answers of
    "optix" to them with Embree's device made from `embree` ("" leaves the
    choice to Embree) and segment launches in `mode`, each pair run once in
    a child process (Embree's kernels are chosen once a process)."""
    root = tmp_path_factory.mktemp("vertices")
    cases = {name: sphere_case(**kw) for name, kw in OPTIX_CASES.items()}
    for i, case in enumerate(cases.values()):
        np.savez(root / f"case{i}.npz", **case)
    done = {}

    def get(embree, mode):
        if (embree, mode) not in done:
            outs = root / f"{len(done)}"
            outs.mkdir()
            files = [(str(root / f"case{i}.npz"), str(outs / f"{i}.npz")) for i in range(len(cases))]
            code = CHILD.replace("__TESTS__", repr(os.path.dirname(os.path.abspath(__file__))))
            code = code.replace("__FILES__", repr(files))
            env = dict(os.environ, ZARN_TRACE_VISIBILITY_BACKEND=mode)
            env.pop("ZARN_EMBREE_CONFIG", None)
            if embree:
                env["ZARN_EMBREE_CONFIG"] = embree
            proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                  env=env, timeout=600)
            assert proc.returncode == 0, proc.stderr[-3000:]
            done[embree, mode] = {name: (case, dict(np.load(out))) for (name, case), (_, out) in
                                  zip(cases.items(), files)}
        return done[embree, mode]
    return get


KERNELS = pytest.mark.parametrize("embree", ["", "max_isa=avx2", "max_isa=sse4.2"],
                                  ids=["embree-default", "avx2", "sse4.2"])


@pytest.mark.parametrize("mode", ["jit", "native"])
@KERNELS
def test_embree_lets_at_most_the_stated_few_through(optix_answers, embree, mode):
    case, out = optix_answers(embree, mode)["origin"]
    got = slips(case, out)
    stated = OPTIX_STATED["sse4.2" if embree == "max_isa=sse4.2" else "avx"]
    assert all(got[k] <= stated[k] for k in stated), (got, stated)
    # None at all would leave the statement in README and docs/accuracy.md
    # behind: they must go when Embree's test stops letting these through.
    assert got["visible"] > 0, got


@pytest.mark.parametrize("embree", ["max_isa=avx2", "max_isa=sse4.2"], ids=["avx2", "sse4.2"])
def test_embree_lets_at_most_the_sweeps_largest_counts_through(optix_answers, embree):
    """At the turns where the sweep met its largest counts, each route lets
    at most the stated number through on that kernel set (recorded traces)."""
    kernels = embree.split("=")[1]
    runs = optix_answers(embree, "jit")
    for name in SWEEP_WORST:
        got, stated = slips(*runs[name]), SWEEP_STATED[name, kernels]
        assert all(got[k] <= stated[k] for k in stated), (name, got, stated)


def line_offsets(case):
    """How far the vertex aimed at lies off the line of each segment's
    float32 ends and off that of its ray (the float32 start a, the float32
    unit direction that `answers` traces), over its distance from a; float64."""
    a, b, v = case["a"].astype(np.float64), case["b"].astype(np.float64), case["aim"]
    d = b - a
    ray = d / np.linalg.norm(d, axis=1, keepdims=True)
    ray = ray.astype(np.float32).astype(np.float64)
    r = v - a
    off = lambda u: np.linalg.norm(np.cross(r, u), axis=1) / np.linalg.norm(u, axis=1)  # noqa: E731
    dist = np.linalg.norm(r, axis=1)
    return off(d) / dist, off(ray) / dist


@pytest.mark.parametrize("mode", ["jit", "native"])
@KERNELS
def test_embree_lets_none_through_2_22_of_the_distance_off_a_vertex(optix_answers, embree, mode):
    """Segments and rays whose float32 lines pass the vertex aimed at 2^-22
    of their distance or more off (both lines of each segment) are blocked
    by every route, and their closest hits lie at that vertex; in the sweep
    none slipped beyond 1.31 x 2^-23. The kept lines crowd that bound."""
    step = 2.0 ** -23
    near = 0
    for name, (case, out) in optix_answers(embree, mode).items():
        if name not in OFF_VERTEX:
            continue
        seg, ray = line_offsets(case)
        keep = (seg >= 2 * step) & (ray >= 2 * step)
        assert keep.sum() > 0.5 * len(keep), name
        near += int((keep & (seg < 2.25 * step)).sum())
        kept = dict(out, pair=out["pair"][:, keep], **{k: out[k][keep] for k in out if k != "pair"})
        got = slips(dict(case, aim=case["aim"][keep]), kept)
        assert got == dict.fromkeys(got, 0), (name, got)
    assert near > 5000, near
