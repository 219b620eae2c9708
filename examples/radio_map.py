"""zarn radio map: the path gain in a small room with a doorway.

A room of concrete walls, floor and ceiling, split in two by an inner wall
with a door opening, all built as zarn meshes. One transmitter in the left
half, an isotropic antenna polarised vertically. The map is the path gain
(received over transmitted power, isotropic antennas at both ends) on a
horizontal grid of receivers, the sum of the powers of
  - the line-of-sight path (Scene.intersect decides whether it is blocked):
    the free-space gain (wavelength / (4 pi d))^2 at the cell centre,
  - the reflections: rays shot uniformly from the transmitter, bounced
    through the room by Scene.accumulate_reflections; its reflection power is
    the gain of the reflected paths averaged over each cell,
  - first-order diffraction by the two vertical edges of the door opening
    (the jambs), which is what lights the right half of the room that
    neither sees the transmitter nor is well reached by the few reflections
    through the opening: the coherent UTD field of each jamb at the cell
    centre (Scene.build_dfr_coherent_tx_states, then
    Scene.accum_dfr_coherent_direct), whose squared magnitude is a path gain.
The terms are added as powers (each jamb's too): the local mean a receiver
would see, without the fringes of the interference between paths (and with a
step of a few dB at the shadow boundaries of the jambs, across which the
coherent sum of the direct and the diffracted field is continuous).
The map is written as radio_map.png, in dB with a floor, the walls drawn over
it and the transmitter marked. It needs matplotlib: pip install .[examples]

    python examples/radio_map.py [--grid 96] [--rays 2000000] [--bounces 4] [--output radio_map.png]
"""
import argparse
import importlib
import math
import time

import drjit as dr
import numpy as np

import zarn

# The Dr.Jit array module zarn was built for (drjit.cuda on GPUs).
mod = importlib.import_module(zarn._target.ARRAY_MODULE)

WIDTH, DEPTH, HEIGHT = 10.0, 8.0, 3.0          # the room, metres
WALL_X = 6.0                                   # the inner wall, x = 6 ...
DOOR = (3.0, 4.0)                              # ... with an opening for y in [3, 4]
DOOR_HEIGHT = 2.2
TX = (2.0, 5.5, 2.0)                           # transmitter position
RX_HEIGHT = 1.2                                # the receiver grid's plane, z = 1.2
WAVELENGTH = 0.125                             # 2.4 GHz
SPEED_OF_LIGHT = 299792458.0                   # m/s
POLARIZATION = (0.0, 0.0, 1.0)                 # the transmitter's field, vertical
CONCRETE = dict(eta_r=5.3, sigma=0.03, mu_r=1.0, gain=1.0)
FLOOR_DB = -120.0                              # cells with no power are drawn at this level


def quad(a, b, c, d):
    """Two triangles over the corners a, b, c, d (in order around the quad)."""
    return [a, b, c, d], [(0, 1, 2), (0, 2, 3)]


def vertical(x0, y0, x1, y1, z0, z1):
    return quad((x0, y0, z0), (x1, y1, z0), (x1, y1, z1), (x0, y0, z1))


def room():
    """(vertices, faces) of every mesh and the wall segments seen from above."""
    parts = [
        quad((0, 0, 0), (WIDTH, 0, 0), (WIDTH, DEPTH, 0), (0, DEPTH, 0)),                     # floor
        quad((0, 0, HEIGHT), (0, DEPTH, HEIGHT), (WIDTH, DEPTH, HEIGHT), (WIDTH, 0, HEIGHT)),  # ceiling
        vertical(0, 0, WIDTH, 0, 0, HEIGHT),                                                   # outer walls
        vertical(WIDTH, 0, WIDTH, DEPTH, 0, HEIGHT),
        vertical(WIDTH, DEPTH, 0, DEPTH, 0, HEIGHT),
        vertical(0, DEPTH, 0, 0, 0, HEIGHT),
        vertical(WALL_X, 0, WALL_X, DOOR[0], 0, HEIGHT),                                       # inner wall
        vertical(WALL_X, DOOR[1], WALL_X, DEPTH, 0, HEIGHT),
        vertical(WALL_X, DOOR[0], WALL_X, DOOR[1], DOOR_HEIGHT, HEIGHT),                       # lintel
    ]
    plan = [((0, 0), (WIDTH, 0)), ((WIDTH, 0), (WIDTH, DEPTH)), ((WIDTH, DEPTH), (0, DEPTH)), ((0, DEPTH), (0, 0)),
            ((WALL_X, 0), (WALL_X, DOOR[0])), ((WALL_X, DOOR[1]), (WALL_X, DEPTH))]
    return parts, plan


def vec3(a):
    a = np.asarray(a, np.float32).reshape(-1, 3)
    return mod.Array3f(*(mod.Float(a[:, k]) for k in range(3)))


def np3(a):
    return np.stack([np.array(a[k], np.float64) for k in range(3)], -1)


def sphere_directions(n, seed=7):
    """n directions spread evenly over the sphere (a jittered Fibonacci lattice)."""
    rng = np.random.default_rng(seed)
    i = np.arange(n) + rng.uniform(0, 1, n)
    z = 1 - 2 * i / n
    phi = i * math.pi * (3 - math.sqrt(5))
    r = np.sqrt(np.maximum(1 - z * z, 0))
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], -1)


def receiver_grid(res):
    """Cells of the horizontal receiver plane over the whole room; res cells along x."""
    ny = max(int(round(res * DEPTH / WIDTH)), 1)
    return (res, ny), (WIDTH / res) * (DEPTH / ny)


def set_grid(g, res, area=None):
    g.axis, g.position = 2, RX_HEIGHT
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.0, WIDTH, 0.0, DEPTH
    g.resolution0, g.resolution1 = res
    if area is not None:
        g.cell_area = area
    return g


def line_of_sight(scene, res):
    """Free-space path gain at the cell centres that see the transmitter."""
    nx, ny = res
    x, y = np.meshgrid((np.arange(nx) + 0.5) * WIDTH / nx, (np.arange(ny) + 0.5) * DEPTH / ny)
    rx = np.stack([x.ravel(), y.ravel(), np.full(x.size, RX_HEIGHT)], -1)
    d = rx - np.asarray(TX)
    dist = np.linalg.norm(d, axis=-1)
    ray = zarn.Ray(vec3(np.broadcast_to(TX, d.shape)), vec3(d / dist[:, None]))
    ray.tmax = mod.Float((dist * 0.999).astype(np.float32))
    hit = np.array(scene.intersect(ray).t)
    return np.where(np.isfinite(hit), 0.0, (WAVELENGTH / (4 * math.pi * dist)) ** 2)


def door_edges(scene):
    """The scene's rows of the two door jambs: the vertical edges of the
    inner wall's two parts on the opening's sides (x = WALL_X, from the floor
    up). Each runs to the ceiling; only its part below the lintel borders the
    opening. Returns each jamb's foot and the global id of the wall triangle
    that holds the edge."""
    info, topo = scene.edge_info(), scene.edge_topology()
    start, edge = np3(info.start), np3(info.edge)
    end = start + edge
    lo = np.minimum(start[:, 2], end[:, 2])
    hi = np.maximum(start[:, 2], end[:, 2])
    pick = []
    for y in DOOR:
        on = ((np.abs(start[:, 0] - WALL_X) < 1e-4) & (np.abs(end[:, 0] - WALL_X) < 1e-4) &
              (np.abs(start[:, 1] - y) < 1e-4) & (np.abs(end[:, 1] - y) < 1e-4) &
              (lo < 1e-4) & (hi > DOOR_HEIGHT))
        pick.extend(np.flatnonzero(on).tolist())
    if len(pick) != 2:
        raise RuntimeError("expected the two door jambs among the scene's edges, found %d" % len(pick))
    pick = np.array(pick)
    foot = np.where(edge[pick, 2:] > 0, start[pick], end[pick])
    return foot, np.array(topo.face0_global, np.int32)[pick]


def jamb_edges(scene):
    """The jambs as wedges for the coherent diffraction: the free edge of a
    thin wall is a knife edge (wedge index 2, the wedge outside it spans a
    full turn), from the floor to the lintel. Face 0 is the wall, entered
    from the edge along n0 x e; face n is its other side; the triangle that
    holds the edge is both faces' material and may touch the hops from the
    edge. docs/records.md gives every field of the record."""
    foot, face = door_edges(scene)
    k = len(foot)
    up = np.array([0.0, 0.0, 1.0])
    # From the jamb at DOOR[0] the wall runs towards y = 0, from the other towards y = DEPTH.
    into_wall = np.where(foot[:, 1:2] < np.mean(DOOR), (0.0, -1.0, 0.0), (0.0, 1.0, 0.0))
    n0 = np.cross(up, into_wall)
    e = zarn.DfrCoherentEdge()
    e.count = k
    e.edge_index = mod.Int(np.arange(k, dtype=np.int32))
    e.edge_pos, e.edge_dir = vec3(foot), vec3(np.tile(up, (k, 1)))
    e.n0, e.n_face_n = vec3(n0), vec3(-n0)
    e.wedge_n = mod.Float(np.full(k, 2.0, np.float32))
    e.edge_line_min, e.edge_line_max = mod.Float(np.zeros(k, np.float32)), mod.Float(np.full(k, DOOR_HEIGHT,
                                                                                              np.float32))
    e.adjacent_face0 = e.adjacent_face1 = mod.Int(face)
    return e


def coherent_options():
    o = zarn.DfrCoherentOptions()
    o.wavelength, o.k = WAVELENGTH, 2 * math.pi / WAVELENGTH
    # A positive angular frequency makes the faces reflect as their material, concrete.
    o.omega = 2 * math.pi * SPEED_OF_LIGHT / WAVELENGTH
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = POLARIZATION
    return o


def diffraction(scene, states, material_, res):
    """Path gain of first-order diffraction at the cell centres: each jamb's
    UTD field on its own (an active mask of one state), squared and summed.
    (The states carry their faces' materials; `material_` is read only by
    sampled states.)"""
    g = set_grid(zarn.DfrGrid(), res)
    opt = coherent_options()
    power = np.zeros(res[0] * res[1])
    for s in range(states.count):
        one = mod.Bool(np.arange(states.count) == s)
        r = scene.accum_dfr_coherent_direct(states, g, material_, opt, one)
        for f in (r.direct_field_x, r.direct_field_y, r.direct_field_z):
            power += np.array(dr.real(f), np.float64) ** 2 + np.array(dr.imag(f), np.float64) ** 2
    return power


def material(cls, n):
    m = cls()
    for key, value in CONCRETE.items():
        setattr(m, key, mod.Float(np.full(n, value, np.float32)))
    m.valid = mod.Bool(np.ones(n, bool))
    return m


def timed(fn):
    fn()  # the first run compiles the kernels: time the second
    dr.sync_thread()
    start = time.perf_counter()
    out = fn()
    dr.sync_thread()
    return out, time.perf_counter() - start


def plot(path, db, plan, edges_xy, vmin):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 6.4), dpi=100)
    im = ax.imshow(db, origin="lower", extent=(0, WIDTH, 0, DEPTH), cmap="viridis", vmin=vmin, vmax=db.max(),
                   interpolation="nearest")
    fig.colorbar(im, ax=ax, label="path gain (dB)")
    for i, (a, b) in enumerate(plan):
        ax.plot([a[0], b[0]], [a[1], b[1]], color="white", lw=3, label="walls" if i == 0 else None)
    ax.scatter(edges_xy[:, 0], edges_xy[:, 1], marker="o", s=50, color="orange", edgecolor="black", zorder=3,
               label="diffracting edges (door jambs)")
    ax.scatter([TX[0]], [TX[1]], marker="*", s=250, color="red", edgecolor="black", zorder=4, label="transmitter")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title("Path gain at z = %.1f m, %.1f GHz" % (RX_HEIGHT, 0.3 / WAVELENGTH))
    ax.legend(loc="upper right", fontsize=8, framealpha=0.85)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def build_room():
    """The room as a scene on the OptiX backend: (scene, triangle count, walls seen from above)."""
    parts, plan = room()
    scene = zarn.Scene("drjit", "optix")
    n_tri = 0
    for verts, faces in parts:
        scene.add_mesh(zarn.Mesh(vec3(verts), mod.Array3i(*(mod.Int([f[k] for f in faces]) for k in range(3)))))
        n_tri += len(faces)
    scene.build()
    return scene, n_tri, plan


def path_gains(scene, n_tri, res, cell_area, rays, bounces):
    """The map's three terms, each a path gain per cell (flattened, x
    fastest), and the seconds the reflections and the diffraction took."""
    los = line_of_sight(scene, res)

    # Reflections: rays spread evenly over the sphere, each carrying 4 pi / N of it.
    d = sphere_directions(rays)
    ray = zarn.Ray(vec3(np.broadcast_to(TX, d.shape)), vec3(d))
    opt = zarn.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = WAVELENGTH, 4 * math.pi / rays, cell_area
    g = set_grid(zarn.AccumGrid(), res)
    mat, pol = material(zarn.Material, n_tri), vec3([POLARIZATION])
    refl, t_refl = timed(lambda: np.array(scene.accumulate_reflections(ray, TX, g, mat, bounces, opt, True, pol)
                                          .reflection_power, np.float64))

    # First-order diffraction over the door jambs: the transmitter's UTD
    # states (one per jamb it sees), then every jamb to every cell.
    dmat = material(zarn.DfrMaterial, n_tri)
    states = scene.build_dfr_coherent_tx_states(jamb_edges(scene), vec3([TX]), dmat, coherent_options())
    dfr, t_dfr = timed(lambda: diffraction(scene, states, dmat, res))
    return dict(los=los, reflections=refl, diffraction=dfr, edges=states.count, t_reflections=t_refl,
                t_diffraction=t_dfr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--grid", type=int, default=96, help="receiver cells along x (default 96)")
    ap.add_argument("--rays", type=int, default=2000000, help="rays shot from the transmitter (default 2000000)")
    ap.add_argument("--bounces", type=int, default=4, help="reflections per ray (default 4)")
    ap.add_argument("--output", default="radio_map.png")
    args = ap.parse_args()
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise SystemExit("radio_map.py draws with matplotlib: pip install .[examples]")

    print("zarn on %s, device %d of %d" % (zarn._target.TARGET, zarn.current_device(), zarn.device_count()))
    scene, n_tri, plan = build_room()
    res, cell_area = receiver_grid(args.grid)
    print("room: %d triangles; receiver grid %d x %d at z = %.1f m" % (n_tri, res[0], res[1], RX_HEIGHT))
    gains = path_gains(scene, n_tri, res, cell_area, args.rays, args.bounces)
    t_refl, t_dfr = gains["t_reflections"], gains["t_diffraction"]
    print("reflections: %d rays, up to %d bounces: %.1f ms, %.2f M rays/s"
          % (args.rays, args.bounces, t_refl * 1e3, args.rays / t_refl / 1e6))
    paths = gains["edges"] * res[0] * res[1]
    print("diffraction: %d edges, %d edge-to-cell paths: %.1f ms, %.2f M paths/s"
          % (gains["edges"], paths, t_dfr * 1e3, paths / t_dfr / 1e6))

    total = (gains["los"] + gains["reflections"] + gains["diffraction"]).reshape(res[1], res[0])
    db = np.where(total > 0, 10 * np.log10(np.maximum(total, 1e-300)), FLOOR_DB)
    vmin = max(FLOOR_DB, np.percentile(db, 2))
    print("total %.1f ms; path gain %.1f dB to %.1f dB" % ((t_refl + t_dfr) * 1e3, db.min(), db.max()))
    foot = door_edges(scene)[0]
    plot(args.output, db, plan, foot[:, :2], vmin)
    print("radio map: %s" % args.output)


if __name__ == "__main__":
    main()
