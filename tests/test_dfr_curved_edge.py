"""A real curve meshed in straight segments: a roof rim, a quarter circle on
a right-angled wedge (a flat roof over a vertical wall, n = 1.5), in
segments each turning from the last by a fraction of a degree to a few
degrees, at the origin and 1 and 10 km out, its plane and centre turned off
the axes. The segments of the scene's own float32 mesh in one call diffract
no worse than the same segments in calls of their own (no two sharing an
end, so none joins another), on the path export and the coherent
accumulation over the builder's states, both trace backends; both against
the double-precision field of the curved edge itself: Keller's point on the
true arc (where the incident and diffracted rays make equal angles with its
tangent), the wedge coefficients there, and the diffracted ray's spreading
from the caustic distance the arc's curvature gives."""
import math

import numpy as np
import pytest

from helpers import vec3
import kp_reference
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_half_plane import K, _unit
from test_dfr_paths import options, paths, states
from test_dfr_split_edge import OMEGA, face_material

f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731

N_WEDGE = 1.5      # a flat roof over a vertical wall
WALL = 4.0         # the wall's height below the rim, metres
OUT = _unit((0.62, -0.55, 0.56))     # the centre lies out along this diagonal
UP = _unit((0.31, -0.42, 0.85))      # the roof's normal
ACROSS = _unit(np.cross(UP, (1.0, 0.0, 0.0)))
ALONG = np.cross(UP, ACROSS)
START = math.radians(17.0)           # where the quarter circle starts, from ACROSS
# The source 2 km off across the roof, over its far side, a few degrees
# above the roof's plane: the rim diffracts it on into the street below.
MID = START + math.pi / 4
SRC = 2000.0 * _unit(-math.cos(MID) * ACROSS - math.sin(MID) * ALONG + 0.1 * UP)
TO_RX = 5.0        # the receivers lie this far outside the rim


def arc_point(g, a):
    """The true arc's point at angle a (radians from ACROSS), its unit
    tangent along a and its unit outward normal."""
    radial = math.cos(a) * ACROSS + math.sin(a) * ALONG
    return g["centre"] + g["radius"] * radial, math.cos(a) * ALONG - math.sin(a) * ACROSS, radial


def rim_geometry(distance, radius, segments):
    """The quarter circle of `radius` in `segments` equal segments, its
    centre `distance` out; the source 2 km off, above the roof."""
    centre = distance * OUT + np.array([3.0, -2.0, 1.0])
    g = dict(centre=centre, radius=radius, segments=segments, S=centre + SRC)
    g["angles"] = START + np.linspace(0.0, math.pi / 2, segments + 1)
    return g


def rim_mesh(g):
    """The roof (a fan from the centre to the rim) and the wall below the
    rim, WALL deep: vertices, triangles (roof first) and the rim's vertex
    ids."""
    rim = [arc_point(g, a)[0] for a in g["angles"]]
    m = len(rim)
    verts = [g["centre"]] + rim + [p - WALL * UP for p in rim]
    faces = [(0, 1 + k, 2 + k) for k in range(m - 1)]
    faces += [f for k in range(m - 1) for f in ((1 + k, 1 + m + k, 2 + m + k), (1 + k, 2 + m + k, 2 + k))]
    return np.array(verts), faces


# ---------------------------------------------------------------- the curved edge in float64

def keller_points(g, R, S=None):
    """The angles on the true arc where the path S -> arc -> R is
    stationary: the incident and diffracted rays at equal angles to the
    tangent (roots of (unit(P - S) - unit(R - P)) . t, bracketed on a fine
    scan and bisected)."""
    S = g["S"] if S is None else S

    def h(a):
        P, t, _ = arc_point(g, a)
        return (_unit(P - S) - _unit(R - P)) @ t
    a = np.linspace(g["angles"][0], g["angles"][-1], 721)
    v = [h(x) for x in a]
    roots = []
    for lo, hi, vlo, vhi in zip(a[:-1], a[1:], v[:-1], v[1:]):
        if vlo == 0.0 or vlo * vhi < 0.0:
            for _ in range(60):
                mid = 0.5 * (lo + hi)
                if (h(mid) < 0.0) == (vlo < 0.0):
                    lo = mid
                else:
                    hi = mid
            roots.append(0.5 * (lo + hi))
    return roots


def curved_edge_field(g, R, a, S=None):
    """The double-precision field at R diffracted at the arc's point of
    angle a (a Keller point): the wedge field of the tangent line there
    (kp_reference; its spreading that of a straight edge,
    sqrt(s' / (s (s' + s)))) with the spreading put right for the arc's
    curvature: sqrt(rho / (s (rho + s))), the caustic distance rho from
    1 / rho = 1 / s' - n . (i - d) / (a sin^2 beta), n the arc's outward
    normal, a its radius, i and d the unit incident and diffracted rays.
    Past a caustic (rho + s and rho of other signs) the square root's
    branch gives the phase; the tests read magnitudes."""
    S = g["S"] if S is None else S
    P, t, n = arc_point(g, a)
    ref = kp_reference.edge_diffraction(P - t, t, 2.0, UP, n, N_WEDGE * math.pi, S, R, K, point=P,
                                        edge_factor="none")
    s_i, s = ref.s_i, ref.s
    i, d = (P - S) / s_i, (R - P) / s
    sin2 = 1.0 - (i @ t) ** 2
    rho = 1.0 / (1.0 / s_i - n @ (i - d) / (g["radius"] * sin2))
    straight = math.sqrt(s_i / (s * (s_i + s)))
    curved = np.sqrt(complex(rho / (s * (rho + s))))
    return ref.field * curved / straight


def _blocked(a, b, tris):
    """Whether the open segment a -> b crosses any triangle (float64)."""
    d = b - a
    for p0, p1, p2 in tris:
        e1, e2 = p1 - p0, p2 - p0
        h = np.cross(d, e2)
        det = e1 @ h
        if abs(det) < 1e-14:
            continue
        f = 1.0 / det
        s = a - p0
        u = f * (s @ h)
        q = np.cross(s, e1)
        v = f * (d @ q)
        w = f * (e2 @ q)
        if u > 1e-9 and v > 1e-9 and u + v < 1 - 1e-9 and 1e-6 < w < 1 - 1e-6:
            return True
    return False


def rim_receivers(g, count, rng):
    """Receivers TO_RX outside the rim, at heights 3 m below to 4 m above
    it, each with one Keller point on the arc, 10 degrees or more and 1 m
    or more from its ends, both legs clear of the roof and the wall, 8
    degrees or more off the faces and off the shadow and reflection
    boundaries of the tangent wedge there. Their Keller angles in
    g["keller"]."""
    verts, faces = rim_mesh(dict(g, angles=START + np.linspace(0.0, math.pi / 2, 65)))
    tris = [verts[list(f)] for f in faces]
    span = g["angles"][-1] - g["angles"][0]
    margin = max(math.radians(10.0), 1.0 / g["radius"])
    rxs, keller = [], []
    for _ in range(4000):
        if len(rxs) == count:
            break
        a = g["angles"][0] + rng.uniform(0.1, 0.9) * span
        R = g["centre"] + (g["radius"] + TO_RX) * (math.cos(a) * ACROSS + math.sin(a) * ALONG) + rng.uniform(-3, 4) * UP
        roots = keller_points(g, R)
        if len(roots) != 1 or not (g["angles"][0] + margin < roots[0] < g["angles"][-1] - margin):
            continue
        P, t, n = arc_point(g, roots[0])
        x_f = -n      # face 0, the roof, lies inward; the wall lies along -UP
        ang = lambda X: math.degrees(math.atan2((X - P) @ UP, (X - P) @ x_f)) % 360.0  # noqa: E731
        phi_i, phi = ang(g["S"]), ang(R)
        bounds = (0.0, 270.0, phi_i + 180.0, 180.0 - phi_i, 2 * 270.0 - 180.0 - phi_i)
        if phi > 270.0 - 8.0 or min(abs(phi - b) for b in bounds) < 8.0:
            continue
        if _blocked(g["S"], P + 1e-3 * (g["S"] - P) / np.linalg.norm(g["S"] - P), tris) or \
                _blocked(P + 1e-3 * (R - P) / np.linalg.norm(R - P), R, tris):
            continue
        rxs.append(R)
        keller.append(roots[0])
    assert len(rxs) == count
    g["rxs"], g["keller"] = rxs, np.array(keller)
    return g


# ---------------------------------------------------------------- the routes

def rim_rows(C, L, trace, g):
    """The scene of the rim's mesh and its edge records along the rim
    (rows, in order along it), each along the arc's sense, face 0 the roof."""
    verts, faces = rim_mesh(g)
    s = C.Scene("drjit", trace)
    f = np.asarray(faces, np.int32)
    s.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    info, topo = s.edge_info(), s.edge_topology()
    start, vec, end, m0, m1 = (np.stack([np.array(v[i], np.float64) for i in range(3)], 1)
                               for v in (info.start, info.edge, info.end, info.normal0, info.normal1))
    f0, f1 = np.array(topo.face0_global), np.array(topo.face1_global)
    n_roof = g["segments"]
    rim = f32(verts[1:g["segments"] + 2])
    tol = 1e-6 * max(1.0, np.abs(rim).max())

    def at(p):
        d = np.abs(rim - p).max(axis=1)
        return int(np.argmin(d)) if d.min() <= tol else None
    rows = []
    for i in range(len(start)):
        a, b = at(start[i]), at(end[i])
        if a is None or b is None:
            continue
        fwd = b > a
        na, nb, fa, fb = m0[i], m1[i], f0[i], f1[i]
        if fa >= n_roof:
            na, nb, fa, fb = nb, na, fb, fa
        rows.append(dict(edge=int(i), k=min(a, b), pos=tuple(start[i] if fwd else end[i]),
                         dir=tuple(vec[i] if fwd else -vec[i]), t=(0.0, float(np.linalg.norm(vec[i]))),
                         n0=tuple(na), n1=tuple(nb), prim0=int(fa), prim1=int(fb)))
    rows.sort(key=lambda r: r["k"])
    assert [r["k"] for r in rows] == list(range(g["segments"]))
    return s, rows, len(f)


def exported(C, L, s, built, rows, g, count):
    """The coherent sum of the exported paths of the state rows per receiver."""
    st = [dict(r, alpha=N_WEDGE * math.pi, src=tuple(g["S"]), power=1.0) for r in rows]
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, g["rxs"]), states(C, L, st), face_material(C, L, count, False),
                          options(C, k=K, wavelength=2 * math.pi / K, max_paths=len(st)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    return np.array([fields[got[:, 1] == i].sum(axis=0) for i in range(len(g["rxs"]))])


def accumulated(C, L, s, built, rows, g, count):
    """The coherent accumulation with the stationary search on scene `s`,
    one cell per receiver, over the states the builder (the OptiX
    backend's scene `built`) makes of the rows."""
    edges = tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=N_WEDGE, min=0.0, max=r["t"][1], f0=r["prim0"],
                                       f1=r["prim1"]) for r in rows])
    edges.edge_index = L.Int(list(range(len(rows))))
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA)
    st = built.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]), face_material(C, L, count, False), o)
    return np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                                           0, o))[0] for R in g["rxs"]])


ROUTES = {"paths": exported, "coherent": accumulated}


def one_call_and_apart(C, L, trace, g, route):
    """The rim's segments in one call on `route`, and apart: the even and
    the odd segments in a call each (no two of a call share an end)."""
    s, rows, count = rim_rows(C, L, trace, g)
    built = s if trace == "optix" else rim_rows(C, L, "optix", g)[0]
    run = lambda rs: ROUTES[route](C, L, s, built, rs, g, count)  # noqa: E731
    return run(rows), run(rows[0::2]) + run(rows[1::2])


def reference(g):
    return np.array([curved_edge_field(g, R, a) for R, a in zip(g["rxs"], g["keller"])])


def db(a, b):
    return 20.0 * np.log10(np.linalg.norm(a, axis=-1) / np.linalg.norm(b, axis=-1))


N_RX = 24
# The rims of the table: (radius, segments per quarter circle, distance out,
# whether the mesh shows the curve against its rounding: each member turns
# from the last by a quarter or more of the tilt that the float32 rounding
# of its ends can give it, 0.5 degree 10 km out for a 12 cm member, 0.2
# degree for a 30 cm one, 3 degrees for a 3 cm one, nothing near the origin).
RIMS = {
    "10 m in 128, 10 km": (10.0, 128, 1e4, True),
    "10 m in 128, 1 km": (10.0, 128, 1e3, True),
    "10 m in 128, at the origin": (10.0, 128, 0.0, True),
    "5 m in 250, 10 km": (5.0, 250, 1e4, False),
    "30 m in 250, 10 km": (30.0, 250, 1e4, True),
    "10 m in 500, 10 km": (10.0, 500, 1e4, False),
    "100 m in 500, 10 km": (100.0, 500, 1e4, True),
    "100 m in 16, 10 km": (100.0, 16, 1e4, True),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("rim", list(RIMS))
def test_curved_rim_in_one_call_is_no_worse_than_its_segments_apart(C, dr_jit, trace, rim, route):
    """The rim's segments in one call against the same segments apart,
    both against the double-precision curved-edge field, over N_RX
    receivers (the worst of each): one call within 1 dB wherever the
    segments apart are, and never more than 0.25 dB farther from the field
    than they are. Where the mesh shows the curve against its rounding, one
    call gives what the segments give apart at every receiver (a run of
    them on one line would miss its members by more than their own
    rounding does); where it does not, runs of members stand for them.
    Near the origin the segments apart are within 1 dB of the field."""
    radius, segments, distance, shown = RIMS[rim]
    g = rim_receivers(rim_geometry(distance, radius, segments), N_RX, np.random.default_rng(3))
    want = reference(g)
    one, apart = one_call_and_apart(C, dr_jit, trace, g, route)
    worst_one, worst_apart = np.abs(db(one, want)).max(), np.abs(db(apart, want)).max()
    assert worst_one <= worst_apart + 0.25, (worst_one, worst_apart)
    assert worst_apart > 1.0 or worst_one <= 1.0, (worst_one, worst_apart)
    if shown:
        assert np.abs(db(one, apart)).max() <= 0.01, np.abs(db(one, apart)).max()
    if distance == 0.0:
        assert worst_apart <= 1.0, worst_apart
