"""The OptiX triangle scene and backend, checked against brute-force NumPy
ray casting: builds and their flags, recorded traces (closest hit, shadow,
segment visibility), split mode, updates and the retired pipeline list."""
import json
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

import zarn
from zarn import _target
from helpers import assert_embree_t

INF = float("inf")
NAN = float("nan")


# ---------------------------------------------------------------- helpers

@pytest.fixture(scope="module")
def L(dr_jit):
    return dr_jit


def mesh_from(L, verts, faces):
    verts = np.asarray(verts, dtype=np.float32)
    faces = np.asarray(faces, dtype=np.int32)
    m = zarn.Mesh(L.Array3f(verts[:, 0], verts[:, 1], verts[:, 2]),
                  L.Array3i(faces[:, 0], faces[:, 1], faces[:, 2]))
    m.build()
    return m


def quad_z(z, half=1.0):
    """Two triangles covering [-half, half]^2 in the plane z."""
    v = [[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]]
    return v, [[0, 1, 2], [0, 2, 3]]


def set_world(dr_ad, mesh, mat):
    mesh.to_world = dr_ad.Matrix4f(np.asarray(mat, dtype=np.float32))


def arr3(L, a):
    a = np.asarray(a, dtype=np.float32).reshape(-1, 3)
    return L.Array3f(a[:, 0], a[:, 1], a[:, 2])


def brute_force(o, d, tmin, tmax, tris):
    """Closest hit of every ray over every triangle (Moeller-Trumbore, float64):
    t (inf on a miss), triangle index (-1), barycentrics u, v."""
    o = o.astype(np.float64)[:, None, :]
    d = d.astype(np.float64)[:, None, :]
    p0, p1, p2 = (tris[:, k, :].astype(np.float64)[None] for k in range(3))
    e1, e2 = p1 - p0, p2 - p0
    pv = np.cross(d, e2)
    det = np.sum(e1 * pv, axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / det
        tv = o - p0
        u = np.sum(tv * pv, axis=-1) * inv
        qv = np.cross(tv, e1)
        v = np.sum(d * qv, axis=-1) * inv
        t = np.sum(e2 * qv, axis=-1) * inv
    ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tmin) & (t <= tmax[:, None])
    t = np.where(ok, t, np.inf)
    idx = np.argmin(t, axis=1)
    rows = np.arange(len(idx))
    tbest = t[rows, idx]
    hit = np.isfinite(tbest)
    return tbest, np.where(hit, idx, -1), u[rows, idx], v[rows, idx]


def world_triangles(verts, faces, mat):
    v = np.asarray(verts, dtype=np.float64)
    vh = np.concatenate([v, np.ones((len(v), 1))], axis=1) @ np.asarray(mat, dtype=np.float64).T
    return vh[:, :3][np.asarray(faces)]


def assert_updates(accel, count):
    """The updates a structure has seen, where the target records them (the
    cpu stand-in does; the driver does not)."""
    if _target.TARGET == "cpu":
        assert accel["updates"] == count


def run_py(code, **env):
    """Fresh interpreter for read-once settings; env values of None unset."""
    full = dict(os.environ)
    for k, v in env.items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    prelude = textwrap.dedent("""
        import json, importlib
        import numpy as np
        import zarn
        from zarn import _target, _testing as H
        L = importlib.import_module(_target.ARRAY_MODULE)
        def mesh(z, n=1):
            v = [[-1, -1, z], [1, -1, z], [1, 1, z], [-1, 1, z]]
            m = zarn.Mesh(L.Array3f(*map(list, zip(*v))), L.Array3i([0, 0], [1, 2], [2, 3]))
            m.build()
            return m
    """)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                         text=True, env=full, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture
def audit(audit_unknown):
    """This file reads the "unknown" group only."""
    return audit_unknown


# ---------------------------------------------------------------- build

def test_static_mesh_build_records(L, hooks, audit):
    v, f = quad_z(3.0)
    h = hooks.optix_scene_build([mesh_from(L, v, f)], face_offsets=[7])
    info = h.scene.info()
    gas = info["gas"][0]
    assert gas["flags"] == 6 and not gas["dynamic"]
    # Compacted when the reported compacted size is smaller.
    assert gas["output_size"] < gas["built_output_size"]
    if gas["accel"]:
        assert gas["accel"]["compacted"]
    inst = info["instances"][0]
    assert (inst["instance_id"], inst["sbt_offset"], inst["visibility_mask"], inst["flags"]) == (0, 0, 255, 0)
    assert inst["handle"] == gas["handle"]
    assert inst["transform"] == [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]
    assert info["ias_flags"] == 4
    assert info["hitgroup_records"] == [(7, 0)]
    assert (info["miss_stride"], info["miss_count"], info["hitgroup_stride"], info["hitgroup_count"]) == (32, 1, 48, 1)
    assert (info["traversable_graph_flags"], info["primitive_type_flags"], info["params_name"]) == \
        (2, 0x80000000, "params")
    assert info["owns_pipeline"] and not info["has_dynamic_meshes"]
    a = audit()
    # Vertex copy, compacted-size read, instance upload; one async record copy.
    assert (a["jit_memcpy"], a["jit_memcpy_async"]) == (3, 1)
    assert (a["optix_accel_build"], a["optix_accel_compact"]) == (2, 1)


def test_instances_carry_world_transform_and_mesh_ids(L, dr_ad, hooks):
    ms = [mesh_from(L, *quad_z(0.0)) for _ in range(3)]
    mats = [np.eye(4) for _ in range(3)]
    mats[1][:3, 3] = [1, 2, 3]
    mats[2][0, 0] = 2.0
    for m, mat in zip(ms, mats):
        set_world(dr_ad, m, mat)
    # to_world_left x to_world x to_world_right, in that order.
    left = np.eye(4)
    left[1, 3] = 5.0
    ms[2].to_world_left = dr_ad.Matrix4f(left.astype(np.float32))
    info = hooks.optix_scene_build(ms).scene.info()
    expected = [mats[0], mats[1], left @ mats[2]]
    for k, inst in enumerate(info["instances"]):
        assert inst["instance_id"] == k and inst["sbt_offset"] == k
        assert np.allclose(np.array(inst["transform"]).reshape(3, 4), expected[k][:3])


@pytest.mark.parametrize("mesh_ids", [[3], [-1], [0, 0, 5]])
def test_mesh_id_out_of_range_for_sbt_records(L, hooks, mesh_ids):
    ms = [mesh_from(L, *quad_z(z)) for z in range(len(mesh_ids))]
    with pytest.raises(RuntimeError, match=r"^OptixScene::build\(\): mesh_id is out of range for SBT records\.$"):
        hooks.optix_scene_build(ms, mesh_ids=mesh_ids)


def test_scene_with_trace_source_keeps_foreign_mesh_ids(L, hooks):
    """A split-style scene over one mesh with id 3 traces through the source's
    SBT, where that id indexes the records."""
    ms = [mesh_from(L, *quad_z(z)) for z in (1.0, 2.0, 3.0, 4.0)]
    main = hooks.optix_scene_build(ms, face_offsets=[0, 10, 20, 30])
    sub = hooks.optix_scene_build([ms[3]], mesh_ids=[3], face_offsets=[30], trace_source=main)
    info = sub.scene.info()
    assert not info["owns_pipeline"] and info["hitgroup_records"] == []
    o, d = arr3(L, [[0.1, 0.2, 0.0]]), arr3(L, [[0, 0, 1]])
    t, u, v, shape, prim, act = sub.scene.intersect(o, d, L.Float([INF]), L.Bool(True))
    assert shape.numpy().tolist() == [3] and t.numpy()[0] == pytest.approx(4.0)
    vis, blocked, blocker = sub.scene.segment_visibility(o, arr3(L, [[0.1, 0.2, 10.0]]), L.Bool(True))
    assert blocked.numpy().tolist() == [True] and blocker.numpy()[0] in (30, 31)


def test_build_refusals_and_unbuilt_scene(L, hooks):
    with pytest.raises(RuntimeError, match=r"^OptixScene::build\(\): missing meshes\.$"):
        hooks.optix_scene_build([])
    unbuilt = hooks.optix_scene_unbuilt()
    assert not unbuilt.scene.is_built()
    with pytest.raises(RuntimeError, match=r"^OptixScene::context\(\): scene is not built\.$"):
        unbuilt.scene.context()
    with pytest.raises(RuntimeError, match=r"^OptixScene::ias_handle\(\): scene is not built\.$"):
        unbuilt.scene.ias_handle()
    with pytest.raises(RuntimeError, match=r"^OptixScene::sync\(\): scene is not built\.$"):
        unbuilt.sync([(0, True, False)])
    o, d = arr3(L, [[0, 0, 0]]), arr3(L, [[0, 0, 1]])
    with pytest.raises(RuntimeError, match=r"^OptixScene::intersect\(\): scene is not built\.$"):
        unbuilt.scene.intersect(o, d, L.Float([INF]), L.Bool(True))
    with pytest.raises(RuntimeError, match=r"^OptixScene::segment_visibility\(\): scene is not built\.$"):
        unbuilt.scene.segment_visibility(o, d, L.Bool(True))
    m = mesh_from(L, *quad_z(1.0))
    with pytest.raises(RuntimeError, match=r"^OptixScene::build\(\): trace_source must be built first\.$"):
        hooks.optix_scene_build([m], trace_source=unbuilt)


BUILD_FLAGS = """
m0, m1 = mesh(1.0), mesh(2.0)
dyn = H.optix_scene_build([m0, m1], dynamic=[False, True]).scene.info()
sta = H.optix_scene_build([m0]).scene.info()
print(json.dumps([dyn["gas"][0]["flags"], dyn["gas"][1]["flags"], dyn["ias_flags"], sta["ias_flags"],
                  dyn["gas"][1]["output_size"] == dyn["gas"][1]["built_output_size"]]))
"""


@pytest.mark.parametrize("gas_pref, ias_pref, dyn_gas, dyn_ias", [
    (None, None, 5, 1),
    ("", "auto", 5, 1),
    ("fast_build", None, 1, 1),
    ("build", None, 1, 1),
    ("relaxed", None, 1, 1),
    ("none", None, 1, 1),
    ("FAST_TRACE", "fast_trace", 5, 5),
    ("trace", "trace", 5, 5),
    (None, "Fast_Build", 5, 1),
])
def test_build_flags_follow_preferences(gas_pref, ias_pref, dyn_gas, dyn_ias):
    out = run_py(BUILD_FLAGS, ZARN_OPTIX_DYNAMIC_GAS_PREFERENCE=gas_pref,
                 ZARN_OPTIX_DYNAMIC_IAS_PREFERENCE=ias_pref)
    # Static GAS 6, static-only IAS 4 whatever the preferences; dynamic GAS
    # never compacted.
    assert out == [6, dyn_gas, dyn_ias, 4, True]


@pytest.mark.parametrize("var", ["ZARN_OPTIX_DYNAMIC_GAS_PREFERENCE", "ZARN_OPTIX_DYNAMIC_IAS_PREFERENCE"])
def test_invalid_preference_raises_at_every_use_until_valid(var):
    out = run_py(f"""
        import os
        m0, m1 = mesh(1.0), mesh(2.0)
        # A static-only scene reads neither preference.
        H.optix_scene_build([m0])
        msgs = []
        for _ in range(2):
            try:
                H.optix_scene_build([m0, m1], dynamic=[False, True])
            except RuntimeError as e:
                msgs.append(str(e))
        os.environ["{var}"] = "fast_trace"
        info = H.optix_scene_build([m0, m1], dynamic=[False, True]).scene.info()
        os.environ["{var}"] = "bogus"
        again = H.optix_scene_build([m0, m1], dynamic=[False, True]).scene.info()
        print(json.dumps([msgs, info["gas"][1]["flags"], info["ias_flags"], again["ias_flags"]]))
    """, **{var: "fast-trace"})
    msgs, gas, ias, ias_again = out
    assert msgs == [f"Invalid {var}. Expected one of: auto, fast_trace, fast_build, relaxed."] * 2
    fixed_ias = 5 if var.endswith("IAS_PREFERENCE") else 1
    assert (gas, ias) == (5, fixed_ias)
    # Cached once valid.
    assert ias_again == fixed_ias


@pytest.mark.parametrize("value, default, expected", [
    (None, 0, 0), ("", 1, 1), ("auto", 1, 1), ("AUTO", 0, 0), ("trace", 1, 0), ("fast_trace", 1, 0),
    ("build", 0, 1), ("Relaxed", 0, 1), ("none", 0, 1), ("fast_build", 0, 1),
])
def test_parse_build_preference(hooks, monkeypatch, value, default, expected):
    name = "ZARN_TEST_OPTIX_PREF"
    if value is None:
        monkeypatch.delenv(name, raising=False)
    else:
        monkeypatch.setenv(name, value)
    assert hooks.optix_parse_build_preference(name, default) == expected


@pytest.mark.parametrize("value", ["fast trace", " fast_trace", "yes", "fast-build"])
def test_parse_build_preference_refuses(hooks, monkeypatch, value):
    monkeypatch.setenv("ZARN_TEST_OPTIX_PREF", value)
    with pytest.raises(RuntimeError) as e:
        hooks.optix_parse_build_preference("ZARN_TEST_OPTIX_PREF", 0)
    assert str(e.value) == "Invalid ZARN_TEST_OPTIX_PREF. Expected one of: auto, fast_trace, fast_build, relaxed."


# ---------------------------------------------------------------- traces

@pytest.fixture
def random_scene(L, dr_ad, hooks):
    rng = np.random.default_rng(7)
    meshes, tris, mats = [], [], []
    for k in range(3):
        nv, nf = 30, 24
        verts = rng.uniform(-1, 1, (nv, 3))
        faces = np.stack([rng.choice(nv, 3, replace=False) for _ in range(nf)])
        mat = np.eye(4)
        mat[:3, :3] *= rng.uniform(0.5, 1.5)
        mat[:3, 3] = rng.uniform(-0.5, 0.5, 3)
        m = mesh_from(L, verts, faces)
        set_world(dr_ad, m, mat)
        meshes.append(m)
        tris.append(world_triangles(verts, faces, mat))
        mats.append(mat)
    offsets = [0, 24, 48]
    h = hooks.optix_scene_build(meshes, face_offsets=offsets, dynamic=[False, True, False])
    n = 512
    o = rng.uniform(-3, 3, (n, 3))
    target = rng.uniform(-0.8, 0.8, (n, 3))
    d = target - o
    d *= rng.uniform(0.5, 2.0, (n, 1)) / np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.uniform(size=n) < 0.5, np.inf, rng.uniform(0.5, 4.0, n))
    return h, np.concatenate(tris), offsets, o, d, tmax


def test_closest_hits_match_brute_force(L, random_scene):
    h, tris, offsets, o, d, tmax = random_scene
    active = np.ones(len(o), dtype=bool)
    active[::17] = False
    t, u, v, shape, prim, act = h.scene.intersect(arr3(L, o), arr3(L, d), L.Float(tmax), L.Bool(active))
    # A recorded expression over the results, evaluated once.
    key = dr.select(act, L.Int32(shape) * 1000 + prim, -1)
    t_np, key_np, u_np, v_np, act_np = (np.asarray(x.numpy()) for x in (t, key, u, v, act))

    bt, bi, bu, bv = brute_force(o, d, 0.001, np.where(np.isfinite(tmax), tmax, 1e8), tris)
    bt[~active] = np.inf
    bi[~active] = -1
    hit = np.isfinite(bt)
    assert hit.sum() > 100
    mesh_of = np.searchsorted(offsets, bi, side="right") - 1
    bkey = np.where(hit, mesh_of * 1000 + bi - np.take(offsets, np.maximum(mesh_of, 0)), -1)
    assert np.array_equal(act_np, hit)
    assert np.allclose(t_np, bt, rtol=1e-4, atol=1e-5)
    assert np.array_equal(key_np, bkey)
    assert np.allclose(u_np[hit], bu[hit], atol=1e-3) and np.allclose(v_np[hit], bv[hit], atol=1e-3)
    miss = ~act_np
    assert np.all(np.isinf(t_np[miss])) and np.all(key_np[miss] == -1)
    assert np.all(shape.numpy()[miss] == -1) and np.all(prim.numpy()[miss] == -1)


def test_shadow_tests_match_brute_force(L, random_scene):
    h, tris, offsets, o, d, tmax = random_scene
    active = np.ones(len(o), dtype=bool)
    active[1::13] = False
    occ = h.scene.shadow_test(arr3(L, o), arr3(L, d), L.Float(tmax), L.Bool(active))
    both = occ & ~occ  # recorded with the trace, evaluated together
    bt, *_ = brute_force(o, d, 0.001, np.where(np.isfinite(tmax), tmax, 1e8), tris)
    expect = np.isfinite(bt) & active
    got = np.asarray(occ.numpy())
    assert np.array_equal(got, expect)
    assert not got[~active].any() and not np.asarray(both.numpy()).any()


def test_ad_overload_traces_detached_rays(L, dr_ad, random_scene):
    h, tris, offsets, o, d, tmax = random_scene
    oa = dr_ad.Array3f(*[dr_ad.Float(o[:, i].astype(np.float32)) for i in range(3)])
    dr.enable_grad(oa)
    r_ad = h.scene.intersect_ad(oa, arr3(dr_ad, d), dr_ad.Float(tmax), L.Bool(True))
    r = h.scene.intersect(arr3(L, o), arr3(L, d), L.Float(tmax), L.Bool(True))
    for a, b in zip(r_ad, r):
        assert np.array_equal(np.asarray(a.numpy()), np.asarray(b.numpy()))


@pytest.mark.parametrize("z, tmax, hit", [
    (6.0, 5.0, False),       # beyond the ray's extent
    (4.0, 5.0, True),
    (0.0005, INF, False),    # closer than tmin 0.001
    (0.002, INF, True),
    (5e7, INF, True),        # infinite extents trace to 1e8
    (2e8, INF, False),
    (2e8, NAN, False),       # NaN and -inf extents bound nothing: a miss, not blocked
    (5e7, NAN, False),
    (5e7, -INF, False),
])
def test_ray_extent(L, hooks, z, tmax, hit):
    h = hooks.optix_scene_build([mesh_from(L, *quad_z(z, half=max(1.0, z)))])
    o, d = arr3(L, [[0.1, 0.2, 0.0]]), arr3(L, [[0, 0, 1]])
    t, u, v, shape, prim, act = h.scene.intersect(o, d, L.Float([tmax]), L.Bool(True))
    assert act.numpy().tolist() == [hit]
    assert h.scene.shadow_test(o, d, L.Float([tmax]), L.Bool(True)).numpy().tolist() == [hit]
    if hit:
        assert t.numpy()[0] == pytest.approx(z, rel=1e-5)
        assert shape.numpy()[0] == 0 and prim.numpy()[0] in (0, 1)
    else:
        assert t.numpy()[0] == INF and shape.numpy()[0] == -1 and prim.numpy()[0] == -1


def test_inactive_lanes_miss(L, hooks):
    h = hooks.optix_scene_build([mesh_from(L, *quad_z(2.0))])
    o, d = arr3(L, [[0, 0, 0]] * 2), arr3(L, [[0, 0, 1]] * 2)
    t, u, v, shape, prim, act = h.scene.intersect(o, d, L.Float([INF, INF]), L.Bool([True, False]))
    assert act.numpy().tolist() == [True, False]
    assert t.numpy()[1] == INF and shape.numpy()[1] == -1
    assert h.scene.shadow_test(o, d, L.Float([INF, INF]), L.Bool([False, True])).numpy().tolist() == [False, True]


@pytest.fixture
def blocker_scene(L, hooks):
    """Eight small triangles in the plane z = 0.5 along x; triangle 7 sits at
    x = 7. Face offset 100."""
    v, f = [], []
    for k in range(8):
        v += [[k - 0.3, -0.3, 0.5], [k + 0.3, -0.3, 0.5], [k, 0.4, 0.5]]
        f.append([3 * k, 3 * k + 1, 3 * k + 2])
    planes = [mesh_from(L, *quad_z(1e-5)), mesh_from(L, *quad_z(1.0 - 0.5e-5))]
    return hooks.optix_scene_build([mesh_from(L, v, f)] + planes, face_offsets=[100, 0, 2]), planes


SEGMENTS = [
    # start, end, active, visible, blocked, blocker
    ([0, 0.8, 0], [0, 0.8, 1], True, True, False, -1),    # planes sit just outside the tested stretch
    ([7, 0, 0.2], [7, 0, 0.45], True, True, False, -1),
    ([7, 0, 0.49], [7, 0, 0.51], True, False, True, 107),
    ([3, 0, 0.4], [3, 0, 0.6], True, False, True, 103),
    ([7, 0, 0.5], [7, 0, 0.5], True, True, False, -1),    # degenerate
    ([7, 0, 0.5], [7, 0, 0.5 + 1.5e-5], True, True, False, -1),
    ([7, 0, 0.49], [7, 0, 0.51], False, False, False, -1),
    ([7, 0, 0], [7, INF, 1], True, False, False, -1),
    ([NAN, 0, 0], [7, 0, 1], True, False, False, -1),
    ([7, 0, 0.49], [7, 0, 0.51], True, False, True, 107),
]


def test_segment_visibility(L, blocker_scene):
    h, _ = blocker_scene
    s = np.array([c[0] for c in SEGMENTS], dtype=np.float32)
    e = np.array([c[1] for c in SEGMENTS], dtype=np.float32)
    active = L.Bool([c[2] for c in SEGMENTS])
    vis, blocked, blocker = h.scene.segment_visibility(arr3(L, s), arr3(L, e), active)
    assert vis.numpy().tolist() == [c[3] for c in SEGMENTS]
    assert blocked.numpy().tolist() == [c[4] for c in SEGMENTS]
    assert blocker.numpy().tolist() == [c[5] for c in SEGMENTS]


def test_segment_stretch_excludes_both_ends(L, blocker_scene):
    """Planes crossing 1e-5 from the start or 0.5e-5 from the end are outside
    the stretch; a plane 3e-5 inside either end is not."""
    h, _ = blocker_scene
    s = arr3(L, [[0.2, 0.2, 0.0], [0.2, 0.2, 1e-5 - 3e-5], [0.2, 0.2, 0.0]])
    e = arr3(L, [[0.2, 0.2, 1.0], [0.2, 0.2, 0.3], [0.2, 0.2, 1.0 - 0.5e-5 + 3e-5]])
    vis, blocked, blocker = h.scene.segment_visibility(s, e, L.Bool(True))
    assert vis.numpy().tolist() == [True, False, False]
    assert blocker.numpy().tolist()[1] in (0, 1) and blocker.numpy().tolist()[2] in (2, 3)


def test_traces_inside_symbolic_loop_match(L, random_scene):
    h, tris, offsets, o, d, tmax = random_scene
    O, D, T = arr3(L, o), arr3(L, d), L.Float(tmax)
    t0, _, _, shape0, prim0, _ = h.scene.intersect(O, D, T, L.Bool(True))
    occ0 = h.scene.shadow_test(O, D, T, L.Bool(True))
    vis0, _, blk0 = h.scene.segment_visibility(O, O + D, L.Bool(True))

    def body(i, t, key, occ, blk):
        ti, _, _, si, pi, act = h.scene.intersect(O, D, T, L.Bool(True))
        oi = h.scene.shadow_test(O, D, T, L.Bool(True))
        vi, _, bi = h.scene.segment_visibility(O, O + D, L.Bool(True))
        return (i + 1, t + dr.select(act, ti, 0), key + si * 1000 + pi, occ | oi, blk + bi)

    n = len(o)
    _, t, key, occ, blk = dr.while_loop(
        (L.UInt32(0), dr.zeros(L.Float, n), dr.zeros(L.Int32, n), dr.zeros(L.Bool, n), dr.zeros(L.Int32, n)),
        lambda i, *_: i < 2, body, mode="symbolic")
    t0n = np.where(np.isfinite(t0.numpy()), t0.numpy(), 0)
    assert np.allclose(t.numpy(), 2 * t0n)
    assert np.array_equal(key.numpy(), 2 * (shape0.numpy() * 1000 + prim0.numpy()))
    assert np.array_equal(occ.numpy(), occ0.numpy())
    assert np.array_equal(blk.numpy(), 2 * blk0.numpy())


def test_intersection_reserve(hooks):
    r = hooks.optix_intersection_reserve([3, 3, 5, 0])
    assert [x[0] for x in r] == [3, 3, 5, 0]
    assert r[0][1] == r[1][1] and r[2][1] != r[1][1]
    assert (r[2][2], r[2][3]) == (5, 5) and (r[3][2], r[3][3]) == (0, 0)
    with pytest.raises(RuntimeError, match=r"^OptixIntersection::reserve\(\): size must be non-negative\.$"):
        hooks.optix_intersection_reserve([-1])


def closed_cube(k):
    """The surface of [0, 1]^3 as one indexed mesh, each face a k x k grid of
    squares cut along alternating diagonals: every edge is shared."""
    index, verts, faces = {}, [], []

    def vid(p):
        if p not in index:
            index[p] = len(verts)
            verts.append(p)
        return index[p]
    for axis in range(3):
        u, v = (axis + 1) % 3, (axis + 2) % 3
        for side in (0, k):
            for i in range(k):
                for j in range(k):
                    q = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        p = [0, 0, 0]
                        p[axis], p[u], p[v] = side, i + di, j + dj
                        q.append(vid(tuple(p)))
                    faces += ([(q[0], q[1], q[2]), (q[0], q[2], q[3])] if (i + j) % 2
                              else [(q[0], q[1], q[3]), (q[1], q[2], q[3])])
    return np.array(verts, np.float32) / np.float32(k), np.array(faces, np.int32)


def test_rays_through_shared_edges_of_a_closed_mesh_never_escape(L):
    # Watertight hits: a ray from inside aimed exactly at a point of an edge
    # meets one of the triangles that share it. (Embree's default triangle
    # test lets about 15% of these rays through; its robust mode none.)
    verts, faces = closed_cube(6)
    m = mesh_from(L, verts, faces)
    m.edges_enabled = False
    scene = zarn.Scene("drjit", "optix")
    scene.add_mesh(m)
    scene.build()
    rng = np.random.default_rng(4)
    n = 20000
    tri = faces[rng.integers(0, len(faces), n)]
    k = rng.integers(0, 3, n)
    a, b = verts[tri[np.arange(n), k]], verts[tri[np.arange(n), (k + 1) % 3]]
    target = a + rng.uniform(0.05, 0.95, (n, 1)).astype(np.float32) * (b - a)
    o = rng.uniform(0.1, 0.9, (n, 3)).astype(np.float32)
    ray = zarn.Ray(arr3(L, o), arr3(L, target - o))
    hit = scene.intersect(ray)
    assert np.all(np.array(hit.is_valid()))
    np.testing.assert_allclose(np.array(hit.t), 1.0, rtol=1e-4)
    ray.tmax = L.Float(np.full(n, 2.0, np.float32))
    assert np.all(np.array(scene.shadow_test(ray)))


# ---------------------------------------------------------------- rays Embree refuses
# Debian's Embree aborts on a ray with a NaN, infinite or huge origin or
# direction component or a NaN extent. Through the public queries such a ray
# is a miss and not occluded, and the rays sharing its packet are traced as
# they would be alone. The child process turns an abort into a failure.

BAD_RAY_CASES = ["%s%s=%s" % ("od"[c // 3], "xyz"[c % 3], v) for c in range(6) for v in ("nan", "inf", "-inf", "1e30")]
BAD_RAY_CASES += ["tmax=nan", "tmax=-inf", "tmax=0", "tmax=-1", "zero direction"]


@pytest.fixture(scope="module")
def bad_ray_queries():
    return run_py("""
        AD = importlib.import_module(_target.AD_ARRAY_MODULE)
        scenes = {}
        for backend in ("optix", "cuda"):
            m = mesh(1.0)
            m.edges_enabled = False
            scenes[backend] = zarn.Scene("drjit", backend)
            scenes[backend].add_mesh(m)
            scenes[backend].build()
        n, bad = 40, 5      # lane 5 shares its packet with good rays
        out = {}
        for case in %r:
            o = np.stack([np.linspace(-0.5, 0.5, n), np.full(n, 0.25), np.zeros(n)], 1).astype(np.float32)
            d = np.tile(np.float32([0, 0, 1]), (n, 1))
            tmax = np.full(n, np.inf, np.float32)
            if case == "zero direction":
                d[bad] = 0
            elif case.startswith("tmax"):
                tmax[bad] = float(case[5:])
            else:
                (o if case[0] == "o" else d)[bad, "xyz".index(case[1])] = np.float32(case[3:])
            res = {}
            for backend, scene in scenes.items():
                for M, R, kind in ((L, zarn.Ray, "jit"), (AD, zarn.RayAD, "ad")):
                    ray = R(M.Array3f(*(M.Float(o[:, k]) for k in range(3))),
                            M.Array3f(*(M.Float(d[:, k]) for k in range(3))))
                    ray.tmax = M.Float(tmax)
                    hit = scene.intersect(ray)
                    res[backend + " " + kind] = dict(
                        t=[float(x) for x in np.array(hit.t)], prim=np.array(hit.prim_id).tolist(),
                        shape=np.array(hit.shape_id).tolist(), valid=np.array(hit.is_valid()).tolist(),
                        occ=np.array(scene.shadow_test(ray)).tolist())
            out[case] = res
        print(json.dumps(out))
    """ % (BAD_RAY_CASES,))


@pytest.mark.parametrize("case", BAD_RAY_CASES)
def test_refused_rays_miss_and_their_packet_is_traced(bad_ray_queries, case):
    res = bad_ray_queries[case]
    # A NaN or -inf extent is refused alike on the software backend.
    keys = ("optix jit", "optix ad") + (("cuda jit", "cuda ad") if case.startswith("tmax") else ())
    for key in keys:
        r = res[key]
        lane5 = (r["t"][5], r["prim"][5], r["shape"][5], r["valid"][5], r["occ"][5])
        assert lane5 == (INF, -1, -1, False, False), key
        others = [i for i in range(40) if i != 5]
        assert all(r["valid"][i] and r["occ"][i] and r["shape"][i] == 0 and r["prim"][i] in (0, 1)
                   for i in others), key
        np.testing.assert_allclose([r["t"][i] for i in others], 1.0, rtol=1e-6)


def test_instances_without_a_usable_inverse_are_never_hit():
    # Embree maps rays into each instance's space and aborts on what a
    # singular or extreme transform makes of them. Such instances are never
    # hit; the other meshes are traced as usual.
    out = run_py("""
        AD = importlib.import_module(_target.AD_ARRAY_MODULE)
        scene = zarn.Scene("drjit", "optix")
        mats = {"zero": np.diag([0, 0, 0, 1]), "flat": np.diag([1, 0, 1, 1]), "tiny": np.diag([1e-12, 1e-12, 1e-12, 1]),
                "nan": np.diag([np.nan, 1, 1, 1])}
        for name, mat in [("plain", np.eye(4))] + list(mats.items()):
            m = mesh(1.0 if name == "plain" else 0.5)
            m.edges_enabled = False
            m.to_world = AD.Matrix4f(np.asarray(mat, np.float32))
            scene.add_mesh(m)
        scene.build()
        # Two rays from far away: one hits the plain mesh, the other passes
        # through the tiny mesh's box (1e7 from the origin is 1e19 in its space).
        ray = zarn.Ray(L.Array3f([0.25, 0.0, 1e-13, 0.5, 0.25, 1e7], [0.25, 0.0, 0.0, 0.5, 0.25, 1.5e7],
                                 [0, 0, 0, 0, -1e7, 1e7]),
                       L.Array3f([0, 0, 0, 0, 0, -1], [0, 0, 0, 0, 0, -1.5], [1, 1, 1, 1, 1, -1]))
        hit = scene.intersect(ray)
        print(json.dumps(dict(t=[float(x) for x in np.array(hit.t)], shape=np.array(hit.shape_id).tolist(),
                              occ=np.array(scene.shadow_test(ray)).tolist())))
    """)
    assert out["shape"] == [0] * 5 + [-1] and out["occ"] == [True] * 5 + [False]
    np.testing.assert_allclose(out["t"], [1.0] * 4 + [1e7 + 1, INF], rtol=1e-6)


# ---------------------------------------------------------------- updates

def test_vertex_update_refits_and_traces_see_it(L, dr_ad, hooks, audit):
    v, f = quad_z(2.0)
    m = mesh_from(L, v, f)
    h = hooks.optix_scene_build([mesh_from(L, *quad_z(9.0)), m], dynamic=[False, True])
    o, d = arr3(L, [[0.1, 0.1, 0.0]]), arr3(L, [[0, 0, 1]])
    assert h.scene.intersect(o, d, L.Float([INF]), L.Bool(True))[0].numpy()[0] == pytest.approx(2.0)
    before = h.scene.info()
    m.vertex_positions = arr3(dr_ad, np.array(v) + [0, 0, 3.0])
    hooks.mesh_update_runtime_data(m, True, False)
    audit(clear=True)
    gas_ms, ias_ms = h.sync([(1, True, False)])
    # A refit and an IAS update ran, each timed.
    assert gas_ms > 0 and ias_ms > 0
    after = h.scene.info()
    assert_updates(after["gas"][1]["accel"], 1)
    assert_updates(after["ias_accel"], 1)
    assert after["gas"][1]["handle"] == before["gas"][1]["handle"]
    assert h.scene.intersect(o, d, L.Float([INF]), L.Bool(True))[0].numpy()[0] == pytest.approx(5.0)
    a = audit()
    # Vertex copy, GAS refit, IAS update; no instance rewritten.
    assert (a["jit_memcpy"], a["optix_accel_build"], a["optix_accel_compact"]) == (1, 2, 0)


def test_transform_updates_upload_runs(L, dr_ad, hooks, audit):
    ms = [mesh_from(L, *quad_z(2.0)) for _ in range(8)]
    for k, m in enumerate(ms):
        mat = np.eye(4)
        mat[0, 3] = 3.0 * k
        set_world(dr_ad, m, mat)
    h = hooks.optix_scene_build(ms, dynamic=[True] * 8)
    for k in (0, 1, 2, 5):
        mat = np.eye(4)
        mat[0, 3], mat[2, 3] = 3.0 * k, 1.0
        set_world(dr_ad, ms[k], mat)
    audit(clear=True)
    h.sync([(k, False, True) for k in (0, 1, 2, 5)])
    a = audit()
    # Runs (0, 3) and (5, 1): two uploads, one IAS update, no refit.
    assert (a["jit_memcpy"], a["optix_accel_build"]) == (2, 1)
    info = h.scene.info()
    for g in info["gas"]:
        assert_updates(g["accel"], 0)
    o = arr3(L, [[3.0 * k, 0.1, 0.0] for k in range(8)])
    d = arr3(L, [[0, 0, 1]] * 8)
    t = h.scene.intersect(o, d, L.Float([INF] * 8), L.Bool(True))[0].numpy()
    assert np.allclose(t, [3.0 if k in (0, 1, 2, 5) else 2.0 for k in range(8)])
    # All dirty: one upload of everything.
    audit(clear=True)
    h.sync([(k, False, True) for k in range(8)])
    assert audit()["jit_memcpy"] == 1


def test_sync_refusals_and_no_updates(L, hooks):
    h = hooks.optix_scene_build([mesh_from(L, *quad_z(1.0)), mesh_from(L, *quad_z(2.0))], dynamic=[False, True])
    assert h.sync([]) == (0.0, 0.0)
    assert_updates(h.scene.info()["ias_accel"], 0)
    with pytest.raises(RuntimeError, match=r"^OptixScene::sync\(\): attempted to update a non-dynamic mesh\.$"):
        h.sync([(0, True, False)])
    for bad in (2, -1):
        with pytest.raises(RuntimeError, match=r"^OptixScene::sync\(\): mesh_id is out of range\.$"):
            h.sync([(bad, False, True)])


def test_refit_refuses_changed_vertex_count(L, dr_ad, hooks):
    v, f = quad_z(1.0)
    m = mesh_from(L, v, f)
    h = hooks.optix_scene_build([m], dynamic=[True])
    m.vertex_positions = arr3(dr_ad, np.array(v + [[0, 0, 1]]))
    hooks.mesh_update_runtime_data(m, True, False)
    with pytest.raises(RuntimeError, match=r"^OptixScene::rebuild_gas\(\): vertex and face counts must match"):
        h.sync([(0, True, False)])


# ---------------------------------------------------------------- release

def test_retired_pipelines_flush_at_32(L, hooks):
    m = mesh_from(L, *quad_z(1.0))
    start = hooks.optix_retired_scene_pipeline_count()
    source = hooks.optix_scene_build([m])
    # Scenes built with a trace source park nothing.
    hooks.optix_scene_build([m], trace_source=source).release()
    assert hooks.optix_retired_scene_pipeline_count() == start
    count = start
    while count < 31:
        hooks.optix_scene_build([m]).release()
        count += 1
        assert hooks.optix_retired_scene_pipeline_count() == count
    hooks.optix_scene_build([m]).release()
    assert hooks.optix_retired_scene_pipeline_count() == 0
    # A rebuild releases the first state: its pair is parked.
    source.rebuild()
    assert hooks.optix_retired_scene_pipeline_count() == 1
    t = source.scene.intersect(arr3(L, [[0, 0, 0]]), arr3(L, [[0, 0, 1]]), L.Float([INF]), L.Bool(True))[0]
    assert t.numpy()[0] == pytest.approx(1.0)


# ---------------------------------------------------------------- backend and split mode

def test_backend_unsplit(L, hooks):
    ms = [mesh_from(L, *quad_z(z)) for z in (1.0, 2.0)]
    b = hooks.optix_backend_build(ms, [False, True])
    assert b.kind() == 1
    assert b.capabilities() == [1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0]
    assert b.is_built() and not b.split
    assert b.launch_scenes() == ("main", None, 0, 2)
    assert b.dynamic_mesh_ids == [] and b.dynamic_index == [-1, -1]
    assert not b.static_scene.is_built() and not b.dynamic_scene.is_built()


SPLIT = """
ms = [mesh(z) for z in (3.0, 2.0, 1.0, 4.0)]
b = H.optix_backend_build(ms, [False, True, False, True])
print(json.dumps([b.split, b.is_built(), list(b.launch_scenes())]))
"""


@pytest.mark.parametrize("value, split", [
    (None, False), ("", False), ("off", False), ("false", False), ("0", False), ("auto", False),
    ("on", True), ("ON", True), ("true", True), ("1", True),
])
def test_split_mode_values(value, split):
    out = run_py(SPLIT, ZARN_OPTIX_SPLIT_MODE=value)
    if split:
        assert out == [True, True, ["static", "dynamic", 1, 4]]
    else:
        assert out == [False, True, ["main", None, 0, 4]]


def test_split_mode_refusal_is_not_cached_and_value_is():
    out = run_py("""
        import os
        m = [mesh(1.0), mesh(2.0)]
        msgs = []
        for _ in range(2):
            try:
                H.optix_backend_build(m, [False, True])
            except RuntimeError as e:
                msgs.append(str(e))
        os.environ["ZARN_OPTIX_SPLIT_MODE"] = "on"
        first = H.optix_backend_build(m, [False, True]).split
        only_static = H.optix_backend_build(m, [False, False]).split
        only_dynamic = H.optix_backend_build(m, [True, True]).split
        os.environ["ZARN_OPTIX_SPLIT_MODE"] = "off"
        later = H.optix_backend_build(m, [False, True]).split
        print(json.dumps([msgs, first, only_static, only_dynamic, later]))
    """, ZARN_OPTIX_SPLIT_MODE="yes")
    assert out == [["Invalid ZARN_OPTIX_SPLIT_MODE. Expected one of: auto, off, on."] * 2, True, False, False, True]


def test_split_scenes_updates_and_nearer_hit():
    out = run_py("""
        import drjit as dr
        AD = importlib.import_module(_target.AD_ARRAY_MODULE)
        # 0 static z=3, 1 dynamic z=2, 2 static z=1 (only at x > 5), 3 dynamic z=4
        def shifted(z, x):
            v = [[x - 1, -1, z], [x + 1, -1, z], [x + 1, 1, z], [x - 1, 1, z]]
            m = zarn.Mesh(L.Array3f(*map(list, zip(*v))), L.Array3i([0, 0], [1, 2], [2, 3]))
            m.build()
            return m
        ms = [mesh(3.0), mesh(2.0), shifted(1.0, 10.0), mesh(4.0)]
        b = H.optix_backend_build(ms, [False, True, False, True])
        res = dict(ids=b.dynamic_mesh_ids, index=b.dynamic_index)
        st, dy = b.static_scene.info(), b.dynamic_scene.info()
        res["static_ids"] = [i["instance_id"] for i in st["instances"]]
        res["dynamic_ids"] = [i["instance_id"] for i in dy["instances"]]
        res["owns"] = [b.main_scene.info()["owns_pipeline"], st["owns_pipeline"], dy["owns_pipeline"]]
        o = L.Array3f([0.1, 10.1], [0.1, 0.1], [0, 0]); d = L.Array3f([0, 0], [0, 0], [1, 1])
        T = L.Float([float("inf")] * 2)
        r = b.intersect(o, d, T, L.Bool(True))
        res["hit"] = [r[0].numpy().tolist(), r[3].numpy().tolist()]
        # Its other fields are still pending traces, which would have the
        # sync build the changed structures anew rather than refit them.
        del r
        # Move the dynamic mesh 1 to z = 3: equal distances keep the static hit.
        ms[1].vertex_positions = AD.Array3f([-1, 1, 1, -1], [-1, -1, 1, 1], [3.0] * 4)
        H.mesh_update_runtime_data(ms[1], True, False)
        ms[3].vertex_positions = AD.Array3f([-1, 1, 1, -1], [-1, -1, 1, 1], [0.5] * 4)
        H.mesh_update_runtime_data(ms[3], True, False)
        b.sync([(3, True, False)])
        res["upd"] = [[g["accel"].get("updates") for g in b.main_scene.info()["gas"]],
                      [g["accel"].get("updates") for g in b.dynamic_scene.info()["gas"]],
                      [g["accel"].get("updates") for g in b.static_scene.info()["gas"]]]
        r = b.intersect(o, d, T, L.Bool(True))
        res["hit3"] = [r[0].numpy().tolist(), r[3].numpy().tolist()]
        ms[3].vertex_positions = AD.Array3f([-1, 1, 1, -1], [-1, -1, 1, 1], [4.0] * 4)
        H.mesh_update_runtime_data(ms[3], True, False)
        b.sync([(1, True, False), (3, True, False)])
        r = b.intersect(o, d, T, L.Bool(True))
        res["tie"] = [r[0].numpy().tolist(), r[3].numpy().tolist()]
        # Static-only updates in split mode reach the main scene only, which
        # refuses vertex updates of static meshes.
        try:
            b.sync([(0, True, False)])
        except RuntimeError as e:
            res["static_err"] = str(e)
        # Inside a recorded loop the main scene is traced.
        def body(i, t, s):
            ri = b.intersect(o, d, T, L.Bool(True))
            return i + 1, ri[0], ri[3]
        _, t, s = dr.while_loop((L.UInt32(0), dr.zeros(L.Float, 2), dr.zeros(L.Int32, 2)),
                                lambda i, t, s: i < 1, body, mode="symbolic")
        main = b.main_scene.intersect(o, d, T, L.Bool(True))
        res["loop"] = [t.numpy().tolist() == main[0].numpy().tolist(), s.numpy().tolist() == main[3].numpy().tolist()]
        print(json.dumps(res))
    """, ZARN_OPTIX_SPLIT_MODE="on")
    assert out["ids"] == [1, 3] and out["index"] == [-1, 0, -1, 1]
    assert out["static_ids"] == [0, 2] and out["dynamic_ids"] == [1, 3]
    assert out["owns"] == [True, False, False]
    for key, t, ids in (("hit", [2.0, 1.0], [1, 2]), ("hit3", [0.5, 1.0], [3, 2]), ("tie", [3.0, 1.0], [0, 2])):
        assert_embree_t(out[key][0], t)
        assert out[key][1] == ids, key
    # Mesh 3 reached the main scene at position 3 and the dynamic scene at 1.
    if _target.TARGET == "cpu":  # the target that records refits
        assert out["upd"] == [[0, 0, 0, 1], [0, 1], [0, 0]]
    assert out["static_err"] == "OptixScene::sync(): attempted to update a non-dynamic mesh."
    assert out["loop"] == [True, True]
