"""Scene.trace_refl_epc: EPC reflection paths on both trace backends against
a NumPy brute force (ray casting over every triangle, image sources, the
containment and visibility rules), closed-form cases, surface groups,
blockers and their ignore rules, messages in their order, the launch audit
and the binding's choice of options and mask."""
import numpy as np
import pytest

from helpers import idx3, np3, npv, vec3

INF = float("inf")
P = "Scene::trace_refl_epc(): "


# ---------------------------------------------------------------- helpers

def build(C, L, meshes, trace, dynamic=False):
    """`dynamic`: one flag for every mesh, or the indices of the dynamic ones."""
    s = C.Scene("drjit", trace)
    for k, (verts, faces) in enumerate(meshes):
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = False
        s.add_mesh(m, k in dynamic if isinstance(dynamic, tuple) else dynamic)
    s.build()
    return s


def ray(C, L, o, d, tmax=None):
    r = C.Ray(vec3(L, o), vec3(L, d))
    if tmax is not None:
        r.tmax = L.Float(np.asarray(tmax, np.float32))
    return r


def options(C, L, **kw):
    o = C.ReflEpcOptions()
    for k, v in kw.items():
        if isinstance(v, (list, tuple, np.ndarray)):
            v = L.Int(np.asarray(v, np.int32))
        setattr(o, k, v)
    return o


def quad(corner, u, v):
    """Two triangles spanning corner + [0, 1] u + [0, 1] v."""
    c, u, v = (np.asarray(x, np.float64) for x in (corner, u, v))
    return [c, c + u, c + u + v, c + v], [(0, 1, 2), (0, 2, 3)]


FLOOR = quad((-5, -5, 0), (10, 0, 0), (0, 10, 0))


def wall_x(x):
    """One triangle in the plane x, covering |y| <= 7 at z = 1 and more below."""
    return [(x, -10, -5), (x, 10, -5), (x, 0, 15)], [(0, 1, 2)]


# ------------------------------------------------------- NumPy brute force

class Tris:
    """Every scene triangle by global id (meshes in order)."""

    def __init__(self, meshes):
        p0, e1, e2 = [], [], []
        for verts, faces in meshes:
            v = np.asarray(verts, np.float32).astype(np.float64)
            f = np.asarray(faces)
            p0.append(v[f[:, 0]])
            e1.append(v[f[:, 1]] - v[f[:, 0]])
            e2.append(v[f[:, 2]] - v[f[:, 0]])
        self.p0, self.e1, self.e2 = (np.concatenate(x) for x in (p0, e1, e2))
        n = np.cross(self.e1, self.e2)
        self.n = n / np.linalg.norm(n, axis=1, keepdims=True)
        self.count = len(self.p0)

    def hits(self, o, d, tmin, tmax):
        """(t, index, u, v) of every triangle the ray meets in [tmin, tmax]."""
        p = np.cross(d, self.e2)
        det = np.einsum("ij,ij->i", self.e1, p)
        ok = np.abs(det) > 1e-14
        det = np.where(ok, det, 1.0)
        tv = o - self.p0
        u = np.einsum("ij,ij->i", tv, p) / det
        q = np.cross(tv, self.e1)
        v = (q @ d) / det
        t = np.einsum("ij,ij->i", self.e2, q) / det
        m = ok & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tmin) & (t <= tmax)
        idx = np.nonzero(m)[0]
        return [(t[k], int(k), u[k], v[k]) for k in idx]

    def contains(self, t, q, tol):
        """q on triangle t: distance to its plane within tol times the longer
        edge vector (or tol), barycentrics within 1e-4 of the triangle."""
        e1, e2 = self.e1[t], self.e2[t]
        w = q - self.p0[t]
        A = np.stack([e1, e2], 1)
        (u, v), *_ = np.linalg.lstsq(A, w, rcond=None)
        dist = abs(w @ self.n[t])
        scale = max(np.linalg.norm(e1), np.linalg.norm(e2), 1.0)
        return dist <= tol * scale and u >= -1e-4 and v >= -1e-4 and u + v <= 1.0001


def unit(v):
    return v / max(np.linalg.norm(v), 1e-6)


def mirror(x, p, n):
    return x - 2 * ((x - p) @ n) * n


def reference(tris, s, d, tmax, r, B, expected=None, groups=None, mode=0, final=-1, tol=1e-5):
    """One traced EPC path. groups: (group id per triangle, sizes, members,
    stride) or None. Returns a dict of the expected outputs; `blockers` is
    the set of triangles that may be reported for the blocked segment."""
    out = dict(valid=False, bounce=0, length=INF, seg=-1, prim=-1, blockers=set())
    group_of = group_lookup(groups)

    def fail(k):
        out["bounce"] = k
        return out

    d = unit(np.asarray(d, np.float64))
    o = np.asarray(s, np.float64)
    r = np.asarray(r, np.float64)
    I, Pp, N, F, G = [o], [], [], [], []
    for k in range(B):
        lim = tmax if k == 0 and np.isfinite(tmax) else 1e8
        hs = tris.hits(o, d, 1e-5, lim)
        if not hs:
            return fail(k)
        t, g, u, v = min(hs)
        hg, e = group_of(g), (expected[k] if expected is not None else -1)
        eg = group_of(e) if e >= 0 else -1
        if e >= 0 and not ((hg > -1 and hg == eg) if groups is not None else g == e):
            return fail(k)
        p = tris.p0[g] + u * tris.e1[g] + v * tris.e2[g]
        n = tris.n[g] if d @ tris.n[g] <= 0 else -tris.n[g]
        I.append(mirror(I[-1], p, n))
        Pp.append(p)
        N.append(n)
        F.append(g)
        G.append(eg if eg > -1 else hg)
        d = unit(d - 2 * (d @ n) * n)
        o = p + 1e-5 * d
    return complete(tris, out, I, Pp, N, F, G, r, B, expected, groups, group_of, mode, final, tol)


def group_lookup(groups):
    def group_of(t):
        if groups is None or t < 0 or t >= len(groups[0]):
            return -1
        g = groups[0][t]
        return g if 0 <= g < len(groups[1]) else -1
    return group_of


def reference_planes(tris, s, r, B, expected, pp, pn, groups=None, mode=0, final=-1, tol=1e-5):
    """One EPC path from given planes (point pp[k], normal pn[k] of any length)."""
    out = dict(valid=False, bounce=0, length=INF, seg=-1, prim=-1, blockers=set())
    group_of = group_lookup(groups)
    if expected is None:
        return out
    I, Pp, N, F, G = [np.asarray(s, np.float64)], [], [], [], []
    for k in range(B):
        e = expected[k]
        p, n = np.asarray(pp[k], np.float64), np.asarray(pn[k], np.float64)
        if e < 0 or e >= tris.count or not (np.isfinite(p).all() and np.isfinite(n).all()):
            out["bounce"] = k
            return out
        n = n / np.sqrt(max(n @ n, 1e-12))
        if not n.any():
            out["bounce"] = k
            return out
        I.append(mirror(I[-1], p, n))
        Pp.append(p)
        N.append(n)
        F.append(e)
        G.append(group_of(e))
    return complete(tris, out, I, Pp, N, F, G, np.asarray(r, np.float64), B, expected, groups, group_of, mode,
                    final, tol)


def complete(tris, out, I, Pp, N, F, G, r, B, expected, groups, group_of, mode, final, tol):
    """Image sources from the receiver back, resolution and visibility."""
    def fail(k):
        out["bounce"] = k
        return out

    Q, T = [None] * B, r
    for k in range(B, 0, -1):
        w = T - I[k]
        den = w @ N[k - 1]
        if abs(den) <= 1e-7:
            return fail(B)
        lam = ((Pp[k - 1] - I[k]) @ N[k - 1]) / den
        if not -1e-4 <= lam <= 1.0001:
            return fail(B)
        Q[k - 1] = T = I[k] + lam * w
    S = [-1] * B
    for k in range(B - 1, -1, -1):
        if groups is not None and G[k] > -1:
            gid, size, members, stride = groups
            m = min(max(size[G[k]], 0), stride)
            cands = [members[G[k] * stride + j] for j in range(m)]
            cands = [c for c in cands if 0 <= c < tris.count and tris.contains(c, Q[k], tol)]
            if not cands:
                return fail(B)
            S[k] = cands[0]
        else:
            c = expected[k] if expected is not None and expected[k] >= 0 else F[k]
            if not (0 <= c < tris.count and tris.contains(c, Q[k], tol)):
                return fail(B)
            S[k] = c
    out.update(bounce=B, Q=np.array(Q), F=F, S=S, G=G, N=np.array(N))
    length = np.linalg.norm(Q[0] - I[0]) + sum(np.linalg.norm(Q[k + 1] - Q[k]) for k in range(B - 1))
    out["length"] = length + np.linalg.norm(r - Q[B - 1])
    group_mode = mode == 1 and groups is not None
    for j in range(B + 1):
        a = I[0] if j == 0 else Q[j - 1]
        b = r if j == B else Q[j]
        own = G if group_mode else S
        ignore = {own[j - 1] if j > 0 else -1, own[j] if j < B else -1, final if j == B and group_mode else -1}
        ignore.discard(-1)
        length_j = np.linalg.norm(b - a)
        if length_j <= 2e-5:
            continue
        v = (b - a) / length_j
        hs = [h for h in tris.hits(a + 1e-5 * v, v, 1e-5, max(length_j - 2e-5, 0.0))
              if (group_of(h[1]) if mode == 1 else h[1]) not in ignore]
        if hs:
            out.update(bounce=B, seg=j, prim=min(hs)[1], blockers={h[1] for h in hs}, Q=None)
            return out
    out["valid"] = True
    return out


class Outputs:
    """The outputs of the plane-mode hook under the result's names."""

    def __init__(self, t):
        (self.valid, self.bounce_count, self.path_length, self.reflection_points, self.prim_ids,
         self.resolved_prim_ids, self.surface_group_ids, self.plane_normals, self.first_blocked_segment,
         self.first_blocked_prim, self.first_blocked_group) = t
        self.trace_prim_ids = self.prim_ids


def check_against_reference(res, refs, B, trace):
    valid, bounce, length = npv(res.valid), npv(res.bounce_count), npv(res.path_length)
    pts, nrm = np3(res.reflection_points), np3(res.plane_normals)
    prim, trace_prim = npv(res.prim_ids), npv(res.trace_prim_ids)
    resolved, group = npv(res.resolved_prim_ids), npv(res.surface_group_ids)
    seg, bprim = npv(res.first_blocked_segment), npv(res.first_blocked_prim)
    assert np.array_equal(prim, trace_prim)
    for i, ref in enumerate(refs):
        rows = slice(i * B, (i + 1) * B)
        assert bool(valid[i]) == ref["valid"] and bounce[i] == ref["bounce"], (i, ref)
        assert seg[i] == ref["seg"], (i, ref)
        if ref["seg"] >= 0:
            if trace == "cuda":
                assert bprim[i] == ref["prim"], (i, ref)
            else:
                assert int(bprim[i]) in ref["blockers"], (i, ref)
        else:
            assert bprim[i] == -1
        if ref["valid"]:
            assert np.isclose(length[i], ref["length"], rtol=1e-4), (i, ref)
            assert np.allclose(pts[rows], ref["Q"], atol=2e-3), (i, ref)
            assert np.allclose(nrm[rows], ref["N"], atol=1e-4), (i, ref)
            assert prim[rows].tolist() == ref["F"] and resolved[rows].tolist() == ref["S"], (i, ref)
            assert group[rows].tolist() == ref["G"], (i, ref)
        else:
            assert length[i] == INF and (prim[rows] == -1).all() and (resolved[rows] == -1).all()
            assert (pts[rows] == 0).all() and (nrm[rows] == 0).all() and (group[rows] == -1).all()


# ------------------------------------------------------------ closed forms

def test_single_bounce_on_a_floor(C, dr_jit, trace):
    s = build(C, dr_jit, [FLOOR], trace)
    res = s.trace_refl_epc(ray(C, dr_jit, [(0, 0, 1)], [(1, 0, -1)]), vec3(dr_jit, [(2, 0, 1)]), 1)
    assert npv(res.valid).tolist() == [True] and npv(res.bounce_count).tolist() == [1]
    assert np.isclose(npv(res.path_length)[0], 2.828427, rtol=1e-6)
    assert np.allclose(np3(res.reflection_points), [(1, 0, 0)], atol=1e-6)
    assert np3(res.plane_normals).tolist() == [[0, 0, 1]]
    for ids in (res.prim_ids, res.trace_prim_ids, res.resolved_prim_ids):
        assert npv(ids).tolist() == [0]
    for ids in (res.surface_group_ids, res.first_blocked_segment, res.first_blocked_prim, res.first_blocked_group):
        assert npv(ids).tolist() == [-1]
    assert res.ray_count == 1 and res.max_bounces == 1


def test_two_bounces_between_walls_follow_image_sources(C, dr_jit, trace):
    meshes = [wall_x(0.0), wall_x(4.0)]
    s = build(C, dr_jit, meshes, trace)
    rng = np.random.default_rng(3)
    n = 24
    o = np.column_stack([rng.uniform(0.5, 3.5, n), rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)])
    d = np.column_stack([np.ones(n), rng.uniform(-0.2, 0.2, n), rng.uniform(-0.2, 0.2, n)])
    rx = np.column_stack([rng.uniform(0.5, 3.5, n), rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)])
    res = s.trace_refl_epc(ray(C, dr_jit, o, d), vec3(dr_jit, rx), 2)
    assert npv(res.valid).all() and (npv(res.bounce_count) == 2).all()
    # Image sources: in x = 4 first (global id 1), then in x = 0 (id 0).
    i1 = o * [-1, 1, 1] + [8, 0, 0]
    i2 = i1 * [-1, 1, 1]
    assert np.allclose(npv(res.path_length), np.linalg.norm(rx - i2, axis=1), rtol=1e-5)
    q1 = i2 + (rx - i2) * ((0 - i2[:, :1]) / (rx - i2)[:, :1])
    q0 = i1 + (q1 - i1) * ((4 - i1[:, :1]) / (q1 - i1)[:, :1])
    pts = np3(res.reflection_points).reshape(n, 2, 3)
    assert np.allclose(pts[:, 0], q0, atol=1e-4) and np.allclose(pts[:, 1], q1, atol=1e-4)
    assert np.allclose(np3(res.plane_normals).reshape(n, 2, 3), [[-1, 0, 0], [1, 0, 0]])
    assert (npv(res.prim_ids).reshape(n, 2) == [1, 0]).all()
    assert (npv(res.resolved_prim_ids).reshape(n, 2) == [1, 0]).all()


def test_failures_report_where_the_path_ended(C, dr_jit, trace):
    s = build(C, dr_jit, [wall_x(0.0), wall_x(4.0)], trace)
    o, d = [(1, 0, 0)] * 4, [(1, 0.1, 0.05)] * 4
    rx = [(-1, 0, 0), (2, 0, 0), (2, 0, 0), (2, 0.2, 0)]
    # Ray 0: its receiver behind the first wall; ray 1: a second bounce on a
    # triangle other than the one expected; ray 2: the path leaves the scene
    # (tmax too short for the first wall); ray 3: nothing expected.
    expected = [-1, -1, -1, 1, -1, -1, -1, -1]
    r = ray(C, dr_jit, o, d, tmax=[INF, INF, 1.0, INF])
    res = s.trace_refl_epc(r, vec3(dr_jit, rx), 2, options(C, dr_jit, expected_prim_ids=expected))
    assert npv(res.valid).tolist() == [False, False, False, True]
    assert npv(res.bounce_count).tolist() == [2, 1, 0, 2]
    assert npv(res.path_length)[:3].tolist() == [INF] * 3
    assert npv(res.first_blocked_segment).tolist() == [-1] * 4
    assert npv(res.first_blocked_prim).tolist() == [-1] * 4
    assert (npv(res.prim_ids)[:6] == -1).all() and (np3(res.reflection_points)[:6] == 0).all()


# ------------------------------------------------------------- blockers

def floor_and_fence():
    """Floor (ids 0, 1); a fence x = 1.5 standing on it (ids 2, 3), which the
    segment from (1, 0, 0) up to (2, 0, 1) crosses at z = 0.5."""
    return [FLOOR, quad((1.5, -1, 0.2), (0, 2, 0), (0, 0, 1))]


def test_blocker_on_the_last_segment_and_its_ignore_rules(C, dr_jit, trace):
    s = build(C, dr_jit, floor_and_fence(), trace)
    r = ray(C, dr_jit, [(0, 0, 1)], [(1, 0, -1)])
    rx = vec3(dr_jit, [(2, 0, 1)])
    res = s.trace_refl_epc(r, rx, 1)
    assert npv(res.valid).tolist() == [False] and npv(res.bounce_count).tolist() == [1]
    assert npv(res.first_blocked_segment).tolist() == [1]
    assert npv(res.first_blocked_prim)[0] in (2, 3) and npv(res.first_blocked_group).tolist() == [-1]
    assert npv(res.path_length).tolist() == [INF] and npv(res.prim_ids).tolist() == [-1]
    # Groups: floor 0, fence 1.
    tables = dict(surface_group_id=[0, 0, 1, 1], surface_group_size=[2, 2], surface_group_members=[0, 1, 2, 3],
                  surface_max_group_size=2, visibility_ignore_mode="surface_group")
    res = s.trace_refl_epc(r, rx, 1, options(C, dr_jit, **tables))
    assert npv(res.first_blocked_segment).tolist() == [1] and npv(res.first_blocked_group).tolist() == [1]
    res = s.trace_refl_epc(r, rx, 1, options(C, dr_jit, final_ignore_group_ids=[1], **tables))
    assert npv(res.valid).tolist() == [True] and npv(res.surface_group_ids).tolist() == [0]
    # The fence in the floor's group: the path's own group never blocks it.
    own = dict(tables, surface_group_id=[0, 0, 0, 0], surface_group_size=[4], surface_group_members=[0, 1, 2, 3],
               surface_max_group_size=4)
    res = s.trace_refl_epc(r, rx, 1, options(C, dr_jit, **own))
    assert npv(res.valid).tolist() == [True]
    # The same tables in primitive mode: the fence is not the path's triangle.
    res = s.trace_refl_epc(r, rx, 1, options(C, dr_jit, **dict(own, visibility_ignore_mode="primitive")))
    assert npv(res.first_blocked_segment).tolist() == [1] and npv(res.first_blocked_group).tolist() == [0]
    # A final group is ignored only on the last segment. With the receiver at
    # (4, 0, 1) the path touches the floor at (2, 0, 0); a low fence at
    # x = 1.5 crosses its first segment (the ray itself meets the floor at x = 1).
    s2 = build(C, dr_jit, [FLOOR, quad((1.5, -1, 0.15), (0, 3, 0), (0, 0, 0.2))], trace)
    res = s2.trace_refl_epc(r, vec3(dr_jit, [(4, 0, 1)]), 1,
                            options(C, dr_jit, final_ignore_group_ids=[1], **tables))
    assert npv(res.first_blocked_segment).tolist() == [0] and npv(res.first_blocked_group).tolist() == [1]


def test_short_segments_and_the_path_own_triangles_never_block(C, dr_jit, trace):
    # A lid 0.75e-5 above the floor: closer than tmin to the path ray's start
    # 1.5e-5 up, and the segment back down to the floor is not 2e-5 long.
    lid = quad((0.4, -0.6, 0.75e-5), (0.2, 0, 0), (0, 0.2, 0))
    s = build(C, dr_jit, [FLOOR, lid], trace)
    res = s.trace_refl_epc(ray(C, dr_jit, [(0.5, -0.5, 1.5e-5)], [(0, 0, -1)]), vec3(dr_jit, [(0.5, -0.5, 1)]), 1)
    assert npv(res.valid).tolist() == [True] and npv(res.prim_ids).tolist() == [0]
    assert np.isclose(npv(res.path_length)[0], 1 + 1.5e-5, rtol=1e-6)


def test_software_reports_the_nearest_blocker_optix_an_accepted_one(C, dr_jit, trace):
    fences = [quad((x, -1, 0.1), (0, 3, 0), (0, 0, 1.2)) for x in (1.65, 1.25, 1.45)]
    s = build(C, dr_jit, [FLOOR] + fences, trace)
    res = s.trace_refl_epc(ray(C, dr_jit, [(0, 0, 1)], [(1, 0, -1)]), vec3(dr_jit, [(2, 0, 1)]), 1)
    blocker = int(npv(res.first_blocked_prim)[0])
    assert npv(res.first_blocked_segment).tolist() == [1]
    assert blocker in ((4, 5) if trace == "cuda" else (2, 3, 4, 5, 6, 7))


# ------------------------------------------------------------ surface groups

def test_surface_group_acceptance_and_resolution(C, dr_jit, trace):
    s = build(C, dr_jit, [FLOOR], trace)
    # The ray hits triangle 0 at (1, -2); the receiver puts the reflection
    # point at (-1, 2), on triangle 1.
    r = ray(C, dr_jit, [(0, -3, 1)], [(1, 1, -1)])
    rx = vec3(dr_jit, [(-2, 7, 1)])
    grouped = dict(surface_group_id=[0, 0], surface_group_size=[2], surface_group_members=[1, 0],
                   surface_max_group_size=2)
    res = s.trace_refl_epc(r, rx, 1, options(C, dr_jit, expected_prim_ids=[1], **grouped))
    assert npv(res.valid).tolist() == [True]
    assert npv(res.prim_ids).tolist() == [0] and npv(res.resolved_prim_ids).tolist() == [1]
    assert npv(res.surface_group_ids).tolist() == [0]
    assert np.allclose(np3(res.reflection_points), [(-1, 2, 0)], atol=1e-6)
    # Without groups the point lies outside the triangle hit.
    res = s.trace_refl_epc(r, rx, 1)
    assert npv(res.valid).tolist() == [False] and npv(res.bounce_count).tolist() == [1]
    # An expected triangle without a group rejects every hit, its own too
    # (the second ray hits triangle 1 at (-1, 4)).
    lonely = dict(grouped, surface_group_id=[0, -1])
    both = ray(C, dr_jit, [(0, -3, 1), (0, 3, 1)], [(1, 1, -1), (-1, 1, -1)])
    res = s.trace_refl_epc(both, vec3(dr_jit, [(-2, 7, 1), (-2, 5, 1)]), 1,
                           options(C, dr_jit, expected_prim_ids=[1, 1], **lonely))
    assert npv(res.bounce_count).tolist() == [0, 0]
    res = s.trace_refl_epc(both, vec3(dr_jit, [(-2, 7, 1), (-2, 5, 1)]), 1,
                           options(C, dr_jit, expected_prim_ids=[-1, 1], **grouped))
    assert npv(res.valid).tolist() == [True, True]


# --------------------------------------------- random scenes, brute force

def room():
    """A 4 x 4 x 3 room of 2 x 2 quads per face, a box on the floor and a
    tilted triangle: three meshes."""
    verts, faces = [], []
    for corner, u, v in [((0, 0, 0), (4, 0, 0), (0, 4, 0)), ((0, 0, 3), (0, 4, 0), (4, 0, 0)),
                         ((0, 0, 0), (0, 0, 3), (4, 0, 0)), ((0, 4, 0), (4, 0, 0), (0, 0, 3)),
                         ((0, 0, 0), (0, 4, 0), (0, 0, 3)), ((4, 0, 0), (0, 0, 3), (0, 4, 0))]:
        for a in range(2):
            for b in range(2):
                c = np.add(corner, np.multiply(u, a / 2) + np.multiply(v, b / 2))
                qv, qf = quad(c, np.multiply(u, 0.5), np.multiply(v, 0.5))
                faces += [(f[0] + len(verts), f[1] + len(verts), f[2] + len(verts)) for f in qf]
                verts += [tuple(p) for p in qv]
    box_v = [(x, y, z) for z in (0, 1.2) for y in (1.5, 2.3) for x in (1.6, 2.4)]
    box_f = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4), (2, 6, 3), (3, 6, 7),
             (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]
    tilt = ([(3.0, 0.5, 1.0), (3.5, 0.6, 2.0), (3.2, 1.6, 1.4)], [(0, 1, 2)])
    return [(verts, faces), (box_v, box_f), tilt]


def room_groups(tris):
    """One group per room face (8 triangles each) and per box face; the
    tilted triangle has none."""
    gid = [k // 8 for k in range(48)] + [6 + k // 2 for k in range(12)] + [-1]
    sizes = [8] * 6 + [2] * 6
    members = []
    for g in range(12):
        m = [k for k in range(tris.count) if gid[k] == g]
        members += m + [-1] * (8 - len(m))
    return gid, sizes, members, 8


def check_room(C, dr_jit, trace, B, grouped, dynamic=False):
    meshes = room()
    tris = Tris(meshes)
    s = build(C, dr_jit, meshes, trace, dynamic)
    rng = np.random.default_rng(10 * B + grouped)
    n = 160
    o = rng.uniform([0.2, 0.2, 1.6], [3.8, 3.8, 2.8], (n, 3))
    d = rng.normal(size=(n, 3))
    rx = rng.uniform([0.2, 0.2, 0.2], [3.8, 3.8, 2.8], (n, 3))
    tmax = np.where(rng.uniform(size=n) < 0.2, rng.uniform(0.5, 2.0, n), INF)
    kw, groups, mode = {}, None, 0
    if grouped:
        gid, sizes, members, stride = groups = room_groups(tris)
        mode = 1
        kw = dict(surface_group_id=gid, surface_group_size=sizes, surface_group_members=members,
                  surface_max_group_size=stride, visibility_ignore_mode="group")
    res = s.trace_refl_epc(ray(C, dr_jit, o, d, tmax), vec3(dr_jit, rx), B, options(C, dr_jit, **kw))
    refs = [reference(tris, o[i], d[i], np.float32(tmax[i]), rx[i], B, groups=groups, mode=mode) for i in range(n)]
    check_against_reference(res, refs, B, trace)
    outcomes = {(r["valid"], r["seg"] >= 0, r["bounce"] == B) for r in refs}
    assert len(outcomes) >= 3, outcomes  # valid, blocked and failed paths all occur


@pytest.mark.parametrize("B", [1, 2, 3])
@pytest.mark.parametrize("grouped", [False, True])
def test_random_room_matches_brute_force(C, dr_jit, trace, B, grouped):
    check_room(C, dr_jit, trace, B, grouped)


def check_room_planes(C, H, L, trace, B, grouped, primary, dynamic=False):
    """Plane mode (the direct programs and kernel) from transmitters: half the
    items take the planes of valid traced paths (given by a point away from
    the reflection point and a scaled, possibly flipped normal), the others
    random triangles; a few rows end early on bad planes or ids."""
    meshes = room()
    tris = Tris(meshes)
    s = build(C, L, meshes, trace, dynamic)
    rng = np.random.default_rng(100 + 10 * B + grouped)
    n = 96
    o = rng.uniform([0.2, 0.2, 1.6], [3.8, 3.8, 2.8], (n, 3))
    d = rng.normal(size=(n, 3))
    rx = rng.uniform([0.2, 0.2, 0.2], [3.8, 3.8, 2.8], (n, 3))
    kw, groups, mode = {}, None, 0
    if grouped:
        groups = room_groups(tris)
        mode = 1
        kw = dict(surface_group_id=groups[0], surface_group_size=groups[1], surface_group_members=groups[2],
                  surface_max_group_size=groups[3], visibility_ignore_mode="group")
    traced = s.trace_refl_epc(ray(C, L, o, d), vec3(L, rx), B, options(C, L, **kw))
    ok = npv(traced.valid).astype(bool)
    found = npv(traced.prim_ids).astype(np.int64).reshape(n, B)
    expected = np.where(ok[:, None] & (np.arange(n) % 2 == 0)[:, None], found, rng.integers(0, tris.count, (n, B)))
    pp = np.empty((n, B, 3))
    pn = np.empty((n, B, 3))
    for i in range(n):
        for k in range(B):
            t = expected[i, k]
            pp[i, k] = tris.p0[t] + 0.3 * tris.e1[t] + 0.1 * tris.e2[t]
            pn[i, k] = tris.n[t] * rng.choice([-2.5, 0.5, 3.0])
    expected[1, 0] = tris.count  # not a triangle: bounce count 0
    if B > 1:
        pn[3, 1] = 0.0            # zero normal: bounce count 1
        pp[5, B - 1, 2] = np.nan  # no plane: bounce count B - 1
    hit = H.refl_epc_planes(s, vec3(L, o), vec3(L, rx), B, L.Int(expected.ravel().astype(np.int32)),
                            vec3(L, pp.reshape(-1, 3)), vec3(L, pn.reshape(-1, 3)), primary,
                            options(C, L, **kw))
    refs = [reference_planes(tris, o[i], rx[i], B, expected[i].tolist(), pp[i], pn[i], groups=groups, mode=mode)
            for i in range(n)]
    check_against_reference(Outputs(hit), refs, B, trace)
    assert any(r["valid"] for r in refs) and any(r["bounce"] < B for r in refs)
    # Without expected ids nothing is built.
    empty = H.refl_epc_planes(s, vec3(L, o), vec3(L, rx), B, L.Int(), vec3(L, pp.reshape(-1, 3)),
                              vec3(L, pn.reshape(-1, 3)), primary, options(C, L))
    assert (npv(empty[1]) == 0).all() and not npv(empty[0]).any()


@pytest.mark.parametrize("trace, primary", [("cuda", True), ("optix", True), ("optix", False)])
@pytest.mark.parametrize("B", [1, 3])
@pytest.mark.parametrize("grouped", [False, True])
def test_plane_mode_matches_brute_force(C, hooks, dr_jit, trace, primary, B, grouped):
    check_room_planes(C, hooks, dr_jit, trace, B, grouped, primary)


SPLIT_CHILD = """
import sys, importlib
sys.path.insert(0, {tests!r})
from zarn import _C as C, _target, _testing as H
import test_refl_epc as T
L = importlib.import_module(_target.ARRAY_MODULE)
for B in (1, 2):
    for grouped in (False, True):
        # The box and the tilted triangle in the dynamic scene.
        T.check_room(C, L, "optix", B, grouped, dynamic=(1, 2))
        T.check_room_planes(C, H, L, "optix", B, grouped, False, dynamic=(1, 2))
print("ok")
"""


def test_optix_programs_trace_both_scenes_in_split_mode():
    import os
    import subprocess
    import sys
    import zarn
    env = dict(os.environ, ZARN_OPTIX_SPLIT_MODE="on",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    code = SPLIT_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0 and p.stdout.strip().endswith("ok"), p.stderr[-3000:]


# ----------------------------------------------------- masks, empty, audit

def test_inactive_and_invalid_rays(C, dr_jit, trace):
    s = build(C, dr_jit, [FLOOR], trace)
    o = [(0, 0, 1), (0, 0, 1), (np.nan, 0, 1), (0, 0, 1), (0, 0, 1)]
    d = [(1, 0, -1), (1, 0, -1), (1, 0, -1), (0, 0, 0), (1, 0, -1)]
    r = ray(C, dr_jit, o, d, tmax=[INF, INF, INF, INF, -1])
    res = s.trace_refl_epc(r, vec3(dr_jit, [(2, 0, 1)]), 2, None, dr_jit.Bool([True, False, True, True, True]))
    assert npv(res.valid).tolist() == [False] * 5
    # Ray 0 leaves the scene after one bounce; the others are not traced.
    assert npv(res.bounce_count).tolist() == [1, 0, 0, 0, 0]
    assert npv(res.path_length).tolist() == [INF] * 5
    assert npv(res.first_blocked_segment).tolist() == [-1] * 5
    assert len(npv(res.prim_ids)) == 10 and (npv(res.prim_ids) == -1).all()


def test_no_valid_ray_launches_nothing(C, dr_jit, trace):
    s = build(C, dr_jit, [FLOOR], trace)
    C.native_launch_audit_clear()
    res = s.trace_refl_epc(ray(C, dr_jit, [(0, 0, 1)] * 2, [(1, 0, -1)] * 2), vec3(dr_jit, [(2, 0, 1)]), 1,
                           None, dr_jit.Bool(False))
    assert npv(res.valid).tolist() == [False] * 2 and npv(res.bounce_count).tolist() == [0, 0]
    assert npv(res.path_length).tolist() == [INF] * 2
    group = C.native_launch_audit().get("trace_reflections", {})
    assert not group.get("kernels") and not group.get("optix_launch"), group
    s.trace_refl_epc(ray(C, dr_jit, [(0, 0, 1)], [(1, 0, -1)]), vec3(dr_jit, [(2, 0, 1)]), 1)
    group = C.native_launch_audit()["trace_reflections"]
    assert group.get("kernels") or group.get("optix_launch"), group


def test_zero_rays_return_the_sized_result_whatever_the_options(C, dr_jit):
    s = build(C, dr_jit, [FLOOR], "cuda")
    empty = ray(C, dr_jit, np.zeros((0, 3)), np.zeros((0, 3)))
    bad = options(C, dr_jit, visibility_ignore_mode="nonsense", expected_prim_ids=[1, 2, 3],
                  surface_max_group_size=5)
    res = s.trace_refl_epc(empty, vec3(dr_jit, [(0, 0, 1)] * 4), 3, bad)
    assert res.ray_count == 0 and res.max_bounces == 3
    assert len(res.valid) == 0 and len(res.prim_ids) == 0 and len(res.reflection_points[0]) == 0


# -------------------------------------------------------------- messages

def bad_call(C, L, s, n=3, B=1, rx=None, r=None, **kw):
    r = r or ray(C, L, [(0, 0, 1)] * n, [(1, 0, -1)] * n)
    rx = rx if rx is not None else vec3(L, [(2, 0, 1)])
    return lambda: s.trace_refl_epc(r, rx, B, options(C, L, **kw))


GROUPS = dict(surface_group_id=[0, 0], surface_group_size=[1], surface_group_members=[0, 1],
              surface_max_group_size=2)


def test_messages_in_their_order(C, dr_jit):
    L = dr_jit
    s = build(C, L, [FLOOR], "cuda", dynamic=True)
    wrong_rx = vec3(L, [(2, 0, 1)] * 2)
    cases = [
        (bad_call(C, L, s, B=0, rx=wrong_rx), "max_bounces must be positive."),
        (bad_call(C, L, s, B=9, rx=wrong_rx, visibility_ignore_mode="x"), "max_bounces exceeds the native EPC limit."),
        (bad_call(C, L, s, rx=wrong_rx, visibility_ignore_mode="x"), "receiver width must be 1 or match ray count."),
        (bad_call(C, L, s, rx=L.Array3f(L.Float([1, 2, 3]), L.Float([0, 1]), 1)),
         "receiver width must be 1 or match ray count."),
        (bad_call(C, L, s, visibility_ignore_mode="surface group", expected_prim_ids=[0]), None),
        (bad_call(C, L, s, expected_prim_ids=[0, 1], final_ignore_group_ids=[0, 1]),
         "expected_prim_ids width must be n_rays * max_bounces."),
        (bad_call(C, L, s, final_ignore_group_ids=[0, 1], surface_group_id=[0]),
         "final_ignore_group_ids width must be 1 or match ray count."),
        (bad_call(C, L, s, **dict(GROUPS, surface_group_id=[0])), "surface_group_id width must match triangle count."),
        (bad_call(C, L, s, surface_max_group_size=1), "surface_group_id width must match triangle count."),
        (bad_call(C, L, s, **dict(GROUPS, surface_group_size=[], surface_max_group_size=0)),
         "surface_group_size must be non-empty when surface groups are provided."),
        (bad_call(C, L, s, **dict(GROUPS, surface_max_group_size=0)),
         "surface_max_group_size must be positive when surface groups are provided."),
        (bad_call(C, L, s, **dict(GROUPS, surface_group_members=[0]), visibility_ignore_mode="exact"),
         "surface_group_members must contain surface_group_size * surface_max_group_size entries."),
        (bad_call(C, L, s, visibility_ignore_mode="Surface-Group", final_ignore_group_ids=[0]),
         "visibility_ignore_mode='surface_group' requires surface group tables."),
        (bad_call(C, L, s, final_ignore_group_ids=[0], **GROUPS),
         "final_ignore_group_ids require visibility_ignore_mode='surface_group'."),
        # The ray arrays and receiver components have 1 or R lanes.
        (bad_call(C, L, s, r=C.Ray(L.Array3f(L.Float([0, 0, 0]), 0, 1), L.Array3f(1, L.Float([0, 0]), -1))),
         "ray fields must have matching widths."),
        (bad_call(C, L, s, r=ray(C, L, [(0, 0, 1)] * 3, [(1, 0, -1)] * 3, tmax=[1, 2])),
         "ray fields must have matching widths."),
        (lambda: s.trace_refl_epc(ray(C, L, [(0, 0, 1)] * 3, [(1, 0, -1)] * 3), vec3(L, [(2, 0, 1)]), 1,
                                  options(C, L), L.Bool([True, False])),
         "ray fields must have matching widths."),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        if msg is None:
            assert str(e.value) == ("Invalid ReflEpcOptions.visibility_ignore_mode. "
                                    "Expected one of: 'primitive', 'surface_group'.")
        else:
            assert str(e.value) == P + msg
    # Longer member tables are fine; groups on a one-ray batch with one final group.
    ok = s.trace_refl_epc(ray(C, L, [(0, 0, 1)], [(1, 0, -1)]), vec3(L, [(2, 0, 1)]), 1,
                          options(C, L, **dict(GROUPS, surface_group_members=[0, 1, -1, 7]),
                                  visibility_ignore_mode="group", final_ignore_group_ids=[0]))
    assert npv(ok.valid).tolist() == [True]
    s.set_mesh_transform(0, identity_ad())
    with pytest.raises(RuntimeError, match="scene has pending updates"):
        bad_call(C, L, s, B=9)()
    with pytest.raises(RuntimeError, match=r"^Scene::trace_refl_epc\(\): scene is not built\.$"):
        bad_call(C, L, C.Scene("drjit", "cuda"), B=9)()


def identity_ad():
    import importlib
    from zarn import _target
    return importlib.import_module(_target.AD_ARRAY_MODULE).Matrix4f(1.0)


def test_one_lane_members_are_broadcast(C, dr_jit, trace):
    L = dr_jit
    s = build(C, L, [FLOOR], trace)
    r = C.Ray(L.Array3f(L.Float([0, 0.5, -0.5]), 0, 1), L.Array3f(1, 0, -1))
    rx = L.Array3f(L.Float([2, 2.5, 1.5]), 0, 1)
    res = s.trace_refl_epc(r, rx, 1)
    assert npv(res.valid).tolist() == [True] * 3
    assert np.allclose(np3(res.reflection_points), [(1, 0, 0), (1.5, 0, 0), (0.5, 0, 0)], atol=1e-6)


# --------------------------------------------------------------- binding

def test_options_and_mask_arguments(C, dr_jit, dr_ad):
    L = dr_jit
    s = build(C, L, [FLOOR], "cuda")
    r = ray(C, L, [(0, 0, 1)] * 2, [(1, 0, -1)] * 2)
    rx = vec3(L, [(2, 0, 1)])
    # A mask as fourth argument; a fifth is then ignored.
    res = s.trace_refl_epc(r, rx, 1, L.Bool([True, False]), L.Bool([False, True]))
    assert npv(res.valid).tolist() == [True, False]
    res = s.trace_refl_epc(r, rx, 1, options=None, active=L.Bool([False, True]))
    assert npv(res.valid).tolist() == [False, True]
    assert npv(s.trace_refl_epc(r, rx, 1, [True, False]).valid).tolist() == [True, False]
    # Options of exactly ReflEpcOptions are used (here they reject every hit).
    res = s.trace_refl_epc(r, rx, 1, options(C, L, expected_prim_ids=[1, 1]))
    assert npv(res.bounce_count).tolist() == [0, 0]

    class Mine(C.ReflEpcOptions):
        pass

    mine = Mine()
    mine.expected_prim_ids = L.Int([1, 1])
    assert npv(s.trace_refl_epc(r, rx, 1, mine).bounce_count).tolist() == [0, 0]
    for field_options in (C.ReflEpcFieldOptions(), C.ReflEpcFieldOptionsAD()):
        with pytest.raises(RuntimeError, match="^bad cast$"):
            s.trace_refl_epc(r, rx, 1, field_options)
    with pytest.raises(TypeError):
        s.trace_refl_epc(C.RayAD(dr_ad.Array3f(0, 0, 1), dr_ad.Array3f(1, 0, -1)), rx, 1)
    with pytest.raises(TypeError):
        s.trace_refl_epc(r, rx, 1, None, None)
    # The receiver converts; the caller's options are left as they were.
    o = options(C, L, visibility_ignore_mode="Group", plane_tolerance=0.5)
    with pytest.raises(RuntimeError, match="requires surface group tables"):
        s.trace_refl_epc(r, (2.0, 0.0, 1.0), 1, o)
    assert o.visibility_ignore_mode == "Group" and o.plane_tolerance == 0.5


def test_method_order(C):
    names = [n for n in vars(C.Scene) if not n.startswith("__")]
    i = names.index
    assert i("_cuda_first_blocker_selftest") < i("trace_reflections") < i("trace_refl_epc") < i("shadow_test")
