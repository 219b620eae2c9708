"""Edges whose two faces lie in one plane (a flat ground's tile edges, a
wall's diagonal) have no wedge and diffract nothing, on every route.

One scene a few kilometres from the origin: a box-shaped building (concrete,
its walls and roof two triangles each) on a flat ground of concrete or of a
perfect conductor, meshed once as 2 triangles and once as 2,000 tiles with
half of them wound the other way (so the faces' normals come in both signs
and orders). Every interior edge of the scene's own edge records is handed
over, its wedge index worked out in float64 from its faces. On both trace
backends, for the transmitter states, the coherent accumulation (UTD states
and sampled states), the native and the differentiable path export, the
sampled accumulations of first order and of chains and the next-order
candidates: the flat edges give no state, field, path or candidate, the
building's edges give theirs, and the 2-triangle and the 2,000-triangle
ground give the same results (but for the candidates: a probe whose nearest
edge is a flat one proposes nothing, so finer tiles leave fewer pairs)."""
import math

import numpy as np
import pytest

from helpers import TRACE_BACKENDS, np3, vec3

K = 2 * math.pi                      # wavelength 1 m
OMEGA = 2 * math.pi * 299792458.0
ORIGIN = np.array([2000.0, -3000.0, 150.0])
TX = ORIGIN + (-25.0, -20.0, 12.0)
HALF = 60.0                          # the ground spans 120 m either way
BOX = ((10.0, 5.0, 0.0), (22.0, 17.0, 15.0))
CONCRETE = (5.24, 0.018)             # eta_r, sigma (S/m) at 300 MHz
GROUNDS = {"2 triangles": None, "2000 triangles": (40, 25)}


# ---------------------------------------------------------------- scene

def ground_mesh(tiles):
    if tiles is None:
        v = [(-HALF, -HALF, 0), (HALF, -HALF, 0), (HALF, HALF, 0), (-HALF, HALF, 0)]
        return [ORIGIN + p for p in v], [(0, 1, 2), (0, 2, 3)]
    nx, ny = tiles
    xs, ys = np.linspace(-HALF, HALF, nx + 1), np.linspace(-HALF, HALF, ny + 1)
    verts = [ORIGIN + (x, y, 0.0) for y in ys for x in xs]
    flip = np.random.default_rng(5).random(2 * nx * ny) < 0.5
    faces = []
    for j in range(ny):
        for i in range(nx):
            a, b = j * (nx + 1) + i, j * (nx + 1) + i + 1
            c, d = b + nx + 1, a + nx + 1
            for t in ((a, b, c), (a, c, d)):
                faces.append(t[::-1] if flip[len(faces)] else t)
    assert len(faces) == 2000 or tiles != (40, 25)
    return verts, faces


def box_mesh():
    """Four walls and a roof, wound outwards; no floor."""
    (x0, y0, z0), (x1, y1, z1) = BOX
    corners = [(x, y, z) for z in (z0, z1) for y in (y0, y1) for x in (x0, x1)]
    quads = [(0, 1, 5, 4), (1, 3, 7, 5), (3, 2, 6, 7), (2, 0, 4, 6), (4, 5, 7, 6)]
    faces = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return [ORIGIN + p for p in corners], faces


def build(C, L, trace, tiles):
    s = C.Scene("drjit", trace)
    for verts, faces in (box_mesh(), ground_mesh(tiles)):   # the building first: its ids never change
        f = np.asarray(faces, np.int32)
        m = C.Mesh(vec3(L, [tuple(v) for v in verts]), L.Array3i(*(L.Int(f[:, i]) for i in range(3))))
        m.edges_enabled = True
        s.add_mesh(m, False)
    s.build()
    return s


def interior_edges(s):
    """Every edge of the scene's records with two faces: global id, start,
    unit direction from face 0's side, length, the faces' normals as the
    scene gives them, their global ids and the wedge index n (float64)."""
    info, top = s.edge_info(), s.edge_topology()
    verts = np3(s.global_geometry().vertices).astype(np.float64)
    start, end = np3(info.start).astype(np.float64), np3(info.end).astype(np.float64)
    nrm0, nrm1 = np3(info.normal0).astype(np.float64), np3(info.normal1).astype(np.float64)
    boundary = np.asarray(info.is_boundary.numpy())
    f0, f1 = np.asarray(top.face0_global.numpy()), np.asarray(top.face1_global.numpy())
    o0, o1 = np.asarray(top.opposite_vertex0_global.numpy()), np.asarray(top.opposite_vertex1_global.numpy())
    rows = []
    for g in np.flatnonzero(~boundary):
        a, length = start[g], np.linalg.norm(end[g] - start[g])
        u = (end[g] - a) / length
        t0, t1 = (verts[o] - a - ((verts[o] - a) @ u) * u for o in (o0[g], o1[g]))
        t0, t1 = t0 / np.linalg.norm(t0), t1 / np.linalg.norm(t1)
        n = 2.0 - math.acos(float(np.clip(t0 @ t1, -1.0, 1.0))) / math.pi   # convex: the exterior is 2 pi - interior
        e = np.cross(t0, nrm0[g])                         # face 0 lies along n0 x e
        e /= np.linalg.norm(e)
        pos = a if e @ u > 0 else end[g]
        rows.append(dict(edge=int(g), pos=tuple(pos), dir=tuple(e), length=length, n0=tuple(nrm0[g]),
                         n1=tuple(nrm1[g]), n=n, f0=int(f0[g]), f1=int(f1[g]), flat=abs(n - 1.0) < 1e-6))
    return rows


def material(C, L, s, ground, cls="DfrMaterial"):
    """Concrete everywhere; a perfectly conducting ground has no material."""
    faces = len(np.asarray(s.global_geometry().global_prim_id.numpy()))
    m = getattr(C, cls)()
    m.eta_r, m.sigma = L.Float([CONCRETE[0]] * faces), L.Float([CONCRETE[1]] * faces)
    m.mu_r, m.gain = L.Float([1.0] * faces), L.Float([1.0] * faces)
    m.valid = L.Bool([i < 10 or ground == "concrete" for i in range(faces)])
    return m


def coherent_edges(C, L, rows):
    e = C.DfrCoherentEdge()
    e.count = len(rows)
    e.edge_index = L.Int([r["edge"] for r in rows])
    e.edge_pos, e.edge_dir = vec3(L, [r["pos"] for r in rows]), vec3(L, [r["dir"] for r in rows])
    e.n0, e.n_face_n = vec3(L, [r["n0"] for r in rows]), vec3(L, [r["n1"] for r in rows])
    e.wedge_n = L.Float([r["n"] for r in rows])
    e.edge_line_min = L.Float([0.0] * len(rows))
    e.edge_line_max = L.Float([r["length"] for r in rows])
    e.adjacent_face0, e.adjacent_face1 = L.Int([r["f0"] for r in rows]), L.Int([r["f1"] for r in rows])
    return e


def sampled_states(C, L, rows, cls="DfrStates"):
    st = getattr(C, cls)()
    st.count = len(rows)
    col = lambda k: [r[k] for r in rows]  # noqa: E731
    st.edge_index = L.Int(col("edge"))
    st.edge_pos, st.edge_dir = vec3(L, col("pos")), vec3(L, col("dir"))
    st.edge_t_min, st.edge_t_max = L.Float([0.0] * len(rows)), L.Float(col("length"))
    st.n0, st.n1 = vec3(L, col("n0")), vec3(L, col("n1"))
    st.prim0, st.prim1 = L.Int(col("f0")), L.Int(col("f1"))
    st.exterior_angle = L.Float([r["n"] * math.pi for r in rows])
    st.src = vec3(L, [tuple(TX)] * len(rows))
    st.src_power = L.Float([1.0] * len(rows))
    st.wi, st.d0 = vec3(L, [(0, 0, 0)] * len(rows)), vec3(L, [(0, 0, 0)] * len(rows))
    st.prefix_depth = L.Int([0] * len(rows))
    return st


def grid(C):
    """48 receivers 1.5 m above the ground west of the building."""
    g = C.DfrGrid()
    g.axis, g.position = 2, float(ORIGIN[2] + 1.5)
    g.coord0_min, g.coord0_max = float(ORIGIN[0] - 15), float(ORIGIN[0] + 8)
    g.coord1_min, g.coord1_max = float(ORIGIN[1] - 10), float(ORIGIN[1] + 35)
    g.resolution0, g.resolution1 = 6, 8
    g.cell_area = 1.0
    return g


def receivers(g):
    ix, iy = np.meshgrid(np.arange(g.resolution0), np.arange(g.resolution1))
    x = g.coord0_min + (ix.ravel() + 0.5) / g.resolution0 * (g.coord0_max - g.coord0_min)
    y = g.coord1_min + (iy.ravel() + 0.5) / g.resolution1 * (g.coord1_max - g.coord1_min)
    return [(a, b, g.position) for a, b in zip(x, y)]


def cplx(c):
    return np.asarray(c.real.numpy(), np.float64) + 1j * np.asarray(c.imag.numpy(), np.float64)


# ---------------------------------------------------------------- routes
# Each returns what the route gives for the edges `rows` and the edge ids it
# names (None: it names none). `s` is the scene of the trace backend under
# test, `sb` the same scene on the OptiX backend, on which the builders trace.

def coherent_options(C, **kw):
    o = C.DfrCoherentOptions()
    o.k, o.wavelength, o.omega = K, 1.0, OMEGA
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = 0.3, 0.5, 0.8
    for name, v in kw.items():
        setattr(o, name, v)
    return o


def tx_states(C, L, sb, rows, ground):
    return sb.build_dfr_coherent_tx_states(coherent_edges(C, L, rows), vec3(L, [tuple(TX)]),
                                           material(C, L, sb, ground), coherent_options(C))


def route_tx_states(C, L, s, sb, rows, ground):
    st = tx_states(C, L, sb, rows, ground)
    ids = sorted(np.asarray(st.edge_index.numpy()).tolist()) if st.count else []
    return ids, ids


def utd_field(C, L, s, st):
    r = s.accum_dfr_coherent_direct(st, grid(C), 0, coherent_options(C))
    f = np.stack([cplx(getattr(r, f"direct_field_{a}")) for a in "xyz"], 1)
    return f, np.asarray(r.direct_count.numpy())


def route_coherent(C, L, s, sb, rows, ground):
    """The accumulation's own guard: states built as if every edge were a
    fold (n 1.5), then given their true wedge index."""
    st = tx_states(C, L, sb, [dict(r, n=1.5) if r["flat"] else r for r in rows], ground)
    by_id = {r["edge"]: r["n"] for r in rows}
    st.wedge_n = L.Float([by_id[i] for i in np.asarray(st.edge_index.numpy())])
    return utd_field(C, L, s, st), None


def route_coherent_records(C, L, s, sb, rows, ground):
    st = sampled_states(C, L, rows)
    r = s.accum_dfr_coherent_direct(st, grid(C), material(C, L, s, ground), coherent_options(C))
    return (cplx(r.direct_field_x), np.asarray(r.direct_count.numpy())), None


def path_options(C, rows):
    o = C.DfrPathOptions()
    o.k, o.wavelength, o.max_paths = K, 1.0, len(rows)
    return o


def route_paths(C, L, s, sb, rows, ground):
    r = s.trace_dfr_paths(vec3(L, [tuple(TX)]), vec3(L, receivers(grid(C))), sampled_states(C, L, rows),
                          material(C, L, s, ground), path_options(C, rows))
    n = int(r.count[0])
    cols = [np.asarray(x.numpy(), np.float64)[:n] for x in (r.rx_id, r.edge0, r.field_x.real, r.field_x.imag,
                                                             r.field_y.real, r.field_y.imag, r.field_z.real,
                                                             r.field_z.imag)]
    table = np.stack(cols, 1)
    table = table[np.lexsort((table[:, 1], table[:, 0]))]
    return table, sorted(set(table[:, 1].astype(int).tolist()))


def route_paths_ad(C, L, s, sb, rows, ground, A=None):
    r = s.trace_dfr_paths(vec3(A, [tuple(TX)]), vec3(A, receivers(grid(C))), sampled_states(C, A, rows, "DfrStatesAD"),
                          material(C, A, s, ground, "DfrMaterialAD"), path_options(C, rows))
    valid = np.asarray(r.valid.numpy())
    table = np.stack([np.asarray(r.rx_id.numpy())[valid], np.asarray(r.edge0.numpy())[valid],
                      np.asarray(r.field_x.real.numpy())[valid]], 1).astype(np.float64)
    table = table[np.lexsort((table[:, 1], table[:, 0]))]
    return table, sorted(set(table[:, 1].astype(int).tolist()))


def sampled_options(C, **kw):
    o = C.DfrOptions()
    o.wavelength, o.k, o.seed, o.samples = 1.0, K, 7, 20000
    for name, v in kw.items():
        setattr(o, name, v)
    return o


def route_accum_direct(C, L, s, sb, rows, ground):
    r = s.accum_dfr_direct(sampled_states(C, L, rows), grid(C), material(C, L, s, ground), sampled_options(C))
    return (float(np.sum(r.power.numpy())), int(r.direct_count[0]) + int(r.keller_count[0])), None


def route_accum_chain(C, L, s, sb, rows, ground):
    wedges = [r for r in rows if not r["flat"]]
    flats = [r for r in rows if r["flat"]]
    out = []
    # The initial and the recursive edges each stand for the flat ones in turn.
    for init, rec in ((rows, flats), (flats, rows), (wedges, wedges)):
        if not init or not rec:
            out.append((0.0, 0))
            continue
        r = s.accum_dfr(sampled_states(C, L, init), sampled_states(C, L, rec), grid(C), material(C, L, s, ground),
                        sampled_options(C, max_order=2))
        out.append((float(np.sum(r.power.numpy())), int(r.direct_count[0]) + int(r.keller_count[0])))
    return out, None


def route_candidates(C, L, s, sb, rows, ground):
    prev = tx_states(C, L, sb, [r for r in rows if not r["flat"]], ground)
    edges = coherent_edges(C, L, rows)
    local = np.full(len(np.asarray(sb.edge_info().global_edge_id.numpy())), -1, np.int32)
    for i, r in enumerate(rows):
        local[r["edge"]] = i
    o = coherent_options(C, higher_probe_radius_scale=0.3, higher_probe_radius_min=0.5, higher_probe_radius_max=8.0)
    pairs = sb.build_dfr_coherent_higher_candidates(prev, edges, L.Int(local), o)
    ids = [rows[i]["edge"] for i in np.asarray(pairs.edge_index.numpy())[:pairs.count]]
    return sorted(set(ids)), sorted(set(ids))


ROUTES = {
    "transmitter states": route_tx_states,
    "coherent, UTD states": route_coherent,
    "coherent, sampled states": route_coherent_records,
    "path export": route_paths,
    "differentiable path export": route_paths_ad,
    "accumulation, first order": route_accum_direct,
    "accumulation, chains": route_accum_chain,
    "next-order candidates": route_candidates,
}


def equal(a, b):
    """The same values: integers exactly, fields to float32 sums in another
    order."""
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return False
    if a.dtype.kind in "iub":
        return np.array_equal(a, b)
    scale = np.max(np.abs(b)) if b.size else 0.0
    return np.allclose(a, b, rtol=1e-5, atol=1e-6 * scale)


BUILDERS = ("transmitter states", "next-order candidates")   # they trace on the OptiX backend only
CASES = [(r, t) for r in ROUTES for t in TRACE_BACKENDS if t == "optix" or r not in BUILDERS]


@pytest.mark.parametrize("ground", ["concrete", "PEC"])
@pytest.mark.parametrize("route, trace", CASES)
def test_flat_edges_diffract_nothing_however_meshed(C, dr_jit, dr_ad, route, trace, ground):
    """Every interior edge gives what the building's edges alone give, on
    either ground mesh; sampled routes, whose draws depend on the number of
    states, give nothing from the flat edges alone."""
    L = dr_jit
    fn = ROUTES[route]
    if route == "differentiable path export":
        fn = lambda *a: route_paths_ad(*a, A=dr_ad)  # noqa: E731
    results = {}
    for name, tiles in GROUNDS.items():
        s = build(C, L, trace, tiles)
        sb = s if trace == "optix" else build(C, L, "optix", tiles)
        rows = interior_edges(s)
        wedges = [r for r in rows if not r["flat"]]
        flats = [r for r in rows if r["flat"]]
        assert len(wedges) == 8 and len(flats) == (6 if tiles is None else 5 + 2935), name
        everything, named = fn(C, L, s, sb, rows, ground)
        if route == "accumulation, chains":
            assert everything[0] == (0.0, 0) and everything[1] == (0.0, 0), name
            assert everything[2][0] > 0, name
            results[name] = everything
            continue
        alone, _ = fn(C, L, s, sb, wedges, ground)
        if route == "accumulation, first order":
            assert fn(C, L, s, sb, flats, ground)[0] == (0.0, 0), name
            assert alone[0] > 0 and everything[0] > 0, name
            results[name] = alone
            continue
        assert any(np.any(np.asarray(x)) for x in (alone if isinstance(alone, tuple) else (alone,))), name
        if named is not None:
            assert named and set(named) <= {r["edge"] for r in wedges}, (name, named)
        if route != "next-order candidates":
            assert equal(everything, alone), name
        results[name] = everything
    if route != "next-order candidates":
        assert equal(results["2 triangles"], results["2000 triangles"])


def _turn(v, axis, degrees):
    """v rotated about the unit axis (Rodrigues)."""
    a, t = np.asarray(axis, float), math.radians(degrees)
    return v * math.cos(t) + np.cross(a, v) * math.sin(t) + a * (a @ v) * (1 - math.cos(t))


# name -> (fold in degrees away from flat, how face n's normal is given, kept)
FOLDS = {
    "flat": (0.0, "as face 0's", False),
    "flat, face n's normal reversed": (0.0, "reversed", False),
    "flat, normals 3 float32 steps apart": (0.0, "rounded apart", False),
    "flat, normals of any length": (0.0, "scaled", False),
    "fold of 179.9 degrees": (0.1, "as face 0's", True),
    "fold of 179.9 degrees, normals of triangles 100 km wide": (0.1, "huge", True),
    "fold of 179.999 degrees": (0.001, "as face 0's", True),
    "fold of 179.999 degrees, reversed": (0.001, "reversed", True),
    "thin plate (half plane)": (180.0, "as face 0's", True),
    # normals (face 0's, face n's) of the lengths given
    "flat, normals 1e-3 and 1e3 long": (0.0, (1e-3, 1e3), False),
    "fold of 179.9 degrees, normals 1e-3 long": (0.1, (1e-3, 1e-3), True),
    "fold of 179.9 degrees, normals 1e3 and 1e-3 long": (0.1, (1e3, 1e-3), True),
    "fold of 179.9 degrees, normals 1e-3 and 1e3 long": (0.1, (1e-3, 1e3), True),
    "fold of 179.999 degrees, normals 1e-2 long": (0.001, (1e-2, 1e-2), True),
}


def test_only_faces_in_one_plane_count_as_flat(C, dr_jit):
    """Skew edges 3 km out, each with its two faces folded by a given angle
    away from one plane (n = 1 + fold / 180), face n's normal given as it
    comes (either sign, any length, a few float32 steps off face 0's):
    the transmitter states keep every real fold, down to 0.001 degrees, and
    the half plane, and drop only the flat edges."""
    import test_dfr_coherent_builders as tb
    L = dr_jit
    rng = np.random.default_rng(11)
    rows = []
    for fold, given, _ in FOLDS.values():
        e = rng.normal(size=3)
        e /= np.linalg.norm(e)
        up = np.cross(e, rng.normal(size=3))
        up /= np.linalg.norm(up)
        pos = ORIGIN + rng.uniform(-1000, 1000, 3)
        face_n = _turn(up, e, fold)                  # the normal of face n, turned with it about the edge
        if given == "reversed":
            face_n = -face_n
        elif given == "rounded apart":
            face_n = np.float32(up) + np.float32(3 * 2.0 ** -24) * np.sign(rng.normal(size=3))
        elif given == "scaled":
            up, face_n = 1000 * up, -1e-3 * face_n
        elif given == "huge":
            up, face_n = 1e10 * up, 1e10 * face_n
        elif isinstance(given, tuple):
            up, face_n = given[0] * up, given[1] * face_n
        rows.append(dict(pos=tuple(pos), dir=tuple(e), n0=tuple(up), nn=tuple(face_n), wedge=1 + fold / 180,
                         min=0.0, max=5.0, f0=-1, f1=-1))
    s = tb.make_scene(C, L, [tb.FAR])
    kept = []
    for r in rows:
        # The transmitter above face 0, off the edge.
        src = np.asarray(r["pos"]) + 30 * np.asarray(r["n0"]) / np.linalg.norm(r["n0"]) + 10 * np.asarray(r["dir"])
        st = s.build_dfr_coherent_tx_states(tb.edge_record(C, L, [r]), vec3(L, [tuple(src)]),
                                            tb.material(C, L, [1], [0], [1], [1], [False]),
                                            tb.coherent_options(C))
        kept.append(st.count == 1)
    assert kept == [k for _, _, k in FOLDS.values()]
