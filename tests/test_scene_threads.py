"""Threads sharing one scene.

Queries run from several threads at once while another thread moves a
dynamic mesh (update_mesh_vertices, then sync): every answer is the one for a
position the mesh had while the query was made, and results kept unevaluated
answer for that position whenever they are evaluated, on any thread.

A sync must leave none of its writes queued on its own thread (Dr.Jit queues
work per thread). On the OptiX backend a sync left the software edge
structure's refit, or, for a moving mesh without edges, the scene's rows,
queued: another thread's query or read then met them half-done (Dr.Jit
aborted the process on a "dirty" variable, or refused to evaluate it), and
once the syncing thread had ended, Dr.Jit's shutdown freed them after the
main thread's state and the process crashed at exit. Each run is a child
process, so that an abort, a hang or a crash at exit fails the run; the
threaded run is repeated, as the crash at exit depends on what the heap
holds then.
"""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from helpers import EMBREE_T_RTOL, TRACE_BACKENDS

HERE = os.path.dirname(os.path.abspath(__file__))


# A run takes a second or two; one that deadlocks is a failed run, not a
# stalled suite.
RUN_TIMEOUT = 60


def run_child(runner, *args):
    """(return code, the child's JSON report or None, the end of its error
    output); the code is "hung" for a child stopped at the time limit."""
    from test_bad_input_sweep import CHILD, child_env
    code = CHILD.format(path=os.path.abspath(__file__), runner=runner)
    try:
        proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(list(args)), capture_output=True,
                              text=True, env=child_env(), timeout=RUN_TIMEOUT, cwd=HERE)
    except subprocess.TimeoutExpired as e:
        return "hung", None, (e.stderr or b"")[-2000:].decode(errors="replace")
    reports = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc.returncode, (reports[-1] if reports else None), proc.stderr[-2000:]


# ------------------------------------------------------------ the scene and its references

# A 100 m grid of 4 x 4 cells, 2 km out, moved between these heights (in
# turn, 1, 2, 3, 0, 1, ...; it is built at the first).
ORIGIN = np.array([2000.0, -1500.0, 5.0])
SIZE, CELLS = 100.0, 4
HEIGHTS = [10.0, 20.0, 30.0, 40.0]
# Beside it, a static triangle, near enough to the query point for the
# default edge structure to answer when the grid has no edges.
STATIC = ORIGIN + np.array([[150.0, 0, 0], [350.0, 0, 0], [150.0, 200.0, 0]])
QUERY_POINT = ORIGIN + np.array([37.5, 12.5, 70.0])
RAYS = 1000
QUERIES = 200
QUERY_THREADS = 7


def grid():
    """Vertices (x, y at height 0) and faces of the grid."""
    s = np.linspace(0.0, SIZE, CELLS + 1)
    x, y = np.meshgrid(s, s, indexing="ij")
    verts = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], -1) + ORIGIN
    ij = np.arange((CELLS + 1) ** 2).reshape(CELLS + 1, CELLS + 1)
    a, b, c, d = ij[:-1, :-1].ravel(), ij[1:, :-1].ravel(), ij[1:, 1:].ravel(), ij[:-1, 1:].ravel()
    faces = np.concatenate([np.stack([a, b, c], -1), np.stack([a, c, d], -1)])
    return verts, faces


def rays(seed=7):
    """Origins 50 m under the grid, tilted directions (d.z = 1) that meet it inside."""
    rng = np.random.default_rng(seed)
    o = np.stack([rng.uniform(20, 80, RAYS), rng.uniform(20, 80, RAYS), np.full(RAYS, -50.0)], -1) + ORIGIN * [1, 1, 0]
    d = np.stack([rng.uniform(-0.1, 0.1, RAYS), rng.uniform(-0.1, 0.1, RAYS), np.ones(RAYS)], -1)
    return o, d


def ray_distances(o, d, height):
    """Float64 distances (in lengths of d) to the grid's plane at `height`."""
    return (ORIGIN[2] + height - o[:, 2]) / d[:, 2]


def distance_tolerance(t, d):
    """The rounding docs/accuracy.md gives Embree's distances, with room (8
    float32 steps of the larger of the distance and the hit's distance from
    its triangle's first corner, at most a cell diagonal), over the cosine of
    the angle off the normal; the software backend's is smaller."""
    length = np.linalg.norm(d, axis=1)
    return EMBREE_T_RTOL * (t + SIZE / CELLS * np.sqrt(2) / length) * length / d[:, 2]


def segment_distance(p, a, b):
    """Float64 distance from point p to the segments a-b (rows)."""
    ab = b - a
    s = np.clip(np.einsum("ij,ij->i", p - a, ab) / np.einsum("ij,ij->i", ab, ab), 0.0, 1.0)
    return np.linalg.norm(a + s[:, None] * ab - p, axis=1)


def nearest_edge_distance(layout, height):
    """Float64 distance from the query point to the nearest edge the layout's
    scene holds with the grid at `height` (brute force over every edge)."""
    verts, faces = STATIC, np.array([[0, 1, 2]])
    if layout == "software edges":  # else the moving grid has none
        g, f = grid()
        verts, faces = np.r_[verts, g + [0, 0, height]], np.r_[faces, f + 3]
    a = verts[faces].reshape(-1, 3)
    b = verts[np.roll(faces, -1, axis=1)].reshape(-1, 3)
    return segment_distance(QUERY_POINT, a, b).min()


def edge_tolerance():
    """16 float32 steps of the largest coordinate, for what is worked out
    from coordinates rounded to float32 there (hit points, edge distances)."""
    return 16 * 2.0 ** -23 * np.abs(np.r_[QUERY_POINT, ORIGIN + [SIZE, SIZE, max(HEIGHTS)]]).max()


def which_heights(values, references, tolerance):
    """Indices of the references every value matches."""
    return [k for k, ref in enumerate(references) if np.all(np.abs(np.asarray(values, np.float64) - ref) <= tolerance)]


# ------------------------------------------------------------ in the child

def make_scene(trace, layout):
    import importlib

    import zarn
    ad = importlib.import_module(zarn._target.AD_ARRAY_MODULE)
    verts, faces = grid()
    scene = zarn.Scene("drjit" if layout == "software edges" else "auto", trace)
    scene.add_mesh(zarn.Mesh(ad.Array3f(*STATIC.T), ad.Array3i([0], [1], [2])), False)
    mover = zarn.Mesh(ad.Array3f(*(verts + [0, 0, HEIGHTS[0]]).T), ad.Array3i(*faces.T))
    if layout == "edgeless mover":
        mover.edges_enabled = False
    scene.add_mesh(mover, True)
    scene.build()
    return scene, 1


def threaded_run(trace, layout):
    """Seven query threads and one mover on one scene; prints a report."""
    import importlib

    import zarn
    jit = importlib.import_module(zarn._target.ARRAY_MODULE)
    ad = importlib.import_module(zarn._target.AD_ARRAY_MODULE)

    scene, mover_id = make_scene(trace, layout)
    verts, _ = grid()
    o, d = rays()
    ray = zarn.Ray(jit.Array3f(*o.T), jit.Array3f(*d.T))
    point = jit.Array3f(*QUERY_POINT.tolist())
    t_refs = [ray_distances(o, d, h) for h in HEIGHTS]
    t_tol = distance_tolerance(t_refs[-1], d)
    z_refs = [ORIGIN[2] + h for h in HEIGHTS]
    e_refs = [nearest_edge_distance(layout, h) for h in HEIGHTS]
    z_tol = e_tol = edge_tolerance()

    lock = threading.Lock()
    # The mover's last position synced, and the one it is on its way to.
    state = {"next": 0, "synced": 0, "moving_to": 0, "done": False}
    report = {"answered": 0, "refused": 0, "moves": 0, "wrong": [], "errors": []}
    kept = []          # (result, positions it may show), evaluated after the threads end
    abandoned = []     # never evaluated: the process ends with them

    def count(key):
        with lock:
            report[key] += 1

    def allowed(first, last):
        """The positions a query may show that started after the mover had
        synced position `first` and returned before it went past `last`."""
        return {k % len(HEIGHTS) for k in range(first, last + 1)}

    def judge(kind, values, positions):
        """Records as wrong arrays (`kind` names their references) that agree
        on none of the positions the query may show."""
        got = set(positions)
        for k, v in zip(kind, values):
            refs, tol = {"t": (t_refs, t_tol), "z": (z_refs, z_tol), "edge": (e_refs, e_tol)}[k]
            got &= set(which_heights(v, refs, tol))
        if not got:
            report["wrong"].append([kind, sorted(positions)] + [[float(np.min(v)), float(np.max(v))] for v in values])

    def judge_hit(hit, positions):
        # The distance and the hit point (gathered from the scene's rows)
        # answer for one position.
        judge(["t", "z"], [hit.t.numpy(), hit.p.z.numpy()], positions)

    ready = threading.Barrier(QUERY_THREADS + 1)
    moved = threading.Event()

    def query_thread():
        # A first answer before the mover starts, which also gives each
        # query thread its Dr.Jit state ahead of the mover's.
        judge_hit(scene.intersect(ray), {0})
        ready.wait()
        moved.wait()
        while True:
            with lock:
                if state["next"] >= QUERIES:
                    return
                i = state["next"]
                state["next"] += 1
            first = state["synced"]
            try:
                if i % 4 == 1:
                    near = scene.nearest_edge(point)
                else:
                    hit = scene.intersect(ray)
            except RuntimeError as e:
                if "pending updates" not in str(e):
                    report["errors"].append(str(e))
                count("refused")
                continue
            positions = allowed(first, state["moving_to"])
            count("answered")
            if i % 4 == 0:
                judge_hit(hit, positions)
            elif i % 4 == 1:
                judge(["edge"], [near.distance.numpy()], positions)
            elif i % 4 == 2:
                kept.append((hit, positions))
            else:
                abandoned.append(hit)

    def mover():
        k = 0
        while not state["done"]:
            k += 1
            state["moving_to"] = k
            h = HEIGHTS[k % len(HEIGHTS)]
            scene.update_mesh_vertices(mover_id, ad.Array3f(*(verts + [0, 0, h]).T))
            scene.sync()
            state["synced"] = k
            report["moves"] += 1
            moved.set()

    threads = [threading.Thread(target=query_thread) for _ in range(QUERY_THREADS)]
    moving = threading.Thread(target=mover)
    for t in threads:
        t.start()
    ready.wait()
    moving.start()
    for t in threads:
        t.join()
    state["done"] = True
    moving.join()
    for hit, positions in kept:
        judge_hit(hit, positions)
    # The scene's rows hold the mesh where the mover left it.
    rows = scene.global_geometry().vertices
    last = np.r_[STATIC, verts + [0, 0, HEIGHTS[report["moves"] % len(HEIGHTS)]]]
    report["rows_off"] = float(np.abs(np.stack([rows[i].numpy() for i in range(3)], -1) - last).max())
    print(json.dumps(report), flush=True)


def failed_sync_on_another_thread(trace):
    """A sync that fails part-way on a thread that then ends; the main thread
    finishes it and queries. Prints a report."""
    import importlib

    import zarn
    from zarn import _testing as hooks
    jit = importlib.import_module(zarn._target.ARRAY_MODULE)
    ad = importlib.import_module(zarn._target.AD_ARRAY_MODULE)

    scene, mover_id = make_scene(trace, "software edges")
    o, d = rays()
    message = []

    def move():
        m = np.eye(4, dtype=np.float32)
        m[2, 3] = HEIGHTS[2] - HEIGHTS[0]
        scene.set_mesh_transform(mover_id, ad.Matrix4f(m))
        hooks.scene_set_edge_refit_enabled(scene, False)
        try:
            scene.sync()
        except RuntimeError as e:
            message.append(str(e))

    t = threading.Thread(target=move)
    t.start()
    t.join()
    hooks.scene_set_edge_refit_enabled(scene, True)
    scene.sync()
    hit = scene.intersect(zarn.Ray(jit.Array3f(*o.T), jit.Array3f(*d.T)))
    tol = distance_tolerance(ray_distances(o, d, max(HEIGHTS)), d)
    got = which_heights(hit.t.numpy(), [ray_distances(o, d, h) for h in HEIGHTS], tol)
    near = float(scene.nearest_edge(jit.Array3f(*QUERY_POINT.tolist())).distance.numpy()[0])
    print(json.dumps({"message": message, "heights": got, "nearest": near}), flush=True)


# ------------------------------------------------------------ the tests

LAYOUTS = ["software edges", "edgeless mover"]
RUNS = 4


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("trace", TRACE_BACKENDS)
def test_queries_from_threads_while_one_thread_moves_the_mesh(trace, layout):
    for run in range(RUNS):
        code, report, err = run_child("threaded_run", trace, layout)
        assert code == 0 and report is not None, f"run {run} ended with {code}: {err}"
        assert report["errors"] == [] and report["wrong"] == [] and report["rows_off"] <= edge_tolerance(), report
        assert report["answered"] + report["refused"] == QUERIES, report


@pytest.mark.parametrize("trace", TRACE_BACKENDS)
def test_sync_failing_part_way_on_an_ended_thread_is_finished_by_another(trace, hooks):
    code, report, err = run_child("failed_sync_on_another_thread", trace)
    assert code == 0 and report is not None, f"ended with {code}: {err}"
    assert report["message"] == ["SceneEdge::refit(): BVH was built without dynamic-refit state."]
    assert report["heights"] == [2]
    assert abs(report["nearest"] - nearest_edge_distance("software edges", HEIGHTS[2])) <= edge_tolerance()
