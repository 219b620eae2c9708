"""Conformance of the OptiX layer on the CPU target: acceleration structures,
program groups, SBT rules, ray flags and the device API, checked against brute
force in NumPy. The programs (tests/native/optix_conformance_hooks.cpp) are
launched through the OptixApi table the way system code launches its own."""
import numpy as np
import pytest

from zarn import _target

from helpers import assert_embree_t

pytestmark = pytest.mark.skipif(_target.TARGET != "cpu", reason="the conformance programs run on the CPU stand-in")

BUILD_FLAG_ALLOW_UPDATE, BUILD_FLAG_ALLOW_COMPACTION, BUILD_FLAG_PREFER_FAST_TRACE = 1, 2, 4
GEOM_DISABLE_ANYHIT, GEOM_DISABLE_FACE_CULLING = 1, 4
INST_DISABLE_FACE_CULLING, INST_FLIP_FACING, INST_DISABLE_ANYHIT, INST_ENFORCE_ANYHIT = 1, 2, 4, 8
RAY_DISABLE_ANYHIT, RAY_ENFORCE_ANYHIT, RAY_TERMINATE_ON_FIRST_HIT, RAY_DISABLE_CLOSESTHIT = 1, 2, 4, 8
RAY_CULL_BACK, RAY_CULL_FRONT = 0x10, 0x20
NONE = 0xFFFFFFFF
FRONT, BACK = 0xFE, 0xFF
MISS_DATA = 900
TERMINATE_ALL = 0xFFFFFFFE


@pytest.fixture(scope="module")
def h():
    return pytest.importorskip("zarn._testing")


# ------------------------------------------------------------------ helpers
def tri_input(h, vertices, indices, flags=(0,), sbt_index_offsets=None, prim_offset=0):
    inp = h.OptixInput()
    inp.vertices = np.ascontiguousarray(vertices, np.float32)
    inp.indices = np.ascontiguousarray(indices, np.uint32)
    inp.geometry_flags = list(flags)
    inp.sbt_index_offsets = None if sbt_index_offsets is None else [int(x) for x in sbt_index_offsets]
    inp.primitive_index_offset = prim_offset
    return inp


def box_input(h, boxes, flags=(0,)):
    inp = h.OptixInput()
    inp.aabbs = np.ascontiguousarray(boxes, np.float32)
    inp.geometry_flags = list(flags)
    return inp


def instance(h, gas, transform=None, instance_id=0, sbt_offset=0, mask=255, flags=0):
    d = h.OptixInstanceDesc()
    d.gas = gas
    d.transform = [float(x) for x in (np.eye(4)[:3] if transform is None else transform).ravel()]
    d.instance_id, d.sbt_offset, d.mask, d.flags = instance_id, sbt_offset, mask, flags
    return d


def config(h, **kw):
    cfg = h.OptixLaunchConfig()
    for k, v in kw.items():
        setattr(cfg, k, v)
    return cfg


class Result:
    def __init__(self, code, out, threads, payload):
        self.code = code
        out = np.array(out, np.uint32).reshape(-1, 16)
        self.prim = out[:, 0].astype(np.int64)
        self.hit = out[:, 0] != NONE
        self.t = out[:, 1].view(np.float32)
        self.inst_id, self.inst_index, self.kind, self.data = out[:, 2], out[:, 3], out[:, 4], out[:, 5]
        self.u, self.v = out[:, 6].view(np.float32), out[:, 7].view(np.float32)
        self.attr0, self.attr1, self.gas_index = out[:, 8], out[:, 9], out[:, 10]
        self.anyhit_calls, self.chain, self.iy, self.iz = out[:, 11], out[:, 12], out[:, 13], out[:, 14]
        self.threads = np.array(threads, np.uint32)
        self.payload = np.array(payload, np.uint32).reshape(-1, 32) if len(payload) else None


def launch(h, cfg, accel, o, d):
    return Result(*h.optix_launch(cfg, accel, np.ascontiguousarray(o, np.float32),
                                  np.ascontiguousarray(d, np.float32)))


def transform_points(m, p):
    return p @ m[:, :3].T + m[:, 3]


def brute_triangles(o, d, tris, tmin=0.0, tmax=np.inf):
    """Every ray against every triangle (float64). Returns t (inf where no hit), u, v, margin per (ray, tri)."""
    o, d = o[:, None, :].astype(np.float64), d[:, None, :].astype(np.float64)
    v0, v1, v2 = (tris[None, :, k, :].astype(np.float64) for k in range(3))
    e1, e2 = v1 - v0, v2 - v0
    p = np.cross(d, e2)
    det = np.sum(e1 * p, -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / det
        s = o - v0
        u = np.sum(s * p, -1) * inv
        q = np.cross(s, e1)
        v = np.sum(d * q, -1) * inv
        t = np.sum(e2 * q, -1) * inv
    margin = np.minimum(np.minimum(u, v), 1 - u - v)
    ok = (margin >= 0) & (t >= tmin) & (t <= tmax) & np.isfinite(t)
    return np.where(ok, t, np.inf), u, v, margin, np.sum(np.cross(e1, e2) * d, -1)


def nearest(t, margin, eps=1e-4):
    """Nearest triangle per ray and whether the answer is clear of ties and edges."""
    idx = np.argmin(t, 1)
    best = t[np.arange(len(t)), idx]
    srt = np.sort(t, 1)
    second = srt[:, 1] if t.shape[1] > 1 else np.full(len(t), np.inf)
    clear_edges = ~np.any(np.abs(margin) < eps, 1)
    with np.errstate(invalid="ignore"):
        clear = clear_edges & ((second - best > eps * np.maximum(1, np.abs(best))) | ~np.isfinite(second))
    return np.where(np.isfinite(best), idx, -1), best, clear


def random_soup(rng, n, extent=4.0, size=1.0):
    centres = rng.uniform(-extent, extent, (n, 1, 3))
    return (centres + rng.uniform(-size, size, (n, 3, 3))).astype(np.float32)


def random_rays(rng, n, extent=6.0):
    o = rng.uniform(-extent, extent, (n, 3)).astype(np.float32)
    target = rng.uniform(-extent / 2, extent / 2, (n, 3))
    d = (target - o).astype(np.float32)
    return o, d


def soup_gas(h, tris, **kw):
    n = len(tris)
    return h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(3 * n).reshape(n, 3), **kw)],
                             BUILD_FLAG_PREFER_FAST_TRACE)


def rot(axis, angle):
    axis = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


# ------------------------------------------------------------------ nearest hits
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_soup_matches_brute_force(h, seed):
    rng = np.random.default_rng(seed)
    tris = random_soup(rng, 300)
    o, d = random_rays(rng, 2000)
    res = launch(h, config(h), soup_gas(h, tris), o, d)
    assert res.code == 0
    t, u, v, margin, facing = brute_triangles(o, d, tris)
    prim, best, clear = nearest(t, margin)
    assert clear.mean() > 0.9
    c = clear
    assert np.array_equal(np.where(res.hit, res.prim, -1)[c], prim[c])
    hit = c & (prim >= 0)
    assert hit.sum() > 200 and (c & (prim < 0)).sum() > 50
    r = np.arange(len(prim))[hit]
    np.testing.assert_allclose(res.t[hit], best[hit], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(res.u[hit], u[r, prim[hit]], atol=1e-4)
    np.testing.assert_allclose(res.v[hit], v[r, prim[hit]], atol=1e-4)
    # Front face: the ray meets the counter-clockwise side (against the normal).
    assert np.array_equal(res.kind[hit], np.where(facing[r, prim[hit]] < 0, FRONT, BACK))
    assert np.all(res.data[hit] == 100) and np.all(res.data[c & (prim < 0)] == MISS_DATA)
    assert np.all(res.inst_id[hit] == 0) and np.all(res.inst_index[hit] == 0)


def two_instance_scene(h, rng):
    mesh_a = random_soup(rng, 40, extent=1.5, size=0.6)
    mesh_b = random_soup(rng, 30, extent=1.5, size=0.6)
    gas_a, gas_b = soup_gas(h, mesh_a), soup_gas(h, mesh_b)
    m_a = np.hstack([rot([0, 0, 1], 0.7) * 1.5, [[-2.0], [0.5], [0.0]]])
    m_b = np.hstack([rot([1, 1, 0], -0.4) * 0.8, [[2.0], [-0.5], [1.0]]])
    return (gas_a, gas_b), (mesh_a, mesh_b), (m_a, m_b)


def world_triangles(meshes, transforms):
    return np.concatenate([transform_points(m, mesh.reshape(-1, 3)).reshape(-1, 3, 3)
                           for mesh, m in zip(meshes, transforms)])


def test_nearest_hit_over_two_transformed_instances(h):
    rng = np.random.default_rng(11)
    gases, meshes, ms = two_instance_scene(h, rng)
    ias = h.optix_build_ias([instance(h, gases[0], ms[0], instance_id=7, sbt_offset=0),
                             instance(h, gases[1], ms[1], instance_id=42, sbt_offset=1)])
    o, d = random_rays(rng, 3000, extent=5)
    cfg = config(h, hitgroups=[("__closesthit__record", "", "")] * 2, hitgroup_data=[100, 101])
    res = launch(h, cfg, ias, o, d)
    assert res.code == 0
    t, u, v, margin, _ = brute_triangles(o, d, world_triangles(meshes, ms))
    prim, best, clear = nearest(t, margin)
    n_a = len(meshes[0])
    hit = clear & (prim >= 0)
    assert hit.sum() > 300 and clear.mean() > 0.9
    inst = (prim >= n_a).astype(np.int64)
    local = np.where(inst == 1, prim - n_a, prim)
    assert np.array_equal(res.hit[clear], prim[clear] >= 0)
    assert np.array_equal(res.inst_index[hit], inst[hit])
    assert np.array_equal(res.inst_id[hit], np.where(inst == 1, 42, 7)[hit])
    assert np.array_equal(res.prim[hit], local[hit])
    assert np.array_equal(res.data[hit], 100 + inst[hit])       # record = instance SBT offset
    np.testing.assert_allclose(res.t[hit], best[hit], rtol=1e-4, atol=1e-5)
    r = np.arange(len(prim))[hit]
    np.testing.assert_allclose(res.u[hit], u[r, prim[hit]], atol=1e-3)


def test_visibility_mask_selects_instances(h):
    tri = np.array([[[-1, -1, 0], [1, -1, 0], [0, 1, 0]]], np.float32)
    gas = soup_gas(h, tri)
    near = np.hstack([np.eye(3), [[0], [0], [1]]])
    far = np.hstack([np.eye(3), [[0], [0], [3]]])
    ias = h.optix_build_ias([instance(h, gas, near, instance_id=1, mask=0b01),
                             instance(h, gas, far, instance_id=2, mask=0b10)])
    o, d = np.array([[0, 0, -1.0]] * 4), np.array([[0, 0, 1.0]] * 4)
    for ray_mask, expect in [(0b11, 1), (0b01, 1), (0b10, 2), (0b100, None), (0, None)]:
        res = launch(h, config(h, mask=ray_mask), ias, o, d)
        if expect is None:
            assert not res.hit.any()
        else:
            assert np.all(res.inst_id == expect)


# ------------------------------------------------------------------ any-hit, termination, ray flags
def stack_scene(h, layers=5, flags=(0,)):
    """Parallel unit triangles at z = 1 .. layers, all crossed by rays along +z."""
    tris = np.array([[[-1, -1, z], [1, -1, z], [0, 1, z]] for z in range(1, layers + 1)], np.float32)
    return h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(3 * layers).reshape(-1, 3), flags=flags)],
                             0), tris


RAY_O, RAY_D = np.array([[0, -0.2, 0.0]] * 8), np.array([[0, 0, 1.0]] * 8)


@pytest.mark.parametrize("ignored, expect", [([], 0), ([0], 1), ([0, 1, 2], 3), ([0, 1, 2, 3, 4], -1), ([1, 3], 0)])
def test_anyhit_ignore_drops_chosen_primitives(h, ignored, expect):
    gas, _ = stack_scene(h)
    cfg = config(h, hitgroups=[("__closesthit__record", "__anyhit__filter", "")], ignore_keys=ignored)
    res = launch(h, cfg, gas, RAY_O, RAY_D)
    assert np.all(np.where(res.hit, res.prim, -1) == expect)
    if expect >= 0:
        np.testing.assert_allclose(res.t, expect + 1, rtol=1e-6)


def test_anyhit_terminate_commits_the_first_candidate(h):
    gas, _ = stack_scene(h)
    cfg = config(h, hitgroups=[("__closesthit__record", "__anyhit__filter", "")], terminate_key=TERMINATE_ALL)
    res = launch(h, cfg, gas, RAY_O, RAY_D)
    # Traversal stops at the first candidate the any-hit program sees.
    assert np.all(res.anyhit_calls == 1)
    assert np.all(res.hit) and np.allclose(res.t, res.prim + 1)


def test_terminate_on_first_hit_reports_a_true_intersection(h):
    rng = np.random.default_rng(5)
    tris = random_soup(rng, 200)
    o, d = random_rays(rng, 1000)
    cfg = config(h, ray_flags=RAY_TERMINATE_ON_FIRST_HIT, hitgroups=[("__closesthit__record", "__anyhit__filter", "")])
    res = launch(h, cfg, soup_gas(h, tris), o, d)
    t, _, _, margin, _ = brute_triangles(o, d, tris)
    clear = ~np.any(np.abs(margin) < 1e-4, 1)
    any_hit = np.isfinite(t).any(1)
    assert np.array_equal(res.hit[clear], any_hit[clear])
    hit = clear & res.hit
    np.testing.assert_allclose(res.t[hit], t[np.arange(len(t))[hit], res.prim[hit]], rtol=1e-4)
    assert np.all(res.anyhit_calls[hit] == 1)


@pytest.mark.parametrize("ray_flags, geom_flags, inst_flags, anyhit_runs", [
    (0, 0, 0, True),
    (RAY_DISABLE_ANYHIT, 0, 0, False),
    (0, GEOM_DISABLE_ANYHIT, 0, False),
    (RAY_ENFORCE_ANYHIT, GEOM_DISABLE_ANYHIT, 0, True),
    (0, 0, INST_DISABLE_ANYHIT, False),
    (0, GEOM_DISABLE_ANYHIT, INST_ENFORCE_ANYHIT, True),
    (RAY_DISABLE_ANYHIT, 0, INST_ENFORCE_ANYHIT, False),
])
def test_anyhit_enablement_by_ray_instance_and_geometry_flags(h, ray_flags, geom_flags, inst_flags, anyhit_runs):
    gas, _ = stack_scene(h, layers=3, flags=(geom_flags,))
    ias = h.optix_build_ias([instance(h, gas, flags=inst_flags)])
    cfg = config(h, ray_flags=ray_flags, hitgroups=[("__closesthit__record", "__anyhit__filter", "")],
                 ignore_keys=[0])
    res = launch(h, cfg, ias, RAY_O, RAY_D)
    assert np.all(res.prim == (1 if anyhit_runs else 0))
    assert np.all((res.anyhit_calls > 0) == anyhit_runs)


def test_disable_closesthit_leaves_payloads(h):
    gas, _ = stack_scene(h)
    res = launch(h, config(h, ray_flags=RAY_DISABLE_CLOSESTHIT), gas, RAY_O, RAY_D)
    assert np.all(res.prim == NONE) and np.all(res.data == NONE)   # neither closest-hit nor miss ran


HIT_ONLY = RAY_TERMINATE_ON_FIRST_HIT | RAY_DISABLE_ANYHIT | RAY_DISABLE_CLOSESTHIT


@pytest.mark.parametrize("accel, inst_mask, ray_mask", [
    ("gas", 255, 255),
    ("one untransformed instance", 255, 255),
    ("one untransformed instance", 0b10, 0b11),
    ("one untransformed instance", 0b10, 0b01),
    ("one moved instance", 255, 255),
])
def test_hit_only_rays_run_the_miss_program_exactly_when_nothing_is_hit(h, accel, inst_mask, ray_mask):
    """A ray that ends at its first hit and runs neither any-hit nor
    closest-hit program: no program runs when it hits, the miss program when
    it meets nothing (or the instance's visibility mask hides everything)."""
    rng = np.random.default_rng(9)
    tris = random_soup(rng, 150)
    o, d = random_rays(rng, 600)
    shift = np.array([0.5, -0.25, 0.75])
    if accel == "gas":
        target = soup_gas(h, tris)
    else:
        m = np.hstack([np.eye(3), (shift if "moved" in accel else np.zeros(3))[:, None]])
        target = h.optix_build_ias([instance(h, soup_gas(h, tris), m, mask=inst_mask)])
        tris = tris + (shift if "moved" in accel else 0)
    cfg = config(h, ray_flags=HIT_ONLY, mask=ray_mask, hitgroups=[("__closesthit__record", "__anyhit__filter", "")])
    res = launch(h, cfg, target, o, d)
    t, _, _, margin, _ = brute_triangles(o, d, tris)
    clear = ~np.any(np.abs(margin) < 1e-4, 1)
    hidden = accel != "gas" and (inst_mask & ray_mask) == 0
    hit = np.isfinite(t).any(1) & (not hidden)
    assert 0 < hit[clear].sum() < clear.sum() or hidden
    assert np.all(res.data[clear] == np.where(hit[clear], NONE, MISS_DATA))
    assert np.all(res.prim == NONE) and np.all(res.anyhit_calls == 0)


@pytest.mark.parametrize("ray_flags, inst_flags, geom_flags, expect, kind", [
    (0, 0, 0, 0, FRONT),
    (RAY_CULL_BACK, 0, 0, 0, FRONT),
    (RAY_CULL_FRONT, 0, 0, 1, BACK),
    (RAY_CULL_FRONT, INST_FLIP_FACING, 0, 0, BACK),
    (RAY_CULL_FRONT, INST_DISABLE_FACE_CULLING, 0, 0, FRONT),
    (RAY_CULL_FRONT, 0, GEOM_DISABLE_FACE_CULLING, 0, FRONT),
    (RAY_CULL_FRONT | RAY_CULL_BACK, 0, 0, -1, None),
])
def test_face_culling(h, ray_flags, inst_flags, geom_flags, expect, kind):
    # Along +z, layer 0 (normal (v1 - v0) x (v2 - v0) = -z) is met from its front side,
    # layer 1 (normal +z) from its back side.
    tris = np.array([[[-1, -1, 1], [0, 1, 1], [1, -1, 1]], [[-1, -1, 2], [1, -1, 2], [0, 1, 2]]], np.float32)
    gas = h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(6).reshape(2, 3), flags=(geom_flags,))])
    ias = h.optix_build_ias([instance(h, gas, flags=inst_flags)])
    res = launch(h, config(h, ray_flags=ray_flags), ias, RAY_O, RAY_D)
    assert np.all(np.where(res.hit, res.prim, -1) == expect)
    if kind is not None:
        assert np.all(res.kind == kind)


# Instances that turn the ray around: facing is the object-space winding seen
# along the object-space ray, so a turn or a mirror of the instance that
# reverses the ray along z reverses which layer is met from the front.
FACING_TRANSFORMS = {
    "rotated 180 about x": np.diag([1.0, -1.0, -1.0]),
    "mirrored in z": np.diag([1.0, 1.0, -1.0]),
    "turned and mirrored": rot([1, 2, 0.5], 2.2) @ np.diag([-1.0, 1.0, 1.0]),
}


@pytest.mark.parametrize("path", ["launch", "recorded"])
@pytest.mark.parametrize("ray_flags", [0, RAY_CULL_BACK, RAY_CULL_FRONT])
@pytest.mark.parametrize("transform", list(FACING_TRANSFORMS))
def test_face_culling_through_transformed_instances(h, dr_jit, transform, ray_flags, path):
    # The layers of test_face_culling, placed far from the origin by a
    # rotation or a mirror; rays cross both, half of them upward in object
    # space and half downward.
    tris = np.array([[[-1, -1, 1], [0, 1, 1], [1, -1, 1]], [[-1, -1, 2], [1, -1, 2], [0, 1, 2]]], np.float32)
    A, shift = FACING_TRANSFORMS[transform], np.array([300.0, -120.0, 45.0])
    m = np.hstack([A, shift[:, None]])
    gas = h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(6).reshape(2, 3))])
    ias = h.optix_build_ias([instance(h, gas, m)])
    rng = np.random.default_rng(4)
    n = 64
    up = np.arange(n) % 2 == 0
    o_obj = np.c_[rng.uniform(-0.15, 0.15, n), rng.uniform(-0.5, 0.0, n), np.where(up, 0.0, 3.0)]
    d_obj = np.c_[rng.uniform(-0.03, 0.03, (n, 2)), np.where(up, 1.0, -1.0)]
    o = (o_obj @ A.T + shift).astype(np.float32)
    d = (d_obj @ A.T).astype(np.float32)
    # Reference in float64: the rays as given, taken back into object space.
    inv = np.linalg.inv(A)
    t, _, _, _, ndotd = brute_triangles((o - shift) @ inv.T, d @ inv.T, tris)
    assert np.isfinite(t).all()
    front = ndotd < 0
    kept = ~(((ray_flags & RAY_CULL_BACK) != 0) & ~front | ((ray_flags & RAY_CULL_FRONT) != 0) & front)
    expect = np.argmin(np.where(kept, t, np.inf), 1)
    # Culling front faces must change the hit of every ray, culling back faces none.
    assert np.array_equal(expect != np.argmin(t, 1), np.full(n, ray_flags == RAY_CULL_FRONT))
    if path == "launch":
        res = launch(h, config(h, ray_flags=ray_flags), ias, o, d)
        assert res.hit.all()
        assert np.array_equal(res.prim, expect)
        assert np.array_equal(res.kind, np.where(front[np.arange(n), expect], FRONT, BACK))
    else:
        ray = [dr_jit.Float(np.ascontiguousarray(a)) for a in (*o.T, *d.T)]
        valid, _, _, _, prim, _, _ = h.jit_trace(ias, *ray, False, ray_flags)
        assert np.array(valid).all()
        assert np.array_equal(np.array(prim), expect)
        occluded = np.array(h.jit_trace(ias, *ray, True, ray_flags)[0])
        assert occluded.all()


# ------------------------------------------------------------------ custom primitives
def brute_spheres(o, d, spheres, tmin=0.0):
    c, r = spheres[None, :, :3].astype(np.float64), spheres[None, :, 3].astype(np.float64)
    o, d = o[:, None, :].astype(np.float64), d[:, None, :].astype(np.float64)
    oc = o - c
    a, b = np.sum(d * d, -1), np.sum(oc * d, -1)
    disc = b * b - a * (np.sum(oc * oc, -1) - r * r)
    sq = np.sqrt(np.maximum(disc, 0))
    t0, t1 = (-b - sq) / a, (-b + sq) / a
    t = np.where(disc < 0, np.inf, np.where(t0 >= tmin, t0, np.where(t1 >= tmin, t1, np.inf)))
    kind = np.where(t0 >= tmin, 1, 2)
    return t, kind, np.where(t0 >= tmin, t1, t0)


@pytest.mark.parametrize("instanced", [False, True])
def test_custom_primitives_report_hits_with_attributes(h, instanced):
    rng = np.random.default_rng(3)
    spheres = np.hstack([rng.uniform(-3, 3, (40, 3)), rng.uniform(0.2, 0.7, (40, 1))]).astype(np.float32)
    boxes = np.hstack([spheres[:, :3] - spheres[:, 3:], spheres[:, :3] + spheres[:, 3:]])
    gas = h.optix_build_gas([box_input(h, boxes)])
    m = np.hstack([rot([0, 1, 1], 0.3), [[0.5], [-0.2], [0.3]]])   # rigid, so radii stay
    accel = h.optix_build_ias([instance(h, gas, m, instance_id=5)]) if instanced else gas
    world = spheres.copy()
    if instanced:
        world[:, :3] = transform_points(m, spheres[:, :3])
    o, d = random_rays(rng, 2000, extent=5)
    cfg = config(h, hitgroups=[("__closesthit__record", "", "__intersection__sphere")], spheres=list(spheres.ravel()),
                 tmin=0.01)
    res = launch(h, cfg, accel, o, d)
    t, kind, other = brute_spheres(o, d, world, tmin=0.01)
    prim = np.where(np.isfinite(t).any(1), np.argmin(t, 1), -1)
    srt = np.sort(t, 1)
    with np.errstate(invalid="ignore"):
        clear = (srt[:, 1] - srt[:, 0] > 1e-3) | ~np.isfinite(srt[:, 1])
    assert np.array_equal(np.where(res.hit, res.prim, -1)[clear], prim[clear])
    hit = clear & (prim >= 0)
    assert hit.sum() > 200
    r = np.arange(len(prim))[hit]
    np.testing.assert_allclose(res.t[hit], t[r, prim[hit]], rtol=1e-3, atol=1e-4)
    assert np.array_equal(res.kind[hit], kind[r, prim[hit]])
    assert np.array_equal(res.attr0[hit], prim[hit] + 1000)
    np.testing.assert_allclose(res.attr1[hit].view(np.float32), other[r, prim[hit]], rtol=1e-3, atol=1e-4)
    assert np.all(res.inst_id[hit] == (5 if instanced else 0))


# ------------------------------------------------------------------ payloads, SBT, launch shape
def test_thirty_two_payload_registers_round_trip(h):
    gas, _ = stack_scene(h, layers=2)
    o = np.array([[0, -0.2, 0.0], [5, 5, 0]])
    d = np.array([[0, 0, 1.0], [0, 0, 1.0]])
    cfg = config(h, raygen="__raygen__payload32", miss=["__miss__payload32"],
                 hitgroups=[("__closesthit__payload32", "", "")], payload32=True)
    res = launch(h, cfg, gas, o, d)
    k = np.arange(32)
    assert np.array_equal(res.payload[0], k * 3 + 0)                       # hit primitive 0
    expect_miss = k.copy()
    expect_miss[[0, 15, 31]] = k[[0, 15, 31]] * 3 + 1000
    assert np.array_equal(res.payload[1], expect_miss)


def sbt_scene(h):
    """One GAS of two triangle inputs at z = 1 and z = 2 (x < 0 and x > 0): input 0 has one SBT
    record, input 1 two, chosen per primitive; SBT GAS indices 0, 1, 2."""
    a = np.array([[[-3, -1, 1], [-1, -1, 1], [-2, 1, 1]]], np.float32)
    b = np.array([[[1, -1, 2], [3, -1, 2], [2, 1, 2]], [[4, -1, 2], [6, -1, 2], [5, 1, 2]]], np.float32)
    return h.optix_build_gas([tri_input(h, a.reshape(-1, 3), np.arange(3).reshape(1, 3)),
                              tri_input(h, b.reshape(-1, 3), np.arange(6).reshape(2, 3), flags=(0, 0),
                                        sbt_index_offsets=[1, 0], prim_offset=10)])


@pytest.mark.parametrize("sbt_offset, sbt_stride, inst_offset", [(0, 1, 0), (1, 1, 0), (0, 2, 0), (1, 3, 2), (2, 0, 5)])
def test_sbt_offset_stride_and_instance_offset_select_records(h, sbt_offset, sbt_stride, inst_offset):
    gas = sbt_scene(h)
    ias = h.optix_build_ias([instance(h, gas, sbt_offset=inst_offset)])
    n_records = 16
    cfg = config(h, hitgroups=[("__closesthit__record", "", "")] * n_records,
                 hitgroup_data=[100 + i for i in range(n_records)], sbt_offset=sbt_offset, sbt_stride=sbt_stride)
    o = np.array([[-2, -0.2, 0], [2, -0.2, 0], [5, -0.2, 0]], np.float32)
    d = np.array([[0, 0, 1]] * 3, np.float32)
    res = launch(h, cfg, ias, o, d)
    gas_index = np.array([0, 2, 1])
    assert np.array_equal(res.gas_index, gas_index)
    assert np.array_equal(res.prim, [0, 10, 11])                           # primitive index offset
    assert np.array_equal(res.data, 100 + sbt_offset + sbt_stride * gas_index + inst_offset)


def test_record_index_past_the_table_fails_the_launch(h):
    ias = h.optix_build_ias([instance(h, sbt_scene(h), sbt_offset=3)])
    res = launch(h, config(h), ias, np.array([[-2, -0.2, 0.0]]), np.array([[0, 0, 1.0]]))
    assert res.code == 7050


@pytest.mark.parametrize("miss_index", [0, 1, 2])
def test_miss_index_selects_the_miss_record(h, miss_index):
    gas, _ = stack_scene(h, layers=1)
    cfg = config(h, miss=["__miss__record"] * 3, miss_data=[900, 901, 902], miss_index=miss_index)
    res = launch(h, cfg, gas, np.array([[9, 9, 0.0]]), np.array([[0, 0, 1.0]]))
    assert res.data[0] == 900 + miss_index and not res.hit[0]


@pytest.mark.parametrize("dims", [[6], [3, 2], [2, 2, 3]])
def test_launch_grids_cover_every_index(h, dims):
    n = int(np.prod(dims))
    gas, _ = stack_scene(h, layers=1)
    o = np.tile([[0, -0.2, 0.0]], (n, 1))
    res = launch(h, config(h, dims=list(dims) + [1] * (3 - len(dims))), gas, o, np.tile([[0, 0, 1.0]], (n, 1)))
    full = list(dims) + [1] * (3 - len(dims))
    idx = np.arange(n)
    assert np.all(res.hit)
    assert np.array_equal(res.iy, (idx // full[0]) % full[1])
    assert np.array_equal(res.iz, idx // (full[0] * full[1]))


@pytest.mark.parametrize("depth, max_trace_depth, code", [(0, 1, 0), (2, 3, 0), (4, 5, 0), (2, 2, 7050)])
def test_nested_traces_up_to_the_pipeline_depth(h, depth, max_trace_depth, code):
    gas, _ = stack_scene(h, layers=3)
    res = launch(h, config(h, nested_depth=depth, max_trace_depth=max_trace_depth), gas, RAY_O, RAY_D)
    assert res.code == code
    if code == 0:
        assert np.all(res.chain == min(depth + 1, 3))


def test_million_index_launch_uses_every_worker(h):
    """Every thread of the pool holds its first ray until all the others
    have arrived (the hook's rendezvous), so the launch completes only if
    its runs reach every worker: whether each one gets work, not how much
    it gets on a busy machine (bench/bench_launch_workers.py measures that).
    Every index runs once."""
    n = 1 << 20
    gas, _ = stack_scene(h, layers=2)
    o = np.tile(np.array([[0, -0.2, 0]], np.float32), (n, 1))
    d = np.tile(np.array([[0, 0, 1]], np.float32), (n, 1))
    res = launch(h, config(h, record_threads=True, rendezvous=True), gas, o, d)
    assert res.code == 0 and np.all(res.prim == 0) and np.all(res.t == res.t[0])
    assert_embree_t(res.t[0], 1.0)
    assert len(np.unique(res.threads)) == h.standin_max_concurrency()


# ------------------------------------------------------------------ builds, updates, compaction
def test_gas_update_after_moved_vertices_gives_the_new_hits(h):
    rng = np.random.default_rng(8)
    tris = random_soup(rng, 100, extent=2)
    n = len(tris)
    gas = h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(3 * n).reshape(n, 3))],
                            BUILD_FLAG_ALLOW_UPDATE)
    m = np.hstack([np.eye(3), [[0.5], [0], [0]]])
    ias = h.optix_build_ias([instance(h, gas, m, instance_id=3)], BUILD_FLAG_ALLOW_UPDATE)
    moved = tris + rng.normal(0, 0.3, tris.shape).astype(np.float32)
    moved[:, :, 2] += 1.5
    assert h.optix_update_gas(gas, 0, moved.reshape(-1, 3)) == 0
    assert h.optix_update_ias(ias, [instance(h, gas, m, instance_id=3)]) == 0
    assert (gas.info()["updates"], ias.info()["updates"]) == (1, 1)
    o, d = random_rays(rng, 2000, extent=5)
    res = launch(h, config(h), ias, o, d)
    t, _, _, margin, _ = brute_triangles(o, d, transform_points(m, moved.reshape(-1, 3)).reshape(-1, 3, 3))
    prim, best, clear = nearest(t, margin)
    hit = clear & (prim >= 0)
    assert hit.sum() > 200
    assert np.array_equal(np.where(res.hit, res.prim, -1)[clear], prim[clear])
    np.testing.assert_allclose(res.t[hit], best[hit], rtol=1e-4, atol=1e-5)


def test_update_needs_allow_update_and_equal_counts(h):
    tris = np.array([[[-1, -1, 1], [1, -1, 1], [0, 1, 1]]], np.float32)
    static = soup_gas(h, tris)
    assert h.optix_update_gas(static, 0, tris.reshape(-1, 3)) == 7001


def test_build_flags_are_recorded_and_compaction_keeps_the_hits(h):
    rng = np.random.default_rng(4)
    tris = random_soup(rng, 50)
    n = len(tris)
    gas = h.optix_build_gas([tri_input(h, tris.reshape(-1, 3), np.arange(3 * n).reshape(n, 3))],
                            BUILD_FLAG_ALLOW_COMPACTION | BUILD_FLAG_PREFER_FAST_TRACE)
    info = gas.info()
    assert (info["build_flags"], info["builds"], info["compacted"], info["primitive_count"]) == (6, 1, False, n)
    assert 0 < gas.compacted_size < gas.output_size
    o, d = random_rays(rng, 500)
    before = launch(h, config(h), gas, o, d)
    old = gas.handle
    assert h.optix_compact(gas) == 0
    assert gas.handle != old and gas.info()["compacted"]
    after = launch(h, config(h), gas, o, d)
    assert np.array_equal(before.prim, after.prim) and np.array_equal(before.t, after.t)


def test_compaction_needs_the_allow_compaction_flag(h):
    gas = soup_gas(h, np.array([[[-1, -1, 1], [1, -1, 1], [0, 1, 1]]], np.float32))
    assert h.optix_compact(gas) == 7001


def test_ias_records_its_flags_and_instance_count(h):
    gas, _ = stack_scene(h, layers=1)
    ias = h.optix_build_ias([instance(h, gas), instance(h, gas)], BUILD_FLAG_ALLOW_UPDATE | 4)
    info = ias.info()
    assert (info["kind"], info["build_flags"], info["primitive_count"]) == (0x2143, 5, 2)


# ------------------------------------------------------------------ recorded Dr.Jit traces
# An IAS of one untransformed instance is traced in its GAS directly; the
# others (and launches) through Embree's instance level.
@pytest.mark.parametrize("scene", ["two instances", "one instance", "one moved instance", "one hidden instance"])
def test_recorded_traces_match_launches(h, dr_jit, scene):
    rng = np.random.default_rng(9)
    gases, meshes, ms = two_instance_scene(h, rng)
    if scene == "two instances":
        insts = [instance(h, gases[0], ms[0], instance_id=7), instance(h, gases[1], ms[1], sbt_offset=1)]
    else:
        # Primitive indices from an offset, which the hits must carry.
        gas = soup_gas(h, meshes[0], prim_offset=5)
        insts = [instance(h, gas, ms[0] if scene == "one moved instance" else None, instance_id=7,
                          mask=0 if scene == "one hidden instance" else 255)]
    ias = h.optix_build_ias(insts)
    o, d = random_rays(rng, 1000, extent=5)
    res = launch(h, config(h, hitgroups=[("__closesthit__record", "", "")] * 2), ias, o, d)
    assert res.hit.any() == (scene != "one hidden instance")
    ray = [dr_jit.Float(np.ascontiguousarray(a)) for a in (*o.T, *d.T)]
    valid, t, u, v, prim, geom, inst = h.jit_trace(ias, *ray, False)
    valid = np.array(valid)
    assert np.array_equal(valid, res.hit)
    assert np.array_equal(np.array(prim)[valid], res.prim[valid])
    assert np.array_equal(np.array(inst)[valid], res.inst_index[valid])
    np.testing.assert_allclose(np.array(t)[valid], res.t[valid], rtol=1e-6)
    occluded = np.array(h.jit_trace(ias, *ray, True)[0])
    assert np.array_equal(occluded, res.hit)


# ------------------------------------------------------------------ program groups and helpers
def test_program_groups_resolve_entry_names(h):
    # Every slot of a group finds its own program by name, also with the
    # closest-hit slot empty: any-hit and intersection of custom spheres run,
    # no closest-hit program leaves its data, the miss program runs on misses.
    # (Groups with a closest-hit program are checked by the launches above.)
    spheres = np.array([[0, 0, 3, 1], [4, 0, 3, 1]], np.float32)
    boxes = np.hstack([spheres[:, :3] - spheres[:, 3:], spheres[:, :3] + spheres[:, 3:]])
    cfg = config(h, hitgroups=[("", "__anyhit__filter", "__intersection__sphere")], spheres=list(spheres.ravel()))
    o = np.array([[0, 0, 0], [4, 0, 0], [2, 0, 0]], np.float32)
    res = launch(h, cfg, h.optix_build_gas([box_input(h, boxes)]), o, np.array([[0, 0, 1.0]] * 3))
    assert res.code == 0
    assert res.anyhit_calls.tolist() == [1, 1, 0]
    assert res.data.tolist() == [NONE, NONE, MISS_DATA] and not res.hit.any()


@pytest.mark.parametrize("kind, names, label", [
    ("raygen", ("__raygen__missing",), "raygen"),
    ("raygen", ("__miss__record",), "raygen"),
    ("miss", ("__miss__missing",), "miss"),
    ("hitgroup", ("__closesthit__missing", None, None), "hitgroup"),
    ("hitgroup", (None, "__closesthit__record", None), "hitgroup"),
])
def test_missing_entry_names_fail_as_optix_does(h, kind, names, label):
    with pytest.raises(RuntimeError) as e:
        h.create_program_group(kind, *names)
    assert str(e.value) == "OptiX error in optixProgramGroupCreate(%s)" % label


def test_unregistered_module_fails(h):
    with pytest.raises(RuntimeError) as e:
        h.create_program_group("raygen", "__raygen__cast", module="no_such_module")
    assert str(e.value) == "OptiX error in optixModuleCreate"


@pytest.mark.parametrize("code, raises", [(0, False), (7001, True), (7050, True), (-1, True)])
def test_optix_check(h, code, raises):
    if raises:
        with pytest.raises(RuntimeError) as e:
            h.optix_check(code, "optixLaunch(multipath)")
        assert str(e.value) == "OptiX error in optixLaunch(multipath)"
    else:
        h.optix_check(code, "optixLaunch(multipath)")


def test_load_optix_api_fills_the_table_the_same_way(h):
    first = h.optix_api_entries()
    assert len(first) == 13 and all(first)
    assert h.optix_api_entries() == first


def test_pack_sbt_record_to_device(h, C):
    C.native_launch_audit_clear()
    a, b, header = h.pack_sbt_record_twice()
    assert a != b and len(header) == 32 and any(header)
    assert C.native_launch_audit()["unknown"]["jit_memcpy"] == 2


def test_concurrent_launches_of_one_module_keep_their_own_parameters(h):
    stack, _ = stack_scene(h, layers=5)
    rng = np.random.default_rng(2)
    tris = random_soup(rng, 200)
    soup = soup_gas(h, tris)
    o, d = random_rays(rng, 20000)
    alone_a = launch(h, config(h, tmin=2.5), stack, np.tile(RAY_O[:1], (20000, 1)), np.tile(RAY_D[:1], (20000, 1)))
    alone_b = launch(h, config(h), soup, o, d)
    a, b = h.optix_launch_pair(config(h, tmin=2.5), stack, np.tile(RAY_O[:1], (20000, 1)).astype(np.float32),
                               np.tile(RAY_D[:1], (20000, 1)).astype(np.float32), config(h), soup,
                               o.astype(np.float32), d.astype(np.float32))
    a, b = Result(*a), Result(*b)
    assert a.code == b.code == 0
    assert np.all(a.prim == 2) and np.array_equal(a.prim, alone_a.prim)
    assert np.array_equal(b.prim, alone_b.prim) and np.array_equal(b.t, alone_b.t)


def test_instance_record_data_by_instance(h):
    gas, _ = stack_scene(h, layers=1)
    ias = h.optix_build_ias([instance(h, gas, sbt_offset=2), instance(h, gas, sbt_offset=0),
                             instance(h, gas, sbt_offset=1)])
    assert h.instance_record_u32(ias, [10, 11, 12], 48, 4) == [12, 10, 11]


@pytest.mark.parametrize("instanced", [False, True])
def test_ignoring_anyhit_sees_every_primitive_once(h, instanced):
    rng = np.random.default_rng(21)
    tris = random_soup(rng, 400, extent=2, size=1.5)     # dense: many crossings per ray
    gas = soup_gas(h, tris)
    accel = h.optix_build_ias([instance(h, gas)]) if instanced else gas
    o, d = random_rays(rng, 1000, extent=4)
    cfg = config(h, hitgroups=[("__closesthit__record", "__anyhit__filter", "")],
                 ray_flags=RAY_ENFORCE_ANYHIT | RAY_DISABLE_CLOSESTHIT,
                 ignore_keys=list(range(len(tris))))
    res = launch(h, cfg, accel, o, d)
    t, _, _, margin, _ = brute_triangles(o, d, tris)
    clear = ~np.any(np.abs(margin) < 1e-4, 1)
    crossings = np.isfinite(t).sum(1)
    assert crossings[clear].max() > 5
    assert np.array_equal(res.anyhit_calls[clear], crossings[clear])
    assert not res.hit.any()


def test_ias_update_takes_new_transforms_and_gases(h):
    near, _ = stack_scene(h, layers=1)                                  # plane at z = 1
    far = soup_gas(h, np.array([[[-1, -1, 4], [1, -1, 4], [0, 1, 4]]], np.float32))
    ias = h.optix_build_ias([instance(h, near, instance_id=1)], BUILD_FLAG_ALLOW_UPDATE)
    assert np.allclose(launch(h, config(h), ias, RAY_O, RAY_D).t, 1)
    shifted = np.hstack([np.eye(3), [[0], [0], [2]]])
    assert h.optix_update_ias(ias, [instance(h, near, shifted, instance_id=2)]) == 0
    res = launch(h, config(h), ias, RAY_O, RAY_D)
    assert np.allclose(res.t, 3) and np.all(res.inst_id == 2)
    assert h.optix_update_ias(ias, [instance(h, far, instance_id=3)]) == 0
    res = launch(h, config(h), ias, RAY_O, RAY_D)
    assert np.allclose(res.t, 4) and np.all(res.inst_id == 3)


# ------------------------------------------------------------------ rays Embree refuses
# Debian's Embree aborts the process on a ray with a NaN, infinite or huge
# origin or direction component, a NaN extent or one starting before 0; on the device such a ray is a
# miss. Launches run in a child process, so an abort fails the test instead of
# ending the run.
BAD_RAY_SCRIPT = r"""
import json, sys
import numpy as np
sys.path.insert(0, %r)
import test_optix_standin as T
from zarn import _testing as h

tris = np.array([[[-4, -4, 1], [4, -4, 1], [0, 4, 1]]], np.float32)
gas = h.optix_build_gas([T.tri_input(h, tris.reshape(-1, 3), [[0, 1, 2]])], 0)
ias = h.optix_build_ias([T.instance(h, gas, instance_id=3)])
hitgroups = [("__closesthit__record", "__anyhit__filter", "")]
n, bad = 20, 5
good_o = np.stack([np.linspace(-0.5, 0.5, n), np.zeros(n), np.zeros(n)], 1).astype(np.float32)
good_d = np.tile(np.float32([0, 0, 1]), (n, 1))

def run(accel, o, d, **kw):
    res = T.launch(h, T.config(h, hitgroups=hitgroups, **kw), accel, o, d)
    return dict(code=res.code, hit=res.hit.tolist(), data=res.data.tolist(), anyhit=res.anyhit_calls.tolist(),
                t=[float(x) for x in res.t])

out = {}
for name, accel in (("gas", gas), ("ias", ias)):
    for comp in range(6):
        for value in ("nan", "inf", "-inf", "1e30"):
            o, d = good_o.copy(), good_d.copy()
            (o if comp < 3 else d)[bad, comp %% 3] = np.float32(value)
            out["%%s %%s%%s=%%s" %% (name, "od"[comp // 3], "xyz"[comp %% 3], value)] = run(accel, o, d)
    d = good_d.copy()
    d[bad] = 0
    out[name + " zero direction"] = run(accel, good_o, d)
    for tmin, tmax in ((0.0, "nan"), (0.0, "-inf"), (0.0, "0"), (0.0, "-1"), ("nan", "inf"), (-1.0, "inf")):
        out["%%s tmin=%%s tmax=%%s" %% (name, tmin, tmax)] = run(accel, good_o, good_d, tmin=float(tmin),
                                                                 tmax=float(tmax))
# The trace function of recorded traces, called directly for every packet
# width: one refused lane beside good ones, and (widths > 2) an inactive lane
# holding garbage, as a recorded kernel may pass.
packets = {}
good = np.float32([0, 0, 0, 0, 0, 1, 0, np.inf])
bad_values = {"ox=nan": ([0], ["nan"]), "dz=inf": ([5], ["inf"]), "dy=1e30": ([4], ["1e30"]),
              "tnear=nan": ([6], ["nan"]), "tfar=nan": ([7], ["nan"]), "tfar=-inf": ([7], ["-inf"]),
              "tfar=-1": ([7], ["-1"]),
              "d=0": ([3, 4, 5], ["0", "0", "0"]), "tfar<tnear": ([6, 7], ["2", "1"]), "tnear=-1": ([6], ["-1"])}
for name, accel in (("gas", gas), ("ias", ias)):
    for width in (1, 4, 8, 16):
        for shadow in (False, True):
            for case, (cols, vals) in list(bad_values.items()) + [("good", ([], []))]:
                rays = np.tile(good, (width, 1))
                rays[:, 0] = np.linspace(-0.5, 0.5, width)
                valid = [1] * width
                for col, value in zip(cols, vals):
                    rays[min(1, width - 1), col] = np.float32(value)
                if width > 2:
                    rays[width - 1, :8] = np.nan
                    valid[width - 1] = 0
                tfar, prim, geom, inst = h.trace_packet(accel, width, shadow, rays, valid)
                packets["%%s %%d %%s %%s" %% (name, width, "shadow" if shadow else "closest", case)] = dict(
                    tfar=[float(x) for x in tfar], prim=list(prim), geom=list(geom), inst=list(inst))
out["packets"] = packets
print(json.dumps(out))
"""


def run_child(script, embree_config):
    """`script` in a fresh interpreter with ZARN_EMBREE_CONFIG set to
    `embree_config` ("" leaves Embree to pick its kernels by the CPU)."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, ZARN_EMBREE_CONFIG=embree_config)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)


# Embree's packet kernels differ by CPU: those for AVX2 checked every lane of
# a packet of 16, valid or not, and aborted on a refused one. Holding Embree to
# them shows on any CPU what a CPU without AVX-512 sees.
@pytest.fixture(scope="module", params=["", "max_isa=avx2"], ids=["embree-default", "embree-avx2"])
def bad_ray_launches(request):
    import json
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    out = run_child(BAD_RAY_SCRIPT % here, request.param)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


EMBREE_CONFIG_SCRIPT = r"""
import numpy as np
from zarn import _testing as h
inp = h.OptixInput()
inp.vertices = np.float32([[-1, -1, 1], [1, -1, 1], [0, 1, 1]])
inp.indices = np.uint32([[0, 1, 2]])
inp.geometry_flags = [0]
# Twice: the answer of the first build holds for the next.
for _ in range(2):
    try:
        h.optix_build_gas([inp], 0)
        print("built")
    except RuntimeError as e:
        print("refused:", e)
"""


def embree_isa(stdout):
    """The instruction sets Embree's device reports it may use (the ISA
    line under "Config" of its verbose output)."""
    lines = stdout.splitlines()
    config = next(i for i, line in enumerate(lines) if line.strip() == "Config")
    return next(line for line in lines[config:] if line.strip().startswith("ISA")).split(":", 1)[1].split()


@pytest.mark.parametrize("config, refused", [
    ("verbose=1", set()),
    ("verbose=1,max_isa=avx2", {"AVX512F"}),
    ("verbose=1,max_isa=sse4.2", {"AVX", "AVX2", "AVX512F"}),
    # Embree ignores a key it does not know, and an unknown max_isa leaves
    # it at its lowest kernels (as README says).
    ("verbose=1,foo=1", set()),
    ("verbose=1,max_isa=foo", {"SSE3", "SSE4.1", "SSE4.2", "AVX", "AVX2", "AVX512F"}),
])
def test_embree_config_reaches_the_device(config, refused):
    out = run_child(EMBREE_CONFIG_SCRIPT, config)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines()[-2:] == ["built", "built"]
    isa = set(embree_isa(out.stdout))
    assert "SSE2" in isa and not refused & isa, isa


@pytest.mark.parametrize("config, message", [
    ("threads=many", "Embree made no device from 'threads=many'."),
    # Embree made a device from this one at the second try.
    ("tessellation_cache_size=99999999999999",
     "Embree made no device from 'tessellation_cache_size=99999999999999'."),
    # A device whose scenes every ray misses, without an error from Embree.
    ("tri_accel=foo", "Embree's device from 'tri_accel=foo' does not trace."),
])
def test_embree_config_refused_for_the_process(config, message):
    bad = run_child(EMBREE_CONFIG_SCRIPT, config)
    assert bad.returncode == 0, bad.stderr[-2000:]
    assert bad.stdout.splitlines()[-2:] == ["refused: Invalid ZARN_EMBREE_CONFIG: " + message] * 2


def test_embree_config_unset():
    quiet = run_child(EMBREE_CONFIG_SCRIPT, "")
    assert quiet.returncode == 0 and quiet.stdout == "built\nbuilt\n", quiet.stdout + quiet.stderr


def test_refused_rays_in_a_launch_are_misses(bad_ray_launches):
    launches = {k: v for k, v in bad_ray_launches.items() if k != "packets"}
    assert len(launches) == 2 * (24 + 1 + 6)
    for case, r in launches.items():
        # No launch failure; the miss program ran for the refused ray and no
        # any-hit or closest-hit program did.
        assert r["code"] == 0, case
        whole_launch = "tmax" in case
        refused = list(range(20)) if whole_launch else [5]
        for i in refused:
            assert (r["hit"][i], r["data"][i], r["anyhit"][i]) == (False, MISS_DATA, 0), case
        if whole_launch:
            continue
        # The other rays of the launch hit as they would alone.
        others = [i for i in range(20) if i != 5]
        assert all(r["hit"][i] and r["data"][i] == 100 and r["anyhit"][i] == 1 for i in others), case
        np.testing.assert_allclose([r["t"][i] for i in others], 1.0, rtol=1e-6, err_msg=case)


def test_refused_lanes_of_a_recorded_trace_packet_miss(bad_ray_launches):
    packets = bad_ray_launches["packets"]
    assert len(packets) == 2 * 4 * 2 * 11
    for key, r in packets.items():
        accel, width, kind, case = key.split()
        width = int(width)
        refused = [] if case == "good" else [min(1, width - 1)]
        traced = [i for i in range(width) if i not in refused and not (width > 2 and i == width - 1)]
        for i in refused:
            if kind == "shadow":
                assert not r["tfar"][i] < 0, key        # not occluded
            else:
                assert r["geom"][i] == NONE, key        # a miss
        for i in traced:
            if kind == "shadow":
                assert r["tfar"][i] == -np.inf, key
            else:
                assert (r["geom"][i], r["prim"][i]) == (0, 0), key
                assert r["inst"][i] == (0 if accel == "ias" else NONE), key
                assert r["tfar"][i] == pytest.approx(1.0, rel=1e-6), key
