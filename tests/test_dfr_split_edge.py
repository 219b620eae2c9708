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
well beyond its ends."""
import math

import numpy as np
import pytest

from helpers import vec3
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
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
