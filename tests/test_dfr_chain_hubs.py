"""Many chains through one vertex: a fan's apex where k split spokes meet k
triangles (a cone) or 3k (a flat disc with a wall standing on each spoke).
There the triangles a chain's legs pass through are looked up by direction,
and those that all the disc's chains keep are one list the table shares.
Each chain still gets exactly what it gets when every chain weighs every
triangle at the vertex: the ids the routes read, and the records (id,
stretch along the line, plane) the transmitter-state builder reads, the fan
turned and moved out to 100 km. Apart from either: every chain of the flat
disc keeps every disc triangle at the apex, and of the walls only those on
its own line.

The transmitter-state builder's walk along each chain reads the shared
lists there, each face's record made as it reads it: its states over every
spoke equal those of each spoke built alone, where no vertex is a hub.

Then the face search: coincident copies of one triangle (more than a walk
weighs before setting a triangle aside), over a side split in as many
faceless segments, hold each segment by the lowest and the highest id of
every copy that holds it.

Last, what docs/accuracy.md states of the disc's apex lit from above (each
spoke's end step there, the transmitter's leg decided by float32 rounding)
and what it tells a user to do: cap the apex with a small polygon, after
which both backends give the same paths and the builder the states float64
finds, wherever the fan is placed."""
import numpy as np
import pytest

from helpers import vec3


def rotation(seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q


def turned(degrees, axis=(1.0, 2.0, 3.0)):
    """The rotation by `degrees` about `axis` (Rodrigues)."""
    w = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0.0, -w[2], w[1]], [w[2], 0.0, -w[0]], [-w[1], w[0], 0.0]])
    a = np.radians(degrees)
    return np.eye(3) + np.sin(a) * K + (1.0 - np.cos(a)) * K @ K


def fan(k, cone, turn=None, shift=(0.0, 0.0, 0.0), radii=None):
    """A mesh fanned from its apex in k sectors of radius 10 m (spoke j
    radii[j] long, if given), each spoke split at its middle: a cone 5 m
    deep, or a flat disc with a 2 m wall on each spoke. Vertices (turned,
    then moved), faces, and per spoke segment (start, end, face 0, face 1),
    the disc's segments naming the disc and their wall. Faces: sector j is
    j; outer pieces k + j and 2k + j; the walls 3k + j, 4k + j (at the
    apex), 5k + j and 6k + j."""
    a = np.arange(k) * 2 * np.pi / k
    r = np.full(k, 10.0) if radii is None else np.asarray(radii, float)
    rim = np.stack([r * np.cos(a), r * np.sin(a), np.full(k, -5.0 if cone else 0.0)], 1)
    j = np.arange(k)
    M, R, Mn, Rn = 1 + j, 1 + k + j, 1 + (j + 1) % k, 1 + k + (j + 1) % k
    zero = np.zeros(k, np.int64)
    verts = [np.zeros((1, 3)), 0.5 * rim, rim]
    faces = [np.stack([zero, M, Mn], 1), np.stack([M, R, Rn], 1), np.stack([M, Rn, Mn], 1)]
    if not cone:
        up = np.array([0.0, 0.0, 2.0])
        top = 1 + 2 * k
        verts.append(np.concatenate([[up], 0.5 * rim + up, rim + up]))
        TM, TR = top + 1 + j, top + 1 + k + j
        faces += [np.stack([zero, M, TM], 1), np.stack([zero, TM, np.full(k, top)], 1), np.stack([M, R, TR], 1),
                  np.stack([M, TR, TM], 1)]
    verts = np.concatenate(verts)
    if turn is not None:
        verts = verts @ turn.T
    verts = (verts + np.asarray(shift)).astype(np.float32)
    faces = np.concatenate(faces).astype(np.int32)
    prev = (j - 1) % k
    inner = (zero, M, j, 3 * k + j if not cone else prev)
    outer = (M, R, k + j, 5 * k + j if not cone else 2 * k + prev)
    segs = [np.concatenate([x, y]) for x, y in zip(inner, outer)]
    return verts, faces, segs


def scene_of(C, L, meshes):
    s = C.Scene("drjit", "cuda")
    for verts, faces in meshes:
        m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(np.ascontiguousarray(faces[:, i])) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m)
    s.build()
    return s


def states(C, L, a, b, n0, n1, f0, f1, src):
    n = len(a)
    d = b - a
    length = np.linalg.norm(d, axis=1)
    st = C.DfrStates()
    st.count = n
    st.edge_index = L.Int(np.arange(n, dtype=np.int32))
    st.edge_pos, st.edge_dir = vec3(L, a), vec3(L, d / length[:, None])
    st.edge_t_min = L.Float(np.zeros(n, np.float32))
    st.edge_t_max = L.Float(length.astype(np.float32))
    st.n0, st.n1 = vec3(L, n0), vec3(L, n1)
    st.prim0, st.prim1 = L.Int(np.asarray(f0, np.int32)), L.Int(np.asarray(f1, np.int32))
    st.exterior_angle = L.Float(np.full(n, 1.5 * np.pi, np.float32))
    st.src = vec3(L, np.tile(src, (n, 1)))
    st.src_power = L.Float(np.ones(n, np.float32))
    return st


def fan_states(C, L, verts, faces, segs, jitter=0):
    """The states of a fan's spoke segments; `jitter`: each normal moved by up
    to that many float32 steps of a unit component (2^-24) per component,
    so that no two chains' normals agree bitwise."""
    v = verts.astype(np.float64)
    a0, a1, f0, f1 = segs
    rng = np.random.default_rng(17)

    def normal(f):
        n = np.cross(v[faces[f, 1]] - v[faces[f, 0]], v[faces[f, 2]] - v[faces[f, 0]])
        n /= np.linalg.norm(n, axis=1, keepdims=True)
        if jitter:
            n += rng.integers(-jitter, jitter + 1, size=n.shape) * 2.0 ** -24
            n /= np.linalg.norm(n, axis=1, keepdims=True)
        return n
    return states(C, L, v[a0], v[a1], normal(f0), normal(f1), f0, f1, v.mean(axis=0) + (3.0, 4.0, 20.0))


# name: (cone, sectors, turn, shift, jitter). The fine cone's neighbouring
# sectors lie within the rounding of each other's planes 100 km out. Turned
# off the axes, or with normals a few float32 steps apart, no two chains'
# normals agree bitwise, though the disc's all lie within the rounding of
# one plane. 300 km out a fine cone's faces are known to the rounding of
# corners a hundred times farther out than their width.
FANS = {"cone": (True, 96, None, (0.0, 0.0, 0.0), 0),
        "cone, turned 30 degrees": (True, 96, turned(30.0), (0.0, 0.0, 0.0), 0),
        "cone, normals a few float32 steps apart": (True, 96, None, (0.0, 0.0, 0.0), 3),
        "cone, turned, 1 km out": (True, 96, rotation(7), (600.0, -700.0, 400.0), 0),
        "fine cone, turned, 100 km out": (True, 400, rotation(11), (6e4, -7e4, 4e4), 0),
        "fine cone, turned, 300 km out": (True, 400, rotation(11), (2e5, -1.7e5, 1.2e5), 0),
        "disc with walls": (False, 96, None, (0.0, 0.0, 0.0), 0),
        "disc with walls, turned 30 degrees": (False, 96, turned(30.0), (0.0, 0.0, 0.0), 0),
        "disc with walls, turned at random": (False, 96, rotation(23), (0.0, 0.0, 0.0), 0),
        "disc with walls, normals a few float32 steps apart": (False, 96, None, (0.0, 0.0, 0.0), 3),
        "disc with walls, turned, normals a few float32 steps apart": (False, 96, turned(30.0), (0.0, 0.0, 0.0), 3),
        "disc with walls, turned, 1 km out": (False, 96, rotation(7), (600.0, -700.0, 400.0), 0),
        "disc with walls, turned, 100 km out": (False, 96, rotation(11), (6e4, -7e4, 4e4), 0)}


@pytest.mark.parametrize("name", FANS)
def test_chains_at_a_hub_keep_exactly_their_faces(C, dr_jit, hooks, name):
    cone, k, turn, shift, jitter = FANS[name]
    verts, faces, segs = fan(k, cone, turn, shift)
    s = scene_of(C, dr_jit, [(verts, faces)])
    st = fan_states(C, dr_jit, verts, faces, segs, jitter)
    every = hooks.dfr_chain_faces(s, st, False, -1)
    # Each spoke one chain of its two segments (far out, where the fine
    # sectors' faces are slivers to the rounding, most of them).
    chains = {r[2] for r in every} - {-1}
    assert len(chains) == k if shift[0] < 1e4 else len(chains) > k // 4
    for shared in (False, True):
        for hub_work in (0, 4096):
            looked_up = hooks.dfr_chain_faces(s, st, shared, hub_work)
            for want, got in zip(every, looked_up):
                assert got[3] == want[3]
                if not shared:
                    assert got[4] == want[4]
    if cone or shift[0] != 0.0:
        return
    # The flat disc (in z = 0 but for the turn): every disc triangle at the
    # apex is in chain j's plane within the rounding; of the walls at the
    # apex only its own and those of the spoke on its line (j + k / 2).
    walls_at_apex = set(range(3 * k, 5 * k))
    for i, r in enumerate(every):
        j = i % k
        ids = set(r[3])
        assert set(range(k)) <= ids
        line = {3 * k + j, 4 * k + j, 3 * k + (j + k // 2) % k, 4 * k + (j + k // 2) % k}
        assert ids & walls_at_apex == line


# name: (cone, sectors, turn, jitter, radii): k spokes meet 3k triangles
# (the disc) or k (the cone) at the apex; turned, or with normals a few
# float32 steps apart, no two chains' normals agree bitwise. Spokes of
# unequal length give sectors whose corners lie at unequal distances from
# the apex: how far a sector's stretch reaches past the apex is bounded
# by its farthest corner.
APEX = {"disc with walls": (False, 200, None, 0, None),
        "disc with walls, turned 30 degrees": (False, 200, turned(30.0), 0, None),
        "disc with walls, turned, normals a few float32 steps apart": (False, 200, turned(30.0), 3, None),
        "cone, turned 30 degrees": (True, 200, turned(30.0), 0, None),
        "disc with walls, turned 30 degrees, spokes 3 and 10 m in turn":
            (False, 200, turned(30.0), 0, np.resize([3.0, 10.0], 200)),
        "disc with walls, spokes 2 to 12 m at random":
            (False, 200, None, 0, np.random.default_rng(5).uniform(2.0, 12.0, 200))}


# name: (fan, source before the turn). From above the disc's walls hide
# most segments at every point; from 1 cm above its plane, far out, the
# legs of those its walls hide graze it, and the sectors at the apex are
# what they skim past there.
LIT = {"disc with walls, lit from above": ("disc with walls", (3.0, 4.0, 20.0)),
       "disc with walls, turned 30 degrees, lit grazing": ("disc with walls, turned 30 degrees", (30.0, 40.0, 0.01)),
       "disc with walls, turned, normals a few float32 steps apart, lit grazing":
           ("disc with walls, turned, normals a few float32 steps apart", (30.0, 40.0, 0.01)),
       "cone, turned 30 degrees, lit from beside its mouth": ("cone, turned 30 degrees", (4.3, 9.2, 3.7))}


@pytest.mark.parametrize("name", LIT)
def test_builder_states_at_an_apex_are_those_of_each_spoke_alone(C, dr_jit, name):
    """The transmitter-state builder over every spoke of a fan (segments
    hidden at every point are tested again past their chains' faces; at
    the apex, the lists the chains share) against the builder over each
    spoke alone (one chain: no hub, every triangle there weighed for it):
    the same states, bit for bit."""
    fan_name, source = LIT[name]
    cone, k, turn, jitter, radii = APEX[fan_name]
    L = dr_jit
    verts, faces, segs = fan(k, cone, turn, radii=radii)
    s = C.Scene("drjit", "optix")
    m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(np.ascontiguousarray(faces[:, i])) for i in range(3))))
    m.edges_enabled = False
    s.add_mesh(m)
    s.build()
    st = fan_states(C, L, verts, faces, segs, jitter)
    rows = {name: np.stack([getattr(getattr(st, name), c).numpy() for c in "xyz"], 1)
            for name in ("edge_pos", "edge_dir", "n0", "n1")}
    n0, n1 = rows["n0"].astype(np.float64), rows["n1"].astype(np.float64)
    wedge = (1.0 + np.arccos(np.clip(np.sum(n0 * n1, 1), -1.0, 1.0)) / np.pi).astype(np.float32)
    length, f0, f1 = st.edge_t_max.numpy(), st.prim0.numpy(), st.prim1.numpy()
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = L.Bool([False])
    o = C.DfrCoherentOptions()
    o.k = 2 * np.pi
    src = np.array(source) @ (np.eye(3) if turn is None else turn).T
    tx = L.Array3f(*(L.Float([x]) for x in src))

    def built(idx):
        e = C.DfrCoherentEdge()
        e.count = len(idx)
        e.edge_index = L.Int(np.asarray(idx, np.int32))
        e.edge_pos, e.edge_dir = vec3(L, rows["edge_pos"][idx]), vec3(L, rows["edge_dir"][idx])
        e.n0, e.n_face_n = vec3(L, rows["n0"][idx]), vec3(L, rows["n1"][idx])
        e.wedge_n = L.Float(wedge[idx])
        e.edge_line_min, e.edge_line_max = L.Float(np.zeros(len(idx), np.float32)), L.Float(length[idx])
        e.adjacent_face0, e.adjacent_face1 = L.Int(f0[idx]), L.Int(f1[idx])
        r = s.build_dfr_coherent_tx_states(e, tx, mat, o)
        if r.count == 0:
            return {}
        fields = [np.stack([getattr(r, f).x.numpy(), getattr(r, f).y.numpy(), getattr(r, f).z.numpy()], 1)
                  for f in ("edge_pos", "edge_dir", "n0", "n_face_n", "incident_basis_u")]
        fields += [r.edge_line_min.numpy()[:, None], r.edge_line_max.numpy()[:, None],
                   r.incident_field.real.numpy()[:, None], r.incident_field.imag.numpy()[:, None]]
        return {int(i): b"".join(f[j].tobytes() for f in fields) for j, i in enumerate(r.edge_index.numpy())}

    every = built(np.arange(2 * k))
    alone = {}
    for j in range(k):
        alone.update(built(np.array([j, k + j])))
    # The walls hide all but some of the disc's segments, the cone itself
    # some of its own.
    assert 0 < len(every) < 2 * k
    assert every == alone


@pytest.mark.parametrize("name", APEX)
def test_builder_windows_at_an_apex_are_those_of_every_chain_weighing_every_triangle(C, dr_jit, hooks, name):
    """The faces each segment's legs may run over (nearest first, at most
    2048 or 16), read from the lists the chains share at the apex, are
    those found when every chain weighs every triangle there: lit from
    above, and from sources in the fan's plane (legs grazing it, whose
    stretch along an outer segment's line reaches back to the sectors
    beside the spoke at the apex), the fan turned, its normals apart and
    its spokes of unequal length."""
    cone, k, turn, jitter, radii = APEX[name]
    verts, faces, segs = fan(k, cone, turn, radii=radii)
    s = scene_of(C, dr_jit, [(verts, faces)])
    st = fan_states(C, dr_jit, verts, faces, segs, jitter)
    rot = np.eye(3) if turn is None else turn
    reach_back = 0
    for src in [(3.0, 4.0, 20.0), (30.0, 40.0, 0.0), (7.0, 3.0, 0.0), (-30.0, 5.0, 0.0)]:
        st.src = vec3(dr_jit, np.tile(np.array(src) @ rot.T, (2 * k, 1)))
        for cap in (2048, 16):
            every = hooks.dfr_chain_windows(s, st, False, -1, cap)
            assert sum(map(len, every)) > 0
            for hub_work in (0, 4096):
                assert hooks.dfr_chain_windows(s, st, True, hub_work, cap) == every
            # Outer segments' lists holding a sector at the apex that does
            # not touch their own line.
            if not cone:
                reach_back += sum(any(g < k and g not in (i - k, (i - k - 1) % k) for g in every[i])
                                  for i in range(k, 2 * k))
    assert cone or reach_back > k


def copy_segments(corners, side, c):
    a, b = corners[side], corners[(side + 1) % 3]
    p = (a + np.outer(np.linspace(0.0, 1.0, c + 1), b - a)).astype(np.float32).astype(np.float64)
    return p[:-1], p[1:]


@pytest.mark.parametrize("shift", [(0.0, 0.0, 0.0), (7e3, -4e3, 2e3)], ids=["at the origin", "10 km out"])
def test_coincident_copies_hold_a_split_side_by_their_lowest_and_highest_id(C, dr_jit, hooks, shift):
    """Copies of P, then of Q (its mirror across their shared side, in two
    meshes): the shared side is held by every copy of both, the far side of
    P by P's copies alone."""
    c = 100
    turn = rotation(5)
    base = lambda pts: (np.asarray(pts, float) @ turn.T + shift).astype(np.float32)  # noqa: E731
    P = base([(0, 0, 0), (10, 0, 0), (5, 8, 0)])
    Q = base([(10, 0, 0), (0, 0, 0), (5, -8, 0)])
    one = np.array([[0, 1, 2]], np.int32)
    meshes = [(P, np.repeat(one, c, 0)), (Q, np.repeat(one, c, 0)), (Q, np.repeat(one, c // 2, 0))]
    s = scene_of(C, dr_jit, meshes)
    last = c + c + c // 2 - 1
    Pd = P.astype(np.float64)
    a0, b0 = copy_segments(Pd, 0, c)
    a1, b1 = copy_segments(Pd, 1, c)
    a, b = np.concatenate([a0, a1]), np.concatenate([b0, b1])
    n = np.cross(Pd[1] - Pd[0], Pd[2] - Pd[0])
    n /= np.linalg.norm(n)
    none = np.full(len(a), -1)
    st = states(C, dr_jit, a, b, np.tile(n, (len(a), 1)), np.tile(-n, (len(a), 1)), none, none, Pd.mean(0) + 5 * n)
    got = np.array([(r[0], r[1]) for r in hooks.dfr_chain_faces(s, st, True, 4096)])
    assert got[:c].tolist() == [[0, last]] * c
    assert got[c:].tolist() == [[0, c - 1]] * c


def jittered(n, jitter, seed=29):
    """Unit normals moved by up to `jitter` float32 steps of a unit component."""
    if jitter:
        n = n + np.random.default_rng(seed).integers(-jitter, jitter + 1, size=n.shape) * 2.0 ** -24
    return n / np.linalg.norm(n, axis=1, keepdims=True)


# name: (sectors, turn, jitter, flap, width, own): flaps along the disc's
# spokes turned `flap` radians out of its plane, `width` wide, which the
# states name with the disc's own normal (`own`: with the flap's, each flap
# turned either way). Turned two microradians and 10 m wide, a flap is
# known to be out of the disc's plane, which leaves the neighbouring
# sectors within the rounding of its plane and those across the disc out;
# named with their own normals, the flaps' planes lie about the disc's
# within a microradian, each known to a tenth of that.
OFF_PLANE = {"aligned": (96, None, 0, 1e-3, 1.0, False), "turned 30 degrees": (96, turned(30.0), 0, 1e-3, 1.0, False),
             "turned 30 degrees, normals a few float32 steps apart": (96, turned(30.0), 3, 1e-3, 1.0, False),
             "turned 30 degrees, normals a few float32 steps apart, flaps two microradians":
                 (96, turned(30.0), 3, 2e-6, 10.0, False),
             "turned 30 degrees, flaps a microradian either way, named with their own normals":
                 (400, turned(30.0), 0, 1e-6, 10.0, True)}


def assert_keeps_what_every_chain_keeps(hooks, s, st, k):
    """k chains form, and each keeps at the apex exactly what it keeps when
    every chain weighs every triangle, whether the chains look their
    triangles up together or share a list."""
    every = hooks.dfr_chain_faces(s, st, False, -1)
    assert len({r[2] for r in every} - {-1}) == k
    for shared in (False, True):
        looked_up = hooks.dfr_chain_faces(s, st, shared, 0)
        for want, got in zip(every, looked_up):
            assert got[3] == want[3]
            if not shared:
                assert got[4] == want[4]


@pytest.mark.parametrize("name", OFF_PLANE)
def test_chains_whose_named_faces_turn_off_the_plane_keep_only_their_faces(C, dr_jit, hooks, name):
    """The disc's states name, instead of its sectors, flaps along their
    spokes turned out of the disc's plane (the normal they hand over the
    disc's own): their plane turns about each spoke, away from the
    sectors at the apex, though the sectors lie within the rounding of the
    normal the chains share (or of the normals of the group a lookup takes
    them in); each chain keeps only what it keeps when every chain weighs
    every triangle."""
    k, turn, jitter, flap, width, own = OFF_PLANE[name]
    verts, faces, segs = fan(k, False, turn)
    a0, a1, _, f1 = segs
    v = verts.astype(np.float64)
    a, b = v[a0], v[a1]
    up = np.array([0.0, 0.0, 1.0]) if turn is None else turn @ [0.0, 0.0, 1.0]
    e = (b - a) / np.linalg.norm(b - a, axis=1, keepdims=True)
    side = np.cross(up, e)
    if own:
        flap = flap * np.random.default_rng(31).choice([-1.0, 1.0], size=(len(a), 1))
    tip = b - 0.5 * (b - a) + width * (np.cos(flap) * side + np.sin(flap) * up)
    flaps = np.concatenate([a, b, tip]).astype(np.float32)
    n = len(a)
    flap_faces = np.stack([np.arange(n), n + np.arange(n), 2 * n + np.arange(n)], 1).astype(np.int32)
    s = scene_of(C, dr_jit, [(verts, faces), (flaps, flap_faces)])
    wall = np.cross(v[faces[f1, 1]] - v[faces[f1, 0]], v[faces[f1, 2]] - v[faces[f1, 0]])
    first = np.tile(up, (n, 1))
    if own:
        f = flaps.astype(np.float64)
        first = np.cross(f[n:2 * n] - f[:n], f[2 * n:] - f[:n])
    st = states(C, dr_jit, a, b, jittered(first, jitter), jittered(wall, jitter), len(faces) + np.arange(n), f1,
                20.0 * up + (3.0, 4.0, 0.0))
    assert_keeps_what_every_chain_keeps(hooks, s, st, k)


def flapped(C, L, k, turn, lean, flaps, named, back):
    """k spokes of 10 m from one apex, each split at its middle, every other
    one leaning `lean` radians out of a disc of k sectors 5 m wide at the
    apex (its corners under the spokes' middles), with a 2 m wall standing on each
    spoke and a 10 m flap along each spoke segment turned flaps[0] (inner
    halves) or flaps[1] (outer halves) radians about the spoke out of the
    plane through it nearest the disc's; with `back` a narrow triangle at
    the apex in each inner flap's plane and on its side (6 m out, 0.2 m
    wide). All turned by `turn`; the flaps in a mesh of their own. The
    states name the flap and the wall, the flap with the normal of that
    plane turned `named` radians about the spoke the flaps' way."""
    a = np.arange(k) * 2 * np.pi / k
    up = np.array([0.0, 0.0, 1.0])
    lean = lean * (np.arange(k) % 2)
    e = np.stack([np.cos(a) * np.cos(lean), np.sin(a) * np.cos(lean), np.sin(lean)], 1)
    base = up - (e @ up)[:, None] * e
    base /= np.linalg.norm(base, axis=1, keepdims=True)
    side = np.cross(base, e)
    j = np.arange(k)
    M, R, TM, TR, D = (1 + i * k + j for i in range(5))
    verts = [np.zeros((1, 3)), 5.0 * e, 10.0 * e, 5.0 * e + 2.0 * up, 10.0 * e + 2.0 * up,
             5.0 * np.stack([np.cos(a), np.sin(a), np.zeros(k)], 1)]
    zero = np.zeros(k, int)
    faces = [np.stack([zero, D, 1 + 4 * k + (j + 1) % k], 1), np.stack([zero, M, TM], 1), np.stack([M, R, TR], 1)]
    t = np.asarray(flaps, float)
    p_in, p_out = (np.cos(x) * side + np.sin(x) * base for x in t)
    if back:
        B = 1 + 5 * k + j
        verts.append(np.concatenate([6.0 * p_in + 0.1 * e, 6.0 * p_in - 0.1 * e]))
        faces.append(np.stack([zero, B, B + k], 1))
    verts = (np.concatenate(verts) @ turn.T).astype(np.float32)
    faces = np.concatenate(faces).astype(np.int32)
    v = verts.astype(np.float64)
    a_, b_ = np.concatenate([zero, M]), np.concatenate([M, R])
    p = np.concatenate([p_in, p_out]) @ turn.T
    flap = np.concatenate([v[a_], v[b_], 0.5 * (v[a_] + v[b_]) + 10.0 * p]).astype(np.float32)
    i = np.arange(2 * k)
    s = scene_of(C, L, [(verts, faces), (flap, np.stack([i, 2 * k + i, 4 * k + i], 1).astype(np.int32))])
    first = np.tile(np.cos(named) * base - np.sin(named) * side, (2, 1))
    f1 = np.concatenate([k + j, 2 * k + j])
    wall = np.cross(v[faces[f1, 1]] - v[faces[f1, 0]], v[faces[f1, 2]] - v[faces[f1, 0]])
    unit = lambda x: x / np.linalg.norm(x, axis=1, keepdims=True)  # noqa: E731
    st = states(C, L, v[a_], v[b_], unit(first @ turn.T), unit(wall), len(faces) + i, f1,
                turn @ (3.0, 4.0, 20.0))
    return s, st


# name: (lean, flaps, named). Named with normals a tenth of a
# milliradian off the plane nearest the disc's, the chains' normals spread
# over a ring far wider than their rounding, and a lookup for many of them
# at once must reach as far as any member does. Flaps 0.3 mrad up along
# the inner halves and down along the outer fold well within what a chain
# joins across, and allow each chain that turn either way. Spokes leaning
# 5 microradians out of the disc (their normals on a ring about the disc's
# that one cell of normals, a quarter of that turn, holds whole with the
# flat spokes' normals) leave the disc within each chain's turns only away
# from its line: the sectors with a corner under it, 25 micrometres below
# it, are not in its planes, though the flat spokes' chains share the disc.
FLAPPED = {"flaps turned 1.6 mrad, named with the disc's normal turned 0.1 mrad their way":
               (0.0, (1.6e-3, 1.6e-3), 1e-4),
           "every other spoke leaning 5 microradians, flaps 0.3 mrad up along inner halves, down along outer":
               (5e-6, (3e-4, -3e-4), 0.0)}


@pytest.mark.parametrize("name", FLAPPED)
def test_chains_named_off_their_faces_keep_what_each_keeps_alone(C, dr_jit, hooks, name):
    """The flapped disc turned 35 degrees, its chains' normals apart by
    many float32 steps (each chain's allowed turn about its line wide, from
    its own flaps): each chain keeps at the apex exactly what it keeps when
    every chain weighs every triangle there, whether the chains look their
    triangles up together or share a list."""
    lean, flaps, named = FLAPPED[name]
    k = 200
    s, st = flapped(C, dr_jit, k, turned(35.0), lean, flaps, named, flaps[0] == flaps[1])
    assert_keeps_what_every_chain_keeps(hooks, s, st, k)


def capped(k, rho, shift=(0.0, 0.0, 0.0)):
    """fan()'s disc with walls whose apex is capped by a k-gon of radius
    `rho` (fanned from its centre; its flat sides and spokes name no edge):
    spoke j runs from the cap's corner j, split at 5 m, a 2 m wall on it.
    Vertices, faces and the spoke segments (start, end, face 0, face 1), as
    fan()'s: sector pieces k + j (inner) and 3k + j (outer), walls 5k + j
    and 7k + j."""
    a = np.arange(k) * 2 * np.pi / k
    e = np.stack([np.cos(a), np.sin(a), np.zeros(k)], 1)
    up = np.array([0.0, 0.0, 2.0])
    j = np.arange(k)
    R, M, E, TR, TM, TE = (1 + i * k + j for i in range(6))
    Rn, Mn, En = (x - j + (j + 1) % k for x in (R, M, E))
    zero = np.zeros(k, np.int64)
    verts = np.concatenate([np.zeros((1, 3)), rho * e, 5 * e, 10 * e, rho * e + up, 5 * e + up, 10 * e + up])
    faces = [np.stack(f, 1) for f in ((zero, R, Rn), (R, M, Mn), (R, Mn, Rn), (M, E, En), (M, En, Mn),
                                      (R, M, TM), (R, TM, TR), (M, E, TE), (M, TE, TM))]
    verts = (verts + np.asarray(shift)).astype(np.float32)
    segs = [np.concatenate([x, y]) for x, y in zip((R, M, k + j, 5 * k + j), (M, E, 3 * k + j, 7 * k + j))]
    return verts, np.concatenate(faces).astype(np.int32), segs


def crossed(a, b, tris, own=None):
    """Float64: whether a triangle crosses each segment a[i] -> b[i] beyond
    the margins of a segment test (2m after a, m before b; m = 2^-19 of the
    largest coordinate of the ends, at least 1e-5), triangle own[i] left
    out of segment i's test."""
    d = b - a
    length = np.linalg.norm(d, axis=1)[:, None]
    m = np.maximum(1e-5, 2.0 ** -19 * np.maximum(np.abs(a).max(1), np.abs(b).max(1)))[:, None]
    out = np.zeros(len(a), bool)
    for c in range(0, len(tris), 64):
        p0 = tris[c:c + 64, 0][None]
        e1, e2 = tris[c:c + 64, 1][None] - p0, tris[c:c + 64, 2][None] - p0
        h = np.cross(d[:, None], e2)
        det = np.sum(e1 * h, -1)
        det = np.where(det == 0.0, np.nan, det)
        s = a[:, None] - p0
        q = np.cross(s, e1)
        u, v, t = np.sum(s * h, -1) / det, np.sum(q * d[:, None], -1) / det, np.sum(e2 * q, -1) / det
        hit = (u >= 0) & (v >= 0) & (u + v <= 1) & (t * length > 2 * m) & (t * length < length - m)
        if own is not None:
            hit &= np.arange(c, c + hit.shape[1])[None] != np.asarray(own)[:, None]
        out |= hit.any(1)
    return out


def ring(radius, height, n=16):
    az = (np.arange(n) + 0.37) * 2 * np.pi / n
    return np.stack([radius * np.cos(az), radius * np.sin(az), np.full(n, height)], 1)


def exported(C, L, backend, verts, faces, segs, src, rx):
    """The path export over the fan's spoke segments lit from `src` (a 1 m
    wavelength): {(receiver, state): (diffraction point, field)}."""
    s = C.Scene("drjit", backend)
    m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(np.ascontiguousarray(faces[:, i])) for i in range(3))))
    m.edges_enabled = False
    s.add_mesh(m)
    s.build()
    st = fan_states(C, L, verts, faces, segs)
    st.src = vec3(L, np.tile(src, (st.count, 1)))
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = L.Bool([False])
    o = C.DfrPathOptions()
    o.k, o.wavelength, o.max_paths = 2 * np.pi, 1.0, st.count
    r = s.trace_dfr_paths(vec3(L, [src]), vec3(L, rx), st, mat, o)
    n = int(r.count[0])
    col = lambda a: np.array(a, np.float64)[:n]  # noqa: E731
    p0 = np.stack([col(r.p0.x), col(r.p0.y), col(r.p0.z)], 1)
    field = np.stack([col(f.real) + 1j * col(f.imag) for f in (r.field_x, r.field_y, r.field_z)], 1)
    return {(int(i), int(e)): (p, f) for i, e, p, f in zip(col(r.rx_id), col(r.edge0), p0, field)}


# Spokes: the median over the 16 receivers 0.3 m from the apex, 0.5 m up, of
# the field of the paths through the apex on "cuda", against the incident
# field there, dB, as docs/accuracy.md gives it.
APEX_FIELD = {64: -20.8, 250: -16.1, 1000: -3.7, 2000: 2.2}


@pytest.mark.parametrize("k", APEX_FIELD)
def test_a_vertex_where_many_walls_meet_and_the_cap_that_parts_them(C, dr_jit, k):
    """The disc with walls lit from (3, 4, 20): the transmitter's leg to the
    apex and the receivers' legs from it are clear in float64 (every wall
    there meets them only at the apex), and "cuda" keeps a path through the
    apex for most inner spokes at every receiver: their end steps there add
    up as the documented rows say, above the incident field at 2,000
    spokes. "optix" keeps those paths up to 250 spokes and at most one in a
    hundred of them from 1,000. With the apex capped by a 1 cm polygon both
    backends give the same paths and fields, 0.3 m and 30 m from the
    centre, none through a corner of the cap."""
    src = np.array([3.0, 4.0, 20.0])
    rx = ring(0.3, 0.5)
    verts, faces, segs = fan(k, False)
    tris = verts.astype(np.float64)[faces]
    apex = verts[0].astype(np.float64)
    ends = np.vstack([src, rx])
    assert not crossed(np.tile(apex, (len(ends), 1)), ends, tris).any()
    got = {b: exported(C, dr_jit, b, verts, faces, segs, src, rx) for b in ("cuda", "optix")}
    at_apex = {b: {key: f for key, (p, f) in got[b].items() if not p.any()} for b in got}
    assert len(at_apex["cuda"]) > 0.17 * k * len(rx)
    field = np.zeros((len(rx), 3), complex)
    for (i, _), f in at_apex["cuda"].items():
        field[i] += f
    incident = 1.0 / (2 * 2 * np.pi * np.linalg.norm(rx - src, axis=1))
    db = 20 * np.log10(np.linalg.norm(field, axis=1) / incident)
    assert abs(np.median(db) - APEX_FIELD[k]) <= 0.5
    if k <= 250:
        assert got["optix"].keys() == got["cuda"].keys()
    else:
        assert len(at_apex["optix"]) <= 0.01 * len(at_apex["cuda"])

    verts, faces, segs = capped(k, 0.01)
    for far in (0.3, 30.0):
        rx = ring(far, 0.5)
        cuda, optix = (exported(C, dr_jit, b, verts, faces, segs, src, rx) for b in ("cuda", "optix"))
        assert cuda.keys() == optix.keys()
        # No path through a corner of the cap: the walls hide them all.
        assert len(cuda) <= 2 * len(rx) and all(np.linalg.norm(p) > 0.02 for p, _ in cuda.values())
        for key, (_, f) in cuda.items():
            assert np.linalg.norm(optix[key][1] - f) <= 1e-4 * np.linalg.norm(f)


@pytest.mark.parametrize("shift", [(0.0, 0.0, 0.0), (0.0, 0.0, 0.011), (0.0, 0.0, 0.012), (600.0, -700.0, 400.0)],
                         ids=["at the origin", "lifted 11 mm", "lifted 12 mm", "1 km out"])
def test_builder_keeps_what_float64_sees_of_a_capped_fan_wherever_it_is(C, dr_jit, shift):
    """The disc with walls of 200 spokes, its apex capped by a 1 cm polygon,
    and its transmitter (3, 4, 20) above it, moved together: the builder
    keeps the segments float64 sees at one of its 17 points, the same ones
    at every placement (the apex uncapped, lifting it by 12 mm took 164 of
    the 276 states away, docs/accuracy.md)."""
    k = 200
    verts, faces, segs = capped(k, 0.01, shift)
    L = dr_jit
    s = C.Scene("drjit", "optix")
    m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(np.ascontiguousarray(faces[:, i])) for i in range(3))))
    m.edges_enabled = False
    s.add_mesh(m)
    s.build()
    st = fan_states(C, L, verts, faces, segs)
    e = C.DfrCoherentEdge()
    e.count, e.edge_index = st.count, st.edge_index
    e.edge_pos, e.edge_dir, e.n0, e.n_face_n = st.edge_pos, st.edge_dir, st.n0, st.n1
    e.wedge_n = L.Float(np.full(st.count, 1.5, np.float32))
    e.edge_line_min, e.edge_line_max = st.edge_t_min, st.edge_t_max
    e.adjacent_face0, e.adjacent_face1 = st.prim0, st.prim1
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = L.Bool([False])
    o = C.DfrCoherentOptions()
    o.k = 2 * np.pi
    tx = (np.array([3.0, 4.0, 20.0]) + shift).astype(np.float32).astype(np.float64)
    kept = set(s.build_dfr_coherent_tx_states(e, vec3(L, [tx]), mat, o).edge_index.numpy().tolist())
    # The legs end on the disc, whose plane they meet only there: of the
    # triangles only the walls (those from 5k on) may block them, of a
    # segment's own faces its wall.
    v = verts.astype(np.float64)
    a0, a1, _, f1 = segs
    f = np.linspace(0.0, 1.0, 17)[None, :, None]
    points = (v[a0][:, None] + f * (v[a1] - v[a0])[:, None]).reshape(-1, 3)
    hidden = crossed(np.tile(tx, (len(points), 1)), points, v[faces[5 * k:]], np.repeat(f1 - 5 * k, 17))
    seen = set(np.flatnonzero(~hidden.reshape(2 * k, 17).all(1)).tolist())
    assert 0 < len(seen) < k and kept == seen
