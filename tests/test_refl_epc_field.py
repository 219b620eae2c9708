"""Scene.trace_refl_epc_field: the field of EPC reflection paths from
transmitters and from rays on both trace backends, against an independent
NumPy evaluation (image-method paths, textbook Fresnel coefficients in a
TE/TM basis, free-space amplitude and phase), closed-form floor values, the
degenerate cases, the no-active-lane result, messages in their order and the
choice between the overloads."""
import numpy as np
import pytest

from helpers import np3, npv, vec3
from test_refl_epc import FLOOR, build, quad, ray

INF = float("inf")
P = "Scene::trace_refl_epc_field(): "
OMEGA = np.float32(1883651584.0)
EPS0 = 8.854188e-12


# ---------------------------------------------------------------- helpers

def fopts(C, L, pts, nrm, expected, eta=4.0, mu=1.0, sigma=0.0, gain=1.0, pol=None, **kw):
    """Field options for n paths of B slots: pts and nrm per slot (n * B rows)."""
    o = C.ReflEpcFieldOptions()
    m = len(expected)
    o.expected_prim_ids = L.Int(np.asarray(expected, np.int32))
    o.slot_plane_point = vec3(L, pts)
    o.slot_plane_normal = vec3(L, nrm)
    for name, v in dict(slot_eta_r=eta, slot_mu_r=mu, slot_sigma=sigma, slot_gain=gain).items():
        setattr(o, name, L.Float(np.broadcast_to(np.asarray(v, np.float32), (m,)).copy()))
    if pol is not None:
        o.tx_polarization = vec3(L, pol)
    for k, v in kw.items():
        setattr(o, k, v)
    return o


def field(res):
    parts = [npv(getattr(res, f"field_{a}_{c}")) for a in "xyz" for c in ("re", "im")]
    return np.stack([parts[0] + 1j * parts[1], parts[2] + 1j * parts[3], parts[4] + 1j * parts[5]], -1)


def unit(v):
    return v / np.linalg.norm(v)


def reference(tx, rx, planes, pol, eta, mu, sigma, gain, wavelength=1.0, omega=OMEGA):
    """Field of the image-method path from tx over `planes` [(point, normal)]
    to rx, or None when it does not exist."""
    tx, rx = np.asarray(tx, float), np.asarray(rx, float)
    images = [tx]
    for p, n in planes:
        n = unit(np.asarray(n, float))
        images.append(images[-1] - 2 * np.dot(images[-1] - p, n) * n)
    target, hits = rx, []
    for j in range(len(planes) - 1, -1, -1):
        p, n = np.asarray(planes[j][0], float), unit(np.asarray(planes[j][1], float))
        d = target - images[j + 1]
        t = np.dot(p - images[j + 1], n) / np.dot(d, n)
        if not 0 < t < 1:
            return None
        target = images[j + 1] + t * d
        hits.insert(0, target)
    pts = [tx] + hits + [rx]
    L = sum(np.linalg.norm(b - a) for a, b in zip(pts, pts[1:]))
    k = unit(pts[1] - pts[0])
    pol = np.asarray(pol, float)
    E = unit(pol - np.dot(pol, k) * k).astype(complex)
    for j, (_, n) in enumerate(planes):
        k = unit(pts[j + 1] - pts[j])
        n = unit(np.asarray(n, float))
        if np.dot(k, n) > 0:
            n = -n
        cos_t = -np.dot(k, n)
        kr = k + 2 * cos_t * n
        s = unit(np.cross(n, k))
        p_in, p_out = unit(np.cross(s, k)), unit(np.cross(s, kr))
        eps = eta[j] - 1j * sigma[j] / (omega * EPS0)
        q = np.sqrt(eps * mu[j] - (1 - cos_t ** 2))
        r_te = gain[j] * (mu[j] * cos_t - q) / (mu[j] * cos_t + q)
        r_tm = gain[j] * (eps * cos_t - q) / (eps * cos_t + q)
        E = s * r_te * np.dot(E, s) + p_out * r_tm * np.dot(E, p_in)
    kw = 2 * np.pi / wavelength
    return L, np.array(hits), E * wavelength / (4 * np.pi * L) * np.exp(-1j * kw * L)


# ------------------------------------------------------------ floor values

FLOOR_CASES = {
    "TM": (dict(), 0.0057332),
    "TE": (dict(pol=[(0, 1, 0)]), 0.0127005),
    "conductor": (dict(sigma=1e12), 0.0281349),
}


@pytest.mark.parametrize("case", FLOOR_CASES)
@pytest.mark.parametrize("form", ["tx", "ray"])
def test_floor_example(C, dr_jit, trace, case, form):
    L = dr_jit
    kw, magnitude = FLOOR_CASES[case]
    s = build(C, L, [FLOOR], trace)
    o = fopts(C, L, [(0, 0, 0)], [(0, 0, 1)], [0], **kw)
    if form == "tx":
        res = s.trace_refl_epc_field(vec3(L, [(0, 0, 1)]), vec3(L, [(2, 0, 1)]), 1, o)
    else:
        res = s.trace_refl_epc_field(ray(C, L, [(0, 0, 1)], [(1, 0, -1)]), vec3(L, [(2, 0, 1)]), 1, o)
    assert type(res).__name__ == "ReflEpcField"
    assert npv(res.valid).tolist() == [True] and npv(res.bounce_count).tolist() == [1]
    assert npv(res.path_length)[0] == pytest.approx(2.828427, rel=1e-6)
    E = field(res)[0]
    assert np.linalg.norm(E) == pytest.approx(magnitude, rel=1e-4)
    ref = reference((0, 0, 1), (2, 0, 1), [((0, 0, 0), (0, 0, 1))], kw.get("pol", [(1, 0, 0)])[0], [4.0],
                    [1.0], [kw.get("sigma", 0.0)], [1.0])[2]
    np.testing.assert_allclose(E, ref, rtol=1e-5, atol=1e-9)
    if case == "TM":
        assert E[0] == pytest.approx(-0.0019178 - 0.0035717j, rel=1e-4)
        assert E[2] == pytest.approx(-E[0], rel=1e-5)


# ----------------------------------------------------- against NumPy, B = 2

# A floor z = 0 and a wall x = 4 (one triangle reaching z = 15): paths go
# down to the floor, then to the wall, then back to the receiver.
WALL = ([(4, -10, -5), (4, 10, -5), (4, 0, 15)], [(0, 1, 2)])
FLOOR_BIG = quad((-10, -10, 0), (20, 0, 0), (0, 20, 0))


def two_bounce_batch(rng, n):
    tx = np.column_stack([rng.uniform(-2, 0, n), rng.uniform(-1, 1, n), rng.uniform(0.5, 2, n)])
    rx = np.column_stack([rng.uniform(-1, 1, n), rng.uniform(-1, 1, n), rng.uniform(1, 3, n)])
    return tx, rx


def expected_ids(hits):
    # Floor triangle 0 is x - y >= 0 (from corner (-10, -10)), the wall is 2.
    return [0 if hits[0][0] >= hits[0][1] else 1, 2]


@pytest.mark.parametrize("form", ["tx", "ray"])
def test_two_bounces_match_numpy(C, dr_jit, trace, form):
    L = dr_jit
    rng = np.random.default_rng(7)
    planes = [((0, 0, 0), (0, 0, 1)), ((4, 0, 0), (-1, 0, 0))]
    tx, rx = two_bounce_batch(rng, 40)
    keep = [i for i in range(40) if reference(tx[i], rx[i], planes, (1, 0, 0), *([[1, 1]] * 4)) is not None]
    n = 12
    assert len(keep) >= n
    tx, rx = tx[keep[:n]], rx[keep[:n]]
    eta = rng.uniform(2, 8, (n, 2))
    sigma = rng.uniform(0, 0.05, (n, 2))
    gain = rng.uniform(0.5, 1, (n, 2))
    pol = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.normal(size=n)])
    refs = [reference(tx[i], rx[i], planes, pol[i], eta[i], [1, 1], sigma[i], gain[i], wavelength=0.7,
                      omega=np.float32(3e9)) for i in range(n)]
    assert all(r is not None for r in refs)
    hits = np.array([r[1] for r in refs])
    ids = np.array([expected_ids(h) for h in hits]).reshape(-1)
    s = build(C, L, [FLOOR_BIG, WALL], trace)
    o = fopts(C, L, [p for _ in range(n) for p, _ in planes], [m for _ in range(n) for _, m in planes], ids,
              eta=eta.reshape(-1), sigma=sigma.reshape(-1), gain=gain.reshape(-1), pol=pol, wavelength=0.7,
              omega=3e9, return_geom=True, return_endpoints=True)
    if form == "tx":
        res = s.trace_refl_epc_field(vec3(L, tx), vec3(L, rx), 2, o)
    else:
        res = s.trace_refl_epc_field(ray(C, L, tx, hits[:, 0] - tx), vec3(L, rx), 2, o)
    assert npv(res.valid).all(), npv(res.valid)
    assert npv(res.bounce_count).tolist() == [2] * n
    np.testing.assert_allclose(npv(res.path_length), [r[0] for r in refs], rtol=1e-5)
    np.testing.assert_allclose(field(res), [r[2] for r in refs], rtol=1e-4, atol=2e-7)
    np.testing.assert_allclose(np3(res.hit_points).reshape(n, 2, 3), hits, atol=1e-4)
    np.testing.assert_allclose(np3(res.tx_pos), tx, atol=1e-6)
    np.testing.assert_allclose(np3(res.first_hit), hits[:, 0], atol=1e-4)
    np.testing.assert_allclose(np3(res.last_hit), hits[:, 1], atol=1e-4)
    np.testing.assert_allclose(np3(res.normals).reshape(n, 2, 3), [[(0, 0, 1), (-1, 0, 0)]] * n, atol=1e-6)
    assert npv(res.resolved_prim_ids).tolist() == ids.tolist()
    assert len(npv(res.surface_group_ids)) == 2 * n


# ---------------------------------------------------- degenerate and flags

def test_zero_gain_zero_normal_and_receiver_behind(C, dr_jit, trace):
    L = dr_jit
    s = build(C, L, [FLOOR], trace)
    tx, rx = vec3(L, [(0, 0, 1)] * 3), vec3(L, [(2, 0, 1), (2, 0, 1), (2, 0, -1)])
    o = fopts(C, L, [(0, 0, 0)] * 3, [(0, 0, 1)] * 3, [0] * 3, gain=[0.0, 1.0, 1.0])
    res = s.trace_refl_epc_field(tx, rx, 1, o)
    assert npv(res.valid).tolist() == [True, True, False]
    E = field(res)
    assert (E[0] == 0).all() and np.linalg.norm(E[1]) > 0 and (E[2] == 0).all()
    assert npv(res.path_length)[2] == INF
    # The ray form takes the field normals from the options only.
    o = fopts(C, L, [(0, 0, 0)], [(0, 0, 0)], [0])
    res = s.trace_refl_epc_field(ray(C, L, [(0, 0, 1)], [(1, 0, -1)]), vec3(L, [(2, 0, 1)]), 1, o)
    assert npv(res.valid).tolist() == [True] and (field(res) == 0).all()


@pytest.mark.parametrize("flags,sizes", [
    ({}, (0, 0, 0, 0, 0)),
    (dict(return_endpoints=True), (3, 0, 0, 0, 0)),
    (dict(return_geom=True), (0, 6, 6, 6, 6)),
    (dict(return_geom=True, return_hit_points=False), (0, 0, 6, 6, 6)),
    (dict(return_hit_points=True, return_normals=True), (0, 0, 0, 0, 0)),
])
def test_flags_size_the_outputs(C, dr_jit, flags, sizes):
    L = dr_jit
    s = build(C, L, [FLOOR_BIG, WALL], "cuda")
    o = fopts(C, L, [(0, 0, 0), (4, 0, 0)] * 3, [(0, 0, 1), (-1, 0, 0)] * 3, [0, 2] * 3, **flags)
    res = s.trace_refl_epc_field(vec3(L, [(0, 0, 1)] * 3), vec3(L, [(1, 0, 2)]), 2, o)
    got = (len(npv(res.tx_pos[0])), len(npv(res.hit_points[0])), len(npv(res.normals[0])),
           len(npv(res.resolved_prim_ids)), len(npv(res.surface_group_ids)))
    assert got == sizes


def test_no_active_lane(C, dr_jit, trace):
    L = dr_jit
    s = build(C, L, [FLOOR], trace)
    o = fopts(C, L, [(0, 0, 0)] * 2, [(0, 0, 1)] * 2, [0] * 2, return_geom=True, return_endpoints=True)
    C.native_launch_audit_clear()
    tx = vec3(L, [(0, 0, 1), (1, 0, 2)])
    res = s.trace_refl_epc_field(tx, vec3(L, [(2, 0, 1)]), 1, o, L.Bool(False))
    group = C.native_launch_audit().get("trace_reflections", {})
    assert not group.get("kernels") and not group.get("optix_launch"), group
    assert npv(res.valid).tolist() == [False] * 2 and npv(res.bounce_count).tolist() == [0, 0]
    assert npv(res.path_length).tolist() == [INF] * 2 and (field(res) == 0).all()
    np.testing.assert_array_equal(np3(res.tx_pos), [(0, 0, 1), (1, 0, 2)])
    for v in (res.first_hit, res.last_hit, res.hit_points, res.normals):
        assert (np3(v) == 0).all()
    assert npv(res.resolved_prim_ids).tolist() == [-1] * 2 and npv(res.surface_group_ids).tolist() == [-1] * 2
    s.trace_refl_epc_field(tx, vec3(L, [(2, 0, 1)]), 1, o)
    group = C.native_launch_audit()["trace_reflections"]
    assert [k for k in group["kernels"] if k["label"] == "reflection_epc_field_kernel"] if "kernels" in group \
        else False, group


# ---------------------------------------------------------------- messages

def test_messages_in_order(C, dr_jit):
    L = dr_jit
    s = build(C, L, [FLOOR], "cuda")
    tx3, one = vec3(L, [(0, 0, 1)] * 3), vec3(L, [(2, 0, 1)])

    def good(**kw):
        o = fopts(C, L, [(0, 0, 0)] * 3, [(0, 0, 1)] * 3, [0] * 3)
        for k, v in kw.items():
            setattr(o, k, v)
        return o

    cases = [
        (dict(tx=tx3, rx=vec3(L, [(2, 0, 1)] * 2), B=9), "max_bounces exceeds the native EPC limit."),
        (dict(B=0), "max_bounces must be positive."),
        (dict(o=good(omega=0.0)), "omega must be positive."),
        (dict(o=good(omega=float("nan"))), "omega must be positive."),
        (dict(o=good(wavelength=-1.0)), "wavelength must be positive."),
        (dict(rx=vec3(L, [(2, 0, 1)] * 2), o=good(omega=1.0)), "receiver width must be 1 or match transmitter count."),
        (dict(rx=L.Array3f(L.Float(2), L.Float([0, 0]), L.Float(1))),
         "receiver width must be 1 or match transmitter count."),
        (dict(o=good(expected_prim_ids=L.Int([0]))), "expected_prim_ids width must be n_rays * max_bounces."),
    ]
    for name in ("slot_plane_point", "slot_plane_normal"):
        cases.append((dict(o=good(**{name: vec3(L, [(0, 0, 1)] * 2)})), f"{name} width must be n_rays * max_bounces."))
        cases.append((dict(o=good(**{name: L.Array3f(L.Float([0] * 3), L.Float([0] * 2), L.Float([1] * 3))})),
                      f"{name} width must be n_rays * max_bounces."))
    for name in ("slot_eta_r", "slot_mu_r", "slot_sigma", "slot_gain"):
        cases.append((dict(o=good(**{name: L.Float([1.0])})), f"{name} width must be n_rays * max_bounces."))
    cases += [
        (dict(o=good(tx_polarization=vec3(L, [(1, 0, 0)] * 2))),
         "tx_polarization width must be 1 or match transmitter count."),
        (dict(o=good(tx_polarization=L.Array3f(1, L.Float([0, 0]), 0))),
         "tx_polarization width must be 1 or match transmitter count."),
        (dict(o=good(final_ignore_group_ids=L.Int([1, 2]))),
         "final_ignore_group_ids width must be 1 or match transmitter count."),
        (dict(o=good(visibility_ignore_mode="surface_group")),
         "visibility_ignore_mode='surface_group' requires surface group tables."),
        (dict(o=good(final_ignore_group_ids=L.Int([1]))),
         "final_ignore_group_ids require visibility_ignore_mode='surface_group'."),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as e:
            s.trace_refl_epc_field(kw.get("tx", tx3), kw.get("rx", one), kw.get("B", 1), kw.get("o", good()))
        assert str(e.value) == P + msg, (kw, str(e.value))
    # The mask is read at one lane per transmitter too.
    with pytest.raises(RuntimeError) as e:
        s.trace_refl_epc_field(tx3, one, 1, good(), L.Bool([True, False]))
    assert str(e.value) == P + "active width must be 1 or match transmitter count."
    # The ray form names rays.
    with pytest.raises(RuntimeError, match="receiver width must be 1 or match ray count"):
        s.trace_refl_epc_field(ray(C, L, [(0, 0, 1)] * 3, [(1, 0, -1)] * 3), vec3(L, [(2, 0, 1)] * 2), 1, good())
    # n = 0 answers whatever else is wrong.
    res = s.trace_refl_epc_field(vec3(L, np.zeros((0, 3))), vec3(L, [(2, 0, 1)] * 2), 3, good())
    assert res.ray_count == 0 and res.max_bounces == 3 and len(npv(res.valid)) == 0


def test_ad_rays_only_when_empty(C, dr_jit, dr_ad):
    s = build(C, dr_jit, [FLOOR], "cuda")
    A = dr_ad
    o = C.ReflEpcFieldOptionsAD()
    r = C.RayAD(A.Array3f(0, 0, 1), A.Array3f(1, 0, -1))
    with pytest.raises(RuntimeError) as e:
        s.trace_refl_epc_field(r, A.Array3f(2, 0, 1), 1, o)
    assert str(e.value) == P + ("native EPC field is a non-AD native fast path. Pass a non-AD Ray and detached "
                                "receiver positions.")
    empty = C.RayAD(A.Array3f(A.Float(), A.Float(), A.Float()), A.Array3f(A.Float(), A.Float(), A.Float()))
    res = s.trace_refl_epc_field(empty, A.Array3f(2, 0, 1), 1, o)
    assert type(res).__name__ == "ReflEpcFieldAD" and res.ray_count == 0


# ------------------------------------------------------------ AD transmitters

def ad_opts(C, A, **kw):
    o = C.ReflEpcFieldOptionsAD()
    o.expected_prim_ids = C.ReflEpcFieldOptions().expected_prim_ids.__class__([0])
    o.slot_plane_point = A.Array3f(0, 0, 0)
    o.slot_plane_normal = A.Array3f(0, 0, 1)
    o.slot_eta_r, o.slot_mu_r, o.slot_sigma, o.slot_gain = A.Float(4), A.Float(1), A.Float(0), A.Float(1)
    for k, v in kw.items():
        setattr(o, k, v)
    return o


@pytest.mark.parametrize("case", FLOOR_CASES)
def test_ad_floor_example(C, dr_jit, dr_ad, case):
    A = dr_ad
    kw, magnitude = FLOOR_CASES[case]
    s = build(C, dr_jit, [FLOOR], "cuda")
    extra = {}
    if "pol" in kw:
        extra["tx_polarization"] = A.Array3f(*kw["pol"][0])
    if "sigma" in kw:
        extra["slot_sigma"] = A.Float(kw["sigma"])
    res = s.trace_refl_epc_field(A.Array3f(0, 0, 1), A.Array3f(2, 0, 1), 1, ad_opts(C, A, **extra))
    assert type(res).__name__ == "ReflEpcFieldAD"
    assert npv(res.valid).tolist() == [True] and npv(res.path_length)[0] == pytest.approx(2.828427, rel=1e-6)
    ref = reference((0, 0, 1), (2, 0, 1), [((0, 0, 0), (0, 0, 1))], kw.get("pol", [(1, 0, 0)])[0], [4.0],
                    [1.0], [kw.get("sigma", 0.0)], [1.0])[2]
    np.testing.assert_allclose(field(res)[0], ref, rtol=1e-5, atol=1e-9)
    assert np.linalg.norm(field(res)[0]) == pytest.approx(magnitude, rel=1e-4)


def power(C, s, A, tx, rx, o):
    res = s.trace_refl_epc_field(tx, rx, 1, o)
    return sum(getattr(res, f"field_{a}_{c}") ** 2 for a in "xyz" for c in ("re", "im")), res


GRAD_INPUTS = ["tx_position", "receiver", "slot_plane_point", "slot_eta_r", "slot_sigma", "tx_polarization"]


@pytest.mark.parametrize("name", GRAD_INPUTS)
def test_ad_gradients_match_finite_differences(C, dr_jit, dr_ad, name):
    import drjit as dr
    A = dr_ad
    s = build(C, dr_jit, [FLOOR], "cuda")
    base = dict(tx_position=[0.1, 0.2, 1.0], receiver=[2.0, -0.3, 1.5], slot_plane_point=[0.0, 0.0, 0.01],
                slot_eta_r=[4.0], slot_sigma=[0.02], tx_polarization=[0.6, 0.7, 0.2])

    def evaluate(values, track=None):
        arrays = {}
        for k, v in values.items():
            arrays[k] = A.Array3f(*v) if len(v) == 3 else A.Float(v[0])
        if track is not None:
            dr.enable_grad(arrays[track])
        o = ad_opts(C, A, slot_plane_point=arrays["slot_plane_point"], slot_eta_r=arrays["slot_eta_r"],
                    slot_sigma=arrays["slot_sigma"], tx_polarization=arrays["tx_polarization"], omega=3e9)
        p, res = power(C, s, A, arrays["tx_position"], arrays["receiver"], o)
        return p, arrays, res

    p, arrays, res = evaluate(base, name)
    assert npv(res.valid).tolist() == [True]
    dr.backward(p)
    grad = np.atleast_1d(np.array([npv(g)[0] for g in dr.grad(arrays[name])] if len(base[name]) == 3
                                  else [npv(dr.grad(arrays[name]))[0]]))
    h = 1e-3
    fd = []
    for i in range(len(base[name])):
        vals = []
        for sign in (1, -1):
            v = {k: list(x) for k, x in base.items()}
            v[name][i] += sign * h
            vals.append(npv(evaluate(v)[0])[0])
        fd.append((vals[0] - vals[1]) / (2 * h))
    fd = np.array(fd)
    assert np.allclose(grad, fd, rtol=2e-2, atol=1e-3 * np.abs(fd).max() + 1e-12), (grad, fd)
    assert np.abs(fd).max() > 0


SLOT_GRADS = dict(slot_plane_normal=np.array([[0.08, -0.05, 1.0], [-1.0, 0.1, 0.06]]),
                  slot_mu_r=np.array([1.3, 0.9]), slot_gain=np.array([0.8, 0.6]))


@pytest.mark.parametrize("name", list(SLOT_GRADS))
def test_ad_slot_gradients_match_float64_differences(C, dr_jit, dr_ad, trace, name):
    """Two bounces over tilted slot planes with magnetic, lossy, attenuating
    slots: the gradient of a weighted sum of the six field parts (phase and
    polarisation both count) with respect to every component of the slot
    normals, the slot permeabilities and the slot gains, against central
    differences of the float64 image-method field."""
    import drjit as dr
    A = dr_ad
    s = build(C, dr_jit, [FLOOR_BIG, WALL], trace)
    tx, rx, pol = (-1.0, 0.3, 1.2), (0.5, -0.4, 2.0), (0.6, 0.7, 0.2)
    points, eta, sigma = [(0, 0, 0.02), (4, 0, 0)], [4.0, 6.0], [0.02, 0.01]
    weights = np.random.default_rng(5).normal(size=6)

    def ref(values):
        planes = list(zip(points, values["slot_plane_normal"]))
        E = reference(tx, rx, planes, pol, eta, values["slot_mu_r"], sigma, values["slot_gain"], wavelength=0.7,
                      omega=np.float32(3e9))[2]
        return weights @ np.r_[E.real, E.imag][[0, 3, 1, 4, 2, 5]]

    arrays = {k: A.Array3f(*(A.Float(v[:, i]) for i in range(3))) if v.ndim == 2 else A.Float(v)
              for k, v in SLOT_GRADS.items()}
    dr.enable_grad(arrays[name])
    o = ad_opts(C, A, expected_prim_ids=dr_jit.Int([0, 2]), slot_plane_point=vec3(A, points),
                slot_eta_r=A.Float(eta), slot_sigma=A.Float(sigma), tx_polarization=A.Array3f(*pol), omega=3e9,
                wavelength=0.7, **arrays)
    res = s.trace_refl_epc_field(A.Array3f(*tx), A.Array3f(*rx), 2, o)
    assert npv(res.valid).tolist() == [True]
    parts = [getattr(res, f"field_{a}_{c}") for a in "xyz" for c in ("re", "im")]
    total = sum(float(w) * p for w, p in zip(weights, parts))
    assert total[0] == pytest.approx(ref(SLOT_GRADS), rel=1e-4)
    dr.backward(total)
    grad = np3(dr.grad(arrays[name])) if SLOT_GRADS[name].ndim == 2 else npv(dr.grad(arrays[name]))
    h = 1e-5
    fd = np.zeros_like(SLOT_GRADS[name])
    for i in np.ndindex(fd.shape):
        up, down = ({k: v.copy() for k, v in SLOT_GRADS.items()} for _ in range(2))
        up[name][i] += h
        down[name][i] -= h
        fd[i] = (ref(up) - ref(down)) / (2 * h)
    assert np.abs(fd).min() > 1e-3 * np.abs(fd).max()
    np.testing.assert_allclose(grad, fd, rtol=2e-3, atol=1e-3 * np.abs(fd).max())


def test_ad_invalid_path_has_zero_gradients(C, dr_jit, dr_ad):
    import drjit as dr
    A = dr_ad
    s = build(C, dr_jit, [FLOOR], "cuda")
    tx, rx = A.Array3f(0, 0, 1), A.Array3f(2, 0, -1)
    eta = A.Float(4)
    dr.enable_grad(tx, rx, eta)
    p, res = power(C, s, A, tx, rx, ad_opts(C, A, slot_eta_r=eta))
    assert npv(res.valid).tolist() == [False] and npv(res.path_length).tolist() == [INF]
    dr.backward(p, flags=dr.ADFlag.Default | dr.ADFlag.AllowNoGrad)
    for g in (*dr.grad(tx), *dr.grad(rx), dr.grad(eta)):
        assert npv(g).tolist() == [0.0]


def test_routing(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    s = build(C, L, [FLOOR], "cuda")
    jo = fopts(C, L, [(0, 0, 0)], [(0, 0, 1)], [0])
    # JIT ray and JIT positions: JIT results; a tuple transmitter converts.
    assert type(s.trace_refl_epc_field(ray(C, L, [(0, 0, 1)], [(1, 0, -1)]), vec3(L, [(2, 0, 1)]), 1, jo)
                ).__name__ == "ReflEpcField"
    res = s.trace_refl_epc_field((0.0, 0.0, 1.0), vec3(L, [(2, 0, 1)]), 1, jo)
    assert type(res).__name__ == "ReflEpcField" and npv(res.valid).tolist() == [True]
    # JIT positions with an AD mask, and JIT options: the AD route.
    res = s.trace_refl_epc_field(vec3(L, [(0, 0, 1)]), vec3(L, [(2, 0, 1)]), 1, jo, A.Bool(True))
    assert type(res).__name__ == "ReflEpcFieldAD" and npv(res.valid).tolist() == [True]
    assert np.linalg.norm(field(res)[0]) == pytest.approx(0.0057332, rel=1e-4)
    # The caller's JIT options are untouched.
    assert type(jo.slot_eta_r).__module__ == L.Float.__module__
    # JIT inputs with AD options match no overload.
    with pytest.raises(TypeError):
        s.trace_refl_epc_field(vec3(L, [(0, 0, 1)]), vec3(L, [(2, 0, 1)]), 1, ad_opts(C, A))


@pytest.mark.parametrize("flavour", ["jit", "ad"])
def test_one_lane_components_are_broadcast(C, dr_jit, dr_ad, flavour):
    # y and z of one lane serve every transmitter; x keeps its own values.
    L = dr_jit
    s = build(C, L, [FLOOR], "cuda")
    o = fopts(C, L, [(0, 0, 0)] * 2, [(0, 0, 1)] * 2, [0, 0])
    tx = L.Array3f(L.Float([0.0, 0.5]), L.Float(0.0), L.Float(1.0))
    full = vec3(L, [(0, 0, 1), (0.5, 0, 1)])
    rx = vec3(L, [(2, 0, 1)])
    if flavour == "ad":
        tx, full, rx = dr_ad.Array3f(tx), dr_ad.Array3f(full), dr_ad.Array3f(rx)
    a, b = (s.trace_refl_epc_field(t, rx, 1, o) for t in (tx, full))
    assert npv(a.valid).tolist() == [True, True]
    np.testing.assert_array_equal(field(a), field(b))
    assert npv(a.path_length)[0] != npv(a.path_length)[1]
    # A receiver whose x has one lane and y one per path is per path.
    rx2 = L.Array3f(L.Float(2.0), L.Float([0.0, 0.5]), L.Float(1.0))
    rx2_full = vec3(L, [(2, 0, 1), (2, 0.5, 1)])
    if flavour == "ad":
        rx2, rx2_full = dr_ad.Array3f(rx2), dr_ad.Array3f(rx2_full)
    c, d = (s.trace_refl_epc_field(full, r, 1, o) for r in (rx2, rx2_full))
    np.testing.assert_array_equal(field(c), field(d))
    np.testing.assert_array_equal(npv(c.path_length), npv(d.path_length))


def test_ad_edge_cases(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    s = build(C, L, [FLOOR], "cuda")
    tx, rx = A.Array3f(A.Float([0, 0, 0]), 0, 1), A.Array3f(2, 0, 1)

    def opts(**kw):
        o = C.ReflEpcFieldOptionsAD()
        o.expected_prim_ids = L.Int([0, -1, 0])
        o.slot_plane_point = A.Array3f(A.Float([0] * 3), A.Float([0] * 3), A.Float([0] * 3))
        o.slot_plane_normal = A.Array3f(A.Float([0] * 3), A.Float([0] * 3), A.Float([1] * 3))
        o.slot_eta_r, o.slot_mu_r = A.Float([4] * 3), A.Float([1] * 3)
        o.slot_sigma, o.slot_gain = A.Float([0] * 3), A.Float([1, 1, 0])
        o.return_geom, o.return_endpoints = True, True
        for k, v in kw.items():
            setattr(o, k, v)
        return o

    # Slot id -1 invalidates its path only; a zero gain keeps a valid path
    # with an exactly zero field; resolved ids are the expected ids.
    res = s.trace_refl_epc_field(tx, rx, 1, opts())
    assert npv(res.valid).tolist() == [True, False, True]
    E = field(res)
    assert np.linalg.norm(E[0]) > 0 and (E[1] == 0).all() and (E[2] == 0).all()
    assert npv(res.bounce_count).tolist() == [1, 0, 1]
    assert npv(res.resolved_prim_ids).tolist() == [0, -1, 0]
    assert npv(res.surface_group_ids).tolist() == [-1] * 3
    # No active lane: sentinels, and the transmitters as start points.
    res = s.trace_refl_epc_field(tx, rx, 1, opts(), A.Bool(False))
    assert npv(res.valid).tolist() == [False] * 3 and npv(res.path_length).tolist() == [INF] * 3
    assert (field(res) == 0).all() and (np3(res.hit_points) == 0).all()
    np.testing.assert_array_equal(np3(res.tx_pos), [(0, 0, 1)] * 3)
    assert npv(res.resolved_prim_ids).tolist() == [-1] * 3
    # A receiver behind the plane: no path.
    res = s.trace_refl_epc_field(tx, A.Array3f(2, 0, -1), 1, opts())
    assert npv(res.valid).tolist() == [False] * 3


# ------------------------------------------------ the JIT and AD routes alike

C0, EPS0_SI = 299792458.0, 8.8541878128e-12


def f32(x):
    """x as float32 holds it, in float64."""
    return np.asarray(x, np.float32).astype(np.float64)


def plane_triangle(point, normal, R=1e5):
    """One triangle in the plane, 2 R across, around the point."""
    n = np.asarray(normal, float) / np.linalg.norm(normal)
    a = np.array([1.0, 0, 0]) if abs(n[0]) < 0.9 else np.array([0, 1.0, 0])
    u = a - (a @ n) * n
    u /= np.linalg.norm(u)
    v = np.cross(n, u)
    return [np.asarray(point, float) + R * (u * np.cos(t) + v * np.sin(t))
            for t in np.pi * np.array([0.5, 7 / 6, 11 / 6])], [(0, 1, 2)]


def permittivity(eta, sigma, wavelength):
    return complex(eta, -np.inf) if np.isinf(sigma) else complex(eta, -sigma * wavelength / (2 * np.pi * C0 * EPS0_SI))


def image_field(tx, rx, planes, pol, wavelength, eps, mu=1.0):
    """The float64 image method: the reflection points from the receiver back
    over the images, each taken from its image up to its target (a receiver
    on its last plane has the limit from above), every reflection the
    boundary-value solution of references.reflected_field (eps per plane, inf
    a perfect conductor), and the free-space factor wavelength / 4 pi L with
    the phase 2 pi L / wavelength. Returns (field, L, the largest coordinate,
    the shortest leg), or None where there is no path."""
    from references import reflected_field
    tx, rx = np.asarray(tx, float), np.asarray(rx, float)
    planes = [(np.asarray(p, float), np.asarray(n, float) / np.linalg.norm(n)) for p, n in planes]
    images = [tx]
    for p, n in planes:
        images.append(images[-1] - 2 * np.dot(images[-1] - p, n) * n)
    target, hits = rx, []
    for j in range(len(planes) - 1, -1, -1):
        p, n = planes[j]
        d = target - images[j + 1]
        t = np.dot(p - images[j + 1], n) / np.dot(d, n)
        if not 0 < t <= 1:
            return None
        target = images[j + 1] + t * d
        hits.insert(0, target)
    pts = [tx] + hits + [rx]
    legs = [np.linalg.norm(b - a) for a, b in zip(pts, pts[1:])]
    L = sum(legs)
    k = (pts[1] - pts[0]) / legs[0]
    pol = np.asarray(pol, float)
    E = (pol - (pol @ k) * k).astype(complex)
    E /= np.linalg.norm(E)
    for j, (_, n) in enumerate(planes):
        E = reflected_field(E, (pts[j + 1] - pts[j]) / legs[j], n, eps[j], mu)
    field = E * wavelength / (4 * np.pi * L) * np.exp(-2j * np.pi / wavelength * L)
    return field, L, max(np.abs(np.array(pts)).max(), 1.0), min(x for x in legs if x > 0)


def routes(C, L, A, scene, tx, rx, planes, wavelength=1.0, eta=4.0, sigma=0.0, mu=1.0, gain=1.0,
           pol=(0.3, 1.0, 0.2)):
    """(valid, field) of the JIT and the AD route for one path over `planes`
    (each slot given its own triangle, in order), with omega 2 pi c / wavelength."""
    B = len(planes)
    out = []
    for mod, o in ((L, C.ReflEpcFieldOptions()), (A, C.ReflEpcFieldOptionsAD())):
        o.expected_prim_ids = L.Int(np.arange(B, dtype=np.int32))
        o.slot_plane_point = vec3(mod, [p for p, _ in planes])
        o.slot_plane_normal = vec3(mod, [n for _, n in planes])
        for name, v in dict(slot_eta_r=eta, slot_mu_r=mu, slot_sigma=sigma, slot_gain=gain).items():
            setattr(o, name, mod.Float(np.full(B, v, np.float32)))
        o.tx_polarization = vec3(mod, [pol])
        o.wavelength = wavelength
        o.omega = float(np.float32(2 * np.pi * C0 / wavelength))
        res = scene.trace_refl_epc_field(vec3(mod, [tx]), vec3(mod, [rx]), B, o)
        out.append((bool(npv(res.valid)[0]), field(res)[0]))
    return out


FLOOR_PLANE = [((0, 0, 0), (0, 0, 1))]
STEEP = dict(tx=(0, 0, 1), rx=(0.1, 0.05, 1))

# name: (geometry and call, what is compared: "reference" (both routes the
# float64 field), "no path" (neither route has one) or "same" (the routes
# alike, where no reference defines the field)). Each differed between the
# routes: the AD route's floors were 1e-5 where the native search and field
# kernel take 1e-6 or 1e-7, it took a reflection point strictly inside
# (0, 1) of its line where the native search takes it from -1e-4 to 1.0001,
# fell back to fixed directions for a leg, a normal or a polarization up to
# 1e-5 long, chose another helper axis for a polarization along the first
# leg, floored the Fresnel quotients' |denominator|^2 at 1e-5, and let a
# material or gain not finite end the path (the kernel: it reflects
# nothing) and a field whose power overflows stand. Measured on the base:
EDGES = {
    # AD: no path
    "receiver on its plane": (dict(tx=(0.1, 0.2, 1), rx=(2, -0.3, 0)), "reference"),
    # AD: no path (the line 5e-6 off the plane's direction, under 1e-5)
    "transmitter and receiver 2 and 3 um up": (dict(tx=(0, 0, 2e-6), rx=(1, 0, 3e-6)), "reference"),
    # AD: no path (3.6 um, under 1e-5)
    "a path 3.6 um long": (dict(tx=(0, 0, 1e-6), rx=(3e-6, 0, 1e-6)), "reference"),
    # AD: the first leg along x, 141 % off
    "transmitter 3 um up": (dict(tx=(0, 0, 3e-6), rx=(1, 0, 1)), "reference"),
    # AD: the normal taken as z, 78 % off
    "tilted normal 3e-6 long": (dict(tx=(0, 0, 1), rx=(2, 0, 1.2), planes=[((0, 0, 0), (3e-7, 0, 3e-6))]),
                                "reference"),
    # AD: the polarization taken along x, 100 % off
    "polarization 3e-6 long": (dict(tx=(0, 0, 1), rx=(2, 0, 1), pol=(9e-7, 3e-6, 6e-7)), "reference"),
    # AD: floored at 1e-5, 1e-5 off
    "permittivity and permeability 5e-6": (dict(tx=(0, 0, 1), rx=(2, 0, 1), eta=5e-6, mu=5e-6, sigma=1e-2),
                                           "reference"),
    # AD: 42 % low
    "medium near the vacuum's at cos 1e-3": (dict(tx=(0, 0, 1e-3), rx=(2, 0, 1e-3), eta=1.000001), "reference"),
    # AD: the field of the plane (0, 0, 1). A normal too short to normalise
    # (|n|^2 up to 1e-12) is no plane: the native search mirrored off a
    # normal scaled to less than unit length.
    "normal 0": (dict(tx=(0, 0, 1), rx=(2, 0, 1), planes=[((0, 0, 0), (0, 0, 0))]), "no path"),
    # JIT: a path to a receiver under the plane, over an image 0.02 m off.
    "normal 1e-7 long": (dict(tx=(0, 0, 1), rx=(2, 0, -1), planes=[((0, 0, 0), (0, 0, 1e-7))]), "no path"),
    # Both: no path (the first leg has no direction).
    "transmitter on its plane": (dict(tx=(0, 0, 0), rx=(2, 0, 1)), "no path"),
    # AD: a path with a field of 1.2e20
    "power beyond float32": (dict(tx=(0, 0, 1), rx=(2, 0, 1), gain=1e22), "no path"),
    # AD: 141 % apart (the helper axis: z, or y within 25 degrees of z)
    "polarization 0 on a steep path": (dict(STEEP, pol=(0, 0, 0)), "same"),
    "polarization 0 on an oblique path": (dict(tx=(0, 0, 1), rx=(1.2, 0.6, 1), pol=(0, 0, 0)), "same"),
    "polarization along the first leg": (dict(STEEP, pol=(0.05, 0.025, -1)), "same"),
    # AD: no path; JIT: a path with a field of 0 (gain, permeability) or
    # with the floored material
    "gain inf": (dict(tx=(0, 0, 1), rx=(2, 0, 1), gain=np.inf), "same"),
    "gain NaN": (dict(tx=(0, 0, 1), rx=(2, 0, 1), gain=np.nan), "same"),
    "permeability inf": (dict(tx=(0, 0, 1), rx=(2, 0, 1), mu=np.inf), "same"),
    "permeability NaN": (dict(tx=(0, 0, 1), rx=(2, 0, 1), mu=np.nan), "same"),
    "permittivity NaN": (dict(tx=(0, 0, 1), rx=(2, 0, 1), eta=np.nan), "same"),
    "conductivity NaN": (dict(tx=(0, 0, 1), rx=(2, 0, 1), sigma=np.nan), "same"),
    # AD: no path. The native search takes a point up to 1e-4 of its line
    # past the plane, for the rounding of receivers on it.
    "receiver 50 um under its plane": (dict(tx=(0, 0, 1), rx=(2, 0, -5e-5)), "same"),
    "transmitter 50 um under its plane": (dict(tx=(0, 0, -5e-5), rx=(2, 0, 1)), "same"),
}


@pytest.mark.parametrize("case", EDGES)
def test_routes_agree_at_the_edges(C, dr_jit, dr_ad, trace, case):
    """Geometry, materials and polarizations the call takes, at the floors and
    thresholds of its arithmetic: the JIT and AD routes find the same path
    and field, and the float64 image method's where one is defined."""
    kw, want = EDGES[case]
    kw = dict(kw)
    planes = kw.pop("planes", FLOOR_PLANE)
    s = build(C, dr_jit, [plane_triangle(p, n if np.any(n) else (0, 0, 1)) for p, n in planes], trace)
    (vj, ej), (va, ea) = routes(C, dr_jit, dr_ad, s, planes=planes, **kw)
    assert va == vj, (vj, va)
    if want == "no path":
        assert not vj and (ej == 0).all() and (ea == 0).all()
        return
    assert vj
    assert np.linalg.norm(ea - ej) <= 1e-6 * np.linalg.norm(ej), (ej, ea)
    if want == "reference":
        eta = np.float32(kw.get("eta", 4.0))
        eps = permittivity(float(eta), kw.get("sigma", 0.0), 1.0)
        ref = image_field(f32(kw["tx"]), f32(kw["rx"]), [(f32(p), f32(n)) for p, n in planes],
                          f32(kw.get("pol", (0.3, 1.0, 0.2))), 1.0, [eps], float(np.float32(kw.get("mu", 1.0))))[0]
        for E in (ej, ea):
            assert np.linalg.norm(E - ref) <= 2e-6 * np.linalg.norm(ref), (E, ref)


# name: (transmitter, receiver, eta, sigma, polarization, position step of
# the differences, one-sided: the receiver on its plane has no path below).
GRAD_EDGES = {
    "receiver on its plane": ((0.1, 0.2, 1.0), (2.0, -0.3, 0.0), 15.0, 1e-3, (0.3, 1.0, 0.2), 1e-6, True),
    "metal at cos 5e-6": ((-25.0, 0.01, 1e-4), (25.0, 0.3, 1.5e-4), 1.0, 1e7, (0.3, 1.0, 0.2), 1e-7, False),
    "medium near the vacuum's at cos 1e-3": ((0.0, 0.0, 1e-3), (2.0, 0.1, 1e-3), float(np.float32(1.000001)), 0.0,
                                             (0.3, 1.0, 0.2), 1e-8, False),
    "polarization 3e-6 long": ((0.1, 0.2, 1.0), (2.0, -0.3, 1.5), 4.0, 0.0, (3e-6, 1e-6, 2e-6), 1e-6, False),
}


@pytest.mark.parametrize("case", GRAD_EDGES)
def test_ad_gradients_at_the_edges(C, dr_jit, dr_ad, case):
    """At the floors the AD route now shares with the field kernel, the
    gradient of a weighted sum of the six field parts with respect to the
    transmitter, the receiver, the polarization and the permittivity, against
    differences of the float64 image method. On the base the receiver on its
    plane had no path, the cosine and the Fresnel quotients were floored and
    the polarization taken along x. On its plane the receiver's derivative is
    the one from above."""
    import drjit as dr
    A = dr_ad
    tx, rx, eta, sigma, pol, h, one_sided = GRAD_EDGES[case]
    s = build(C, dr_jit, [plane_triangle((0, 0, 0), (0, 0, 1))], "cuda")
    omega = float(np.float32(2 * np.pi * C0))
    weights = np.random.default_rng(3).normal(size=6)
    arrays = dict(tx=A.Array3f(*tx), rx=A.Array3f(*rx), pol=A.Array3f(*pol), eta=A.Float(eta))
    dr.enable_grad(*arrays.values())
    o = ad_opts(C, A, slot_eta_r=arrays["eta"], slot_sigma=A.Float(sigma), tx_polarization=arrays["pol"],
                omega=omega)
    res = s.trace_refl_epc_field(arrays["tx"], arrays["rx"], 1, o)
    assert npv(res.valid).tolist() == [True]
    dr.backward(sum(float(w) * getattr(res, f"field_{a}_{c}") for w, (a, c) in
                    zip(weights, [(a, c) for a in "xyz" for c in ("re", "im")])))

    def total(values):
        eps = permittivity(values["eta"][0], sigma, 1.0)
        E = image_field(values["tx"], values["rx"], FLOOR_PLANE, values["pol"], 1.0, [eps])[0]
        return weights @ np.r_[E.real, E.imag][[0, 3, 1, 4, 2, 5]]

    base = dict(tx=np.array(tx, float), rx=np.array(rx, float), pol=np.array(pol, float), eta=np.array([eta]))
    # The permittivity's step is small beside its distance from the vacuum's.
    steps = dict(tx=h, rx=h, pol=1e-6 * np.linalg.norm(pol), eta=1e-3 * abs(eta - 1) if eta != 1 else 1e-6)
    for name, arr in arrays.items():
        grad = np.atleast_1d(np3(dr.grad(arr))[0] if name != "eta" else npv(dr.grad(arr)))
        fd = np.zeros(len(base[name]))
        for i in range(len(fd)):
            up, down = ({k: v.copy() for k, v in base.items()} for _ in range(2))
            up[name][i] += steps[name]
            if one_sided:
                fd[i] = (total(up) - total(base)) / steps[name]
            else:
                down[name][i] -= steps[name]
                fd[i] = (total(up) - total(down)) / (2 * steps[name])
        assert np.abs(fd).max() > 0 or name == "eta"
        np.testing.assert_allclose(grad, fd, rtol=0, atol=1e-3 * np.abs(fd).max() + 1e-9, err_msg=name)
