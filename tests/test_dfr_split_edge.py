"""A straight edge that a mesh splits into segments diffracts like the same
edge in one piece: a conducting half plane (a 100 m plate) lit from 2 km,
its edge split into segments of 0.2, 1 and 5 m with the stationary point
inside a segment or on the end two segments share (also with the whole
scene moved 3.6 km out), at normal and 60 degrees oblique incidence. The coherent sum of the exported paths
(Scene.trace_dfr_paths) and the coherent accumulation
(Scene.accum_dfr_coherent_direct with the stationary search) of the split
edge equal those of the whole edge, and both equal the exact half-plane
solution (Sommerfeld, float64) on its soft and hard components, on both
trace backends. A segment alone carries the infinite edge's field while the
stationary point lies on it, well inside, and nothing when the point lies
well beyond its ends.

Then the edge as a mesh hands it over (the scene's edge records, each
segment between single-precision vertices) with the scene moved out to
kilometres: a plate's front edge split evenly or unevenly (2 cm to 1 m)
against the plate in 2 triangles, and a right-angled corner, conducting or
concrete, meshed in 2 triangles, on a 0.5 m grid and irregularly, on the
path export and the coherent accumulation; both against the
double-precision wedge field, out to 100 km. The builder's states of a
far split edge are read on the line of the mesh's own records by every
route, keep points of their own for use without the search, and as
sampled states add at one phase. Segments that share an end but are not one
straight edge lit by one source (bent, faces turned, another source)
diffract together as each does alone. Receivers within a few degrees of a
face see the split edge as they see the whole one too, and a face meshed
aslant (its back row metres along the edge from its front) gives what the
face meshed square gives; the builder looks for the faces a hidden
segment's legs skim over the rounding of those legs as traced from a
source kilometres off."""
import functools
import math

import numpy as np
import pytest

from helpers import np3, vec3
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
import kp_reference
from test_dfr_half_plane import CASE_Q, K, S_I, WAVELENGTH, _unit, exact_components, half_plane_frame
from test_dfr_paths import FAR, build_scene, options, paths, states

S_D = 5.0          # receiver distance from the edge
HALF_PLATE = 50.0  # the plate's edge runs 50 m either side of the stationary point

# name: (beta, phi', edge, source direction across the edge)
INCIDENCE = {
    "normal": (90, 50, _unit((0.3, -0.5, 0.8)), np.cross(_unit((0.3, -0.5, 0.8)), (0, 0, 1))),
    "beta 60": (60, 120, _unit((0.3, -0.5, 0.8)), np.cross(_unit((0.3, -0.5, 0.8)), (1, 0, 0))),
}
PHIS = (20, 100, 200, 290)   # receivers, away from both shadow boundaries


def geometry(name, shift=(0.0, 0.0, 0.0)):
    """Edge, source and receivers; the stationary point Q = CASE_Q + shift."""
    beta_d, phi_i_d, e, r0 = INCIDENCE[name]
    beta, phi_i = math.radians(beta_d), math.radians(phi_i_d)
    x_f, n0 = half_plane_frame(e, r0, phi_i)
    rho_hat = lambda p: math.cos(p) * x_f + math.sin(p) * n0  # noqa: E731
    di = -math.sin(beta) * rho_hat(phi_i) + math.cos(beta) * e
    Q = CASE_Q + np.asarray(shift, float)
    S = Q - S_I * di
    phis = [math.radians(p) for p in PHIS]
    rxs = [Q + S_D * (math.sin(beta) * rho_hat(p) + math.cos(beta) * e) for p in phis]
    return dict(Q=Q, e=e, n0=n0, S=S, di=di, beta=beta, phi_i=phi_i, phis=phis, rxs=rxs)


def segments(L, offset):
    """Starts and lengths of segments of length L along the edge (measured
    from the stationary point) covering the plate, one of them starting
    `offset` x L before the point; the whole edge as one segment last."""
    j = np.arange(-math.ceil(HALF_PLATE / L), math.ceil(HALF_PLATE / L))
    starts = (j - offset) * L
    return [(a, L) for a in starts], (starts[0], starts[-1] + L - starts[0])


def exported(C, L, trace, g, segs):
    """Coherent sum of the exported paths per receiver."""
    rows = [dict(edge=i, pos=tuple(g["Q"] + a * g["e"]), dir=tuple(g["e"]), t=(0.0, length), n0=tuple(g["n0"]),
                 n1=tuple(-g["n0"]), alpha=2 * math.pi, src=tuple(g["S"]), power=1.0, prim0=-1, prim1=-1)
            for i, (a, length) in enumerate(segs)]
    s = build_scene(C, L, [FAR], trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([True])
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, g["rxs"]), states(C, L, rows), m,
                          options(C, k=K, wavelength=WAVELENGTH, max_paths=len(rows)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    return np.array([fields[got[:, 1] == i].sum(axis=0) for i in range(len(g["rxs"]))])


def accumulated(C, L, trace, g, segs):
    """The coherent accumulation's field per receiver (one cell each)."""
    s = coh.scene(C, L, trace)
    rows = [dict(pos=tuple(g["Q"] + a * g["e"]), dir=tuple(g["e"]), n0=tuple(g["n0"]), nn=tuple(-g["n0"]), wedge=2.0,
                 min=0.0, max=length) for a, length in segs]
    pol = (1.0, 0.0, 0.0)
    o = coh.options(C, k=K, pol=pol)
    # The states come from the OptiX backend's builder, as in the other tests.
    st = coh.scene(C, L, "optix").build_dfr_coherent_tx_states(tb.edge_record(C, L, rows), vec3(L, [tuple(g["S"])]),
                                        tb.material(C, L, [1], [0], [1], [1], [False]), o)
    assert st.count == len(rows)
    st.select_stationary_point = L.Float([1.0] * len(rows))
    out = []
    for R in g["rxs"]:
        grid = coh.cell_grid(C, R)
        assert np.allclose(coh.centres(grid)[0], R, atol=1e-4)
        out.append(coh.field(s.accum_dfr_coherent_direct(st, grid, 0, o))[0])
    return np.array(out)


ROUTES = {"paths": exported, "coherent": accumulated}


def db(a, b):
    return 20 * math.log10(np.linalg.norm(a) / np.linalg.norm(b))


# where the stationary point lies: (its place in its segment, the scene's shift)
WHERE = {"inside": (0.3, (0, 0, 0)), "shared end": (0.0, (0, 0, 0)),
         "shared end, 3.6 km out": (0.0, (3000.0, -2000.0, 40.0))}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("where", list(WHERE))
@pytest.mark.parametrize("length", [0.2, 1.0, 5.0])
@pytest.mark.parametrize("incidence", list(INCIDENCE))
def test_split_edge_equals_whole_edge_and_half_plane(C, dr_jit, trace, route, where, length, incidence):
    offset, shift = WHERE[where]
    g = geometry(incidence, shift)
    segs, whole = segments(length, offset)
    run = ROUTES[route]
    split = run(C, dr_jit, trace, g, segs)
    one = run(C, dr_jit, trace, g, [whole])
    for i, (R, phi) in enumerate(zip(g["rxs"], g["phis"])):
        assert np.linalg.norm(split[i] - one[i]) <= 1e-2 * np.linalg.norm(one[i]), (i, db(split[i], one[i]))
        # The exact solution about CASE_Q: the same geometry moved back.
        soft, hard = exact_components(R - (g["Q"] - CASE_Q), phi, g["beta"], g["phi_i"], g["di"], g["e"])
        dd = _unit(R - g["Q"])
        for what, want, got in (("soft", soft, one[i] @ g["e"]), ("hard", hard, np.cross(dd, one[i]) @ g["e"])):
            assert abs(got - want) <= 1e-2 * abs(want), (i, what, got, want)
    if where == "inside" and length == 5.0:
        # The segment holding the point, alone: the infinite edge's field; a
        # segment two lengths away: nothing.
        k0 = [i for i, (a, _) in enumerate(segs) if a < 0 < a + length][0]
        alone = run(C, dr_jit, trace, g, [segs[k0]])
        assert np.all(np.linalg.norm(alone - one, axis=1) <= 1e-3 * np.linalg.norm(one, axis=1))
        assert not np.any(run(C, dr_jit, trace, g, [segs[k0 + 2]]))


# ---------------------------------------------------------------- edges from a mesh
# The edge as a mesh hands it over: the scene's own edge records, each
# segment between single-precision vertices, with the scene moved out along
# a skew direction. A half plane (a plate) whose front edge is split evenly
# or unevenly, and a right-angled building corner meshed as 2 triangles, on
# a 0.5 m grid and irregularly.

OUT = _unit((0.62, -0.55, 0.56))   # the direction the scene is moved out along
H_EDGE = 20.0                      # the edge runs this far either side of Q
WIDTH = 30.0                       # how far the faces reach from the edge
N_RX = 51
CONCRETE = (5.31, 0.0124)          # relative permittivity, conductivity (S/m) at 300 MHz
OMEGA = 2 * math.pi * 299792458.0 / WAVELENGTH


def face_strip(k, row, flip):
    """Triangles of a face between the k edge vertices (vertex rows 0..k-1)
    and the k vertices from `row` on, two per segment, wound so that their
    normal is e x (away from the edge), or the reverse with `flip`."""
    if not flip:
        return [f for i in range(k - 1) for f in ((i, i + 1, row + i + 1), (i, row + i + 1, row + i))]
    return [f for i in range(k - 1) for f in ((i, row + i + 1, i + 1), (i, row + i, row + i + 1))]


def wedge_mesh(g, ts, n, shear=0.0):
    """A plate (n = 2: face 0 along x_f, both sides) or a right-angled
    corner (n = 1.5: face 0 along x_f with normal n0, face n along -n0 with
    normal -x_f), its edge vertices at Q + t e for t in ts; `shear` moves
    each face's back row that far along e (the same faces meshed aslant)."""
    front = g["Q"] + np.outer(ts, g["e"])
    k = len(ts)
    back = front + shear * g["e"]
    blocks, faces = [front, back + WIDTH * g["x_f"]], face_strip(k, k, False)
    if n == 1.5:
        blocks.append(back - WIDTH * g["n0"])
        faces += face_strip(k, 2 * k, True)
    return np.concatenate(blocks), faces


def split_points(split, rng):
    """Edge parameters from -H_EDGE to H_EDGE: every `split` metres, or
    (split = (shortest, longest)) lengths drawn log-uniformly between the
    two, or (split = [lengths]) those lengths in turn, over and over."""
    if not isinstance(split, (tuple, list)):
        return np.linspace(-H_EDGE, H_EDGE, int(round(2 * H_EDGE / split)) + 1)
    t = [-H_EDGE]
    while t[-1] < H_EDGE - (1e-6 if isinstance(split, list) else 0.0):
        if isinstance(split, list):
            t.append(t[-1] + split[(len(t) - 1) % len(split)])
        else:
            t.append(t[-1] + math.exp(rng.uniform(math.log(split[0]), math.log(split[1]))))
    t[-1] = H_EDGE
    return np.array(t)


def wedge_geometry(distance, n, rng):
    """The 60-degree case moved `distance` out: N_RX receivers round the
    edge, 4 to 15 m from it, 6 degrees or more off the faces and 4 off the
    shadow and reflection boundaries, their stationary points spread over a
    metre; then four whose stationary points lie 3 m or more beyond the
    edge's ends."""
    g = geometry("beta 60", tuple(distance * OUT - CASE_Q))
    g["x_f"] = np.cross(g["n0"], g["e"])
    rho_hat = lambda p: math.cos(p) * g["x_f"] + math.sin(p) * g["n0"]  # noqa: E731
    pi_d = math.degrees(g["phi_i"])
    bounds = (pi_d + 180, 180 - pi_d, (2 * n - 1) * 180 - pi_d)
    allowed = [p for p in np.linspace(6, n * 180 - 6, 400) if min(abs(p - b) for b in bounds) > 4]
    phis = [math.radians(allowed[i]) for i in np.linspace(0, len(allowed) - 1, N_RX).astype(int)]
    z = np.concatenate([rng.uniform(-0.5, 0.5, N_RX), [-H_EDGE - 3, H_EDGE + 4, -H_EDGE - 9, H_EDGE + 12]])
    rho = rng.uniform(4.0, 15.0, len(z))
    phis += [phis[5], phis[20], phis[35], phis[45]]
    b = g["beta"]
    g["phis"] = phis
    g["rxs"] = [g["Q"] + zz * g["e"] + r * (math.sin(b) * rho_hat(p) + math.cos(b) * g["e"])
                for p, zz, r in zip(phis, z, rho)]
    return g


def wedge_records(C, L, trace, mesh, g, leave_out=()):
    """The scene of a mesh and its edge records on the line Q + t e, each
    described as the wedge is: along +e, face 0 the face whose normal is
    nearer n0 (a plate's boundary edge: both faces its one triangle); none
    of an edge of the faces `leave_out`."""
    verts, faces = mesh
    s = C.Scene("drjit", trace)
    f = np.asarray(faces, np.int32)
    s.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    info, topo = s.edge_info(), s.edge_topology()
    start, vec, end, m0, m1 = (np.stack([np.array(v[i], np.float64) for i in range(3)], 1)
                               for v in (info.start, info.edge, info.end, info.normal0, info.normal1))
    f0, f1 = np.array(topo.face0_global), np.array(topo.face1_global)
    Q, e = g["Q"], g["e"]

    def off(p):
        r = p - Q
        return np.linalg.norm(r - np.outer(r @ e, e), axis=1)
    rows = []
    near = (off(start) < 0.05) & (off(end) < 0.05) & ~np.isin(f0, leave_out) & ~np.isin(f1, leave_out)
    for i in np.flatnonzero(near):
        fwd = vec[i] @ e > 0
        a, b, fa, fb = m0[i], m1[i], f0[i], f1[i]
        if fb < 0:
            b, fb = -a, fa
        elif a @ g["n0"] < b @ g["n0"]:
            a, b, fa, fb = b, a, fb, fa
        rows.append(dict(edge=int(i), pos=tuple(start[i] if fwd else end[i]), dir=tuple(vec[i] if fwd else -vec[i]),
                         t=(0.0, float(np.linalg.norm(vec[i]))), n0=tuple(a), n1=tuple(b), prim0=int(fa),
                         prim1=int(fb)))
    return s, rows, len(f)


def face_material(C, L, count, concrete):
    """Every face concrete, or (no valid entry) every face a perfect conductor."""
    m = C.DfrMaterial()
    eta, sigma = CONCRETE if concrete else (1.0, 0.0)
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v] * count) for v in (eta, sigma, 1.0, 1.0))
    m.valid = L.Bool([concrete] * count)
    return m


def every_other_reversed(rows):
    """The records with every other one (the first too) handed over
    reversed: the same wedge seen from its other end (direction negated,
    parameters from -length to 0, faces swapped)."""
    return [dict(r, dir=tuple(-np.asarray(r["dir"])), t=(-r["t"][1], 0.0), n0=r["n1"], n1=r["n0"], prim0=r["prim1"],
                 prim1=r["prim0"]) if i % 2 == 0 else r for i, r in enumerate(rows)]


def unit_directions(rows):
    """The records with their directions of unit length (the parameters
    still from 0 to the length; a piece rounded to nothing as it was): as a
    user may hand the scene's edges over."""
    return [dict(r, dir=tuple(_unit(r["dir"]))) if np.any(r["dir"]) else r for r in rows]


def mesh_exported(C, L, trace, mesh, g, n, concrete=False, faceless=False, leave_out=(), mixed=False, unit=False):
    """The coherent sum of the exported paths per receiver; `faceless`: the
    states name no faces (the export finds the triangles holding each edge);
    `mixed`: every other record reversed (every_other_reversed); `unit`:
    directions of unit length (unit_directions)."""
    s, rows, count = wedge_records(C, L, trace, mesh, g, leave_out)
    if mixed:
        rows = every_other_reversed(rows)
    if unit:
        rows = unit_directions(rows)
    blank = dict(prim0=-1, prim1=-1) if faceless else {}
    return exported_rows(C, L, s, [dict(r, alpha=n * math.pi, src=tuple(g["S"]), power=1.0, **blank) for r in rows],
                         g, count, concrete)


def exported_rows(C, L, s, st, g, count, concrete=False):
    """The coherent sum per receiver of the paths that scene `s` exports for the state rows `st`."""
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, g["rxs"]), states(C, L, st),
                          face_material(C, L, count, concrete), options(C, k=K, wavelength=WAVELENGTH,
                                                                       max_paths=len(st)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    return np.array([fields[got[:, 1] == i].sum(axis=0) for i in range(len(g["rxs"]))])


def builder_states(C, L, mesh, g, n, concrete=False, leave_out=(), mixed=False, unit=False):
    """The transmitter-state builder's states of the mesh's edge records
    (the builder runs on the OptiX backend), with its scene, the records,
    the triangle count and the options it ran with; `mixed` hands every
    other record over reversed (every_other_reversed), `unit` with
    directions of unit length. The builder hands a straight edge's segments
    over on one line (one direction, up to each record's sense)."""
    built, rows, count = wedge_records(C, L, "optix", mesh, g, leave_out)
    if mixed:
        rows = every_other_reversed(rows)
    if unit:
        rows = unit_directions(rows)
    edges = tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=n, min=r["t"][0], max=r["t"][1], f0=r["prim0"],
                                       f1=r["prim1"]) for r in rows])
    edges.edge_index = L.Int(list(range(len(rows))))
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA)
    st = built.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]), face_material(C, L, count, concrete), o)
    # One line, and on it one pair of faces: each state's in the order its
    # direction along the line takes.
    assert len(np.unique(np3(st.edge_dir), axis=0)) == (2 if mixed else 1)
    assert len(np.unique(np.c_[np3(st.edge_dir), np3(st.n0), np3(st.n_face_n)], axis=0)) == (2 if mixed else 1)
    return built, rows, count, st, o


def accumulated_states(C, L, s, st, g, o):
    """The coherent accumulation of the states `st` in scene `s`, one cell per receiver."""
    # Cells small against a wavelength, wide against the rounding of their bounds.
    return np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                                           0, o))[0] for R in g["rxs"]])


def mesh_accumulated(C, L, trace, mesh, g, n, concrete=False, own_lines=False, search=True, leave_out=(),
                     mixed=False, unit=False):
    """The coherent accumulation with the stationary search (without it
    where `search` is false) over the builder's states of the mesh's edge
    records (`mixed`: every other one reversed; `unit`: directions of unit
    length), one cell per receiver;
    `own_lines` puts each state back on its own segment's rounded line, as
    states made elsewhere may come."""
    built, rows, count, st, o = builder_states(C, L, mesh, g, n, concrete, leave_out, mixed, unit)
    if own_lines:
        kept = [rows[i] for i in np.array(st.edge_index)]
        st.edge_pos, st.edge_dir = vec3(L, [r["pos"] for r in kept]), vec3(L, [_unit(r["dir"]) for r in kept])
        st.n0, st.n_face_n = vec3(L, [r["n0"] for r in kept]), vec3(L, [r["n1"] for r in kept])
        st.edge_line_min = L.Float([0.0] * len(kept))
        st.edge_line_max = L.Float([r["t"][1] for r in kept])
    if not search:
        st.select_stationary_point = L.Float([0.0] * st.count)
    s = built if trace == "optix" else wedge_records(C, L, trace, mesh, g)[0]
    return accumulated_states(C, L, s, st, g, o)


MESH_ROUTES = {"paths": mesh_exported, "coherent": mesh_accumulated,
               "coherent, states on their own lines": functools.partial(mesh_accumulated, own_lines=True)}


def assert_same_field(got, want, tol_db=0.1):
    """Each receiver within tol_db of the reference, and a field exactly
    where the reference has one."""
    has, wants = np.linalg.norm(got, axis=1) > 0, np.linalg.norm(want, axis=1) > 0
    assert has.tolist() == wants.tolist()
    worst = max(abs(db(a, b)) for a, b in zip(got[wants], want[wants]))
    assert worst <= tol_db, worst


def assert_wedge_field(g, n, n1, fields, rel=1e-2):
    """Each receiver's field within `rel` of the double-precision wedge
    field of the infinite edge (kp_reference: the stationary points lie
    well inside the edge); none where the stationary point lies beyond it."""
    # The points as the scene holds them: single-precision roundings.
    f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731
    a, b = f32(g["Q"] - H_EDGE * g["e"]), f32(g["Q"] + H_EDGE * g["e"])
    for R, E in zip(g["rxs"][:N_RX], fields[:N_RX]):
        want = kp_reference.edge_diffraction(a, b - a, np.linalg.norm(b - a), g["n0"], n1, n * math.pi, f32(g["S"]),
                                             f32(R), K).field
        assert np.linalg.norm(E - want) <= rel * np.linalg.norm(want), (np.linalg.norm(E - want), want)
    assert not np.any(fields[N_RX:])


# name: (distance, dB between the meshings, error against the wedge field).
# Far out the segments of the split edge hold one line and one point on it,
# and each end between two of them is one float, so they give the edge in
# one piece to the last digits however the coordinates round; against the
# wedge field a coordinate's rounding (4 mm at 100 km) is a few per cent of
# a wavelength.
DISTANCES = {"origin": (0.0, 0.1, 1e-2), "1 km": (1e3, 0.1, 1e-2), "10 km": (1e4, 0.1, 1e-2),
             "30 km": (3e4, 0.02, 3e-2), "50 km": (5e4, 0.02, 3e-2), "100 km": (1e5, 0.02, 5e-2)}
SPLITS = {"2 cm": 0.02, "5 cm": 0.05, "20 cm": 0.2, "1 m": 1.0, "uneven 2 cm to 1 m": (0.02, 1.0)}


@pytest.mark.parametrize("sources", [1, 40])
def test_split_edge_lit_by_many_sources_equals_whole_edge(C, dr_jit, trace, sources):
    """One call with the split edge's states for each of many sources (every
    shared end met by two ends per source): each source's paths sum to what
    the whole edge gives it."""
    g = geometry("beta 60", WHERE["shared end, 3.6 km out"][1])
    segs, whole = segments(0.2, 0.0)
    srcs = [g["Q"] - (S_I + 5.0 * i) * g["di"] for i in range(sources)]

    def per_source(pieces):
        rows = [dict(edge=len(pieces) * j + i, pos=tuple(g["Q"] + a * g["e"]), dir=tuple(g["e"]), t=(0.0, length),
                     n0=tuple(g["n0"]), n1=tuple(-g["n0"]), alpha=2 * math.pi, src=tuple(S), power=1.0, prim0=-1,
                     prim1=-1)
                for j, S in enumerate(srcs) for i, (a, length) in enumerate(pieces)]
        s = build_scene(C, dr_jit, [FAR], trace)
        m = C.DfrMaterial()
        m.eta_r, m.sigma, m.mu_r, m.gain = (dr_jit.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
        m.valid = dr_jit.Bool([True])
        r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, g["rxs"]), states(C, dr_jit, rows), m,
                              options(C, k=K, wavelength=WAVELENGTH, max_paths=len(rows)))
        got = paths(r)
        fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
        source = got[:, 2] // len(pieces)
        return np.array([[fields[(got[:, 1] == i) & (source == j)].sum(axis=0) for i in range(len(g["rxs"]))]
                         for j in range(sources)])

    split, one = per_source(segs), per_source([whole])
    for j in range(sources):
        for i in range(len(g["rxs"])):
            assert np.linalg.norm(split[j, i] - one[j, i]) <= 1e-2 * np.linalg.norm(one[j, i]), \
                (j, i, db(split[j, i], one[j, i]))


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("distance", list(DISTANCES))
def test_mesh_split_edge_equals_whole_edge_far_out(C, dr_jit, trace, distance, split, route):
    """The plate's split front edge against the same plate in 2 triangles,
    on the path export and the coherent accumulation: within 0.1 dB at
    every receiver up to 10 km and 0.02 dB from 30 to 100 km, no path
    gained or lost (none where the stationary point lies beyond the edge);
    the whole edge and the split one against the half plane's wedge field
    within 1% up to 10 km, 3% at 30 and 50 km and 5% at 100 km."""
    out, tol_db, rel = DISTANCES[distance]
    g = wedge_geometry(out, 2.0, np.random.default_rng(5))
    run = MESH_ROUTES[route]
    whole = run(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0), g, 2.0)
    split_ = run(C, dr_jit, trace, wedge_mesh(g, split_points(SPLITS[split], np.random.default_rng(7)), 2.0), g, 2.0)
    assert_same_field(split_, whole, tol_db)
    for fields in (whole, split_):
        assert_wedge_field(g, 2.0, -g["n0"], fields, rel)


@pytest.mark.parametrize("split", [0.25, 0.02], ids=["25 cm", "2 cm"])
@pytest.mark.parametrize("distance", ["30 km", "50 km", "100 km"])
def test_far_split_edge_is_one_line_on_every_route(C, dr_jit, trace, distance, split):
    """The plate's front edge in 25 cm or 2 cm segments, 30 to 100 km out,
    every other record reversed. The builder hands its states over on the
    edge's line, and a route that joins them again reads the line the
    mesh's own records give (one rounding, not two): the path export of
    the builder's states equals that of the records within 1e-4 at every
    receiver. The coherent accumulation of the builder's states is within
    0.05 dB of the export (the two routes differ by 0.01 to 0.02 dB on the
    edge in one piece)."""
    g = wedge_geometry(DISTANCES[distance][0], 2.0, np.random.default_rng(5))
    mesh = wedge_mesh(g, split_points(split, np.random.default_rng(7)), 2.0)
    built, rows, count, st, o = builder_states(C, dr_jit, mesh, g, 2.0, mixed=True)
    s = built if trace == "optix" else wedge_records(C, dr_jit, trace, mesh, g)[0]
    own = [dict(r, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0) for r in rows]
    pos, d, n0, n1 = (np3(v).astype(float) for v in (st.edge_pos, st.edge_dir, st.n0, st.n_face_n))
    t0, t1 = np.array(st.edge_line_min, float), np.array(st.edge_line_max, float)
    handed = [dict(own[i], pos=tuple(pos[k]), dir=tuple(d[k]), t=(t0[k], t1[k]), n0=tuple(n0[k]), n1=tuple(n1[k]))
              for k, i in enumerate(np.array(st.edge_index))]
    mesh_paths, state_paths = (exported_rows(C, dr_jit, s, r, g, count) for r in (own, handed))
    has = np.linalg.norm(mesh_paths, axis=1) > 0
    assert has.tolist() == (np.linalg.norm(state_paths, axis=1) > 0).tolist() and has[:N_RX].all()
    gap = np.linalg.norm(state_paths - mesh_paths, axis=1)[has] / np.linalg.norm(mesh_paths, axis=1)[has]
    assert gap.max() <= 1e-4, gap.max()
    assert_same_field(accumulated_states(C, dr_jit, s, st, g, o), mesh_paths, 0.05)


def turned_geometry(Q, direction, rng):
    """The scene of wedge_geometry (at the origin) turned rigidly so that its
    edge runs along `direction`, and moved to Q."""
    g = wedge_geometry(0.0, 2.0, rng)
    d = _unit(direction)
    axis = np.cross(g["e"], d)
    turn = coh.rotation(axis, math.atan2(np.linalg.norm(axis), g["e"] @ d)) if np.linalg.norm(axis) > 0 else np.eye(3)
    out = dict(g, Q=np.asarray(Q, float) + turn @ g["Q"], S=np.asarray(Q, float) + turn @ g["S"],
               rxs=[np.asarray(Q, float) + turn @ R for R in g["rxs"]])
    for k in ("e", "n0", "x_f", "di"):
        out[k] = turn @ g[k]
    return out


# name: (the edge's direction, its segments, where its middle lies, the
# error allowed against the wedge field). Far out, the end after an end's
# true neighbour lies one segment along the edge, across each axis only the
# segment's length times the direction's component there (2 cm / sqrt(3) =
# 11.5 mm on a space diagonal), while the rounding of the coordinates is
# set by the largest of them (at 100 km, 6 mm an end): off the axes every
# end meets two. Where every coordinate is rounded to 7.8 mm, a 2 cm
# segment along a face diagonal may round to 11 mm, less than twice the
# rounding of its ends. Moved out along one axis only, the others keep
# their ends to a fraction of a millimetre, so that the end after the
# neighbour stays within the rounding (where every axis rounds to 7.8 mm,
# it mostly rounds out of it); along a face diagonal that way the builder's
# states hand one line back to the accumulation, which must keep it. With
# every fifth piece 1 mm or 4 mm long, 100 km out such a piece rounds to
# nothing or to a step of 3.9 or 7.8 mm along one or two axes, on a line
# far off the edge's, and no longer than twice the rounding of its ends
# (along (0.6, 0.8, 0) at x = 60 km, shorter than it).
SHORT_PIECES = [0.001, 0.02, 0.02, 0.02, 0.02, 0.004, 0.02, 0.02, 0.02, 0.02]
SHORT_PAIRS = [0.02, 0.004, 0.004, 0.02, 0.02, 0.02]   # two short pieces in a row
# The same pieces with the edge starting and ending in 2 cm ones (every
# 20 cm over the 40 m): a short piece at an edge's very end has no second
# neighbour and keeps its own line.
SHORT_INSIDE = [0.02, 0.02, 0.001, 0.02, 0.02, 0.02, 0.02, 0.004, 0.02, 0.02, 0.035]


def short_row(length, count):
    """Piece lengths repeating every 20 cm: `count` pieces of `length` in a
    row among 2 cm ones, the edge starting and ending in a 2 cm piece."""
    return [0.02] * 3 + [length] * count + [0.02] * 3 + [0.08 - length * count]


def one_row(length, count):
    """Piece lengths over the whole edge: 2 cm ones but for one row of
    `count` pieces of `length`, from 2 cm before the middle (where the
    stationary points lie) on, and a last one of 2 to 4 cm."""
    before = int(round((H_EDGE - 0.02) / 0.02))
    after = int((H_EDGE + 0.02 - length * count) // 0.02) - 1
    return [0.02] * before + [length] * count + [0.02] * after + [H_EDGE + 0.02 - length * count - 0.02 * after]


TURNED = {"space diagonal, 2 cm, 100 km out along x": ((1, 1, 1), 0.02, (1e5, 41.3, -17.9), 6e-2),
          "space diagonal (1, -1, 1), 2 cm, 100 km out": ((1, -1, 1), 0.02, (1e5, -88710.0, 90322.0), 6e-2),
          "space diagonal (1, -1, 1), 2 cm, 100 km out along x": ((1, -1, 1), 0.02, (1e5, 41.3, -17.9), 6e-2),
          "face diagonal, 2 cm, 100 km out": ((1, 1, 0), 0.02, (1e5, -88710.0, 90322.0), 6e-2),
          "face diagonal, 2 cm, 100 km out along x": ((1, 1, 0), 0.02, (1e5, 41.3, -17.9), 6e-2),
          "(0.6, 0.8, 0), 2 cm, y = 32,810 m": ((0.6, 0.8, 0), 0.02, (0.0, 32810.0, 0.0), 4e-2),
          "random, uneven 2 cm to 1 m, 30 km out along y": ((0.41, -0.23, 0.88), (0.02, 1.0), (-313.0, 3e4, 87.0),
                                                            3e-2),
          "along z, 1 m, 1 km out": ((0, 0, 1), 1.0, (1e3, -420.0, 260.0), 1e-2),
          "(0.987, 0.114, -0.116), 2 cm, every fifth piece 1 or 4 mm, 100 km out": ((0.987, 0.114, -0.116),
                                                                                    SHORT_PIECES,
                                                                                    (-88114.0, 74059.0, -22482.0),
                                                                                    6e-2),
          "(0.1, 0.102, 0.99), 2 cm, every fifth piece 1 or 4 mm, 100 km out": ((0.1, 0.102, 0.99), SHORT_PIECES,
                                                                                (-53086.0, -18026.0, 97519.0), 3e-2),
          "(0.6, 0.8, 0), 2 cm, every fifth piece 1 or 4 mm, 100 km out": ((0.6, 0.8, 0), SHORT_PIECES,
                                                                            (6e4, 8e4, 0.0), 6e-2),
          "(0.1, 0.102, 0.99), 2 cm, two 4 mm pieces in a row, 100 km out": ((0.1, 0.102, 0.99), SHORT_PAIRS,
                                                                             (-53086.0, -18026.0, 97519.0), 3e-2),
          # The short pieces' triangles slant along the edge: their normals,
          # tilted by the rounding of a 4 mm side, must not enter the faces.
          "(0.1, 0.102, 0.99), 2 cm, two 4 mm pieces in a row, faces 1 m aslant, 100 km out": (
              (0.1, 0.102, 0.99), SHORT_PAIRS, (-53086.0, -18026.0, 97519.0), 3e-2, dict(shear=1.0)),
          # Rows of short pieces: a piece of a row may round a little longer
          # than twice the rounding of its ends and then keeps a direction of
          # its own, and the end beyond a row lies within the rounding of the
          # end before it.
          "(0.1, 0.102, 0.99), 2 cm, four 4 mm pieces in a row, 100 km out": (
              (0.1, 0.102, 0.99), short_row(0.004, 4), (-53086.0, -18026.0, 97519.0), 3e-2),
          "random, 2 cm, four 4 mm pieces in a row, 100 km out": (
              (0.6115, 0.5210, -0.5956), short_row(0.004, 4), (83000.0, 12000.0, -30500.0), 6e-2),
          "(0.987, 0.114, -0.116), 2 cm, three 4 mm pieces in a row, 100 km out": (
              (0.987, 0.114, -0.116), short_row(0.004, 3), (-88114.0, 74059.0, -22482.0), 6e-2),
          "(0.6, 0.8, 0), 2 cm, six 4 mm pieces in a row, 100 km out": (
              (0.6, 0.8, 0), short_row(0.004, 6), (6e4, 8e4, 0.0), 6e-2),
          "space diagonal, 2 cm, 1 and 4 mm pieces among them, 100 km out along x": (
              (1, 1, 1), SHORT_INSIDE, (1e5, 41.3, -17.9), 6e-2),
          "space diagonal, 2 cm, two 1 mm pieces in a row, 100 km out along x": (
              (1, 1, 1), short_row(0.001, 2), (1e5, 41.3, -17.9), 6e-2),
          "along z, 2 cm, four 0.5 mm pieces in a row, 100 km out along x": (
              (0, 0, 1), short_row(0.0005, 4), (1e5, 41.3, -17.9), 6e-2),
          "random, 2 cm, three 0.5 mm pieces in a row, 10 km out": (
              (-0.5723, -0.8191, 0.0395), short_row(0.0005, 3), (4899.4, -8309.9, -2634.5), 1e-2),
          "random, 2 cm, four 0.5 mm pieces in a row, 10 km out": (
              (0.6115, 0.5210, -0.5956), short_row(0.0005, 4), (4899.4, -8309.9, -2634.5), 1e-2),
          "space diagonal, 2 cm, three 1 mm pieces in a row, 10 km out along x": (
              (1, 1, 1), short_row(0.001, 3), (1e4, 41.3, -17.9), 1e-2),
          "space diagonal, 2 cm, four 0.1 mm pieces in a row, 1 km out along x": (
              (1, 1, 1), short_row(0.0001, 4), (1e3, 41.3, -17.9), 1e-2),
          "face diagonal, 2 cm, three 1 mm pieces in a row, 100 km out along x": (
              (1, 1, 0), short_row(0.001, 3), (1e5, 41.3, -17.9), 6e-2),
          "face diagonal, 2 cm, four 1 cm pieces in a row, 100 km out": (
              (1, 1, 0), short_row(0.01, 4), (1e5, -88710.0, 90322.0), 6e-2),
          "along y, 2 cm, two 1 mm pieces in a row, 10 km out": (
              (0, 1, 0), short_row(0.001, 2), (4899.4, -8309.9, -2634.5), 1e-2),
          "random, 2 cm, one 0.1 mm piece, 1 km out": (
              (0.6115, 0.5210, -0.5956), short_row(0.0001, 1), (-420.0, 1e3, 260.0), 1e-2),
          # One long row of such pieces over the stationary points: it is
          # one row however many pieces it holds, and ends of its pieces
          # crowd a cell end to end (0.5 mm ones 100 km out, 62 to a cell
          # along the edge; 0.15 mm ones, several hundred), as no pile of segments
          # at one joint does.
          "space diagonal, 2 cm, a row of twenty 1 mm pieces, 100 km out along x": (
              (1, 1, 1), one_row(0.001, 20), (1e5, 41.3, -17.9), 6e-2),
          "space diagonal, 2 cm, a row of 64 4 mm pieces, 100 km out along x": (
              (1, 1, 1), one_row(0.004, 64), (1e5, 41.3, -17.9), 6e-2),
          "space diagonal, 2 cm, a row of 100 0.5 mm pieces, 100 km out along x": (
              (1, 1, 1), one_row(0.0005, 100), (1e5, 41.3, -17.9), 6e-2),
          "space diagonal, 2 cm, a row of 300 0.15 mm pieces, 100 km out along x": (
              (1, 1, 1), one_row(0.00015, 300), (1e5, 41.3, -17.9), 6e-2),
          "random, 2 cm, a row of 300 4 mm pieces, 100 km out": (
              (0.6115, 0.5210, -0.5956), one_row(0.004, 300), (83000.0, 12000.0, -30500.0), 6e-2),
          # Just past 2^16 m the rounding of a coordinate is one step where
          # the pieces' tolerance is half of two: a 4 mm or 2.5 mm piece that
          # rounds to a step along two axes (11 mm) is longer than twice the
          # rounding of its ends and keeps a direction of its own, known to
          # about a radian, and its far end lies within the rounding of the
          # end before it. Pieces of a row along an axis but for a step
          # across it (records of unit length share one float direction)
          # span nothing along it. A piece whose side along the edge rounds
          # to a step across it has triangles whose normals lie 84 degrees
          # toward the edge.
          "(0.1, 0.102, 0.99), 2 cm, a row of 2,000 2.5 mm pieces, 70 km out": (
              (0.1, 0.102, 0.99), one_row(0.0025, 2000), (70422.4, -53491.9, -46683.1), 6e-2),
          "(0.1, 0.102, 0.99), 2 cm, a row of 300 4 mm pieces, records of unit length, 75 km out": (
              (0.1, 0.102, 0.99), one_row(0.004, 300), (-56795.7, -15843.2, -74948.3), 6e-2, dict(unit=True)),
          # Short pieces whose records run against their neighbours': the
          # face order across each joint is the one before it and its own. A
          # piece's triangles, their side along the edge a radian off, have
          # normals turned as far along it, which the piece's tilt lets pass in
          # either order: its order is the one whose faces lie nearer.
          "(0.1, 0.102, 0.99), 2 cm, two 4 mm pieces in a row, every other record reversed, 100 km out": (
              (0.1, 0.102, 0.99), SHORT_PAIRS, (-53086.0, -18026.0, 97519.0), 3e-2, dict(mixed=True)),
          "random, 2 cm, seven 1 mm pieces in a row, every other record reversed, 100 km out": (
              (0.8017, 0.4972, 0.3317), short_row(0.001, 7), (49472.83317961853, 35803.407917650366, 79212.72907871591),
              6e-2, dict(mixed=True))}


@pytest.mark.parametrize("case", list(TURNED))
def test_split_edge_turned_any_way_far_out(C, dr_jit, trace, case):
    """The plate of test_mesh_split_edge_equals_whole_edge_far_out turned
    so that its edge runs along an axis, a face or space diagonal or at
    random, 1 to 100 km out, also with pieces shorter than the rounding of
    their coordinates among the 2 cm ones, alone, up to six in a row, or
    one row of 20 to 2,000 over the stationary points (their faces also
    meshed aslant, the back row 1 m along the edge from
    the front; or every other record reversed, or all of unit length). The
    split edge gives the plate in
    2 triangles within 0.02 dB at every receiver on the path export and on
    the coherent accumulation (whose builder hands the split edge over on
    one line with one pair of faces), none gained or lost; the two routes within 0.1 dB of each
    other; and both meshings within 1% of the double-precision wedge field
    1 km out, 3 to 4% 30 km out and 6% 100 km out, where every coordinate
    is rounded to 7.8 mm (the phase of a float32 receiver there)."""
    direction, split, Q, rel, *more = TURNED[case]
    opts = more[0] if more else {}
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    whole_mesh = wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0, opts.get("shear", 0.0))
    split_mesh = wedge_mesh(g, split_points(split, np.random.default_rng(7)), 2.0, opts.get("shear", 0.0))
    got = {}
    for route in ("paths", "coherent"):
        run = MESH_ROUTES[route]
        got[route] = (run(C, dr_jit, trace, whole_mesh, g, 2.0),
                      run(C, dr_jit, trace, split_mesh, g, 2.0, mixed=opts.get("mixed", False),
                          unit=opts.get("unit", False)))
        assert_same_field(got[route][1], got[route][0], 0.02)
        for fields in got[route]:
            assert_wedge_field(g, 2.0, -g["n0"], fields, rel)
    assert_same_field(got["coherent"][1], got["paths"][1], 0.1)



def end_receivers(g, rng, count):
    """`count` receivers round the edge, 4 to 15 m from it, 6 degrees or
    more off the faces and 4 off the shadow and reflection boundaries,
    their stationary points within 1 m inside either end."""
    pi_d = math.degrees(g["phi_i"])
    bounds = (pi_d + 180, 180 - pi_d, 3 * 180 - pi_d)
    allowed = [p for p in np.linspace(6, 354, 400) if min(abs(p - q) for q in bounds) > 4]
    z = np.concatenate([rng.uniform(-H_EDGE, 1 - H_EDGE, count // 2), rng.uniform(H_EDGE - 1, H_EDGE, count // 2)])
    b = g["beta"]
    out = []
    for zz in z:
        p = math.radians(allowed[rng.integers(len(allowed))])
        rho = math.cos(p) * g["x_f"] + math.sin(p) * g["n0"]
        out.append(g["Q"] + zz * g["e"] + rng.uniform(4.0, 15.0) * (math.sin(b) * rho + math.cos(b) * g["e"]))
    return out


# name: (the edge's direction, where its middle lies, the short pieces'
# length, dB allowed at receivers whose stationary points lie within 1 m
# inside the ends).
END_PIECES = {"1 mm at both ends, (0.1, 0.102, 0.99), 100 km out along x": ((0.1, 0.102, 0.99), (1e5, 41.3, -17.9),
                                                                          0.001, 0.09),
              "4 mm at both ends, (0.1, 0.102, 0.99), 100 km out along x": ((0.1, 0.102, 0.99), (1e5, 41.3, -17.9),
                                                                          0.004, 0.21),
              "4 mm at both ends, random, 10 km out": ((0.6115, 0.5210, -0.5956), (4899.4, -8309.9, -2634.5), 0.004,
                                                       0.002)}


@pytest.mark.parametrize("case", list(END_PIECES))
def test_short_piece_at_an_edge_end_keeps_its_own_line(C, dr_jit, trace, case):
    """The plate of test_split_edge_turned_any_way_far_out in 2 cm pieces
    and, at both ends of its edge, a piece shorter than the rounding of its
    coordinates: with no second neighbour no run carries it, and it
    diffracts on its own float32 line. On the path export, 200 receivers
    whose stationary points lie within 1 m inside the ends stay within the
    case's allowance of the plate in 2 triangles (none lost), and the
    table's receivers, whose stationary points lie near the middle, within
    0.02 dB, none gained."""
    direction, Q, length, tol_db = END_PIECES[case]
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    ts = np.concatenate([[-H_EDGE], np.linspace(length - H_EDGE, H_EDGE - length, int(round((2 * H_EDGE - 0.04) / 0.02)) + 1),
                         [H_EDGE]])
    near_ends = dict(g, rxs=end_receivers(g, np.random.default_rng(3), 200))
    for receivers, allowed in ((near_ends, tol_db), (g, 0.02)):
        whole = mesh_exported(C, dr_jit, trace, wedge_mesh(receivers, np.array([-H_EDGE, H_EDGE]), 2.0), receivers, 2.0)
        split = mesh_exported(C, dr_jit, trace, wedge_mesh(receivers, ts, 2.0), receivers, 2.0)
        assert_same_field(split, whole, allowed)


def phase_deg(a, b):
    """Per receiver, the phase of field a against field b, degrees."""
    return np.degrees(np.angle(np.sum(np.conj(b) * a, axis=-1)))


# name: (the edge's direction, where its middle lies, the rows' piece
# length and count). 100 km out a row of 1 mm pieces rounds to steps of 7.8
# mm along one axis or two, or to nothing.
PHASE_ROWS = {"(0.1, 0.102, 0.99), four 1 mm pieces in a row, 100 km out": ((0.1, 0.102, 0.99),
                                                                           (-53086.0, -18026.0, 97519.0), 0.001, 4),
              "space diagonal, seven 1 mm pieces in a row, 100 km out along x": ((1, 1, 1), (1e5, 41.3, -17.9), 0.001, 7),
              "random, seven 1 mm pieces in a row, 10 km out": ((0.6115, 0.5210, -0.5956), (4899.4, -8309.9, -2634.5),
                                                                0.001, 7)}


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("case", list(PHASE_ROWS))
def test_rows_of_short_pieces_keep_the_phase_of_the_edge_in_one_piece(C, dr_jit, trace, case, route):
    """The plate of test_split_edge_turned_any_way_far_out with a row of
    four or seven 1 mm pieces every 20 cm, 10 and 100 km out: carried by
    their runs, they leave every receiver within 0.02 dB and 0.1 degree of
    the plate in 2 triangles, as an even split does (0.07 degree at the
    worst of a probe along 12 directions at 6 places 100 km out, the same
    with and without the rows)."""
    direction, Q, length, count = PHASE_ROWS[case]
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    run = MESH_ROUTES[route]
    whole = run(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0), g, 2.0)
    split = run(C, dr_jit, trace, wedge_mesh(g, split_points(short_row(length, count), None), 2.0), g, 2.0)
    assert_same_field(split, whole, 0.02)
    turn = np.abs(phase_deg(split[:N_RX], whole[:N_RX])).max()
    assert turn <= 0.1, turn


# name: (the edge's direction, where its middle lies, the pieces' length,
# how many in a row at each end, the dB allowed, and the phase of the worst
# receiver against the plate in 2 triangles, degrees: (at least, at most),
# as measured).
END_ROWS = {"space diagonal, one 1 mm piece at each end, 100 km out along y": ((1, 1, 1), (41.3, 99982.1, 8.2), 0.001,
                                                                               1, 0.03, (3.7, 4.1)),
            "space diagonal, four 1 mm pieces at each end, 100 km out along y": ((1, 1, 1), (41.3, 99982.1, 8.2),
                                                                                 0.001, 4, 0.08, (4.2, 4.7)),
            "space diagonal, seven 1 mm pieces at each end, 100 km out along y": ((1, 1, 1), (41.3, 99982.1, 8.2),
                                                                                  0.001, 7, 0.1, (4.9, 5.4)),
            "space diagonal, in 2 cm pieces only, 100 km out along y": ((1, 1, 1), (41.3, 99982.1, 8.2), 0.02, 0,
                                                                         0.02, (0.0, 0.1)),
            "space diagonal, seven 1 mm pieces at each end, 10 km out along y": ((1, 1, 1), (41.3, 9982.1, 8.2),
                                                                                 0.001, 7, 0.02, (0.0, 0.1)),
            # A metre of such pieces at each end: the pieces that round
            # to a step along x (every 7.8 mm along it, 83 km out) meet end
            # to end within the rounding and join the run, at ties of the
            # rounding read in space; the rest keep their own lines.
            "space diagonal, 1,000 1 mm pieces at each end, 83 km out": ((1, 1, 1), (83000.0, 12000.0, -30500.0),
                                                                        0.001, 1000, 4.9, (3.7, 4.2))}


@pytest.mark.parametrize("case", list(END_ROWS))
def test_rows_of_short_pieces_at_an_edge_end_turn_the_phase(C, dr_jit, trace, case):
    """The plate in 2 cm pieces with a row of 1 mm pieces at both ends of
    its edge: 100 km out, with no second neighbour, no run carries them and
    each diffracts on its own float32 line. 200 receivers whose stationary
    points lie within 1 m inside the ends (path export) are off the plate
    in 2 triangles by degrees of phase, more for longer rows, and by less
    than 0.1 dB (rows of 1,000 filling that metre: by up to 4.9 dB); the
    2 cm pieces alone, and 10 km out the same rows (which join the run
    there), by less than 0.1 degree. None gained or lost."""
    direction, Q, length, count, allowed, (least, most) = END_ROWS[case]
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    inner = np.linspace(count * length - H_EDGE, H_EDGE - count * length,
                        int(round((2 * H_EDGE - 2 * count * length) / 0.02)) + 1)
    ts = np.concatenate([-H_EDGE + length * np.arange(count), inner, H_EDGE - length * np.arange(count)[::-1]])
    g = dict(g, rxs=end_receivers(g, np.random.default_rng(3), 200))
    whole = mesh_exported(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0), g, 2.0)
    split = mesh_exported(C, dr_jit, trace, wedge_mesh(g, ts, 2.0), g, 2.0)
    assert_same_field(split, whole, allowed)
    turn = np.abs(phase_deg(split, whole)).max()
    assert least <= turn <= most, turn


# name: (the edge's direction, where its middle lies, the worst receiver
# against the plate in 2 triangles, dB: (at least, at most) as measured,
# paths gained beyond the edge's ends). A 4 m edge in 10,000 pieces of
# 0.4 mm, each between its two float32 vertices.
SPLIT_THROUGHOUT = {"(0.6115, 0.5210, -0.5956), 10 km out": ((0.6115, 0.5210, -0.5956), (4899.4, -8309.9, -2634.5),
                                                            (0.0, 0.02), 0),
                    "(0.1, 0.102, 0.99), 10 km out along x": ((0.1, 0.102, 0.99), (1e4, 41.3, -17.9), (7.5, 7.9), 1)}


@pytest.mark.parametrize("case", list(SPLIT_THROUGHOUT))
def test_edge_split_throughout_into_pieces_shorter_than_the_rounding(C, dr_jit, trace, case):
    """The plate's edge, 4 m long, split throughout into 0.4 mm pieces 10 km
    out (path export). Where some of them round longer than twice the
    rounding of their ends (a direction of their own, known to a radian),
    the runs between those carry the rest: the plate in 2 triangles within
    0.02 dB, none gained or lost. 10 km out along x, the edge along (0.1,
    0.102, 0.99), none does (x rounds to steps of 0.98 mm, y and z to
    micrometres): no run carries them, each diffracts on its own float32
    line, the case's figure off the plate in 2 triangles and a path gained
    beyond the ends."""
    direction, Q, (least, most), gained = SPLIT_THROUGHOUT[case]
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    whole = mesh_exported(C, dr_jit, trace, wedge_mesh(g, np.array([-2.0, 2.0]), 2.0), g, 2.0)
    split = mesh_exported(C, dr_jit, trace, wedge_mesh(g, np.linspace(-2.0, 2.0, 10001), 2.0), g, 2.0)
    has, wants = np.linalg.norm(split, axis=1) > 0, np.linalg.norm(whole, axis=1) > 0
    assert not (wants & ~has).any() and (has & ~wants).sum() == gained
    worst = max(abs(db(a, b)) for a, b in zip(split[wants], whole[wants]))
    assert least <= worst <= most, worst


def hand_filled(g, ts, vertex_ends):
    """State rows of the edge's pieces [ts[i], ts[i + 1]] along Q + t e as a
    user may fill them by hand: each piece's start rounded to float32, the
    direction and length in double precision; or (`vertex_ends`) from the
    two float32 vertices, as Scene.edge_info gives them (the start, the end
    minus the start, its length). No faces named."""
    f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731
    rows = []
    for i, (a, b) in enumerate(zip(ts[:-1], ts[1:])):
        p, q = f32(g["Q"] + a * g["e"]), f32(g["Q"] + b * g["e"])
        d, t = (q - p, np.linalg.norm(q - p)) if vertex_ends else (g["e"], b - a)
        rows.append(dict(edge=i, pos=tuple(p), dir=tuple(d), t=(0.0, float(t)), n0=tuple(g["n0"]), n1=tuple(-g["n0"]),
                         prim0=-1, prim1=-1, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0))
    return rows


# name: (the edge's direction, where its middle lies, the short pieces'
# length, dB allowed for records filled by hand)
HAND_FILLED = {"1 mm pieces, 100 km out": ((0.6115, 0.5210, -0.5956), (-73517.6, -44168.9, 51422.4), 0.001, 0.053),
               "4 mm pieces, 100 km out": ((0.6115, 0.5210, -0.5956), (-73517.6, -44168.9, 51422.4), 0.004, 0.25),
               "1 mm pieces, 10 km out along x": ((1, 1, 1), (1e4, 41.3, -17.9), 0.001, 0.04)}


@pytest.mark.parametrize("case", list(HAND_FILLED))
def test_records_filled_by_hand_with_pieces_shorter_than_the_rounding(C, dr_jit, trace, case):
    """The plate's edge in 2 cm pieces, a shorter one every 20 cm, as
    states filled by hand (each piece's own rounded start, a direction and
    length in double precision, no faces named), against the edge as one
    such state: the short pieces' ends do not meet their neighbours', no
    run carries them, and each adds its stretch a second time on a line of
    its own beside the run, within the case's allowance, no path gained or
    lost. The same pieces from their float32 vertices (what to hand over
    instead) give the edge in one piece within 0.02 dB."""
    direction, Q, length, tol_db = HAND_FILLED[case]
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    ts = split_points(short_row(length, 1), None)
    s = build_scene(C, dr_jit, [FAR], trace)
    for vertex_ends, allowed in ((False, tol_db), (True, 0.02)):
        whole = exported_rows(C, dr_jit, s, hand_filled(g, np.array([-H_EDGE, H_EDGE]), vertex_ends), g, 1)
        split = exported_rows(C, dr_jit, s, hand_filled(g, ts, vertex_ends), g, 1)
        assert_same_field(split, whole, allowed)


# name: (the edge's direction, where its middle lies, the other wedge's n,
# how far from Q the vertices that get one of its edges lie, the plate's
# split). Far out a 9 mm edge's direction is known only to about a radian
# and its two ends to the rounding of the vertex they start at, so that
# read from either end it may pass for the plate's edge running on, or for
# a segment standing between the plate's two segments there; of the same
# wedge angle, its faces pass too. Where the plate has pieces shorter than
# that rounding (SHORT_PIECES), the 9 mm edges at the two ends of such a
# piece reach within the rounding of each other's far ends.
SHORT_EDGES = {"one 9 mm edge, random direction, 100 km out": ((0.41, -0.23, 0.88), (1e5, -88710.0, 90322.0),
                                                               2.0, 0.015, 0.02),
               "one 9 mm edge, space diagonal, 100 km out along x": ((1, 1, 1), (1e5, 41.3, -17.9), 2.0, 0.015, 0.02),
               "9 mm corner edges at 61 vertices, space diagonal, 100 km out along x": ((1, 1, 1),
                                                                                     (1e5, 41.3, -17.9), 1.5, 0.6,
                                                                                     0.02),
               "9 mm plate edges at 72 vertices of short pieces too, (0.6, 0.8, 0), 100 km out": ((0.6, 0.8, 0),
                                                                                             (6e4, 8e4, 0.0), 2.0,
                                                                                             0.6, SHORT_PIECES),
               # Each vertex inside the row is a way off it: a row tried from
               # its end for each, and the row's own.
               "9 mm plate edges at 19 vertices inside a row of twenty 1 mm pieces, space diagonal, 100 km out": (
                   (1, 1, 1), (1e5, 41.3, -17.9), 2.0, 0.0095, one_row(0.001, 20), -0.01)}


@pytest.mark.parametrize("case", list(SHORT_EDGES))
def test_short_edges_at_vertices_leave_the_split_edge_as_it_is(C, dr_jit, trace, case):
    """The plate of test_split_edge_turned_any_way_far_out split every
    2 cm (also with shorter pieces among them, or a row of them), 100 km
    out, and at
    vertices near the stationary points the 9 mm edge of another wedge
    (same source) running off across the plate (within `radius` of the
    point `around` along the edge from the middle): the plate's own exported
    paths give the plate in 2 triangles within 0.02 dB and the
    double-precision wedge field within 6%, whatever the short edges'
    states add of their own."""
    direction, Q, n, radius, split, *around = SHORT_EDGES[case]
    centre = around[0] if around else 0.0
    g = turned_geometry(Q, direction, np.random.default_rng(5))
    s, rows, count = wedge_records(C, dr_jit, trace, wedge_mesh(g, split_points(split, np.random.default_rng(7)), 2.0),
                                   g)
    own = [dict(r, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0) for r in rows]
    u = _unit(g["x_f"] + 0.3 * g["n0"])
    side = _unit(np.cross(u, g["e"]))
    short = [dict(r, edge=10 ** 6 + k, dir=tuple(u), t=(0.0, 0.009), n0=tuple(side), n1=tuple(-side), alpha=n * math.pi,
                  prim0=-1, prim1=-1)
             for k, r in enumerate(own) if np.linalg.norm(np.asarray(r["pos"]) - g["Q"] - centre * g["e"]) < radius]
    assert short
    st = own + short
    r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, g["rxs"]), states(C, dr_jit, st),
                          face_material(C, dr_jit, count, False),
                          options(C, k=K, wavelength=WAVELENGTH, max_paths=len(st)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    plate = got[:, 2] < 10 ** 6
    with_short = np.array([fields[(got[:, 1] == i) & plate].sum(axis=0) for i in range(len(g["rxs"]))])
    assert_same_field(with_short, mesh_exported(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0), g,
                                                2.0), 0.02)
    assert_wedge_field(g, 2.0, -g["n0"], with_short, 6e-2)

def far_point_fields(C, L, trace, route, g, point, stretches, rxs):
    """The field per receiver of states that all keep the point `point` of
    the edge's line (float32) and their stretches of it measured from
    there: on the path export (states as given), or on the coherent
    accumulation with the search over the builder's states of such records."""
    P = np.asarray(point, np.float32).astype(np.float64)
    ts = [(float(np.float32(a)), float(np.float32(b))) for a, b in stretches]
    if route == "paths":
        rows = [dict(edge=i, pos=tuple(P), dir=tuple(g["e"]), t=t, n0=tuple(g["n0"]), n1=tuple(-g["n0"]),
                     alpha=2 * math.pi, src=tuple(g["S"]), power=1.0, prim0=-1, prim1=-1) for i, t in enumerate(ts)]
        return exported_rows(C, L, build_scene(C, L, [FAR], trace), rows, dict(rxs=rxs), 1)
    edges = tb.edge_record(C, L, [dict(pos=tuple(P), dir=tuple(g["e"]), n0=tuple(g["n0"]), nn=tuple(-g["n0"]),
                                       wedge=2.0, min=a, max=b) for a, b in ts])
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA)
    st = coh.scene(C, L, "optix").build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]),
                                                               tb.material(C, L, [1], [0], [1], [1], [False]), o)
    assert st.count == len(ts)
    return accumulated_states(C, L, coh.scene(C, L, trace), st, dict(rxs=rxs), o)


# name: (the edge's direction, where its middle lies, how far back along
# the edge the states' point lies). The first end of the edge the states
# give is no float32 point: rounded, it moves along the edge by 1 to 2 mm,
# on the space diagonals 117 km out only along it (the rounded end still
# lies on the edge's line; the line is then put through it), off the
# diagonals across it too (by 3 mm: the line through the rounded end would
# miss the states' own line, which their common point holds).
FAR_POINTS = {"space diagonal, 117 km out, point 777.77 m back": ((1, 1, 1), (7e4, -8e4, 5e4), 777.77),
              "space diagonal (1, -1, 1), 117 km out, point 777.77 m back": ((1, -1, 1), (7e4, -8e4, 5e4), 777.77),
              "turned, 100 km out, point 777.77 m back": ((0.3, -0.5, 0.8), (1e5, 2e3, -3e3), 777.77),
              "turned, 120 km out, point 1000.3 m back": ((0.3, -0.5, 0.8), (1.2e5, 1e4, 300.0), 1000.3)}
FAR_POINT_ROUTES = [(case, "paths") for case in FAR_POINTS] + [(case, "coherent") for case in list(FAR_POINTS)[:2]]


@pytest.mark.parametrize("case, route", FAR_POINT_ROUTES)
def test_states_far_from_their_segments_keep_the_edge_ends(C, dr_jit, trace, case, route):
    """A 2 m edge 100 to 120 km out in eight 25 cm segments, handed over as
    states whose point lies 777.77 or 1000.3 m back along the edge (each
    holding its stretch as parameters from there), against the same edge
    as one such state; receivers 6 m from the edge whose stationary points
    lie 0.5 to 4 cm either side of either end, where the field steps over a
    few centimetres, so that a millimetre moves it. Within 0.05 dB at every
    receiver on the path export and, where the rounded first end stays on
    the states' line, on the coherent accumulation of the builder's states
    of such records (whose own points, rounded each, leave the builder's
    line by their rounding)."""
    direction, middle, back = FAR_POINTS[case]
    g = turned_geometry(middle, direction, np.random.default_rng(5))
    rho_hat = lambda p: math.cos(p) * g["x_f"] + math.sin(p) * g["n0"]  # noqa: E731
    point = np.asarray(g["Q"] - (back + 1.0) * g["e"], np.float32).astype(np.float64)
    ts = back + np.linspace(0.0, 2.0, 9)
    # The ends as the states give them, and how far rounding the first moves it.
    e32 = np.asarray(g["e"], np.float32).astype(np.float64)
    ends = [point + float(np.float32(t)) * e32 / np.linalg.norm(e32) for t in (ts[0], ts[-1])]
    assert abs((np.asarray(ends[0], np.float32) - ends[0]) @ g["e"]) > 1e-3
    b = g["beta"]
    rxs = [np.asarray(end + dz * g["e"] + 6.0 * (math.sin(b) * rho_hat(p) + math.cos(b) * g["e"]), np.float32)
           for end in ends for dz in (-0.04, -0.02, -0.005, 0.005, 0.02, 0.04)
           for p in np.radians([30.0, 100.0, 170.0, 230.0, 330.0])]
    split = far_point_fields(C, dr_jit, trace, route, g, point, list(zip(ts[:-1], ts[1:])), rxs)
    whole = far_point_fields(C, dr_jit, trace, route, g, point, [(ts[0], ts[-1])], rxs)
    assert np.all(np.linalg.norm(whole, axis=1) > 0)
    assert_same_field(split, whole, 0.05)


@pytest.mark.parametrize("split", [0.25, 0.02], ids=["25 cm", "2 cm"])
def test_sampled_states_of_a_far_split_edge_add_at_one_phase(C, dr_jit, trace, split):
    """The coherent accumulation over sampled states adds each state's
    amplitude at the phase of the path through the stationary point of its
    edge's line: the segments of the plate's edge split 100 km out, every
    other one counted apart (prefix depth 1), give two sums of one phase
    (within 1e-5 rad), each of every segment, at every receiver."""
    g = wedge_geometry(1e5, 2.0, np.random.default_rng(5))
    s, rows, count = wedge_records(C, dr_jit, trace, wedge_mesh(g, split_points(split, np.random.default_rng(7)), 2.0),
                                   g)
    st = states(C, dr_jit, [dict(r, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0) for r in rows])
    n = len(rows)
    st.wi = st.d0 = vec3(dr_jit, [(0.0, 0.0, 1.0)] * n)
    st.prefix_depth = dr_jit.Int([i % 2 for i in range(n)])
    o = coh.options(C, k=K, wavelength=WAVELENGTH, select_diffraction_point=True)
    for R in g["rxs"][:N_RX]:
        r = s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                        face_material(C, dr_jit, count, False), o)
        assert int(r.direct_count[0]) + int(r.multi_count[0]) == n
        a, b = coh.cplx(r.direct_field_x)[0], coh.cplx(r.multi_field_x)[0]
        assert abs(np.angle(a / b)) <= 1e-5, np.angle(a / b)


def test_builder_states_keep_points_of_their_own(C, dr_jit):
    """Without the search a state diffracts at its own point: the builder's
    states of the plate's edge in 25 cm segments, 1 km out, put on the
    edge's line, each keep a point of their own segment and give what the
    same states back on their own segments' lines give, within 0.2% at
    every receiver round the edge."""
    g = wedge_geometry(1e3, 2.0, np.random.default_rng(5))
    mesh = wedge_mesh(g, split_points(0.25, np.random.default_rng(7)), 2.0)
    on_line = mesh_accumulated(C, dr_jit, "optix", mesh, g, 2.0, search=False)
    own = mesh_accumulated(C, dr_jit, "optix", mesh, g, 2.0, own_lines=True, search=False)
    gap = (np.linalg.norm(on_line - own, axis=1) / np.linalg.norm(own, axis=1))[:N_RX]
    assert gap.max() <= 2e-3, gap.max()


@pytest.mark.parametrize("route", list(MESH_ROUTES))
@pytest.mark.parametrize("concrete", [False, True], ids=["PEC", "concrete"])
@pytest.mark.parametrize("meshing", ["0.5 m grid", "irregular 2 cm to 1 m"])
def test_mesh_corner_however_meshed(C, dr_jit, trace, meshing, concrete, route):
    """A right-angled building corner 1 km out, rotated: the 0.5 m grid and
    the irregular meshing within 0.1 dB of the 2-triangle faces, on the
    path export and the coherent accumulation (of the builder's states, and
    of states each on its own segment's line); on conductors the
    2-triangle corner within 1% of the double-precision wedge field."""
    g = wedge_geometry(1e3, 1.5, np.random.default_rng(11))
    run = MESH_ROUTES[route]
    whole = run(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 1.5), g, 1.5, concrete)
    ts = split_points(0.5 if meshing == "0.5 m grid" else (0.02, 1.0), np.random.default_rng(3))
    meshed = run(C, dr_jit, trace, wedge_mesh(g, ts, 1.5), g, 1.5, concrete)
    assert_same_field(meshed, whole)
    if not concrete:
        assert_wedge_field(g, 1.5, -g["x_f"], whole)


def two_segments(g, bend=0.0, twist=0.0):
    """A plate edge in two 20 m segments meeting at Q: the second bent by
    `bend` (radians, in the plate's plane) and its face turned by `twist`
    about it."""
    e, x_f, n0 = g["e"], g["x_f"], g["n0"]
    e2 = math.cos(bend) * e + math.sin(bend) * x_f
    x2 = np.cross(n0, e2)
    x2 = math.cos(twist) * x2 + math.sin(twist) * np.cross(e2, x2)
    A, M = g["Q"] - H_EDGE * e, g["Q"]
    B = M + H_EDGE * e2
    verts = [A, M, B, A + WIDTH * x_f, M + WIDTH * x_f, M + WIDTH * x2, B + WIDTH * x2]
    return np.array(verts), [(0, 1, 4), (0, 4, 3), (1, 2, 6), (1, 6, 5)]


# name: (bend, twist, the second segment's source moved by this, metres,
#        the normals leaning along the edge by this, radians, either way)
NOT_ONE_EDGE = {"bent by 1 mrad": (1e-3, 0.0, 0.0, 0.0), "faces turned by 0.2 rad": (0.0, 0.2, 0.0, 0.0),
                "faces turned by 0.2 rad, normals leaning 0.2 rad along the edge either way": (0.0, 0.2, 0.0, 0.2),
                "lit from another source": (0.0, 0.0, 1.0, 0.0)}


@pytest.mark.parametrize("case", list(NOT_ONE_EDGE))
def test_segments_of_different_edges_keep_their_own_lines(C, dr_jit, trace, case):
    """Two segments 1 km out sharing an end but not one straight edge lit
    by one source: exported together, each diffracts as it does alone.
    Normals handed over leaning along the edge do not make faces turned
    apart one edge: only a segment's own rounding turns its faces so."""
    bend, twist, moved, lean = NOT_ONE_EDGE[case]
    g = wedge_geometry(1e3, 2.0, np.random.default_rng(5))
    s, rows, count = wedge_records(C, dr_jit, trace, two_segments(g, bend, twist), g)
    assert len(rows) == 2
    rows = [dict(r, **{k: tuple(math.cos(a) * np.asarray(r[k]) + math.sin(a) * g["e"]) for k in ("n0", "n1")})
            for r, a in zip(rows, (-lean, lean))]
    st = [dict(r, alpha=2 * math.pi, src=tuple(g["S"] + i * moved * g["n0"]), power=1.0) for i, r in enumerate(rows)]
    both = exported_rows(C, dr_jit, s, st, g, count)
    alone = sum(exported_rows(C, dr_jit, s, [r], g, count) for r in st)
    assert np.linalg.norm(both[:N_RX]) > 0
    assert np.allclose(both, alone, rtol=1e-6, atol=0)


def grazing_geometry(distance, n, rng):
    """The 60-degree case moved `distance` out with N_RX receivers 4 to 15 m
    from the edge, each 0.5 to 6 degrees off one of the two faces (the two
    faces in turn), their stationary points spread over a metre."""
    g = wedge_geometry(distance, n, rng)
    rho_hat = lambda p: math.cos(p) * g["x_f"] + math.sin(p) * g["n0"]  # noqa: E731
    off = np.radians(np.linspace(0.5, 6.0, N_RX))
    g["phis"] = [o if i % 2 == 0 else n * math.pi - o for i, o in enumerate(off)]
    z, rho, b = rng.uniform(-0.5, 0.5, N_RX), rng.uniform(4.0, 15.0, N_RX), g["beta"]
    g["rxs"] = [g["Q"] + zz * g["e"] + r * (math.sin(b) * rho_hat(p) + math.cos(b) * g["e"])
                for p, zz, r in zip(g["phis"], z, rho)]
    return g


GRAZING_ROUTES = {"paths": mesh_exported, "paths, faceless states": functools.partial(mesh_exported, faceless=True),
                  "coherent": mesh_accumulated}


@pytest.mark.parametrize("route", list(GRAZING_ROUTES))
@pytest.mark.parametrize("split", ["2 cm", "20 cm", "uneven 2 cm to 1 m"])
@pytest.mark.parametrize("distance", ["1 km", "10 km"])
@pytest.mark.parametrize("n", [2.0, 1.5], ids=["plate", "corner"])
def test_mesh_split_edge_near_grazing(C, dr_jit, trace, n, distance, split, route):
    """Receivers 0.5 to 6 degrees off either face, where a leg from at or
    near the end two segments share skims the faces of the segments ahead
    within the rounding of their corners: the split edge within 0.1 dB of
    the whole edge at every receiver, none gained or lost; the whole edge
    within 1% of the wedge field."""
    out, tol_db, rel = DISTANCES[distance]
    g = grazing_geometry(out, n, np.random.default_rng(13))
    run = GRAZING_ROUTES[route]
    whole = run(C, dr_jit, trace, wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), n), g, n)
    split_ = run(C, dr_jit, trace, wedge_mesh(g, split_points(SPLITS[split], np.random.default_rng(7)), n), g, n)
    assert_same_field(split_, whole, tol_db)
    n1 = -g["n0"] if n == 2.0 else -g["x_f"]
    assert_wedge_field(g, n, n1, whole, rel)


# ---------------------------------------------------------------- either end skimming
# Legs from points of a split edge skimming its faces, from the receiver's
# end or the source's, at incidences from 30 to 90 degrees, over face meshes
# of either kind: a strip (two triangles a segment, one touching the edge
# at a vertex only) or a fan (a triangle a segment, all meeting at one
# corner far behind the edge). A leg at a small angle to a face runs over
# the faces of the segments around its point within the rounding of their
# corners for that rounding over the sine of the angle, along the edge as
# far as it leans that way, either way: tens of 2 cm segments 10 km out.

SKEW = _unit((0.3, -0.5, 0.8))


def face_fan(k, apex, flip):
    """Triangles of a face between the k edge vertices and vertex `apex`,
    one a segment, wound as face_strip's."""
    return [(i, i + 1, apex) if not flip else (i, apex, i + 1) for i in range(k - 1)]


def faces_mesh(g, ts, n, kind, shear=0.0):
    """The plate or corner of wedge_mesh, its faces a strip (wedge_mesh,
    its back rows `shear` along the edge) or a fan, the fan's corner WIDTH
    behind the middle of the edge ("fan") or behind its end ("end fan")."""
    if kind == "strip":
        return wedge_mesh(g, ts, n, shear)
    front, k = g["Q"] + np.outer(ts, g["e"]), len(ts)
    corner = g["Q"] + (H_EDGE * g["e"] if kind == "end fan" else 0.0)
    blocks, faces = [front, [corner + WIDTH * g["x_f"]]], face_fan(k, k, False)
    if n == 1.5:
        blocks.append([corner - WIDTH * g["n0"]])
        faces += face_fan(k, k + 1, True)
    return np.concatenate(blocks), faces


def skimming_geometry(distance, n, beta_d, end, angle, rng):
    """The skew edge at incidence beta_d moved `distance` out. The
    receivers' end skimming: the source 120 degrees (plate) or 100 degrees
    (corner) round from face 0, N_RX receivers 4 to 15 m from the edge, each
    0.3 to 6 degrees off one of the two faces (the two in turn). The
    source's end: the source `angle` degrees off face 0 or face n and N_RX
    receivers round the edge, 6 degrees or more off the faces and 4 off the
    shadow and reflection boundaries. The stationary points spread over a
    metre."""
    e, beta = SKEW, math.radians(beta_d)
    if end == "receivers":
        phi_i = math.radians(120.0 if n == 2.0 else 100.0)
    else:
        phi_i = math.radians(angle if end == "source, face 0" else n * 180.0 - angle)
    x_f, n0 = half_plane_frame(e, np.cross(e, (1, 0, 0)), phi_i)
    rho_hat = lambda p: math.cos(p) * x_f + math.sin(p) * n0  # noqa: E731
    di = -math.sin(beta) * rho_hat(phi_i) + math.cos(beta) * e
    Q = CASE_Q + (distance * OUT - CASE_Q)
    if end == "receivers":
        off = np.radians(np.linspace(0.3, 6.0, N_RX))
        phis = [o if i % 2 == 0 else n * math.pi - o for i, o in enumerate(off)]
    else:
        pi_d = math.degrees(phi_i)
        bounds = (pi_d + 180, 180 - pi_d, (2 * n - 1) * 180 - pi_d)
        allowed = [p for p in np.linspace(6, n * 180 - 6, 400) if min(abs(p - b) for b in bounds) > 4]
        phis = [math.radians(allowed[i]) for i in np.linspace(0, len(allowed) - 1, N_RX).astype(int)]
    z, rho = rng.uniform(-0.5, 0.5, N_RX), rng.uniform(4.0, 15.0, N_RX)
    rxs = [Q + zz * e + r * (math.sin(beta) * rho_hat(p) + math.cos(beta) * e) for p, zz, r in zip(phis, z, rho)]
    return dict(Q=Q, e=e, n0=n0, x_f=x_f, S=Q - S_I * di, di=di, beta=beta, phi_i=phi_i, phis=phis, rxs=rxs)


# name: (distance, n, beta, which end skims, its angle to the face (degrees), segments, face mesh)
SKIMMING = {
    "receivers, beta 30, plate 10 km, 2 cm strip": (1e4, 2.0, 30, "receivers", None, 0.02, "strip"),
    "receivers, beta 30, corner 10 km, 2 cm fan": (1e4, 1.5, 30, "receivers", None, 0.02, "fan"),
    "receivers, beta 45, corner 10 km, 2 cm strip": (1e4, 1.5, 45, "receivers", None, 0.02, "strip"),
    "receivers, beta 90, plate 1 km, 25 cm strip": (1e3, 2.0, 90, "receivers", None, 0.25, "strip"),
    "receivers, beta 90, corner 10 km, 25 cm strip": (1e4, 1.5, 90, "receivers", None, 0.25, "strip"),
    "source 0.3 deg, beta 30, plate 1 km, 2 cm strip": (1e3, 2.0, 30, "source, face 0", 0.3, 0.02, "strip"),
    "source 0.3 deg, beta 45, plate 10 km, 2 cm fan": (1e4, 2.0, 45, "source, face 0", 0.3, 0.02, "fan"),
    "source 0.3 deg off face n, beta 60, corner 10 km, 2 cm strip": (1e4, 1.5, 60, "source, face n", 0.3, 0.02,
                                                                     "strip"),
    "source 0.5 deg, beta 90, plate 10 km, 2 cm strip": (1e4, 2.0, 90, "source, face 0", 0.5, 0.02, "strip"),
}


def skimming_field(C, L, trace, case, route, ts):
    distance, n, beta, end, angle, _, kind = SKIMMING[case]
    g = skimming_geometry(distance, n, beta, end, angle, np.random.default_rng(13))
    return g, GRAZING_ROUTES[route](C, L, trace, faces_mesh(g, ts, n, kind), g, n)


@pytest.mark.parametrize("route", list(GRAZING_ROUTES))
@pytest.mark.parametrize("case", list(SKIMMING))
def test_split_edge_skimmed_from_either_end(C, dr_jit, trace, case, route):
    """Legs 0.3 to 6 degrees off a face from either end, beta 30 to 90,
    strip or fan faces, 1 and 10 km out: the split edge within 0.1 dB of
    the whole edge at every receiver, none gained or lost; the whole edge
    within 1% of the wedge field."""
    n, split = SKIMMING[case][1], SKIMMING[case][5]
    g, whole = skimming_field(C, dr_jit, trace, case, route, np.array([-H_EDGE, H_EDGE]))
    _, split_ = skimming_field(C, dr_jit, trace, case, route, split_points(split, np.random.default_rng(7)))
    assert_same_field(split_, whole)
    assert_wedge_field(g, n, -g["n0"] if n == 2.0 else -g["x_f"], whole)


# name: (n, beta, which end skims, its angle to the face (degrees), segments, face mesh), 100 km out
FAR_SKIMMING = {"receivers, beta 30, plate, 25 cm strip": (2.0, 30, "receivers", None, 0.25, "strip"),
                "source 0.3 deg, beta 60, corner, 25 cm strip": (1.5, 60, "source, face 0", 0.3, 0.25, "strip"),
                "source 0.3 deg, beta 30, corner, 25 cm fan": (1.5, 30, "source, face 0", 0.3, 0.25, "fan"),
                "source 0.3 deg, beta 30, plate, 2 cm strip": (2.0, 30, "source, face 0", 0.3, 0.02, "strip")}


@pytest.mark.parametrize("case", list(FAR_SKIMMING))
def test_split_edge_skimmed_100_km_out(C, dr_jit, trace, case):
    """100 km out, where a coordinate's rounding is 4 mm: the edge split in
    25 cm or 2 cm segments, skimmed from either end (a leg 0.3 degrees off
    the face runs within the rounding of the faces for metres, over a fan's
    faces of segments metres along the edge), within 1 dB
    of the wedge field at every receiver on both routes, the routes within
    0.5 dB of each other."""
    n, beta, end, angle, split, kind = FAR_SKIMMING[case]
    g = skimming_geometry(1e5, n, beta, end, angle, np.random.default_rng(13))
    mesh = faces_mesh(g, split_points(split, np.random.default_rng(7)), n, kind)
    got = {route: MESH_ROUTES[route](C, dr_jit, trace, mesh, g, n) for route in ("paths", "coherent")}
    f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731
    a, b = f32(g["Q"] - H_EDGE * g["e"]), f32(g["Q"] + H_EDGE * g["e"])
    n1 = -g["n0"] if n == 2.0 else -g["x_f"]
    want = np.array([kp_reference.edge_diffraction(a, b - a, np.linalg.norm(b - a), g["n0"], n1, n * math.pi,
                                                   f32(g["S"]), f32(R), K).field for R in g["rxs"]])
    for route, fields in got.items():
        assert_same_field(fields, want, 1.0)
    assert_same_field(got["coherent"], got["paths"], 0.5)


@pytest.mark.parametrize("route", ["paths", "coherent"])
def test_split_edge_skimmed_over_its_last_listed_face(C, dr_jit, trace, route):
    """100 km out, the plate's edge split in 2 cm segments, its face a strip
    listed from the edge's far end, so that the triangle carrying the first
    segment comes last; the source 0.3 degrees off the face on that end's
    side, so that legs from stationary points 0.55 to 1.55 m from the end
    run over that triangle within the rounding of its corners. The split
    edge within 0.25 dB of the same plate in 2 triangles at every receiver,
    on both routes."""
    g = skimming_geometry(1e5, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    lo, hi = -1.05, 2.0
    verts, faces = wedge_mesh(g, np.r_[np.arange(lo, hi - 0.01, 0.02), hi], 2.0)
    run = MESH_ROUTES[route]
    split_ = run(C, dr_jit, trace, (verts, faces[::-1]), g, 2.0)
    whole = run(C, dr_jit, trace, wedge_mesh(g, np.array([lo, hi]), 2.0), g, 2.0)
    assert_same_field(split_, whole, 0.25)


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("distance", ["origin", "1 km", "10 km", "100 km"])
@pytest.mark.parametrize("shear", [0.0, 5.0, 20.0], ids=["square", "5 m aslant", "20 m aslant"])
def test_split_edge_of_a_face_meshed_aslant(C, dr_jit, trace, shear, distance, route):
    """The plate's edge in 2 cm segments, its face a strip whose back row
    lies 5 or 20 m along the edge from its front (the same flat face meshed
    aslant), beta 30, the source 0.3 degrees off the face, from the origin
    to 100 km out. The rounding of a segment's ends tilts its triangle
    along the edge, and about the corner that reaches past the segment the
    triangle turns about the edge (100 km out, 20 m aslant: by up to 5
    degrees); the segments still join into one edge, and the legs to its
    points pass the faces they skim, metres along the edge from where those
    touch it. Every receiver within 1% of the double-precision wedge field
    up to 10 km and 5% at 100 km, on both routes."""
    aslant_strip_field(C, dr_jit, trace, shear, distance, MESH_ROUTES[route])


def aslant_strip_field(C, L, trace, shear, distance, run):
    """The aslant strip's plate `distance` out on route `run` against the wedge field."""
    out, _, rel = DISTANCES[distance]
    g = skimming_geometry(out, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    mesh = wedge_mesh(g, split_points(0.02, np.random.default_rng(7)), 2.0, shear)
    assert_wedge_field(g, 2.0, -g["n0"], run(C, L, trace, mesh, g, 2.0), rel)


@pytest.mark.parametrize("route", list(GRAZING_ROUTES))
@pytest.mark.parametrize("shear", [40.0, 50.0], ids=["40 m aslant", "50 m aslant"])
def test_split_edge_of_a_face_meshed_far_aslant(C, dr_jit, trace, shear, route):
    """The same 100 km out, each face's back row 40 or 50 m along the edge
    from its front, 1.3 and 1.7 times its width (30 m) off it: a 2 cm
    segment's rounding tilts it by up to a tenth of a radian there, and its
    triangle turns about the edge by that tilt times its reach along the
    edge over its width. The segments still join, also where the states
    name no faces: every receiver within 5% of the wedge field."""
    aslant_strip_field(C, dr_jit, trace, shear, "100 km", GRAZING_ROUTES[route])


def leg_triangle_distance(a, b, tris):
    """float64 distance from the segment a-b to each triangle of `tris` (T x 3 x 3)."""
    p0, p1, p2 = tris[:, 0], tris[:, 1], tris[:, 2]
    n = np.cross(p1 - p0, p2 - p0)
    n /= np.linalg.norm(n, axis=1, keepdims=True)

    def within(x):   # whether points x (T x 3) in the triangles' planes lie inside them
        return np.all([np.sum(np.cross(q1 - q0, x - q0) * n, 1) >= 0 for q0, q1 in ((p0, p1), (p1, p2), (p2, p0))], 0)
    ha, hb = np.sum((a - p0) * n, 1), np.sum((b - p0) * n, 1)
    s = ha / np.where(ha != hb, ha - hb, 1.0)
    crosses = (ha * hb <= 0) & within(a + s[:, None] * (b - a))
    d = [tb.seg_seg_distance(np.broadcast_to(a, p0.shape), np.broadcast_to(b, p0.shape), q0, q1)
         for q0, q1 in ((p0, p1), (p1, p2), (p2, p0))]
    d += [np.where(within(x - h[:, None] * n), np.abs(h), np.inf) for x, h in ((a, ha), (b, hb))]
    return np.where(crosses, 0.0, np.min(d, 0))


@pytest.mark.parametrize("source", [2e3, 1e4], ids=["source 2 km off", "source 10 km off"])
@pytest.mark.parametrize("shear", [0.0, 20.0], ids=["square", "20 m aslant"])
def test_builder_passes_the_chain_faces_its_legs_skim_as_traced_from_the_source(C, dr_jit, hooks, shear, source):
    """The transmitter-state builder tests a hidden segment of a split edge
    again past the faces of its chain that the legs from the source may run
    over within their rounding (the chain windows). A leg is traced from the
    source: its origin rounds at the source's coordinates and the corners,
    taken to it, at the leg's length. The aslant strip at the origin, 0.3
    degrees off its face, lit from 2 or 10 km: every face of the strip (each
    touches the edge, and the chain holds them all) that the traced leg
    (float64, from twice the segment margin past the source to one margin
    before a point of the segment) passes within one float32 step of the
    source's largest coordinate or the leg's length is in the window of the
    segments within a metre of the origin. (Sized by the edge's
    coordinates alone the windows missed most of them, and Embree's SSE4.2
    kernels then hid 9 of the 2 km strip's 2,000 segments: up to 46% off the
    wedge field.)"""
    step = 2.0 ** -23
    g = skimming_geometry(0.0, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    g["S"] = g["Q"] - source * g["di"]
    verts, faces = wedge_mesh(g, split_points(0.02, None), 2.0, shear)
    s, rows, _ = wedge_records(C, dr_jit, "optix", (verts, faces), g)
    st = states(C, dr_jit, [dict(r, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0) for r in rows])
    windows = hooks.dfr_chain_windows(s, st, True, 4096, 2048)
    corners = np.asarray(verts, np.float32).astype(np.float64)[np.asarray(faces)]
    S = np.asarray(g["S"], np.float32).astype(np.float64)
    near = [i for i, r in enumerate(rows) if abs((np.asarray(r["pos"]) - g["Q"]) @ g["e"]) < 1.0]
    assert len(near) >= 90
    needed = 0
    for i in near:
        ids = np.setdiff1d(np.arange(len(faces)), [rows[i]["prim0"], rows[i]["prim1"]])
        for frac in (0.0, 0.5, 1.0):
            P = np.asarray(rows[i]["pos"]) + frac * np.asarray(rows[i]["dir"])
            u = (P - S) / np.linalg.norm(P - S)
            m = 2.0 ** -19 * max(np.abs(S).max(), np.abs(P).max())   # the segment margin
            rounding = step * max(np.abs(S).max(), np.linalg.norm(P - S))
            skimmed = ids[leg_triangle_distance(S + 2 * m * u, P - m * u, corners[ids]) <= rounding]
            needed += len(skimmed)
            assert set(skimmed.tolist()) <= set(windows[i]), (i, frac, sorted(set(skimmed.tolist()) - set(windows[i])))
    assert needed > len(near)


def turned(seed):
    """A rotation drawn from rng `seed` (a unit quaternion)."""
    q = np.random.default_rng(seed).normal(size=4)
    a, b, c, d = q / np.linalg.norm(q)
    return np.array([[a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)],
                     [2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)],
                     [2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d]])


def placed(g, seed, shift):
    """The geometry g turned about the origin (rotation `turned(seed)`, none
    for None) and moved by `shift`."""
    R = np.eye(3) if seed is None else turned(seed)
    h = dict(g, **{key: R @ g[key] for key in ("e", "n0", "x_f", "di")})
    h["Q"], h["S"] = R @ g["Q"] + shift, R @ g["S"] + shift
    h["rxs"] = [R @ r + shift for r in g["rxs"]]
    return h


# name: (how far the source lies off the edge, the error against the wedge
# field held where the tests place the plate: what every face meshing,
# kernel set and backend gave there, 0.67%, 1.73% and 3.93%). The states'
# field takes the leg's length in float32: its difference, square sum,
# root and product with k (and k's own rounding) move it by at most 5.5 x
# 2^-24 of it, so the error is in phase, the same for every meshing, Embree
# kernel and backend, and moves with the placement.
FAR_SOURCES = {"10 km": (1e4, 0.7e-2), "30 km": (3e4, 1.8e-2), "50 km": (5e4, 4.1e-2)}


@pytest.mark.parametrize("source", list(FAR_SOURCES))
@pytest.mark.parametrize("shear", [0.0, 5.0, 20.0], ids=["square", "5 m aslant", "20 m aslant"])
def test_builder_keeps_every_segment_of_an_edge_lit_from_far_off(C, dr_jit, trace, shear, source):
    """The plate's edge about the origin in 2 cm segments (40 m, its face a
    strip, square or aslant), beta 30, the source 0.3 degrees off the face
    10 to 50 km off. The builder puts the segments on one line through the
    edge's ends, 20 m out, and the faces touching the edge at a vertex only
    are found there within that line's rounding, not a segment's own:
    missed, the legs traced from the source (rounding at its distance) met
    them and dropped up to 79 of the 2,000 states (100% off the wedge
    field). Embree's SSE4.2 kernels then still stopped legs at faces of
    the chain 2 to 4 cm off them, beyond their windows (up to 8 states
    lost): those are passed too. Every segment keeps its state, and the
    coherent field of the states is within 0.7% (10 km), 1.8% (30 km) and
    4.1% (50 km) of the double-precision wedge field at every receiver
    (docs/accuracy.md states 0.67%, 1.73% and 3.93% where the tests place
    the plate)."""
    out, rel = FAR_SOURCES[source]
    g = skimming_geometry(0.0, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    g["S"] = g["Q"] - out * g["di"]
    mesh = wedge_mesh(g, split_points(0.02, np.random.default_rng(7)), 2.0, shear)
    _, rows, _, st, _ = builder_states(C, dr_jit, mesh, g, 2.0)
    assert st.count == len(rows) == 2000
    assert_wedge_field(g, 2.0, -g["n0"], mesh_accumulated(C, dr_jit, trace, mesh, g, 2.0), rel)


# name: (how far the source lies off, the error held there, the placement:
# the turn (seed of `turned`, None for none) and the shift). The placements
# where the sweep of docs/accuracy.md met its largest errors (0.92%, 2.73%,
# 6.19%), and those where an earlier sweep of seven placements met its own
# (0.84%, 2.13%, 4.40%). Other placements can exceed these: only the
# arithmetic's bound, 5.5 x 2^-24 of the leg in phase, holds everywhere.
FAR_PLACED = {"10 km, turned (107), moved 1 km": (1e4, 0.95e-2, (107, (-612.713, -47.868, -788.855))),
              "30 km, turned (133), moved 37 m": (3e4, 2.8e-2, (133, (0.48, 15.616, 33.539))),
              "50 km, turned (122), moved 300 m": (5e4, 6.4e-2, (122, (209.071, -47.183, 209.912))),
              "10 km, turned (2)": (1e4, 0.9e-2, (2, (0.0, 0.0, 0.0))),
              "30 km, moved 37 m": (3e4, 2.2e-2, (None, (37.3, -52.1, 18.7))),
              "50 km, turned (1)": (5e4, 4.5e-2, (1, (0.0, 0.0, 0.0)))}


@pytest.mark.parametrize("case", list(FAR_PLACED))
def test_builder_lit_from_far_off_where_the_sweep_met_its_largest_error(C, dr_jit, trace, case):
    """The same plate (square face) turned or moved to where docs/accuracy.md's
    sweeps met their largest errors against the wedge field: every segment
    kept, every receiver within the figure stated for that placement."""
    out, rel, (seed, shift) = FAR_PLACED[case]
    g = skimming_geometry(0.0, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    g["S"] = g["Q"] - out * g["di"]
    g = placed(g, seed, np.array(shift))
    mesh = wedge_mesh(g, split_points(0.02, None), 2.0)
    _, rows, _, st, _ = builder_states(C, dr_jit, mesh, g, 2.0)
    assert st.count == len(rows) == 2000
    assert_wedge_field(g, 2.0, -g["n0"], mesh_accumulated(C, dr_jit, trace, mesh, g, 2.0), rel)


FAR_SSE42_CHILD = r"""
import sys
import numpy as np
import drjit.llvm as L
from zarn import _C as C
sys.path.insert(0, __TESTS__)
import test_dfr_split_edge as t
g = t.skimming_geometry(0.0, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
g["S"] = g["Q"] - 5e4 * g["di"]
g = t.placed(g, 3, np.zeros(3))
mesh = t.wedge_mesh(g, t.split_points(0.02, None), 2.0)
_, rows, _, st, _ = t.builder_states(C, L, mesh, g, 2.0)
assert st.count == len(rows) == 2000, st.count
t.assert_wedge_field(g, 2.0, -g["n0"], t.mesh_accumulated(C, L, "optix", mesh, g, 2.0), 4.5e-2)
print("ok")
"""


def test_builder_lit_from_50_km_keeps_every_segment_on_sse42_kernels():
    """Embree's SSE4.2 kernels (in a child process: the kernels are chosen
    once) and the plate turned, lit from 50 km: a leg to one segment was
    stopped by four faces of its chain in turn, and with as many rounds of
    tests past them the segment was lost (its receiver 99% off the wedge
    field). Every segment kept, every receiver within 4.5%."""
    import os
    from test_segment_visibility import run_child
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_child(FAR_SSE42_CHILD.replace("__TESTS__", repr(tests)), {"ZARN_EMBREE_CONFIG": "max_isa=sse4.2"})
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout[-2000:] + proc.stderr[-3000:]


@pytest.mark.parametrize("shear", [0.0, 20.0], ids=["square", "20 m aslant"])
def test_builder_drops_the_segments_a_screen_hides_from_a_far_source(C, dr_jit, shear):
    """The same plate lit from 10 km, a screen 100 m before the edge (a
    rectangle across the legs, its own mesh) hiding the legs to the edge's
    first half: the builder, which passes faces of the chain that stop a
    leg, never passes the screen. Float64: the legs to every point with
    t < -0.1 m cross the screen, those with t > 0.1 m pass it by."""
    g = skimming_geometry(0.0, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    g["S"] = g["Q"] - 1e4 * g["di"]
    verts, faces = wedge_mesh(g, split_points(0.02, np.random.default_rng(7)), 2.0, shear)
    S, Q, e, di = g["S"], g["Q"], g["e"], g["di"]
    # Where the legs to Q + t e cross the plane 100 m before Q across di.
    cross_at = lambda t: S + (Q + t * e - S) * ((1e4 - 100.0) / ((Q + t * e - S) @ di))  # noqa: E731
    a, b = cross_at(-25.0), cross_at(0.0)
    side = np.cross(di, b - a)
    side *= 5.0 / np.linalg.norm(side)
    screen = np.array([a - side, b - side, b + side, a + side])
    k = len(verts)
    mesh = (np.concatenate([verts, screen]), list(faces) + [(k, k + 1, k + 2), (k, k + 2, k + 3)])
    _, rows, _, st, _ = builder_states(C, dr_jit, mesh, g, 2.0)
    kept = set(np.array(st.edge_index).tolist())
    t = [float((np.asarray(r["pos"]) - Q) @ e) for r in rows]
    hidden = [i for i, r in enumerate(rows) if max(t[i], t[i] + float(np.asarray(r["dir"]) @ e)) < -0.1]
    seen = [i for i, r in enumerate(rows) if min(t[i], t[i] + float(np.asarray(r["dir"]) @ e)) > 0.1]
    assert len(hidden) > 900 and len(seen) > 900
    assert not kept & set(hidden)
    assert set(seen) <= kept

def fin_blocks(a, b, tri, margin):
    """Whether the segment a-b crosses the triangle `tri` more than `margin`
    from either end: float64 on the triangle's float32 corners."""
    p0, p1, p2 = (np.asarray(c, np.float32).astype(np.float64) for c in tri)
    d = b - a
    n = np.cross(p1 - p0, p2 - p0)
    t = (p0 - a) @ n / (d @ n)
    x = a + t * d
    inside = all(np.cross(q1 - q0, x - q0) @ n >= 0 for q0, q1 in ((p0, p1), (p1, p2), (p2, p0)))
    length = np.linalg.norm(d)
    return bool(inside and margin < t * length < length - margin)


@pytest.mark.parametrize("route", ["paths", "coherent"])
def test_triangle_out_of_the_face_plane_at_a_vertex_still_blocks(C, dr_jit, trace, route):
    """A fin of the plate's mesh at a vertex of its split edge, 1 km out,
    rising 11 degrees out of the face along the edge: legs 1 to 3 degrees
    off the face from the edge beside it run into it, as a float64 test of
    each leg against the fin says (the legs from 5 cm either side too).
    Those receivers get nothing from the edge in one piece with the same fin
    and from the split edge only the tails of the segments' end steps (30 dB
    down or more); the others get the field of the open edge (within 0.1
    dB), the faces of the segments and their neighbours at that vertex
    passing."""
    g = skimming_geometry(1e3, 2.0, 90, "receivers", None, np.random.default_rng(13))
    ts = split_points(0.25, np.random.default_rng(7))
    v = int(np.argmin(np.abs(ts)))
    V = g["Q"] + ts[v] * g["e"]
    fin = [V, V + 3.0 * g["x_f"], V + 1.0 * g["e"] + 0.2 * g["n0"]]
    rng = np.random.default_rng(3)
    up, rho = np.radians(rng.uniform(1.0, 3.0, N_RX)), rng.uniform(4.0, 15.0, N_RX)
    # Stationary points 20 to 35 cm either side of the vertex: beyond the
    # end steps of the segments that meet there.
    side = np.linspace(0.2, 0.35, N_RX // 2)
    along = ts[v] + np.concatenate([-side, side, [-0.3]])
    g["rxs"] = [g["Q"] + z * g["e"] + r * (math.cos(a) * g["x_f"] + math.sin(a) * g["n0"])
                for z, a, r in zip(along, up, rho)]
    # A receiver counts where its leg, and those from 5 cm either side of
    # its point (the reach of the segments' end steps), agree.
    shut = [[fin_blocks(g["Q"] + (z + dz) * g["e"], R, fin, 1e-3) for dz in (-0.05, 0.0, 0.05)]
            for z, R in zip(along, g["rxs"])]
    blocked = {i for i, b in enumerate(shut) if all(b)}
    clear = sorted(i for i, b in enumerate(shut) if not any(b))
    assert len(blocked) >= 10 and len(clear) >= 20

    def with_fin(mesh, corner):
        verts, faces = mesh
        k = len(verts)
        return np.concatenate([verts, fin[1:]]), faces + [(corner, k, k + 1)]

    run = MESH_ROUTES[route]
    split_ = run(C, dr_jit, trace, with_fin(wedge_mesh(g, ts, 2.0), v), g, 2.0)
    verts, faces = wedge_mesh(g, np.array([-H_EDGE, H_EDGE]), 2.0)
    whole = run(C, dr_jit, trace, with_fin((np.concatenate([verts, [V]]), faces), len(verts)), g, 2.0)
    open_ = run(C, dr_jit, trace, (verts, faces), g, 2.0)
    has = {i for i, E in enumerate(whole) if np.any(E)}
    assert set(clear) <= has and not has & blocked
    assert_same_field(split_[clear], open_[clear])
    for i in blocked:
        assert np.linalg.norm(split_[i]) <= 0.03 * np.linalg.norm(open_[i]), i


# name: (n, beta, segments, face mesh, its back row moved along the edge),
# 100 km out, the source 0.3 degrees off face 0
BUILDER_SKIMMED = {"plate, beta 30, 2 cm strip": (2.0, 30, 0.02, "strip", 0.0),
                   "corner, beta 30, 25 cm fan": (1.5, 30, 0.25, "fan", 0.0),
                   "corner, beta 60, 25 cm fan": (1.5, 60, 0.25, "fan", 0.0),
                   "corner, beta 60, 25 cm fan from its end": (1.5, 60, 0.25, "end fan", 0.0),
                   # 2 cm segments there know their own direction to about a
                   # radian: a join cannot judge their slivers' planes by it
                   "corner, beta 30, 2 cm fan from its end": (1.5, 30, 0.02, "end fan", 0.0),
                   "corner, beta 90, 2 cm fan from its end": (1.5, 90, 0.02, "end fan", 0.0),
                   # a few segments metres long among centimetre ones: their
                   # faces span far more of the edge than the rest
                   "plate, beta 30, uneven 2 cm to 1 m strip": (2.0, 30, (0.02, 1.0), "strip", 0.0),
                   "corner, beta 30, uneven 2 cm to 1 m strip": (1.5, 30, (0.02, 1.0), "strip", 0.0),
                   # faces meshed aslant: each lies metres along the edge
                   # from where it touches it, the leg's way or the other
                   "plate, beta 90, 2 cm strip 20 m aslant": (2.0, 90, 0.02, "strip", 20.0),
                   "plate, beta 30, 2 cm strip 20 m aslant the other way": (2.0, 30, 0.02, "strip", -20.0)}


@pytest.mark.parametrize("case", list(BUILDER_SKIMMED))
def test_builder_keeps_every_segment_a_skimming_source_sees(C, dr_jit, case):
    """The transmitter-state builder, the source 0.3 degrees off the face of
    a split edge 100 km out and nothing else in the scene: every segment
    gets its state, the legs to its points passing the faces of the edge
    they run over within the rounding of their corners (metres of them
    along the edge; a fan's faces, and a strip's meshed aslant, lie over
    the edge far from their own segments)."""
    n, beta, split, kind, shear = BUILDER_SKIMMED[case]
    g = skimming_geometry(1e5, n, beta, "source, face 0", 0.3, np.random.default_rng(13))
    s, rows, count = wedge_records(C, dr_jit, "optix", faces_mesh(g, split_points(split, np.random.default_rng(7)), n,
                                                                 kind, shear), g)
    edges = tb.edge_record(C, dr_jit, [dict(r, nn=r["n1"], wedge=n, min=0.0, max=r["t"][1], f0=r["prim0"],
                                            f1=r["prim1"]) for r in rows])
    st = s.build_dfr_coherent_tx_states(edges, vec3(dr_jit, [tuple(g["S"])]), face_material(C, dr_jit, count, False),
                                        coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA))
    assert st.count == len(rows) == len(split_points(split, np.random.default_rng(7))) - 1


# name: (the vertex, as the share of the 2 m edge before it; how far along
#        the edge, against its direction, the triangle reaches from it)
IN_PLANE_AT_VERTEX = {"middle vertex, reaching 30 m back": (0.5, 30.0),
                      "first vertex, reaching 30 m on over the face": (0.0, -30.0)}


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("case", list(IN_PLANE_AT_VERTEX))
@pytest.mark.parametrize("distance", [1e4, 1e5], ids=["10 km", "100 km"])
def test_triangle_in_the_face_plane_reaching_along_the_edge_passes(C, dr_jit, trace, distance, case, route):
    """A 2 m plate edge in 2 cm segments 10 and 100 km out, beta 60, the
    source 0.3 degrees off its face, and one more triangle of the plate's
    mesh at a vertex of the edge, in the face plane, its far corner 30 m
    along the edge and 1 m into the face: legs skim it within the rounding
    of its corners, and what the rounding of the edge's extreme ends (2 m
    apart) leaves of its line's direction puts that corner off the chain's
    plane by up to 15 times as much. In float64 no leg crosses it (it meets
    the edge's line at the vertex only): every receiver gets the field it
    gets without that triangle, within 0.1 dB, on the path export and on
    the coherent route, whose builder looks for it where it lies along the
    edge, not where it touches it."""
    at, reach = IN_PLANE_AT_VERTEX[case]
    g = skimming_geometry(distance, 2.0, 60, "source, face 0", 0.3, np.random.default_rng(13))
    ts = np.linspace(-1.0, 1.0, 101)
    verts, faces = wedge_mesh(g, ts, 2.0)
    v = int(round(at * (len(ts) - 1)))
    V = g["Q"] + ts[v] * g["e"]
    k = len(verts)
    mesh = (np.concatenate([verts, [V - reach * g["e"] + g["x_f"], V + g["x_f"]]]), faces + [(v, k, k + 1)])
    run = MESH_ROUTES[route]
    with_it = run(C, dr_jit, trace, mesh, g, 2.0, leave_out=[len(faces)])
    assert_same_field(with_it, run(C, dr_jit, trace, (verts, faces), g, 2.0))


# ---------------------------------------------------------------- fins at a vertex, far out
# A triangle of the face mesh at a vertex of the split edge that rises out
# of the face plane by a few float32 steps of its coordinates over a metre:
# legs that run into it in double precision (well clear of their ends and
# of the fin's foot, where float32 cannot tell the fin from the face) are
# blocked on every route, from 1 to 100 km out.

def point_to_triangle(x, tri):
    """Distance from point x to the triangle `tri` (float64)."""
    p0, p1, p2 = tri
    n = _unit(np.cross(p1 - p0, p2 - p0))
    h = (x - p0) @ n
    y = x - h * n
    if all(np.cross(b - a, y - a) @ n >= 0 for a, b in ((p0, p1), (p1, p2), (p2, p0))):
        return abs(h)

    def to_side(a, b):
        t = np.clip((x - a) @ (b - a) / ((b - a) @ (b - a)), 0.0, 1.0)
        return np.linalg.norm(x - a - t * (b - a))
    return min(to_side(p0, p1), to_side(p1, p2), to_side(p2, p0))


def leg_gap(a, b, tri):
    """The least distance between the segment a-b and the triangle: the
    distance from a point moving along a line to a convex set is convex, so
    a ternary search finds it."""
    lo, hi = 0.0, 1.0
    f = lambda t: point_to_triangle(a + t * (b - a), tri)  # noqa: E731
    for _ in range(100):
        m1, m2 = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        lo, hi = (lo, m2) if f(m1) < f(m2) else (m1, hi)
    return f(0.5 * (lo + hi))


def leg_crossing(a, b, tri):
    """Where the segment a-b crosses the triangle, or None."""
    p0, p1, p2 = tri
    n = np.cross(p1 - p0, p2 - p0)
    t = (p0 - a) @ n / ((b - a) @ n)
    x = a + t * (b - a)
    inside = all(np.cross(q1 - q0, x - q0) @ n >= 0 for q0, q1 in ((p0, p1), (p1, p2), (p2, p0)))
    return x if inside and 0.0 < t < 1.0 else None


def fin_scene(distance, rise, split, angle):
    """The beta 60 plate of skimming_geometry, the source `angle` degrees
    off face 0, its edge split every `split` metres, and a fin at the edge
    vertex nearest Q: a triangle of the plate's mesh from that vertex V
    along the face to V + 3 x_f and out of it to V + e + rise n0."""
    g = skimming_geometry(distance, 2.0, 60, "source, face 0", angle, np.random.default_rng(13))
    ts = split_points(split, np.random.default_rng(7))
    v = int(np.argmin(np.abs(ts)))
    V = g["Q"] + ts[v] * g["e"]
    fin = [V, V + 3.0 * g["x_f"], V + g["e"] + rise * g["n0"]]
    verts, faces = wedge_mesh(g, ts, 2.0)
    k = len(verts)
    mesh = (np.concatenate([verts, fin[1:]]), faces + [(v, k, k + 1)])
    f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731
    # A crossing counts where the fin stands out of the face by more than
    # the coordinates' float32 step, and past twice the margin the segment
    # tests leave at a leg's ends (2^-19 of its largest coordinate).
    big = float(np.abs(np.concatenate([[g["S"], V], g["Q"] + 25.0 * np.eye(3)])).max())
    return dict(g=g, ts=ts, V=V, mesh=mesh, open=(verts, faces), fin_id=len(faces), tri=[f32(c) for c in fin],
                gap=2.0 ** -24 * big, clear_end=2.0 ** -18 * big, f32=f32)


def fin_blocks_robustly(fs, a, b):
    """Whether the leg a-b (float32 points) runs into the fin where it stands
    out of the face, well clear of the leg's ends, and still does with
    either end moved by a float32 step along any axis of the edge's frame
    (a leg nearly in the fin's plane crosses it where that step decides)."""
    g, gap = fs["g"], fs["gap"]
    moves = [np.zeros(3)] + [s * gap * u for u in (g["e"], g["x_f"], g["n0"]) for s in (-1.0, 1.0)]
    for da in moves:
        for db_ in moves:
            x = leg_crossing(a + da, b + db_, fs["tri"])
            if (x is None or (x - fs["tri"][0]) @ g["n0"] <= gap or
                    min(np.linalg.norm(x - a), np.linalg.norm(x - b)) <= fs["clear_end"]):
                return False
    return True


# name: (distance, the fin's rise over 1 m along the edge, segments)
FINS = {"1 km, 0.03 degrees, 2 cm segments": (1e3, 5e-4, 0.02),
        "10 km, 0.29 degrees, 2 cm segments": (1e4, 5e-3, 0.02),
        "10 km, 0.11 degrees, 25 cm segments": (1e4, 2e-3, 0.25),
        "100 km, 2.9 degrees, 2 cm segments": (1e5, 0.05, 0.02)}


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("case", list(FINS))
def test_fin_a_few_steps_out_of_the_face_blocks_far_out(C, dr_jit, trace, case, route):
    """The fin rises out of the face by 4 to 30 float32 steps of its
    coordinates over the metre (0.5 mm at 1 km, 2 and 5 mm at 10 km, 5 cm
    at 100 km; a face plane is known to about one). Receivers on the Keller
    cones of points 35 to 55 cm either side of V, 0.1 to 2.5 times the
    fin's slope above the face: those whose legs from the point and from 5 cm either
    side of it all run into the fin in double precision get at most a tenth
    of the open plate's field (the segments' end-step tails), those whose
    legs all miss it by more than two float32 steps of their coordinates
    (a float32 segment test decides nearer misses either way) get the open plate's
    field within 0.1 dB, on the path export and the coherent route (the
    builder's states), both trace backends."""
    distance, rise, split = FINS[case]
    fs = fin_scene(distance, rise, split, 20.0)
    g, f32 = fs["g"], fs["f32"]
    slope = math.degrees(math.atan(rise))
    rng = np.random.default_rng(3)
    up, rho = np.radians(rng.uniform(0.1 * slope, 2.5 * slope, 60)), rng.uniform(4.0, 12.0, 60)
    side = np.linspace(0.35, 0.55, 30)
    along = fs["ts"][int(np.argmin(np.abs(fs["ts"])))] + np.concatenate([-side, side])

    def on_cone(q, a, r):
        b = math.acos(np.clip(_unit(q - g["S"]) @ g["e"], -1.0, 1.0))
        return q + r * (math.sin(b) * (math.cos(a) * g["x_f"] + math.sin(a) * g["n0"]) + math.cos(b) * g["e"])
    g["rxs"] = [on_cone(g["Q"] + z * g["e"], a, r) for z, a, r in zip(along, up, rho)]
    blocked, clear = [], []
    for i, (z, R) in enumerate(zip(along, g["rxs"])):
        points = [f32(g["Q"] + (z + dz) * g["e"]) for dz in (-0.05, 0.0, 0.05)]
        legs = [(f32(g["S"]), q) for q in points] + [(q, f32(R)) for q in points]
        if all(fin_blocks_robustly(fs, *leg) for leg in legs[:3]) or \
                all(fin_blocks_robustly(fs, *leg) for leg in legs[3:]):
            blocked.append(i)
        elif all(leg_gap(a, b, fs["tri"]) > 4.0 * fs["gap"] for a, b in legs):
            clear.append(i)
    assert len(blocked) >= 8 and len(clear) >= 12, (len(blocked), len(clear))

    run = MESH_ROUTES[route]
    fenced = run(C, dr_jit, trace, fs["mesh"], g, 2.0, leave_out=[fs["fin_id"]])
    open_ = run(C, dr_jit, trace, fs["open"], g, 2.0)
    assert_same_field(fenced[clear], open_[clear])
    leaks = [i for i in blocked if np.linalg.norm(fenced[i]) > 0.1 * np.linalg.norm(open_[i])]
    assert not leaks, [(i, round(db(fenced[i], open_[i]), 1)) for i in leaks]
