"""Scene.trace_reflections: the lazy and the native trace on both trace
backends against a NumPy brute-force chain tracer, the closed-form cases,
export modes, recordings, AD against finite differences, messages and
overload choice."""
import json
import re
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS, idx3, make_ray, np3, npv, vec3, with_fields

INF = float("inf")
P = "Scene::trace_reflections(): "


# ---------------------------------------------------------------- helpers

def build_scene(C, mod, ad_mod, entries, trace):
    s = C.Scene("drjit", trace)
    for entry in entries:
        verts, faces = entry[:2]
        opt = entry[2] if len(entry) > 2 else {}
        mesh = C.Mesh(vec3(mod, verts), idx3(mod, faces))
        mesh.edges_enabled = False
        if "to_world" in opt:
            mesh.to_world = ad_mod.Matrix4f(np.asarray(opt["to_world"], np.float32))
        s.add_mesh(mesh, opt.get("dynamic", False))
    s.build()
    return s


def plane(z, half=10.0, up=True):
    v = np.array([(-half, -half, z), (half, -half, z), (half, half, z), (-half, half, z)])
    f = np.array([(0, 1, 2), (0, 2, 3)]) if up else np.array([(0, 2, 1), (0, 3, 2)])
    return v, f


def chain_tracer(tris, offsets, o, d, tmax, bounces, tmin, far):
    """Brute-force chains in float64: per ray and bounce (t, global id, P, n,
    image source), then the trailing (t, id, direction, origin)."""
    p0, p1, p2 = tris[:, 0], tris[:, 1], tris[:, 2]
    e1, e2 = p1 - p0, p2 - p0
    fn = np.cross(e1, e2)
    fn = fn / np.linalg.norm(fn, axis=1, keepdims=True)

    def nearest(o, d, ext):
        pv = np.cross(d, e2)
        det = e1 @ d * 0 + np.einsum("ij,ij->i", e1, pv)
        with np.errstate(divide="ignore", invalid="ignore"):
            inv = 1.0 / det
            s = o - p0
            u = np.einsum("ij,ij->i", s, pv) * inv
            q = np.cross(s, e1)
            v = (q @ d) * inv
            t = np.einsum("ij,ij->i", e2, q) * inv
        ok = (det != 0) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tmin) & (t <= ext)
        if not ok.any():
            return None
        k = np.flatnonzero(ok)[np.argmin(t[ok])]
        return t[k], k

    out = []
    for i in range(len(o)):
        oi, di, img = o[i].copy(), d[i].copy(), o[i].copy()
        rows = []
        for b in range(bounces):
            ext = tmax[i] if b == 0 else far
            if not abs(ext) < INF:
                ext = far
            h = nearest(oi, di, ext)
            if h is None:
                break
            t, k = h
            Pt = oi + t * di
            n = fn[k] if di @ fn[k] <= 0 else -fn[k]
            img = img - 2 * ((img - Pt) @ n) * n
            rows.append((t, k, Pt, n, img.copy()))
            di = di - 2 * (di @ n) * n
            oi = Pt + 1e-5 * di
        trailing = None
        if rows:
            h = nearest(oi, di, far)
            trailing = (h[0] if h else INF, h[1] if h else -1, di.copy(), oi.copy())
        out.append((rows, trailing))
    return out


def room_case(seed=5, rays=64):
    """A closed box (one mesh), a transformed soup and a plain soup inside,
    rays from inside with a few finite extents and inactive lanes."""
    rng = np.random.default_rng(seed)
    c = np.array([[x, y, z] for x in (-3, 3) for y in (-3, 3) for z in (-3, 3)], float)
    box_f = np.array([(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
                      (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)])
    soup = rng.uniform(-2, 2, (10, 3, 3))
    moved = rng.uniform(-1, 1, (8, 3, 3))
    ang = 0.5
    m = np.array([[np.cos(ang), -np.sin(ang), 0, 0.4], [np.sin(ang), np.cos(ang), 0, -0.3],
                  [0, 0, 1, 0.2], [0, 0, 0, 1]])
    entries = [(c, box_f), (moved.reshape(-1, 3), np.arange(24).reshape(-1, 3), {"to_world": m}),
               (soup.reshape(-1, 3), np.arange(30).reshape(-1, 3))]
    moved_w = (np.c_[moved.reshape(-1, 3), np.ones(24)] @ m.T)[:, :3]
    tris = np.concatenate([c[box_f], moved_w.reshape(-1, 3, 3), soup])
    offsets = [0, 12, 20]
    o = rng.uniform(-0.5, 0.5, (rays, 3))
    d = rng.standard_normal((rays, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.full(rays, INF)
    tmax[::7] = 0.3
    active = np.ones(rays, bool)
    active[5::11] = False
    return entries, tris, offsets, o, d, tmax, active


@pytest.fixture(scope="module")
def room():
    entries, tris, offsets, o, d, tmax, active = room_case()
    B = 3
    ref_native = chain_tracer(tris, offsets, o, d, tmax, B, 1e-5, 1e8)
    ref_lazy = chain_tracer(tris, offsets, o, d, tmax, B, 1e-3, 1e8)
    return entries, tris, o, d, tmax, active, B, ref_native, ref_lazy


def expected_rows(ref, active, B):
    R = len(ref)
    t = np.full((R, B), INF)
    ids = np.full((R, B), -1)
    P_, n_, I_ = (np.zeros((R, B, 3)) for _ in range(3))
    count = np.zeros(R, int)
    trail = (np.full(R, INF), np.full(R, -1), np.zeros((R, 3)), np.zeros((R, 3)))
    for i, (rows, tr) in enumerate(ref):
        if not active[i]:
            continue
        count[i] = len(rows)
        for b, (tb, k, Pb, nb, Ib) in enumerate(rows):
            t[i, b], ids[i, b], P_[i, b], n_[i, b], I_[i, b] = tb, k, Pb, nb, Ib
        if tr is not None:
            trail[0][i], trail[1][i], trail[2][i], trail[3][i] = tr
    return count, t, ids, P_, n_, I_, trail


def close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-4)


def check_chain(ch, exp, B):
    count, t, ids, P_, n_, I_, trail = exp
    R = len(count)
    assert npv(ch.bounce_count).tolist() == count.tolist()
    assert npv(ch.global_prim_ids).reshape(R, B).tolist() == ids.tolist()
    close(npv(ch.t).reshape(R, B), t)
    close(np3(ch.hit_points).reshape(R, B, 3), P_)
    close(np3(ch.geo_normals).reshape(R, B, 3), n_)
    close(np3(ch.image_sources).reshape(R, B, 3), I_)
    close(np3(ch.plane_points), np3(ch.hit_points))
    close(npv(ch.trailing_t), trail[0])
    assert npv(ch.trailing_prim).tolist() == trail[1].tolist()
    close(np3(ch.trailing_dir), trail[2])
    close(np3(ch.trailing_origin), trail[3])


# ---------------------------------------------------------------- the lazy trace

@pytest.mark.parametrize("ad", [False, True])
@pytest.mark.parametrize("up", [True, False], ids=["front", "back"])
def test_plane_bounce(C, dr_jit, dr_ad, trace, ad, up):
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0, up=up)], trace)
    tr = s.trace_reflections(make_ray(C, mod, [(0, 0, 5)], [(0, 0, -1)], ad=ad), 2)
    assert type(tr).__name__ == ("ReflectionTraceAD" if ad else "ReflectionTrace")
    b0, b1 = tr.bounces
    close(npv(b0.t), [5])
    close(np3(b0.hit_points), [[0, 0, 0]])
    close(np3(b0.geo_normals), [[0, 0, 1]])
    close(np3(b0.image_sources), [[0, 0, -5]])
    assert npv(b1.t).tolist() == [INF] and npv(b1.prim_ids).tolist() == [-1]
    assert npv(tr.bounce_count).tolist() == [1]
    # The next segment starts 1e-5 above the hit, going up: a second plane
    # at z = 2 is met at t = 2 - 1e-5.
    s2 = build_scene(C, dr_jit, dr_ad, [plane(0.0, up=up), plane(2.0, up=not up)], trace)
    tr = s2.trace_reflections(make_ray(C, mod, [(0.3, 0.1, 1)], [(0, 0, -1)], ad=ad), 4)
    ts = [float(npv(b.t)[0]) for b in tr.bounces]
    np.testing.assert_allclose(ts, [1, 2 - 1e-5, 2 - 1e-5, 2 - 1e-5], rtol=0, atol=2e-6)
    close(np3(tr.bounces[0].image_sources), [[0.3, 0.1, -1]])


def test_dead_lanes_and_counts(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], "optix")
    o = [(0, 0, 5), (0, 0, 5), (np.nan, 0, 5), (0, 0, 5), (0, 0, 5), (0.2, 0.1, 5), (0, 0, 5)]
    d = [(0, 0, -1), (0, 0, 0), (0, 0, -1), (0, 0, 1), (0, 0, -1), (0, 0, -1), (0, 0, -1)]
    ray = make_ray(C, dr_jit, o, d, tmax=[INF, INF, INF, INF, -1, INF, 1])
    tr = s.trace_reflections(ray, 1, dr_jit.Bool([True] * 6 + [True]))
    assert npv(tr.bounce_count).tolist() == [1, 0, 0, 0, 0, 1, 0]
    assert npv(tr.representative_ray_index).tolist() == [0, -1, -1, -1, -1, 5, -1]
    assert npv(tr.discovery_count).tolist() == [1, 0, 0, 0, 0, 1, 0]
    assert npv(tr.dedup_keep_mask).tolist() == [True, False, False, False, False, True, False]
    # An inactive lane is a miss; a third positional False is the mask.
    tr = s.trace_reflections(make_ray(C, dr_jit, [(0, 0, 5)], [(0, 0, -1)]), 1, False)
    assert npv(tr.bounce_count).tolist() == [0]
    tr = s.trace_reflections(make_ray(C, dr_jit, np.zeros((0, 3)), np.zeros((0, 3))), 3)
    assert tr.ray_count == 0 and tr.max_bounces == 3 and len(tr.bounces) == 0


def test_lazy_trace_matches_chain_tracer(C, dr_jit, dr_ad, room, trace):
    entries, tris, o, d, tmax, active, B, _, ref = room
    s = build_scene(C, dr_jit, dr_ad, entries, trace)
    tr = s.trace_reflections(make_ray(C, dr_jit, o, d, tmax), B, dr_jit.Bool(active))
    # Read one at a time, each array of each bounce of the lazy trace would
    # be a kernel of its own, compiled anew: one evaluation serves them all.
    dr.eval(tr.bounce_count, [(r.global_prim_ids, r.t, r.hit_points, r.geo_normals, r.image_sources)
                              for r in tr.bounces])
    count, t, ids, P_, n_, I_, _ = expected_rows(ref, active, B)
    assert npv(tr.bounce_count).tolist() == count.tolist()
    for b, rec in enumerate(tr.bounces):
        assert npv(rec.global_prim_ids).tolist() == ids[:, b].tolist()
        close(npv(rec.t), t[:, b])
        close(np3(rec.hit_points), P_[:, b])
        close(np3(rec.geo_normals), n_[:, b])
        close(np3(rec.image_sources), I_[:, b])


def test_trace_in_recorded_loop_equals_plain(C, dr_jit, dr_ad, room):
    entries, tris, o, d, tmax, active, B, _, _ = room
    s = build_scene(C, dr_jit, dr_ad, entries, "optix")
    ray = make_ray(C, dr_jit, o, d, tmax)
    plain = s.trace_reflections(ray, 2)

    def body(i, t0, t1):
        tr = s.trace_reflections(ray, 2)
        return i + 1, tr.bounces[0].t, tr.bounces[1].t

    i, t0, t1 = dr.while_loop((dr_jit.UInt32(0), dr_jit.Float(0), dr_jit.Float(0)), lambda i, a, b: i < 1, body,
                              mode="symbolic")
    assert npv(t0).tolist() == npv(plain.bounces[0].t).tolist()
    assert npv(t1).tolist() == npv(plain.bounces[1].t).tolist()


@pytest.mark.parametrize("ad", [False, True], ids=["jit", "ad"])
def test_long_trace_in_recorded_loop(C, dr_jit, dr_ad, ad):
    # Between two parallel mirrors D apart a perpendicular ray reflects for
    # all 17 bounces, more than one run of the lazy trace outside a
    # recording: inside one nothing can be evaluated between runs. The ray
    # is computed from the loop's state; the last lane misses both mirrors.
    D, B = 30.0, 17
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0, 500.0), plane(D, 500.0, up=False)], "optix")
    o = np.array([(1.5, -2.0, 10.0), (-300.0, 250.0, 29.0), (700.0, 0.0, 10.0)])
    d = np.array([(0, 0, 1.0), (0, 0, -1.0), (0, 0, 1.0)])

    def body(i, x, count, t, z, image):
        ray = make_ray(C, mod, o, d, ad=ad)
        ray.o = ray.o + x
        tr = s.trace_reflections(ray, B, symbolic=True)
        return (i + 1, x, tr.bounce_count, [b.t for b in tr.bounces], [b.hit_points.z for b in tr.bounces],
                [b.image_sources.z for b in tr.bounces])

    zeros = lambda T: [dr.zeros(T, 3) for _ in range(B)]
    _, _, count, t, z, image = dr.while_loop(
        (mod.UInt32(0), mod.Float(0), mod.Int(0), zeros(mod.Float), zeros(mod.Float), zeros(mod.Float)),
        lambda i, *_: i < 1, body, mode="symbolic")
    # Each output read alone would be another kernel holding the loop (52 of
    # them, each compiled anew): one evaluation runs the loop once for all.
    dr.eval(count, t, z, image)
    assert npv(count).tolist() == [B, B, 0]
    # Reference: the chain of hit planes and image sources, in float64.
    for lane in range(2):
        plane_z, img = (D if d[lane, 2] > 0 else 0.0), o[lane, 2]
        for b in range(B):
            want_t = abs(plane_z - o[lane, 2]) if b == 0 else D - 1e-5
            img = 2 * plane_z - img
            np.testing.assert_allclose(npv(t[b])[lane], want_t, rtol=0, atol=2e-5)
            np.testing.assert_allclose(npv(z[b])[lane], plane_z, rtol=0, atol=4e-6)
            np.testing.assert_allclose(npv(image[b])[lane], img, rtol=1e-6)
            plane_z = D - plane_z
    assert all(npv(t[b])[2] == INF for b in range(B))


def test_symbolic_trace_kernels_do_not_grow_with_the_bounces(C, dr_jit, trace):
    """A symbolic trace evaluates its state every few bounces, so its largest
    kernel stays the same size however many bounces are asked for: a kernel
    holding every bounce compiles in time that grows about quadratically with
    them. Counted in Dr.Jit operations, not timed."""
    import drjit as dr
    s = C.Scene("drjit", trace)
    for z, f in ((0.0, [(0, 1, 2), (0, 2, 3)]), (1.0, [(0, 2, 1), (0, 3, 2)])):
        v = np.array([(-10, -10, z), (10, -10, z), (10, 10, z), (-10, 10, z)], np.float32)
        f = np.array(f, np.int32)
        m = C.Mesh(dr_jit.Array3f(*(dr_jit.Float(v[:, i]) for i in range(3))),
                   dr_jit.Array3i(*(dr_jit.Int(f[:, i]) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m, False)
    s.build()

    def largest_kernel(bounces):
        ray = C.Ray(dr_jit.Array3f(0.1, 0.2, 0.5), dr_jit.Array3f(0, 0, 1))
        with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
            dr.kernel_history()
            ch = s.trace_reflections(ray, bounces, symbolic=True)
            dr.eval(ch.bounce_count, [b.t for b in ch.bounces])
            ops = [k["operation_count"] for k in dr.kernel_history() if "operation_count" in k]
        # Between the parallel mirrors every bounce hits: the first after 0.5,
        # every later one after the gap less the 1e-5 start offset.
        assert ch.bounce_count[0] == bounces
        close(np.array([b.t[0] for b in ch.bounces]), np.array([0.5] + [1 - 1e-5] * (bounces - 1)))
        return max(ops)

    few, many = largest_kernel(40), largest_kernel(160)
    assert many <= 1.1 * few, (few, many)


# ---------------------------------------------------------------- the native trace

@pytest.mark.parametrize("ad", [False, True])
def test_native_trace_matches_chain_tracer(C, dr_jit, dr_ad, room, trace, ad):
    entries, tris, o, d, tmax, active, B, ref, _ = room
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, dr_ad, entries, trace)
    ch = s.trace_reflections(make_ray(C, mod, o, d, tmax, ad=ad), B, mod.Bool(active), symbolic=False)
    assert type(ch).__name__ == ("ReflectionChainAD" if ad else "ReflectionChain")
    exp = expected_rows(ref, active, B)
    check_chain(ch, exp, B)
    R = len(o)
    assert npv(ch.discovery_count).tolist() == (exp[0] > 0).astype(int).tolist()
    assert npv(ch.representative_ray_index).tolist() == list(range(R))
    offs = [0, 12, 20]
    shape = npv(ch.shape_ids).reshape(R, B)
    local = npv(ch.local_prim_ids).reshape(R, B)
    hit = shape >= 0
    assert (local[hit] + np.take(offs, shape[hit].astype(int))).tolist() == exp[2][hit].tolist()
    assert npv(ch.prim_ids).tolist() == npv(ch.local_prim_ids).tolist()


SPLIT_CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np, drjit as dr, zarn, importlib
from zarn import _C as C, _target
import test_reflection_trace as T
L = importlib.import_module(_target.ARRAY_MODULE)
A = importlib.import_module(_target.AD_ARRAY_MODULE)
entries, tris, offsets, o, d, tmax, active = T.room_case()
entries[1] = (entries[1][0], entries[1][1], dict(entries[1][2], dynamic=True))
s = T.build_scene(C, L, A, entries, "optix")
ref = T.chain_tracer(tris, offsets, o, d, tmax, 3, 1e-5, 1e8)
ch = s.trace_reflections(T.make_ray(C, L, o, d, tmax), 3, L.Bool(active), symbolic=False)
T.check_chain(ch, T.expected_rows(ref, active, 3), 3)
print(json.dumps(s.capabilities() if False else "ok"))
"""


def test_native_trace_in_split_mode():
    import zarn
    env = dict(os.environ, ZARN_OPTIX_SPLIT_MODE="on",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    code = SPLIT_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr[-3000:]
    assert json.loads(p.stdout.strip().splitlines()[-1]) == "ok"


def opts(C, **kw):
    return with_fields(C.ReflectionTraceOptions(), **kw)


def test_export_modes(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], trace)
    o, d = [(0.3, 0.1, 1), (0.2, 0.4, 1)], [(0, 0, -1), (0, 0, 1)]
    R, B = 2, 3
    full = s.trace_reflections(make_ray(C, dr_jit, o, d), B, opts(C), symbolic=False)
    for name in ("t", "global_prim_ids", "shape_ids"):
        assert len(getattr(full, name)) == R * B
    mini = s.trace_reflections(make_ray(C, dr_jit, o, d), B, opts(C, export_mode=1), symbolic=False)
    assert npv(mini.t).tolist() == npv(full.t).tolist()
    assert npv(mini.local_prim_ids).tolist() == npv(full.local_prim_ids).tolist()
    # Minimal mode: the device writes the global ids itself.
    assert npv(mini.global_prim_ids).tolist() == npv(full.global_prim_ids).tolist()
    assert np3(mini.hit_points).shape == (1, 3) and npv(mini.shape_ids).tolist() == [-1]
    assert npv(mini.discovery_count).tolist() == [0] and len(mini.trailing_t) == R
    count = s.trace_reflections(make_ray(C, dr_jit, o, d), B, opts(C, export_mode=2), symbolic=False)
    assert npv(count.bounce_count).tolist() == npv(full.bounce_count).tolist() == [3, 3]
    assert len(count.t) == 1 and len(count.trailing_t) == 1
    # AD rays: every field and the trailing segment whatever the mode.
    ad = s.trace_reflections(make_ray(C, dr_ad, o, d, ad=True), B, opts(C, export_mode=2), symbolic=False)
    assert len(ad.t) == R * B and len(ad.hit_points[0]) == R * B and len(ad.trailing_t) == R
    close(npv(ad.t), npv(full.t))
    close(np3(ad.image_sources), np3(full.image_sources))
    # Without the trailing segment: zero lanes for AD, one-lane defaults for JIT.
    ad = s.trace_reflections(make_ray(C, dr_ad, o, d, ad=True), B, opts(C, return_trailing=False), symbolic=False)
    assert len(ad.trailing_t) == 0 and len(ad.trailing_prim) == 0
    jit = s.trace_reflections(make_ray(C, dr_jit, o, d), B, opts(C, return_trailing=False), symbolic=False)
    assert npv(jit.trailing_t).tolist() == [INF]


def test_no_ray_and_no_valid_ray_launch_nothing(C, dr_jit, dr_ad):
    for trace in BACKENDS:
        s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)
        C.native_launch_audit_clear()
        ch = s.trace_reflections(make_ray(C, dr_jit, np.zeros((0, 3)), np.zeros((0, 3))), 2, symbolic=False)
        assert ch.ray_count == 0 and len(ch.t) == 0
        ch = s.trace_reflections(make_ray(C, dr_jit, [(0, 0, 1)] * 2, [(0, 0, -1)] * 2, tmax=[0, -1]), 2,
                                 symbolic=False)
        assert npv(ch.bounce_count).tolist() == [0, 0] and npv(ch.t).tolist() == [INF] * 4
        group = C.native_launch_audit().get("trace_reflections", {})
        assert not group.get("kernels") and not group.get("optix_launch"), group
        ch = s.trace_reflections(make_ray(C, dr_jit, [(0, 0, 1)], [(0, 0, -1)]), 2, symbolic=False)
        assert npv(ch.bounce_count).tolist() == [1]
        assert C.native_launch_audit()["trace_reflections"], trace


def test_native_in_recording_uses_lazy_trace(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False, half=0.5)], "optix")
    o = [(0.3, 0.1, 1), (5, 4, 1), (0.1, 0.1, 3)]
    d = [(0, 0, -1), (0, 0, -1), (0, 0, 1)]
    ray = make_ray(C, dr_jit, o, d)
    plain = s.trace_reflections(ray, 1, symbolic=False)
    for mode in (0, 1, 2):
        def body(i, t, gid, tt, tp, tdz):
            ch = s.trace_reflections(ray, 1, opts(C, export_mode=mode), symbolic=False)
            if mode == 2:
                return i + 1, ch.t, ch.global_prim_ids, tt, tp, tdz
            return i + 1, ch.t, ch.global_prim_ids, ch.trailing_t, ch.trailing_prim, ch.trailing_dir[2]

        z = dr.zeros(dr_jit.Float, 3)
        _, t, gid, tt, tp, tdz = dr.while_loop((dr_jit.UInt32(0), z, dr.zeros(dr_jit.Int, 3), z, dr.zeros(dr_jit.Int, 3), z),
                                               lambda i, *_: i < 1, body, mode="symbolic")
        # All ten fields come from the lazy trace whatever the mode.
        close(npv(t), npv(plain.t))
        assert npv(gid).tolist() == npv(plain.global_prim_ids).tolist()
        if mode != 2:
            # (5, 5) bounces but its trailing ray misses the small plane; the
            # third ray has no bounce.
            assert npv(tt).tolist()[1:] == [INF, INF] and npv(tp).tolist()[1:] == [-1, -1]
            close(npv(tdz), [1, 1, 0])
            close(npv(tt)[0], 2 - 1e-5)
            assert npv(tp)[0] >= 2
    for args, msg in (((2, {}), "symbolic recording currently supports max_bounces=1 only."),
                      ((1, {"deduplicate": True}), "symbolic recording does not support deduplicate=true yet.")):
        with pytest.raises(RuntimeError) as e:
            dr.while_loop((dr_jit.UInt32(0),), lambda i: i < 1,
                          lambda i: (s.trace_reflections(ray, args[0], symbolic=False, **args[1]), i + 1)[1:], mode="symbolic")
        err = e.value
        while err.__cause__ is not None:
            err = err.__cause__
        assert str(err) == P + msg


# ---------------------------------------------------------------- AD

def test_native_ad_matches_finite_differences(C, dr_jit, dr_ad, trace):
    # A tilted floor and a ceiling: two bounces and a trailing hit.
    floor_v = np.array([(-5, -5, 0.0), (5, -5, 0.5), (5, 5, 0.2), (-5, 5, -0.3)])
    ceil_v, ceil_f = plane(3.0, up=False)
    o0 = np.array([0.2, -0.1, 1.0])
    d0 = [0.15, 0.1, -1.0]

    def run(origin, verts, grad):
        s = C.Scene("drjit", trace)
        V = dr_ad.Array3f(*(dr_ad.Float(verts[:, i].astype(np.float32)) for i in range(3)))
        if grad:
            dr.enable_grad(V)
        m = C.Mesh(dr_jit.Array3f(*(dr_jit.Float(verts[:, i].astype(np.float32)) for i in range(3))),
                   idx3(dr_jit, [(0, 1, 2), (0, 2, 3)]))
        m.edges_enabled = False
        s.add_mesh(m, True)
        s.add_mesh(C.Mesh(vec3(dr_jit, ceil_v), idx3(dr_jit, ceil_f)), False)
        s.build()
        if grad:
            s.update_mesh_vertices(0, V)
            s.sync()
        O = dr_ad.Array3f(*(dr_ad.Float(float(x)) for x in origin))
        if grad:
            dr.enable_grad(O)
        ch = s.trace_reflections(C.RayAD(O, dr_ad.Array3f(*d0)), 2, symbolic=False)
        return ch, O, V

    ch, O, V = run(o0, floor_v, True)
    assert npv(ch.bounce_count).tolist() == [2]
    def g(a, i):
        return dr.gather(type(a), a, dr_ad.UInt32(i))

    outs = {"t": lambda c: g(c.t, 0) + 2 * g(c.t, 1),
            "hit": lambda c: g(c.hit_points[0], 1) + g(c.hit_points[1], 0) + g(c.hit_points[2], 1),
            "image": lambda c: g(c.image_sources[2], 1) + g(c.image_sources[0], 0) + g(c.image_sources[1], 1),
            "trailing": lambda c: g(c.trailing_t, 0)}
    h = 1e-3
    for name, f in outs.items():
        ch, O, V = run(o0, floor_v, True)
        y = f(ch)
        dr.backward(y)
        g_o = np3(dr.grad(O))[0]
        g_v = np3(dr.grad(V))
        for k in range(3):
            e = np.eye(3)[k] * h
            fd = (float(npv(f(run(o0 + e, floor_v, False)[0]))[0]) -
                  float(npv(f(run(o0 - e, floor_v, False)[0]))[0])) / (2 * h)
            np.testing.assert_allclose(g_o[k], fd, rtol=2e-2, atol=2e-3, err_msg=f"{name} origin {k}")
        for vi, k in ((1, 2), (2, 2), (0, 0)):
            dv = np.zeros_like(floor_v)
            dv[vi, k] = h
            fd = (float(npv(f(run(o0, floor_v + dv, False)[0]))[0]) -
                  float(npv(f(run(o0, floor_v - dv, False)[0]))[0])) / (2 * h)
            np.testing.assert_allclose(g_v[vi, k], fd, rtol=2e-2, atol=2e-3, err_msg=f"{name} vertex {vi},{k}")


# ---------------------------------------------------------------- messages and overloads

def test_messages_in_order(C, dr_jit, dr_ad, trace):
    ray = make_ray(C, dr_jit, [(0, 0, 1)], [(0, 0, -1)])
    s = C.Scene("drjit", trace)
    s.add_mesh(C.Mesh(vec3(dr_jit, plane(0)[0]), idx3(dr_jit, plane(0)[1])), True)
    for symbolic in (True, False):
        with pytest.raises(RuntimeError, match="^" + re.escape(P) + "scene is not built\\.$"):
            s.trace_reflections(ray, 0, opts(C, export_mode=7), symbolic=symbolic)
    s.build()
    s.update_mesh_vertices(0, vec3(dr_ad, plane(0.5)[0]))
    for symbolic in (True, False):
        with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"scene has pending updates\. Call Scene::sync\(\) first\.$"):
            s.trace_reflections(ray, 0, symbolic=symbolic)
    s.sync()
    for symbolic in (True, False):
        with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"max_bounces must be positive\.$"):
            s.trace_reflections(ray, 0, opts(C, export_mode=3, deduplicate=True), symbolic=symbolic)
    for mode in (3, -1):
        with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"invalid reflection export mode\.$"):
            s.trace_reflections(ray, 1, opts(C, export_mode=mode, deduplicate=True), symbolic=False)
    with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"deduplicate requires full export mode\.$"):
        s.trace_reflections(ray, 1, opts(C, export_mode=1, deduplicate=True), symbolic=False)
    with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"deduplicate=true is not implemented with symbolic=true yet\.$"):
        s.trace_reflections(ray, 1, deduplicate=True)
    # Export mode and the other options do not change the lazy trace.
    a = s.trace_reflections(ray, 1, opts(C, export_mode=2, return_trailing=False))
    assert npv(a.bounces[0].t).tolist() == [0.5]


def test_overload_choice(C, dr_jit, dr_ad):
    names = [k for k in vars(C.Scene) if k in ("intersect", "_cuda_first_blocker_selftest", "trace_reflections",
                                                "shadow_test")]
    assert names == ["intersect", "_cuda_first_blocker_selftest", "trace_reflections", "shadow_test"]
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], "optix")
    ray = make_ray(C, dr_jit, [(0, 0, 1)], [(0, 0, -1)])
    for bad in ({"deduplicate": 1}, {"symbolic": None}, {"symbolic": 0}, {"deduplicate": None}):
        with pytest.raises(TypeError):
            s.trace_reflections(ray, 1, **bad)
    with pytest.raises(TypeError):
        s.trace_reflections(None, 1)
    with pytest.raises(TypeError):
        s.trace_reflections(ray, 1, options=C.ReflectionTraceOptions(), deduplicate=False)
    assert type(s.trace_reflections(ray, 1, True, False)).__name__ == "ReflectionChain"
    assert type(s.trace_reflections(ray, 1, C.ReflectionTraceOptions(), True, False)).__name__ == "ReflectionChain"
    r = s.trace_reflections(ray, 1, canonical_prim_table=[1, 2], image_source_tolerance=0.5)
    assert type(r).__name__ == "ReflectionTrace"
    ad = make_ray(C, dr_ad, [(0, 0, 1)], [(0, 0, -1)], ad=True)
    assert type(s.trace_reflections(ad, 1, dr_jit.Bool(True))).__name__ == "ReflectionTraceAD"
    assert type(s.trace_reflections(ad, 1, False, symbolic=False)).__name__ == "ReflectionChainAD"
    assert type(s.trace_reflections(ad, 1, canonical_prim_table=dr_jit.Int([3]))).__name__ == "ReflectionTraceAD"


@pytest.mark.parametrize("ad", [False, True])
def test_native_ray_widths(C, dr_jit, dr_ad, trace, ad):
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)
    R = C.RayAD if ad else C.Ray
    # One-lane members are broadcast.
    ray = R(mod.Array3f(mod.Float([0.1, 0.2, 0.3]), 0.2, 1), mod.Array3f(0, 0, -1))
    ch = s.trace_reflections(ray, 1, symbolic=False)
    close(np3(ch.hit_points), [[0.1, 0.2, 0], [0.2, 0.2, 0], [0.3, 0.2, 0]])
    ray.tmax = mod.Float([1.5, 0.5, 2])
    assert npv(s.trace_reflections(ray, 1, symbolic=False).bounce_count).tolist() == [1, 0, 1]
    # An infinite extent is traced to 1e8; a NaN or -inf one bounds nothing
    # and the ray meets nothing, natively as in the symbolic trace (and as
    # for intersect).
    ray.tmax = mod.Float([np.nan, INF, -INF])
    for symbolic in (False, True):
        assert npv(s.trace_reflections(ray, 1, symbolic=symbolic).bounce_count).tolist() == [0, 1, 0]
    assert npv(s.intersect(ray).is_valid()).tolist() == [False, True, False]
    for o, d, tmax in [(([0.1, 0.2, 0.3], 0.2, 1), (0, 0, [-1, -1]), None),
                       (([0.1, 0.2, 0.3], 0.2, 1), (0, 0, -1), [1, 2]),
                       ((0.1, [0.2, 0.3], 1), (0, [0, 0, 0], -1), None)]:
        ray = R(mod.Array3f(*o), mod.Array3f(*d))
        if tmax is not None:
            ray.tmax = mod.Float(tmax)
        with pytest.raises(RuntimeError, match="^" + re.escape(P) + r"ray fields must have matching widths\.$"):
            s.trace_reflections(ray, 1, symbolic=False)


# ---------------------------------------------------------------- deduplication

FNV_OFFSET, FNV_PRIME, MASK64 = 0xcbf29ce484222325, 1099511628211, (1 << 64) - 1


def fnv_key(ids):
    h = FNV_OFFSET
    for g in ids:
        h = ((h ^ (int(g) & 0xFFFFFFFF)) * FNV_PRIME) & MASK64
    return h ^ (len(ids) << 56)


def spatial_hash(p, tol):
    inv = np.float32(1.0) / np.float32(max(tol, 1e-12))
    q = [int(np.rint(np.float32(x) * inv)) for x in p]
    s = 0
    for qi, prime in zip(q, (73856093, 19349663, 83492791)):
        s ^= (qi * prime) & 0xFFFFFFFF
    return s


def test_fnv_key_of_one_bounce():
    assert fnv_key([5]) == 0xae63b84c8601af60


def box_scene_rays(rays=96, seed=3):
    rng = np.random.default_rng(seed)
    c = np.array([[x, y, z] for x in (-3, 3) for y in (-3, 3) for z in (-3, 3)], float)
    box_f = np.array([(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
                      (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)])
    origins = np.array([(0.1, 0.2, 0.3), (-0.5, 0.4, 0.0), (0.1, 0.2, 0.3)])
    o = origins[rng.integers(0, 2, rays)]
    d = rng.standard_normal((rays, 3))
    # Face pairs count as one reflector: both triangles of a box side map to one id.
    table = np.array([100 + k // 2 for k in range(12)] + [-1], np.int32)
    return (c, box_f), o, d, table


@pytest.mark.parametrize("ad", [False, True])
@pytest.mark.parametrize("with_table", [False, True])
def test_dedup_matches_numpy_grouping(C, dr_jit, dr_ad, trace, ad, with_table):
    box, o, d, table = box_scene_rays()
    s = build_scene(C, dr_jit, dr_ad, [box], trace)
    mod = dr_ad if ad else dr_jit
    B, tol = 2, 0.01
    active = np.ones(len(o), bool)
    active[7::9] = False
    plain = s.trace_reflections(make_ray(C, dr_jit, o, d), B, dr_jit.Bool(active), symbolic=False)
    count = npv(plain.bounce_count).astype(int)
    gid = npv(plain.global_prim_ids).reshape(-1, B).astype(int)
    img = np3(plain.image_sources).reshape(-1, B, 3).astype(np.float32)
    groups = {}
    for i in range(len(o)):
        if count[i] == 0:
            continue
        ids = [table[g] if with_table and 0 <= g < len(table) and table[g] >= 0 else g for g in gid[i, :count[i]]]
        k = (fnv_key(ids), spatial_hash(img[i, count[i] - 1], tol))
        groups.setdefault(k, []).append(i)
    order = sorted(groups)
    opt = opts(C, deduplicate=True, image_source_tolerance=tol)
    if with_table:
        opt.canonical_prim_table = dr_jit.Int(table)
    C.native_launch_audit_clear()
    ch = s.trace_reflections(make_ray(C, mod, o, d, ad=ad), B, opt, mod.Bool(active), symbolic=False)
    audit = C.native_launch_audit()["trace_reflections"]
    assert audit["cub_sort"] == 4 and audit["cub_scan"] == 3
    assert ch.ray_count == len(order) < count.astype(bool).sum()
    rep = [groups[k][0] for k in order]
    assert npv(ch.representative_ray_index).tolist() == rep
    assert npv(ch.discovery_count).tolist() == [len(groups[k]) for k in order]
    assert npv(ch.discovery_count).sum() == (count > 0).sum()
    assert npv(ch.bounce_count).tolist() == count[rep].tolist()
    U = len(order)
    assert npv(ch.global_prim_ids).reshape(U, B).tolist() == gid[rep].tolist()
    close(np3(ch.image_sources).reshape(U, B, 3), img[rep])
    close(npv(ch.t).reshape(U, B), npv(plain.t).reshape(-1, B)[rep])
    close(npv(ch.trailing_t), npv(plain.trailing_t)[rep])
    close(np3(ch.trailing_origin), np3(plain.trailing_origin)[rep])


def test_dedup_far_image_sources_stay_apart(C, dr_jit, dr_ad, trace):
    # At the smallest tolerance both image sources lie beyond 2^31 cells:
    # quantised in 32 bits they would share one saturated cell.
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)
    ray = make_ray(C, dr_jit, [(0.5, 0.1, 1), (0.6, 0.1, 1), (0.5, 0.1, 1)], [(0, 0, -1), (0, 0, -1), (0.01, 0, -1)])
    ch = s.trace_reflections(ray, 1, opts(C, deduplicate=True, image_source_tolerance=0.0), symbolic=False)
    assert ch.ray_count == 2
    assert sorted(npv(ch.representative_ray_index).tolist()) == [0, 1]
    assert sorted(npv(ch.discovery_count).tolist()) == [1, 2]
    # Misses only: no path, nothing counted.
    ray = make_ray(C, dr_jit, [(0.5, 0.1, 1)] * 2, [(0, 0, 1)] * 2)
    ch = s.trace_reflections(ray, 1, opts(C, deduplicate=True), symbolic=False)
    assert ch.ray_count == 0 and len(ch.bounce_count) == 0 and len(ch.t) == 0


@pytest.mark.parametrize("fault, message", [
    ((0, 1, 2), "reflection_dedup_gpu(): cudaMalloc failed: {}"),
    ((6, 0, 1), "reflection_dedup_gpu(): failed to launch build-keys kernel: {}"),
    ((6, 2, 1), "reflection_dedup_gpu(): failed to launch first id-fix kernel: {}"),
    ((6, 6, 1), "reflection_dedup_gpu(): failed to launch compact kernel: {}"),
])
def test_dedup_failures_free_their_buffers(C, dr_jit, dr_ad, hooks, fault, message):
    if not hasattr(hooks, "runtime_inject_fault"):
        pytest.skip("the fault hooks exist on the cpu target")
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], "cuda")
    ray = make_ray(C, dr_jit, [(0.5, 0.1, 1), (0.6, 0.1, 1)], [(0, 0, -1)] * 2)
    s.trace_reflections(ray, 1, opts(C, deduplicate=True), symbolic=False)
    live = hooks.runtime_live_allocations()
    hooks.runtime_inject_fault(*fault)
    try:
        with pytest.raises(RuntimeError) as e:
            s.trace_reflections(ray, 1, opts(C, deduplicate=True), symbolic=False)
    finally:
        hooks.runtime_clear_faults()
    assert str(e.value) == message.format(hooks.runtime_error_string(fault[2]))
    assert hooks.runtime_live_allocations() == live
    assert s.trace_reflections(ray, 1, opts(C, deduplicate=True), symbolic=False).ray_count == 2
