"""The wedge conventions and limits the README and docs/records.md state
for the records a caller fills by hand: receivers inside a wedge, which of
`wedge_n` and `n_face_n` is read for what, that a lossy wedge is not
reciprocal, that geometry in the records is read as given, how lossy faces
reflect at oblique incidence, face n of a wedge of any index and the angle
its Fresnel coefficients take, when a material counts, a single receiver
as a grid, and a face that turns along its edge. Every
scene is turned off the axes, but the README tour's own screen where its
figures are the tour's; the references are float64 (kp_reference's wedge
coefficients, Fresnel coefficients written here)."""
import itertools
import math

import numpy as np
import pytest

from helpers import np3, vec3
import kp_reference
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_edge_bends import chain_geometry, f32
from test_dfr_half_plane import K as K_1M
from test_dfr_paths import paths, states

# The turn of every scene: 30 degrees about z, then 20 about x.
c, s = math.cos(math.pi / 6), math.sin(math.pi / 6)
TURN = np.array([[1, 0, 0], [0, math.cos(0.35), -math.sin(0.35)], [0, math.sin(0.35), math.cos(0.35)]]) @ \
    np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
X, Y, Z = TURN @ [1, 0, 0], TURN @ [0, 1, 0], TURN @ [0, 0, 1]
EPS0 = 8.8541878128e-12
CLIGHT = 299792458.0
FREQ = 2.4e9
K = 2 * math.pi * FREQ / CLIGHT
CONCRETE = (5.3, 0.03)    # eta_r, sigma (S/m)

# A wedge along Z through the origin, from z' = -15 to 15: face 0 along +Y
# (normal -X); face n along +X (normal -Y, a right-angled corner whose solid
# is x', y' > 0) or along +Y again (normal +X, a knife edge).
EDGE = dict(pos=tuple(TURN @ [0, 0, -15]), dir=tuple(Z), n0=tuple(-X), min=0.0, max=30.0)
WEDGES = {"right-angled": dict(EDGE, nn=tuple(-Y), wedge=1.5), "knife edge": dict(EDGE, nn=tuple(X), wedge=2.0)}


def at(p, shift=0.0):
    return TURN @ np.asarray(p, float) + shift


def polar(phi_deg, r, z, shift=0.0):
    """The point at face angle phi (from face 0 towards n0), r from the edge."""
    p = math.radians(phi_deg)
    return at((-r * math.sin(p), r * math.cos(p), z), shift)


def scene_of(C, L, meshes, trace="optix"):
    sc = C.Scene("drjit", trace)
    for verts, faces in meshes:
        f = np.asarray(faces, np.int32).reshape(-1, 3)
        sc.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    sc.build()
    return sc


def far_scene(C, L, shift=0.0):
    """One triangle far from everything: nothing blocks a leg."""
    return scene_of(C, L, [([at(p, shift) for p in ((100, 100, 100), (101, 100, 100), (100, 101, 100))], [(0, 1, 2)])])


def material(C, L, count, lossy=None):
    eta, sigma = lossy or (1.0, 0.0)
    return tb.material(C, L, [eta] * count, [sigma] * count, [1.0] * count, [1.0] * count, [lossy is not None] * count)


def options(C, pol, lossy=False, freq=FREQ):
    return tb.coherent_options(C, k=2 * math.pi * freq / CLIGHT, pol=tuple(float(x) for x in pol),
                               wavelength=CLIGHT / freq, omega=2 * math.pi * freq if lossy else 0.0)


def built(C, L, sc, row, tx, mat, o):
    return sc.build_dfr_coherent_tx_states(tb.edge_record(C, L, [row]), vec3(L, [tx]), mat, o)


def fields(C, sc, st, rxs, mat, o):
    """The coherent accumulation's field at each receiver (a one-cell grid each)."""
    return np.array([coh.field(sc.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                                             mat, o))[0] for R in rxs])


def exported(C, L, sc, rows, tx, rxs, mat, freq=FREQ):
    """The path export's field per receiver (0 where it exports none)."""
    st = states(C, L, [dict(edge=i, pos=r["pos"], dir=r["dir"], t=(r["min"], r["max"]), n0=r["n0"], n1=r["nn"],
                            alpha=r["wedge"] * math.pi, src=tuple(tx), power=1.0, prim0=r.get("f0", -1),
                            prim1=r.get("f1", -1)) for i, r in enumerate(rows)])
    o = C.DfrPathOptions()
    o.wavelength, o.k, o.max_paths = CLIGHT / freq, 2 * math.pi * freq / CLIGHT, len(rows)
    got = paths(sc.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), st, mat, o))
    out = np.zeros((len(rxs), 3), complex)
    for g in got:
        out[int(g[1])] += g[7:13:2] + 1j * g[8:13:2]
    return out


def power(E):
    return np.sum(np.abs(E) ** 2, axis=-1)


# ---------------------------------------------------------------- inside the wedge

def box(lo, hi):
    v, f = coh.box(lo, hi)
    return [at(p) for p in v], f


# name: (meshes, face 0's triangle and face n's holding the edge, whether the
# coherent accumulation gives the inside receivers a field)
CORNERS = {
    "closed box": ([box((0, 0, -15), (10, 10, 15))], 10, 5, False),
    "two open plates": ([([at(p) for p in ((0, 0, -15), (0, 10, -15), (0, 10, 15), (0, 0, 15))], [(0, 1, 2), (0, 2, 3)]),
                         ([at(p) for p in ((0, 0, -15), (10, 0, -15), (10, 0, 15), (0, 0, 15))], [(0, 1, 2), (0, 2, 3)])],
                        0, 2, True),
}


@pytest.mark.parametrize("corner", list(CORNERS))
def test_receivers_inside_the_wedge_get_a_field_on_an_open_wedge_and_on_the_export(C, dr_jit, corner):
    """Receivers between the faces of a right-angled corner (beyond n pi from
    face 0): the coherent accumulation gives each a field as strong as the
    field outside where the corner is two open plates and none inside a
    closed solid; the path export gives each a path either way."""
    L = dr_jit
    meshes, f0, f1, open_ = CORNERS[corner]
    sc = scene_of(C, L, meshes)
    count = sum(len(f) for _, f in meshes)
    tx = polar(60, 5.0, 1.0)
    inside = [polar(p, r, 0.5) for p in (280, 300, 320, 345) for r in (1.0, 3.0, 5.0, 8.0)]
    outside = [polar(p, r, 0.5) for p in (15, 100, 200, 255) for r in (1.0, 3.0, 5.0, 8.0)]
    for rel in (np.array(inside) @ X.reshape(3, 1), np.array(inside) @ Y.reshape(3, 1)):
        assert np.all(rel > 0)   # in the solid's quadrant, float64
    row = dict(WEDGES["right-angled"], f0=f0, f1=f1)
    for lossy in (None, CONCRETE):
        mat, o = material(C, L, count, lossy), options(C, Z, lossy is not None)
        st = built(C, L, sc, row, tx, mat, o)
        p_in, p_out = power(fields(C, sc, st, inside, mat, o)), power(fields(C, sc, st, outside, mat, o))
        assert np.all(p_out > 0)
        if open_:
            assert np.all(p_in > 0) and p_in.max() > p_out.max()
        else:
            assert not np.any(p_in)
        assert np.all(power(exported(C, L, sc, [row], tx, inside, mat)) > 0)


# ---------------------------------------------------------------- wedge_n and n_face_n

def kp_field(row, wedge_n, tx, R, pol=Z, term=None):
    return kp_reference.edge_diffraction(row["pos"], row["dir"], row["max"], row["n0"], row["nn"], wedge_n * math.pi,
                                         f32(tx), f32(R), K, polarization=pol, term=term).field


# name: (face n's normal, wedge_n): the two consistent wedges and the two
# records where they disagree.
NORMALS_AND_INDEX = {
    "right-angled": (tuple(-Y), 1.5),
    "knife edge": (tuple(X), 2.0),
    "right-angled normals, wedge_n 2": (tuple(-Y), 2.0),
    "knife-edge normals, wedge_n 1.5": (tuple(X), 1.5),
}


@pytest.mark.parametrize("case", list(NORMALS_AND_INDEX))
def test_wedge_n_sets_the_coefficients_and_n_face_n_the_inside_and_face_n(C, dr_jit, case):
    """The angles are measured from face 0 and the coefficients take n from
    wedge_n alone: with perfectly conducting faces the field at receivers
    outside both wedges is the float64 wedge field of index wedge_n whatever
    n_face_n says (0.6 dB apart at the median between n 1.5 and 2, up to
    9 dB near face n). n_face_n decides which transmitters lie inside (one
    at 300 degrees gives no state with the corner's normals) and, with a
    material, face n's Fresnel coefficients."""
    L = dr_jit
    nn, w = NORMALS_AND_INDEX[case]
    sc = far_scene(C, L)
    row = dict(EDGE, nn=nn, wedge=w)
    tx = polar(60, 5.0, 1.0)
    phis = [p for p in np.arange(10, 266, 15.0) if min(abs(p - b) for b in (120, 240, 210, 300)) > 4]
    rxs = [polar(p, 7.0, -0.5) for p in phis]
    mat, o = material(C, L, 1), options(C, Z)
    got = fields(C, sc, built(C, L, sc, row, tx, mat, o), rxs, mat, o)
    for R, E in zip(rxs, got):
        want = kp_field(row, w, tx, R)
        assert np.linalg.norm(E - want) <= 1e-3 * np.linalg.norm(want), (case, R)
    # A transmitter at 300 degrees: inside the corner's solid, outside the knife edge.
    inside_tx = built(C, L, sc, row, polar(300, 5.0, 1.0), mat, o)
    assert inside_tx.count == (0 if nn == tuple(-Y) else 1)
    # With a material face n reflects about the plane n_face_n gives it.
    lossy, lo = material(C, L, 1, CONCRETE), options(C, Z, True)
    mine = power(fields(C, sc, built(C, L, sc, dict(row, f0=0, f1=0), tx, lossy, lo), rxs, lossy, lo))
    other = dict(row, nn=tuple(X) if nn == tuple(-Y) else tuple(-Y), f0=0, f1=0)
    theirs = power(fields(C, sc, built(C, L, sc, other, tx, lossy, lo), rxs, lossy, lo))
    assert np.all(mine > 0) and np.abs(10 * np.log10(theirs / mine)).max() > 1.0


# ---------------------------------------------------------------- reciprocity

@pytest.mark.parametrize("wedge", list(WEDGES))
def test_a_lossy_wedge_is_not_reciprocal_a_conductor_is(C, dr_jit, wedge):
    """Ends 5 m and 7 m from the edge all round it, both polarised along the
    edge: swapping transmitter and receiver leaves a perfect conductor's
    field within 0.01 dB and moves a concrete wedge's (2.4 GHz) by 1.5 dB
    (right-angled) or 0.5 dB (knife edge) or more at the median, and by 20 dB
    or more somewhere."""
    L = dr_jit
    row = dict(WEDGES[wedge], f0=0, f1=0)   # both faces the scene's one triangle, for its material
    sc = far_scene(C, L)
    angles = np.arange(3.8, 180 * row["wedge"] - 2, 21.0)
    A, B = [polar(a, 5.0, 0.7) for a in angles], [polar(b, 7.0, -1.2) for b in angles]
    for lossy, median_at_least in ((None, None), (CONCRETE, 1.5 if wedge == "right-angled" else 0.5)):
        mat, o = material(C, L, 1, lossy), options(C, Z, lossy is not None)
        ab = np.array([fields(C, sc, built(C, L, sc, row, a, mat, o), B, mat, o) @ Z for a in A])
        ba = np.array([fields(C, sc, built(C, L, sc, row, b, mat, o), A, mat, o) @ Z for b in B]).T
        assert np.all(np.abs(ab) > 0)
        moved = np.abs(20 * np.log10(np.abs(ab) / np.abs(ba)))
        if lossy is None:
            assert moved.max() <= 0.01
        else:
            assert np.median(moved) >= median_at_least and moved.max() >= 20.0


# The sweep docs/accuracy.md bounds a perfect conductor's reciprocity over:
# every 7 degrees from 3.8, the wedge at the origin and 1, 5 and 10 km out
# along OUT, at 2.4 and 28 GHz. Its worst rows, on the same ends every 21
# degrees: the place, the frequency.
OUT = np.array([0.62, -0.55, 0.56]) / np.linalg.norm([0.62, -0.55, 0.56])
CONDUCTOR_ROWS = {"at the origin, 28 GHz": (0.0, 28e9), "10 km out, 28 GHz": (1e4, 28e9),
                  "10 km out, 2.4 GHz": (1e4, 2.4e9)}


@pytest.mark.parametrize("where", list(CONDUCTOR_ROWS))
@pytest.mark.parametrize("wedge", list(WEDGES))
def test_a_conductor_stays_reciprocal_far_out_and_at_high_frequency(C, dr_jit, wedge, where):
    """Perfectly conducting faces, the ends of the reciprocity test: the
    ends swapped and the wedge relabelled move the field by at most 0.03
    dB, docs/accuracy.md's bound over its sweep. Ends skimming a face (3.8
    degrees) leave the soft field a difference of terms 200 times larger,
    so the float32 rounding of the transition function at large arguments
    (kL 1,700 at 28 GHz) shows, and far out that of the coordinates."""
    L = dr_jit
    out, freq = CONDUCTOR_ROWS[where]
    shift = out * OUT
    row = dict(WEDGES[wedge], pos=tuple(np.asarray(WEDGES[wedge]["pos"]) + shift), f0=0, f1=0)
    other = dict(row, pos=tuple(at((0, 0, 15), shift)), dir=tuple(-Z), n0=row["nn"], nn=row["n0"])
    sc = far_scene(C, L, shift)
    angles = np.arange(3.8, 180 * row["wedge"] - 2, 21.0)
    A, B = [polar(a, 5.0, 0.7, shift) for a in angles], [polar(b, 7.0, -1.2, shift) for b in angles]
    mat, o = material(C, L, 1), options(C, Z, False, freq)
    given = np.array([fields(C, sc, built(C, L, sc, row, a, mat, o), B, mat, o) for a in A])
    relabelled = np.array([fields(C, sc, built(C, L, sc, other, a, mat, o), B, mat, o) for a in A])
    ba = np.array([fields(C, sc, built(C, L, sc, row, b, mat, o), A, mat, o) @ Z for b in B]).T
    assert np.all(np.abs(given @ Z) > 0)
    assert np.abs(20 * np.log10(np.abs(given @ Z) / np.abs(ba))).max() <= 0.03
    assert np.abs(10 * np.log10(power(relabelled) / power(given))).max() <= 0.03


# name: (the first face angle and the step between angles (degrees), the
# ends' distance from the edge and height along it: A (the transmitters
# first) then B). The angles run from the first to 2 degrees short of n pi;
# no pair lies on a shadow or reflection boundary (a step dividing 180
# degrees would put some there, where the float32 rounding of each
# labelling picks the side).
LOSSY_GRIDS = {"every 7 degrees from 3.8": (3.8, 7.0, 5.0, 0.7, 7.0, -1.2),
               "every 7 degrees from 1.8": (1.8, 7.0, 5.0, 0.7, 7.0, -1.2),
               "every 7 degrees from 5.8": (5.8, 7.0, 5.0, 0.7, 7.0, -1.2),
               "every 6.7 degrees from 2.3": (2.3, 6.7, 5.0, 0.7, 7.0, -1.2),
               "ends 1.5 m up and 0.3 m down": (3.8, 7.0, 5.0, 1.5, 7.0, -0.3),
               "ends 4 m and 9 m out": (3.8, 7.0, 4.0, 0.7, 9.0, -1.2)}
# per wedge, what docs/accuracy.md gives over those grids, in dB: the
# reversed ends' (median, 90th percentile, worst pair) ranges, then the
# relabelled wedge's.
LOSSY_FIGURES = {"right-angled": (((2.09, 2.26), (13.85, 15.88), (42.2, 51.9)),
                                  ((2.05, 2.14), (11.72, 13.04), (27.2, 35.5))),
                 "knife edge": (((0.80, 0.88), (7.26, 8.57), (35.3, 44.8)),
                                ((0.80, 0.88), (6.78, 8.02), (26.1, 31.2)))}


@pytest.mark.parametrize("grid", list(LOSSY_GRIDS))
@pytest.mark.parametrize("wedge", list(WEDGES))
def test_a_lossy_wedge_reversed_or_relabelled_on_every_grid(C, dr_jit, wedge, grid):
    """A concrete wedge (2.4 GHz), every pair of ends A (transmitter) and B
    (receiver) of a grid round it, polarised along the edge: swapping the
    ends (the field along the edge), and giving the wedge with its other
    face as face 0 (the edge reversed, the normals swapped; the power of
    the whole field), move the field by the median, 90th
    percentile and worst pair docs/accuracy.md gives for these six grids
    (median within 0.05 dB, 90th percentile within 0.3 dB, worst pair
    within 3 dB of the range); with perfectly conducting faces (on the first
    grid) the relabelled wedge's field stays within 0.004 dB and the swapped
    ends' within 0.0013 dB."""
    L = dr_jit
    first, step, ra, za, rb, zb = LOSSY_GRIDS[grid]
    row = dict(WEDGES[wedge], f0=0, f1=0)
    other = dict(row, pos=tuple(at((0, 0, 15))), dir=tuple(-Z), n0=row["nn"], nn=row["n0"])
    sc = far_scene(C, L)
    angles = np.arange(first, 180 * row["wedge"] - 2, step)
    A, B = [polar(a, ra, za) for a in angles], [polar(b, rb, zb) for b in angles]
    for lossy in (CONCRETE, None) if grid == next(iter(LOSSY_GRIDS)) else (CONCRETE,):
        mat, o = material(C, L, 1, lossy), options(C, Z, lossy is not None)
        given = np.array([fields(C, sc, built(C, L, sc, row, a, mat, o), B, mat, o) for a in A])
        relabelled = np.array([fields(C, sc, built(C, L, sc, other, a, mat, o), B, mat, o) for a in A])
        ab = given @ Z
        assert np.all(np.abs(ab) > 0)
        by_label = np.abs(10 * np.log10(power(relabelled) / power(given)))
        if lossy is None:
            ba = np.array([fields(C, sc, built(C, L, sc, row, b, mat, o), A, mat, o) @ Z for b in B]).T
            assert by_label.max() <= 0.004
            assert np.abs(20 * np.log10(np.abs(ab) / np.abs(ba))).max() <= 0.0013
            continue
        ba = np.array([fields(C, sc, built(C, L, sc, row, b, mat, o), A, mat, o) @ Z for b in B]).T
        by_ends = np.abs(20 * np.log10(np.abs(ab) / np.abs(ba)))
        for moved, figures in zip((by_ends, by_label), LOSSY_FIGURES[wedge]):
            got = (np.median(moved), np.percentile(moved, 90), moved.max())
            for value, (lo, hi), slack in zip(got, figures, (0.05, 0.3, 3.0)):
                assert lo - slack <= value <= hi + slack, (got, figures)


# ---------------------------------------------------------------- geometry read as given

def ad_export(C, A, sc, row, tx, rxs):
    """The differentiable export's path field per receiver (0 where none)."""
    import drjit as dr
    st = C.DfrStatesAD()
    st.count, st.edge_index = 1, A.Int([0])
    st.edge_pos, st.edge_dir = vec3(A, [row["pos"]]), vec3(A, [row["dir"]])
    st.edge_t_min, st.edge_t_max = A.Float([row["min"]]), A.Float([row["max"]])
    st.n0, st.n1 = vec3(A, [row["n0"]]), vec3(A, [row["nn"]])
    st.prim0 = st.prim1 = A.Int([-1])
    st.exterior_angle, st.src, st.src_power = A.Float([row["wedge"] * math.pi]), vec3(A, [tx]), A.Float([1.0])
    m = C.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r, m.gain = (A.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = A.Bool([False])
    o = C.DfrPathOptions()
    o.wavelength, o.k, o.max_paths = CLIGHT / FREQ, K, 1
    r = sc.trace_dfr_paths(vec3(A, [(0, 0, 0)]), vec3(A, rxs), st, m, o)
    E = np.stack([np.array(dr.detach(getattr(r, f"field_{a}").real)) + 1j * np.array(
        dr.detach(getattr(r, f"field_{a}").imag)) for a in "xyz"], 1)
    return np.where(np.array(r.valid)[:, None], E, 0)


# name: the record's change, then what the coherent accumulation, the path
# export and the differentiable export give against the knife edge as
# given: "none" no field, "field" a field, a number the power ratio in dB.
RECORDS_AS_GIVEN = {
    "wedge_n 0 (its default)": (dict(wedge=0.0), "none", "none", -9.03),
    "wedge_n 3": (dict(wedge=3.0), "field", "field", 1.76),
    "wedge_n -1": (dict(wedge=-1.0), "field", "field", -9.03),
    "wedge_n 1e6": (dict(wedge=1e6), "field", "field", 3.01),
    "wedge_n 1e30": (dict(wedge=1e30), "field", "field", 3.01),
    "n0 zero": (dict(n0=(0.0, 0.0, 0.0)), "field", "field", 0.0),
    "n0 along the edge": (dict(n0=tuple(Z)), "field", "field", 0.0),
    "edge_dir zero (its default)": (dict(dir=(0.0, 0.0, 0.0)), "field", "field", "none"),
    "tx_pol zero": (dict(pol=(0.0, 0.0, 0.0)), "field", None, None),
}


@pytest.mark.parametrize("case", list(RECORDS_AS_GIVEN))
def test_hand_filled_geometry_is_read_as_given(C, dr_jit, dr_ad, case):
    """No record is checked for geometry, lane by lane: every case gives one
    state. A zero edge_dir is taken as (0, 0, 1), a zero tx_pol as the z
    axis made transverse, n0 zero or along the edge moves the field by
    3 dB or more somewhere; the differentiable export weighs its power by
    n / 2 clamped to [1/8, 2]."""
    L, A = dr_jit, dr_ad
    change, coherent_, export_, ad_db = RECORDS_AS_GIVEN[case]
    change = dict(change)
    pol = change.pop("pol", Z)
    knife = WEDGES["knife edge"]
    row = dict(knife, **change)
    sc = far_scene(C, L)
    tx = polar(60, 5.0, 1.0)
    rxs = [polar(p, r, z) for p in (20, 110, 200, 290, 340) for r, z in ((4.0, -1.0), (9.0, 2.0))]
    mat = material(C, L, 1)
    st = built(C, L, sc, row, tx, mat, options(C, pol))
    assert st.count == 1
    got = power(fields(C, sc, st, rxs, mat, options(C, pol)))
    base = power(fields(C, sc, built(C, L, sc, knife, tx, mat, options(C, Z)), rxs, mat, options(C, Z)))
    assert np.all(base > 0)
    assert np.all(got > 0) if coherent_ == "field" else not np.any(got)
    if "dir" in change:
        assert np3(st.edge_dir).tolist() == [[0.0, 0.0, 1.0]]
        along_z = power(fields(C, sc, built(C, L, sc, dict(row, dir=(0.0, 0.0, 1.0)), tx, mat, options(C, Z)), rxs,
                               mat, options(C, Z)))
        np.testing.assert_array_equal(got, along_z)
    if "n0" in change:
        assert np.abs(10 * np.log10(got / base)).max() >= 3.0
    if case == "tx_pol zero":
        np.testing.assert_allclose(got, power(fields(C, sc, st, rxs, mat, options(C, (0, 0, 1)))), rtol=1e-6)
    if export_ is not None:
        paths_ = power(exported(C, L, sc, [row], tx, rxs, mat))
        assert np.all(paths_ > 0) if export_ == "field" else not np.any(paths_)
        ad = power(ad_export(C, A, sc, row, tx, rxs))
        ad_base = power(ad_export(C, A, sc, knife, tx, rxs))
        if ad_db == "none":
            assert not np.any(ad)
        else:
            np.testing.assert_allclose(10 * np.log10(ad / ad_base), ad_db, atol=0.01)


def tour_screen(C, L):
    """The README tour's screen as the tour builds it (not turned: these
    figures are the tour's own): a knife edge 40 m long at 3 m, at 30
    degrees to x, lit from 10 m in front of it and 1.5 m up, 0.125 m
    wavelength, perfectly conducting, the source polarised along z."""
    e = np.array([math.cos(math.pi / 6), math.sin(math.pi / 6), 0.0])
    n0 = np.cross([0.0, 0.0, 1.0], e)
    a = -20 * e
    sc = scene_of(C, L, [([a, -a, -a + [0, 0, 3], a + [0, 0, 3]], [(0, 1, 2), (0, 2, 3)])])
    return dict(sc=sc, start=a + [0, 0, 3], e=e, n0=n0, tx=-10 * n0 + [0, 0, 1.5], k=2 * math.pi / 0.125)


# name: the grid's ranges along x and y and its cells along each, in the plane z = 1.5
TOUR_GRIDS = {"the tour's 16 cells": (-7.0, -3.0, 7.0, 11.0, 4), "50 m grid": (-25.0, 25.0, -25.0, 25.0, 50)}


def tour_references():
    """Per grid: the cell centres, the float64 power of the screen's field
    at each for a source polarised along z (the coherent accumulation's
    here) and along x (the export's), and whether the cell's stationary
    point lies 1 m or more inside the edge."""
    e = np.array([math.cos(math.pi / 6), math.sin(math.pi / 6), 0.0])
    n0 = np.cross([0.0, 0.0, 1.0], e)
    start, tx, k = -20 * e + [0, 0, 3], -10 * n0 + [0, 0, 1.5], 2 * math.pi / 0.125
    out = {}
    for name, (x0, x1, y0, y1, n) in TOUR_GRIDS.items():
        cx, cy = x0 + (np.arange(n) + 0.5) * (x1 - x0) / n, y0 + (np.arange(n) + 0.5) * (y1 - y0) / n
        cells = np.array([(x, y, 1.5) for y in cy for x in cx])
        t = np.array([kp_reference.stationary_parameter(start, e, tx, R) for R in cells])
        inside = (t > 1.0) & (t < 39.0)
        ref = np.zeros((2, len(cells)))
        for i in np.flatnonzero(inside):
            for j, pol in enumerate(((0, 0, 1), (1, 0, 0))):
                ref[j, i] = power(kp_reference.edge_diffraction(start, e, 40.0, n0, -n0, 2 * math.pi, tx, cells[i], k,
                                                                polarization=pol).field)
        out[name] = (cells, ref, inside)
    return out


# name: face 0's normal as given; per grid, the coherent accumulation's
# (lowest, highest) misfit in dB against the screen's float64 field, then
# the path export's, at the cells whose stationary point lies 1 m or more
# inside the edge.
N0_OFF = {"n0 zero": ((0.0, 0.0, 0.0), {"the tour's 16 cells": ((10.64, 15.24), (12.23, 17.89)),
                                          "50 m grid": ((-68.2, 15.24), (-45.4, 23.0))}),
          "n0 along the edge": ("e", {"the tour's 16 cells": ((10.64, 15.24), (12.23, 17.89)),
                                      "50 m grid": ((-68.2, 15.24), (-45.4, 23.0))})}


def test_n0_off_the_wedge_measures_the_angles_from_the_y_axis(C, dr_jit):
    """n0 of zero length or along the edge, on the tour's own screen: the
    figures of docs/accuracy.md against the float64 field of the screen, on
    the tour's 16 cells (+10.6 to +15.2 dB coherent, +12.2 to +17.9 dB on
    the export) and on a 50 m grid of 1 m cells 1.5 m up (-68 to +15 dB
    coherent, -45 to +23 dB on the export), each within 0.3 dB; the record
    as the tour gives it within 0.01 dB everywhere."""
    L = dr_jit
    s = tour_screen(C, L)
    references = tour_references()
    mat = material(C, L, 2)
    o = options(C, (0.0, 0.0, 1.0))
    o.wavelength, o.k = 0.125, s["k"]
    po = C.DfrPathOptions()
    po.wavelength, po.k, po.max_paths = 0.125, s["k"], 1
    row = dict(pos=tuple(s["start"]), dir=tuple(s["e"]), min=0.0, max=40.0, nn=tuple(-s["n0"]), wedge=2.0, f0=1, f1=1)
    for (case, (given, figures)), (name, (cells, ref, inside)) in itertools.product(N0_OFF.items(), references.items()):
        wrong = s["e"] if given == "e" else np.array(given)
        x0, x1, y0, y1, n = TOUR_GRIDS[name]
        g = C.DfrGrid()
        g.axis, g.position, g.resolution0, g.resolution1 = 2, 1.5, n, n
        g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = x0, x1, y0, y1
        for n0, want in ((s["n0"], None), (wrong, figures[name])):
            r = dict(row, n0=tuple(n0))
            st = built(C, L, s["sc"], r, s["tx"], mat, o)
            assert st.count == 1
            f = s["sc"].accum_dfr_coherent_direct(st, g, mat, o)
            coherent = power(coh.field(f))
            st_rows = states(C, L, [dict(edge=0, pos=r["pos"], dir=r["dir"], t=(0.0, 40.0), n0=r["n0"], n1=r["nn"],
                                         alpha=2 * math.pi, src=tuple(s["tx"]), power=1.0, prim0=1, prim1=1)])
            got = paths(s["sc"].trace_dfr_paths(vec3(L, [s["tx"]]), vec3(L, cells), st_rows, mat, po))
            export = np.zeros(len(cells))
            for p in got:
                export[int(p[1])] += np.sum(p[7:13] ** 2)
            with np.errstate(divide="ignore"):
                db = [10 * np.log10(coherent[inside] / ref[0, inside]), 10 * np.log10(export[inside] / ref[1, inside])]
            if want is None:
                assert np.abs(db[0]).max() <= 0.01 and np.abs(db[1]).max() <= 0.01, name
                continue
            for d, (lo, hi) in zip(db, want):
                d = d[np.isfinite(d)]
                assert d.size >= 0.99 * inside.sum(), (case, name)
                assert d.min() == pytest.approx(lo, abs=0.3) and d.max() == pytest.approx(hi, abs=0.3), (case, name,
                                                                                                       d.min(), d.max())


# ---------------------------------------------------------------- lossy faces at oblique incidence

def fresnel(eps, sin_psi):
    """Scalar reflection coefficients at grazing sine sin_psi: TE (-1 on a
    perfect conductor) and TM (+1 on a perfect conductor)."""
    q = np.sqrt(eps - (1 - sin_psi ** 2) + 0j)
    q = -q if q.imag > 0 else q
    return (sin_psi - q) / (sin_psi + q), (eps * sin_psi - q) / (eps * sin_psi + q)


def scalar_lossy_field(row, tx, R, eps, pol, three_d, folded=True):
    """The float64 wedge field whose face-0 terms carry face 0's scalar
    Fresnel coefficient at the incident ray's grazing angle and whose face-n
    terms face n's at the diffracted ray's, soft (TE) and hard (TM) apart;
    the angle taken in the plane normal to the edge, or (three_d) the true
    angle of the ray to the face. Face n's angle is the folded one, arcsin
    |sin(n pi - phi)|, or (not `folded`) the textbook n pi - phi, whose sine
    turns negative where phi < (n - 1) pi."""
    n = row["wedge"]
    plain = kp_reference.edge_diffraction(row["pos"], row["dir"], row["max"], row["n0"], row["nn"], n * math.pi,
                                          f32(tx), f32(R), K, polarization=pol)
    scale = plain.sin_beta0 if three_d else 1.0
    r0 = fresnel(eps, abs(math.sin(plain.phi_i)) * scale)
    sin_n = math.sin(n * math.pi - plain.phi)
    rn = fresnel(eps, (abs(sin_n) if folded else sin_n) * scale)
    parts = []
    for hard in (0, 1):
        def term(sign, b, reflected, n_, kl, hard=hard):
            t = kp_reference.kp_term(sign, b, n_, kl)
            if not reflected:
                return t
            r = (rn if sign > 0 else r0)[hard]
            return (r if hard else -r) * t
        parts.append(kp_field(row, n, tx, R, pol, term))
    dd = (R - plain.point) / np.linalg.norm(R - plain.point)
    phi_hat = np.cross(row["dir"], dd) / np.linalg.norm(np.cross(row["dir"], dd))
    beta_hat = np.cross(dd, phi_hat)
    return (parts[0] @ beta_hat) * beta_hat + (parts[1] @ phi_hat) * phi_hat


def test_lossy_faces_at_oblique_incidence_differ_from_scalar_coefficients(C, dr_jit):
    """A concrete right-angled corner 10 km out, receivers 6 m from the edge
    in one plane normal to it, the source 20 m from the edge: in that plane,
    within 0.05 dB of the float64 wedge field with scalar Fresnel
    coefficients (the angle in the plane or the true one alike); 12 m below
    it, off both by 0.02 to 0.6 dB at the median and by 3 dB or more at the
    weakest receivers."""
    L = dr_jit
    shift = np.array([6e3, -5e3, 5.8e3])
    row = dict(WEDGES["right-angled"], pos=tuple(at((0, 0, -15), shift)), f0=0, f1=0)
    sc = far_scene(C, L, shift)
    eps = complex(CONCRETE[0], -CONCRETE[1] / (2 * math.pi * FREQ * EPS0))
    mat = material(C, L, 1, CONCRETE)
    phis = [p for p in np.arange(5.0, 266.0, 10.0) if min(abs(p - b) for b in (220, 140)) > 5]
    rxs = [polar(p, 6.0, 0.0, shift) for p in phis]
    for below in (0.0, 12.0):
        tx = polar(40, 20.0, -below, shift)
        for pol in (Z, np.cross((at((0, 0, 0), shift) - tx) / np.linalg.norm(at((0, 0, 0), shift) - tx), Z)):
            o = options(C, pol, True)
            got = power(fields(C, sc, built(C, L, sc, row, tx, mat, o), rxs, mat, o))
            for three_d in (False, True):
                want = power(np.array([scalar_lossy_field(row, tx, R, eps, pol, three_d) for R in rxs]))
                off = np.abs(10 * np.log10(got / want))
                if below == 0.0:
                    assert off.max() <= 0.05, three_d
                else:
                    assert 0.02 <= np.median(off) <= 0.6 and off.max() >= 3.0, (three_d, np.median(off), off.max())


# ---------------------------------------------------------------- face n of any wedge, by hand

BRICK = (3.75, 0.038)     # eta_r, sigma (S/m), at 2.4 GHz
# What docs/records.md gives: on a brick wedge the textbook angle of face n
# moves the field by up to this many dB at the receivers of the test below
# (per wedge index, the source polarised along the edge or across it).
TEXTBOOK_GAP_DB = {1.5: (29.3, 11.8), 2.0: (35.0, 28.5)}


def face_n_normal(n0, e, n):
    """Face n's outward normal as docs/records.md forms it: n0 turned about
    the unit edge direction e by (n - 1) pi, right-handed."""
    a = (n - 1.0) * math.pi
    n0, e = np.asarray(n0, float), np.asarray(e, float)
    return math.cos(a) * n0 + math.sin(a) * np.cross(e, n0)


@pytest.mark.parametrize("n", [1.25, 1.5, 1.75, 2.0])
def test_face_n_of_any_wedge_reflects_at_the_folded_angle(C, dr_jit, n):
    """A brick wedge (2.4 GHz) of index n, face n's normal formed as the
    docs say (the corner's and the knife edge's as the docs give them), the
    source 5 m from the edge at 40 degrees, receivers 7 m out every 2
    degrees in the plane normal to the edge (3 degrees or more off the
    shadow and reflection boundaries). The coherent accumulation and the
    path export give the float64 wedge field whose soft part takes the
    faces' TE Fresnel coefficients and the hard part their TM ones, with the
    permittivity eta_r - j sigma / (omega eps0) and face n's angle folded,
    arcsin |sin(n pi - phi)|, within 0.05 dB; the textbook n pi - phi,
    which differs where phi < (n - 1) pi, is off by the figure the docs
    give, and the other sign of the permittivity by 41 dB or more at the
    worst receiver."""
    L = dr_jit
    nn = face_n_normal(EDGE["n0"], EDGE["dir"], n)
    if n in (1.5, 2.0):
        np.testing.assert_allclose(nn, WEDGES["right-angled" if n == 1.5 else "knife edge"]["nn"], atol=1e-12)
    row = dict(EDGE, nn=tuple(nn), wedge=n, f0=0, f1=0)
    sc = far_scene(C, L)
    eps = complex(BRICK[0], -BRICK[1] / (2 * math.pi * FREQ * EPS0))
    mat = material(C, L, 1, BRICK)
    tx = polar(40, 5.0, 0.0)
    bounds = (140.0, 220.0, (2 * n - 1) * 180.0 - 40.0)
    phis = np.array([p for p in np.arange(1.0, 180 * n - 1, 2.0) if min(abs(p - b) for b in bounds) > 3])
    rxs = [polar(p, 7.0, 0.0) for p in phis]
    differ = phis < 180 * (n - 1)
    to_edge = (at((0, 0, 0)) - tx) / np.linalg.norm(at((0, 0, 0)) - tx)
    for j, pol in enumerate((Z, np.cross(to_edge, Z))):
        o = options(C, pol, True)
        got = power(fields(C, sc, built(C, L, sc, row, tx, mat, o), rxs, mat, o))
        want, textbook, other_sign = (power(np.array([scalar_lossy_field(row, tx, R, e_, pol, False, folded=f)
                                                      for R in rxs]))
                                      for e_, f in ((eps, True), (eps, False), (eps.conjugate(), True)))
        assert np.abs(10 * np.log10(got / want)).max() <= 0.05
        gap = np.abs(10 * np.log10(textbook / want))
        assert gap[~differ].max() <= 1e-6
        if n in TEXTBOOK_GAP_DB:
            assert gap.max() == pytest.approx(TEXTBOOK_GAP_DB[n][j], abs=0.1)
        assert np.abs(10 * np.log10(other_sign / want)).max() >= 41.0
    # The export's transmitter is polarised along x.
    export = power(exported(C, L, sc, [row], tx, rxs, mat))
    want = power(np.array([scalar_lossy_field(row, tx, R, eps, (1.0, 0.0, 0.0), False) for R in rxs]))
    assert np.abs(10 * np.log10(export / want)).max() <= 0.05


@pytest.mark.parametrize("omega", [0.0, -1.0])
def test_a_material_counts_only_once_omega_is_set(C, dr_jit, omega):
    """The coherent accumulation over the builder's states with omega 0 (its
    default, and the README tour's) or below takes every face as a perfect
    conductor of gain 1, whatever the table holds: a brick face of gain 0.5
    gives the float64 perfect conductor's field; omega 2 pi f gives the
    brick's, some 3 dB or more apart."""
    L = dr_jit
    row = dict(WEDGES["right-angled"], f0=0, f1=0)
    sc = far_scene(C, L)
    tx = polar(40, 5.0, 0.0)
    rxs = [polar(p, 7.0, 0.0) for p in (10, 60, 100, 170, 250)]
    brick = material(C, L, 1, BRICK)
    brick.gain = L.Float([0.5])
    o = options(C, Z)
    o.omega = omega
    got = fields(C, sc, built(C, L, sc, row, tx, brick, o), rxs, brick, o)
    for R, E in zip(rxs, got):
        want = kp_field(row, 1.5, tx, R)
        assert np.linalg.norm(E - want) <= 1e-3 * np.linalg.norm(want)
    lossy = options(C, Z, True)
    set_ = power(fields(C, sc, built(C, L, sc, row, tx, brick, lossy), rxs, brick, lossy))
    assert np.abs(10 * np.log10(set_ / power(got))).max() >= 3.0


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_a_single_receiver_is_a_grid_of_one_cell_centred_on_it(C, dr_jit, axis):
    """One cell round the receiver, its plane normal to any axis, its two
    ranges the receiver's other coordinates (docs/records.md's order) plus
    and minus any half width: the coherent accumulation gives the float64
    wedge field at the receiver, whether the cell is a millimetre or 2 m
    wide."""
    L = dr_jit
    row = WEDGES["knife edge"]
    sc = far_scene(C, L)
    tx = polar(60, 5.0, 1.0)
    R = f32(polar(200, 7.0, -0.5))
    mat, o = material(C, L, 1), options(C, Z)
    st = built(C, L, sc, row, tx, mat, o)
    want = kp_field(row, 2.0, tx, R)
    first, second = {0: (1, 2), 1: (0, 2), 2: (0, 1)}[axis]
    for half in (1e-3, 1.0):
        g = C.DfrGrid()
        g.axis, g.position, g.resolution0, g.resolution1 = axis, R[axis], 1, 1
        g.coord0_min, g.coord0_max = R[first] - half, R[first] + half
        g.coord1_min, g.coord1_max = R[second] - half, R[second] + half
        E = coh.field(sc.accum_dfr_coherent_direct(st, g, mat, o))[0]
        assert np.linalg.norm(E - want) <= 1e-3 * np.linalg.norm(want), half


# ---------------------------------------------------------------- a face that turns along its edge

def twisted_roof(distance, step, depth=10.0):
    """A right-angled corner 40 m long whose face n (a roof) turns about the
    straight edge by 10 degrees from one end to the other, face 0 (a wall)
    flat; each face a strip `depth` deep of two triangles per `step`
    segment, moved `distance` out (chain_geometry's frame: the source 2 km
    away at 60 degrees to the edge). 42 receivers 4 to 12 m from the edge,
    their stationary points 3 to 37 m along it."""
    g = chain_geometry(distance, (40.0,), [], np.random.default_rng(3), ())
    (start, e), n0 = g["pieces"][0], g["normals"][0]
    x_f = np.cross(n0, e)
    index = lambda t: 1.5 + 10.0 / 180.0 * t / 40.0  # noqa: E731
    turn = lambda t, a: math.cos(a) * x_f + math.sin(a) * n0  # noqa: E731
    ts = np.linspace(0.0, 40.0, int(round(40.0 / step)) + 1)
    k = len(ts)
    edge = start + np.outer(ts, e)
    verts = np.concatenate([edge, edge + depth * x_f, edge + depth * np.array([turn(t, index(t) * math.pi) for t in ts])])
    faces = [f for i in range(k - 1) for f in ((i, i + 1, k + i + 1), (i, k + i + 1, k + i))]
    faces += [f for i in range(k - 1) for f in ((i, 2 * k + i + 1, i + 1), (i, 2 * k + i, 2 * k + i + 1))]
    rng = np.random.default_rng(4)
    rxs = []
    for j, t in enumerate(np.linspace(3.0, 37.0, 42)):
        P = start + t * e
        cos_b = (P - g["S"]) @ e / np.linalg.norm(P - g["S"])
        w = g["S"] - P - ((g["S"] - P) @ e) * e
        phi_i = math.degrees(math.atan2(w @ n0, w @ x_f)) % 360
        allowed = [p for p in np.linspace(8, 262, 300) if min(abs(p - b) for b in (phi_i + 180, 180 - phi_i)) > 8]
        p = math.radians(allowed[(j * 37) % len(allowed)])
        rxs.append(P + rng.uniform(4.0, 12.0) * (math.sqrt(1 - cos_b ** 2) * turn(0, p) + cos_b * e))
    return dict(g, start=start, e=e, n0=n0, verts=verts, faces=faces, rxs=rxs, index=index,
                normal_n=lambda t: turn(t, index(t) * math.pi - math.pi / 2))


def roof_records(C, L, g):
    """The scene and its own edge records along the roof's edge: ends,
    face normals and triangles as the mesh gives them, the wedge index from
    the normals (face 0 the wall)."""
    sc = scene_of(C, L, [(g["verts"], g["faces"])])
    info, topo = sc.edge_info(), sc.edge_topology()
    start, vec, m0, m1 = (np.stack([np.array(v[i], np.float64) for i in range(3)], 1)
                          for v in (info.start, info.edge, info.normal0, info.normal1))
    f0, f1 = np.array(topo.face0_global), np.array(topo.face1_global)
    r = start - g["start"]
    on = np.linalg.norm(r - np.outer(r @ g["e"], g["e"]), axis=1) < 0.01
    rows = []
    for i in np.flatnonzero(on & (np.abs(vec @ g["e"]) > 0.9 * np.linalg.norm(vec, axis=1)) & (f1 >= 0)):
        wall = f0[i] < len(g["faces"]) // 2
        a, b = (m0[i], m1[i]) if wall else (m1[i], m0[i])
        a, b = a / np.linalg.norm(a), b / np.linalg.norm(b)
        fwd = vec[i] @ g["e"] > 0
        rows.append(dict(pos=tuple(start[i] if fwd else start[i] + vec[i]), dir=tuple(vec[i] if fwd else -vec[i]),
                         min=0.0, max=float(np.linalg.norm(vec[i])), n0=tuple(a), nn=tuple(b),
                         wedge=1.0 + math.acos(np.clip(a @ b, -1.0, 1.0)) / math.pi,
                         f0=int(f0[i] if wall else f1[i]), f1=int(f1[i] if wall else f0[i])))
    return sc, rows


def test_a_face_turning_along_its_edge_far_out(C, dr_jit):
    """The twisted roof 10 km out in 0.25 m segments, the scene's own edge
    records in one call (path export): every receiver within 0.8 dB of the
    float64 wedge field of the faces at its stationary point, but some off
    by more than 0.25 dB; the same records each put on the edge's line
    (their normals and index kept) within 0.1 dB."""
    L = dr_jit
    g = twisted_roof(1e4, 0.25)
    assert len(roof_records(C, L, g)[1]) == 160
    worst, on_line = twisted_misfits(C, L, g, 0.25)
    assert 0.25 < worst <= 0.8, worst
    assert on_line <= 0.1, on_line


def moved_roof(g, Q, d):
    """The twisted roof moved rigidly, its point g["Q"] to Q and its edge
    along d (turned by the shortest rotation)."""
    d = np.asarray(d, float) / np.linalg.norm(d)
    a = np.cross(g["e"], d)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    T = np.eye(3) + K + K @ K / (1.0 + g["e"] @ d)
    moved = lambda p: Q + (np.asarray(p, float) - g["Q"]) @ T.T  # noqa: E731
    normal_n = g["normal_n"]
    return dict(g, Q=Q, S=moved(g["S"]), rxs=[moved(R) for R in g["rxs"]], start=moved(g["start"]),
                verts=moved(g["verts"]), e=T @ g["e"], n0=T @ g["n0"], normal_n=lambda t: T @ normal_n(t))


def twisted_misfits(C, L, g, step):
    """The worst receiver's misfit (dB) against the float64 wedge field of the
    faces at its stationary point: the scene's own records in one call, and
    the same records each put on the edge's line."""
    sc, rows = roof_records(C, L, g)
    want = []
    for R in g["rxs"]:
        t = kp_reference.stationary_parameter(f32(g["start"]), g["e"], f32(g["S"]), f32(R))
        want.append(kp_reference.edge_diffraction(f32(g["start"]), g["e"], 40.0, g["n0"], g["normal_n"](t),
                                                  g["index"](t) * math.pi, f32(g["S"]), f32(R), K_1M).field)
    want = power(np.array(want))
    mat = material(C, L, len(g["faces"]))
    freq = CLIGHT * K_1M / (2 * math.pi)
    on_line = [dict(r, pos=tuple(g["start"] + step * i * g["e"]), dir=tuple(g["e"]), max=step)
               for i, r in enumerate(sorted(rows, key=lambda r: (np.asarray(r["pos"]) - g["start"]) @ g["e"]))]
    return [np.abs(10 * np.log10(power(exported(C, L, sc, r, g["S"], g["rxs"], mat, freq)) / want)).max()
            for r in (rows, on_line)]


# name: (distance, segment, the worst receiver's misfit (dB) at the best and
# the worst placement, the bound on the records put on the edge's line).
TWIST_PLACEMENTS = {"origin, 0.25 m segments": (0.0, 0.25, (0.03, 0.04), 0.1),
                    "1 km, 0.25 m segments": (1e3, 0.25, (0.05, 0.27), 0.1),
                    "10 km, 0.25 m segments": (1e4, 0.25, (0.29, 1.52), 0.1),
                    "10 km, 1 m segments": (1e4, 1.0, (0.19, 0.79), 0.25)}


@pytest.mark.parametrize("case", list(TWIST_PLACEMENTS))
def test_a_face_turning_along_its_edge_over_ten_placements(C, dr_jit, case):
    """The twisted roof moved rigidly to ten placements (its point Q at
    `distance` along a random direction, its edge along another; rng 11),
    the scene's own records in one call: the best and the worst placement's
    worst receiver as docs/accuracy.md gives them, within 0.1 dB; the same
    records each put on the edge's line within 0.1 dB (0.25 dB in 1 m
    segments) everywhere."""
    L = dr_jit
    distance, step, (best, worst), on_line = TWIST_PLACEMENTS[case]
    rng = np.random.default_rng(11)
    got = []
    for _ in range(10):
        u = rng.normal(size=3)
        got.append(twisted_misfits(C, L, moved_roof(twisted_roof(1e4, step), distance * u / np.linalg.norm(u),
                                                    rng.normal(size=3)), step))
    got = np.array(got)
    assert got[:, 0].min() == pytest.approx(best, abs=0.1) and got[:, 0].max() == pytest.approx(worst, abs=0.1), got[:, 0]
    assert got[:, 1].max() <= on_line, got[:, 1]
