"""The edge structures: the device LBVH build over edges, the collapsed
SceneEdge (build, refit, mask, statistics), treelet restructuring, the edge
settings read from the environment, and the staged OptiX edge structure.
Every tree is checked against references computed here with NumPy."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

BUILD, SYNC = 1, 2  # launch-audit group ids
EDGE_ENV = ("ZARN_EDGE_BVH_REFIT_STRATEGY", "ZARN_EDGE_BVH_POST_BUILD_STRATEGY", "ZARN_EDGE_BVH_BUILD_STREAM_MODE")


# ----------------------------------------------------------------- helpers

def random_edges(n, seed, scale=0.05):
    rng = np.random.default_rng(seed)
    start = rng.random((n, 3), dtype=np.float32)
    edge = ((rng.random((n, 3), dtype=np.float32) - 0.5) * scale).astype(np.float32)
    return start, edge


def edge_boxes(start, edge):
    end = start + edge
    return np.minimum(start, end), np.maximum(start, end)


def area(lo, hi, eps=0.0):
    e = np.maximum(hi - lo, 0).astype(np.float32) + np.float32(eps)
    return 2 * (e[..., 0] * e[..., 1] + e[..., 1] * e[..., 2] + e[..., 2] * e[..., 0])


def check_binary_tree(d, start, edge):
    """The binary LBVH of the device build: layout, boxes, one leaf per edge."""
    n = len(start)
    m = 2 * n - 1
    lo, hi = edge_boxes(start, edge)
    np.testing.assert_array_equal(d["primitive_bbox_min"], lo)
    np.testing.assert_array_equal(d["primitive_bbox_max"], hi)
    left, right, is_leaf, leaf_prim = d["left_child"], d["right_child"], d["is_leaf"], d["leaf_primitive"]
    assert len(left) == m
    np.testing.assert_array_equal(is_leaf, np.r_[np.zeros(n - 1, np.int32), np.ones(n, np.int32)])
    leaves = np.arange(n - 1, m)
    assert (left[leaves] == -1).all() and (right[leaves] == -1).all()
    assert (leaf_prim[: n - 1] == -1).all()
    np.testing.assert_array_equal(np.sort(leaf_prim[leaves]), np.arange(n))
    np.testing.assert_array_equal(d["primitive_leaf_node"][leaf_prim[leaves]], leaves)
    if n > 1:
        children = np.r_[left[: n - 1], right[: n - 1]]
        np.testing.assert_array_equal(np.bincount(children, minlength=m), np.r_[0, np.ones(m - 1, int)])
    # Every node reachable from the root: a tree, not a forest with cycles.
    seen, stack = set(), [0]
    while stack:
        k = stack.pop()
        seen.add(k)
        if not is_leaf[k]:
            stack += [left[k], right[k]]
    assert len(seen) == m
    bmin, bmax = d["node_bbox_min"], d["node_bbox_max"]
    np.testing.assert_array_equal(bmin[leaves], lo[leaf_prim[leaves]])
    np.testing.assert_array_equal(bmax[leaves], hi[leaf_prim[leaves]])
    internal = np.arange(n - 1)
    np.testing.assert_array_equal(bmin[internal], np.minimum(bmin[left[internal]], bmin[right[internal]]))
    np.testing.assert_array_equal(bmax[internal], np.maximum(bmax[left[internal]], bmax[right[internal]]))


def binary_cost(d, eps):
    return float(np.sum(area(d["node_bbox_min"], d["node_bbox_max"], eps).astype(np.float64)))


def collapsed_reference(a):
    """Leaf ranges, heights, per-node edge lists of a collapsed SceneEdge."""
    left, right, plist = a["left_child"], a["right_child"], a["edge_primitive_list"]
    nodes = len(left)
    height = np.zeros(nodes, int)
    members = [None] * nodes
    for k in range(nodes - 1, -1, -1):  # pre-order: children after parents
        if left[k] < 0:
            first = ~left[k]
            members[k] = plist[first:first + right[k]]
        else:
            assert left[k] > k and right[k] > k
            height[k] = 1 + max(height[left[k]], height[right[k]])
            members[k] = np.r_[members[left[k]], members[right[k]]]
    return height, members


def check_scene_edge(a, start, edge, dynamic=True):
    n = len(start)
    lo, hi = edge_boxes(start, edge)
    left, right, plist, leaf_nodes = a["left_child"], a["right_child"], a["edge_primitive_list"], a["leaf_nodes"]
    nodes = a["node_count"]
    assert len(left) == nodes and a["primitive_count"] == n
    np.testing.assert_array_equal(leaf_nodes, np.nonzero(left < 0)[0])
    counts = right[leaf_nodes]
    assert ((counts >= 1) & (counts <= 4)).all()
    firsts = ~left[leaf_nodes]
    np.testing.assert_array_equal(firsts, np.r_[0, np.cumsum(counts)[:-1]])
    assert counts.sum() == n
    np.testing.assert_array_equal(np.sort(plist), np.arange(n))
    height, members = collapsed_reference(a)
    assert height[0] + 1 <= 64
    for k in range(nodes):
        np.testing.assert_array_equal(a["node_bbox_min"][k], lo[members[k]].min(axis=0))
        np.testing.assert_array_equal(a["node_bbox_max"][k], hi[members[k]].max(axis=0))
    np.testing.assert_array_equal(a["node_full_count"], [len(x) for x in members])
    levels = [np.nonzero((height == h) & (left >= 0))[0] for h in range(1, height[0] + 1)]
    levels = [x for x in levels if len(x)]
    assert len(a["level_nodes"]) == len(levels)
    for got, want in zip(a["level_nodes"], levels):
        np.testing.assert_array_equal(got, want)
    assert a["level_node_total"] == int((left >= 0).sum())
    if dynamic:
        parent = a["node_parent"]
        assert parent[0] == -1
        internal = np.nonzero(left >= 0)[0]
        np.testing.assert_array_equal(parent[left[internal]], internal)
        np.testing.assert_array_equal(parent[right[internal]], internal)
        for leaf in leaf_nodes:
            assert (a["primitive_leaf_node"][members[leaf]] == leaf).all()
        np.testing.assert_array_equal(a["primitive_bbox_min"], lo)
        np.testing.assert_array_equal(a["primitive_bbox_max"], hi)


def check_boxes_over_topology(a, start, edge):
    """Node boxes equal the unions of the given edge boxes over the fixed tree."""
    lo, hi = edge_boxes(start, edge)
    _, members = collapsed_reference(a)
    want_lo = np.array([lo[x].min(axis=0) for x in members])
    want_hi = np.array([hi[x].max(axis=0) for x in members])
    np.testing.assert_array_equal(a["node_bbox_min"], want_lo)
    np.testing.assert_array_equal(a["node_bbox_max"], want_hi)
    np.testing.assert_array_equal(a["edge_start"], start)
    np.testing.assert_array_equal(a["edge_vector"], edge)


def stats_reference(a, n):
    left, right = a["left_child"], a["right_child"]
    lo, hi = a["node_bbox_min"], a["node_bbox_max"]
    height, _ = collapsed_reference(a)
    internal = np.nonzero(left >= 0)[0]
    leaves = np.nonzero(left < 0)[0]
    sizes = right[leaves]
    hist = np.bincount(sizes, minlength=5)
    overlap = np.minimum(hi[left[internal]], hi[right[internal]]) - np.maximum(lo[left[internal]], lo[right[internal]])
    positive = (overlap > 0).all(axis=1)
    o = overlap[positive]
    overlap_sum = float(np.sum((2 * (o[:, 0] * o[:, 1] + o[:, 1] * o[:, 2] + o[:, 2] * o[:, 0])).astype(np.float64)))
    internal_sum = float(np.sum(area(lo[internal], hi[internal]).astype(np.float64)))
    return dict(
        primitive_count=n, node_count=len(left), internal_node_count=len(internal), leaf_node_count=len(leaves),
        max_height=int(height[0]), refit_level_count=len(a["level_nodes"]), min_leaf_size=int(sizes.min()),
        max_leaf_size=int(sizes.max()), avg_leaf_size=sizes.sum() / len(leaves),
        root_surface_area=float(area(lo[0], hi[0])), internal_surface_area_sum=internal_sum,
        sibling_overlap_surface_area_sum=overlap_sum,
        sibling_overlap_surface_area_avg=overlap_sum / len(internal) if len(internal) else 0.0,
        normalized_sibling_overlap=overlap_sum / internal_sum if internal_sum > 0 else 0.0,
        leaf_size_histogram=list(hist))


PRELUDE = """
import os, pickle, sys
import numpy as np
import zarn
from zarn import _C as C, _testing as h
sys.path.insert(0, {testdir!r})
from test_edge_bvh import random_edges
result = {{}}
"""


def run_isolated(tmp_path, body, **env_values):
    """Runs `body` in a fresh interpreter (the edge settings are read once per
    process) with the given edge settings; returns its `result` dict."""
    env = {k: v for k, v in os.environ.items() if k not in EDGE_ENV}
    env.update(env_values)
    out = tmp_path / f"result_{abs(hash(body + repr(env_values)))}.pkl"
    script = PRELUDE.format(testdir=os.path.dirname(__file__)) + textwrap.dedent(body) + \
        f"\npickle.dump(result, open({str(out)!r}, 'wb'))\n"
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return pickle.loads(out.read_bytes())


def kernel_labels(group):
    return {k["label"]: k["launches"] for k in group["kernels"]}


# ----------------------------------------------------------------- device LBVH build

def test_lbvh_single_edge_is_one_leaf(hooks):
    s = np.array([[1, 2, 3]], np.float32)
    v = np.array([[-1, 0.5, 0]], np.float32)
    d = hooks.build_edge_lbvh(s, v)
    for key, want in [("is_leaf", [1]), ("left_child", [-1]), ("right_child", [-1]), ("leaf_primitive", [0]),
                      ("primitive_leaf_node", [0])]:
        np.testing.assert_array_equal(d[key], want)
    np.testing.assert_array_equal(d["node_bbox_min"], [[0, 2, 3]])
    np.testing.assert_array_equal(d["node_bbox_max"], [[1, 2.5, 3]])


@pytest.mark.parametrize("rows,count", [(0, None), (3, 0), (3, -2)])
def test_lbvh_without_primitives_raises(hooks, audit, rows, count):
    s, v = random_edges(rows, 0)
    with pytest.raises(RuntimeError) as e:
        hooks.in_audit_group(BUILD, lambda: hooks.build_edge_lbvh(s, v, count))
    assert str(e.value) == "build_edge_lbvh_gpu(): primitive_count must be positive."
    assert audit()["build"]["cuda_kernel_launches"] == 0


@pytest.mark.parametrize("n,seed,kind", [
    (2, 1, "random"), (3, 2, "random"), (17, 3, "random"), (1000, 4, "random"),
    (64, 5, "one_point"),     # every Morton code equal: ties broken by edge id
    (200, 6, "zero_length"),  # boxes without extent
    (300, 7, "planar"),       # a flat scene: one extent 0
])
def test_lbvh_random_sets_hold_the_invariants(hooks, n, seed, kind):
    s, v = random_edges(n, seed)
    if kind == "one_point":
        s[:] = s[0]
        v[:] = 0
    elif kind == "zero_length":
        v[:] = 0
    elif kind == "planar":
        s[:, 2] = 0.25
        v[:, 2] = 0
    check_binary_tree(hooks.build_edge_lbvh(s, v), s, v)


def test_lbvh_build_audit(hooks, audit):
    s, v = random_edges(500, 11)
    hooks.in_audit_group(BUILD, lambda: hooks.build_edge_lbvh(s, v))
    g = audit()["build"]
    assert kernel_labels(g) == {"compute_primitive_bounds_kernel": 1, "init_sequence_kernel": 1,
                                "compute_morton_codes_kernel": 1, "build_radix_tree_kernel": 1,
                                "finalize_leaves_and_bounds_kernel": 1}
    counts = {k: g[k] for k in ("cub_reduce", "cub_sort", "cuda_memcpy_async", "cuda_memset_async",
                                "cuda_stream_synchronize", "cuda_event_record", "cuda_stream_wait_event")}
    # Default stream mode: overlap (one event recorded and waited on).
    assert counts == {"cub_reduce": 2, "cub_sort": 2, "cuda_memcpy_async": 1, "cuda_memset_async": 7,
                      "cuda_stream_synchronize": 2, "cuda_event_record": 1, "cuda_stream_wait_event": 1}


BUILD_BOTH_SIZES = """
out = {}
for n in (65535, 65536):
    s, v = random_edges(n, 21)
    C.native_launch_audit_clear()
    d = h.in_audit_group(1, lambda: h.build_edge_lbvh(s, v))
    d["kernels"] = {k["label"]: k["launches"] for k in C.native_launch_audit()["build"]["kernels"]}
    d["memcpy"] = C.native_launch_audit()["build"]["cuda_memcpy"]
    out[n] = d
result["trees"] = out
result["strategy"] = h.edge_bvh_post_build_strategy()
"""


@pytest.fixture(scope="module")
def treelet_builds(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("treelets")
    none = run_isolated(tmp, BUILD_BOTH_SIZES, ZARN_EDGE_BVH_POST_BUILD_STRATEGY="None")
    treelet = run_isolated(tmp, BUILD_BOTH_SIZES, ZARN_EDGE_BVH_POST_BUILD_STRATEGY="GPU-Treelet")
    return none, treelet


def test_treelet_restructuring_keeps_edges_and_lowers_cost(treelet_builds):
    none, treelet = treelet_builds
    assert none["strategy"] == 0 and treelet["strategy"] == 1
    s, v = random_edges(65536, 21)
    before, after = none["trees"][65536], treelet["trees"][65536]
    assert "optimize_selected_treelets_kernel" not in before["kernels"]
    assert after["kernels"]["optimize_selected_treelets_kernel"] >= 1
    assert after["memcpy"] == 3  # two topology downloads, one schedule upload
    check_binary_tree(after, s, v)
    lo, hi = edge_boxes(s, v)
    extent = (hi.max(axis=0) - lo.min(axis=0)).max()
    eps = max(1e-4 * extent, 1e-6)
    assert binary_cost(after, eps) < binary_cost(before, eps)
    # Leaves keep their places; only internal wiring changes.
    np.testing.assert_array_equal(after["leaf_primitive"][65535:], before["leaf_primitive"][65535:])


def test_treelet_restructuring_needs_enough_edges(treelet_builds):
    none, treelet = treelet_builds
    a, b = none["trees"][65535], treelet["trees"][65535]
    assert "optimize_selected_treelets_kernel" not in b["kernels"]
    for key in ("left_child", "right_child", "leaf_primitive", "node_bbox_min", "node_bbox_max"):
        np.testing.assert_array_equal(a[key], b[key])


STREAM_MODE_BUILD = """
s, v = random_edges(3000, 31)
C.native_launch_audit_clear()
result["tree"] = h.in_audit_group(1, lambda: h.build_edge_lbvh(s, v))
g = C.native_launch_audit()["build"]
result["events"] = (g["cuda_event_record"], g["cuda_stream_wait_event"])
result["mode"] = h.edge_bvh_build_stream_mode()
"""


def test_stream_modes_give_the_same_tree(tmp_path):
    serial = run_isolated(tmp_path, STREAM_MODE_BUILD, ZARN_EDGE_BVH_BUILD_STREAM_MODE="Serial")
    overlap = run_isolated(tmp_path, STREAM_MODE_BUILD, ZARN_EDGE_BVH_BUILD_STREAM_MODE="overlap")
    assert (serial["mode"], overlap["mode"]) == (0, 1)
    assert serial["events"] == (0, 0) and overlap["events"] == (1, 1)
    for key, value in serial["tree"].items():
        np.testing.assert_array_equal(value, overlap["tree"][key])


@pytest.mark.parametrize("name,bad,good,message", [
    ("ZARN_EDGE_BVH_POST_BUILD_STRATEGY", "treelets", "none",
     "build_edge_lbvh_gpu(): Invalid ZARN_EDGE_BVH_POST_BUILD_STRATEGY. Expected one of: none, gpu_treelet."),
    ("ZARN_EDGE_BVH_BUILD_STREAM_MODE", "parallel", "SERIAL",
     "build_edge_lbvh_gpu(): Invalid ZARN_EDGE_BVH_BUILD_STREAM_MODE. Expected one of: serial, overlap."),
])
def test_invalid_build_setting_is_prefixed_and_read_again(tmp_path, name, bad, good, message):
    body = f"""
    s, v = random_edges(40, 3)
    try:
        h.build_edge_lbvh(s, v)
    except RuntimeError as e:
        result["error"] = str(e)
    os.environ[{name!r}] = {good!r}
    result["tree"] = h.build_edge_lbvh(s, v)
    """
    r = run_isolated(tmp_path, body, **{name: bad})
    assert r["error"] == message
    s, v = random_edges(40, 3)
    check_binary_tree(r["tree"], s, v)


# ----------------------------------------------------------------- SceneEdge build

def build_scene_edge(hooks, s, v, mask=None, dynamic=True):
    e = hooks.SceneEdge()
    e.build(s, v, np.ones(len(s), bool) if mask is None else mask, dynamic)
    return e


def test_scene_edge_without_edges(hooks):
    none = np.zeros((0, 3), np.float32)
    e = build_scene_edge(hooks, none, none)
    a = e.arrays()
    assert (a["built"], a["primitive_count"], a["node_count"], a["all_active"], a["active_count"]) == \
        (True, 0, 0, True, 0)
    assert a["level_nodes"] == []
    for key in ("left_child", "right_child", "edge_primitive_list", "leaf_nodes", "node_bbox_min", "primitive_mask",
                "node_active_count", "node_full_count", "node_parent"):
        assert len(a[key]) == 0, key
    st = e.stats()
    assert st["leaf_size_histogram"] == [0] * 5
    assert all(st[k] == 0 for k in st if k != "leaf_size_histogram")
    e.refit(none, none, [(0, 0)])  # nothing to refit


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_scene_edge_small_sets_are_one_leaf(hooks, n):
    s, v = random_edges(n, 40 + n)
    a = build_scene_edge(hooks, s, v).arrays()
    assert a["node_count"] == 1
    np.testing.assert_array_equal(a["left_child"], [-1])
    np.testing.assert_array_equal(a["right_child"], [n])
    np.testing.assert_array_equal(a["leaf_nodes"], [0])
    np.testing.assert_array_equal(a["node_full_count"], [n])
    assert a["level_nodes"] == [] and a["level_node_total"] == 0
    check_scene_edge(a, s, v)


def test_scene_edge_five_edges_split_at_the_root(hooks):
    s, v = random_edges(5, 50)
    a = build_scene_edge(hooks, s, v).arrays()
    left, right = a["left_child"], a["right_child"]
    assert left[0] >= 0
    for child in (left[0], right[0]):
        assert left[child] < 0  # every child subtree of at most four edges is one leaf
    check_scene_edge(a, s, v)


@pytest.mark.parametrize("n,seed,dynamic", [(37, 1, True), (500, 2, True), (2000, 3, False), (129, 4, True)])
def test_scene_edge_random_sets(hooks, n, seed, dynamic):
    s, v = random_edges(n, seed)
    a = build_scene_edge(hooks, s, v, dynamic=dynamic).arrays()
    assert a["dynamic_refit"] == dynamic
    check_scene_edge(a, s, v, dynamic)
    if not dynamic:
        for key in ("primitive_bbox_min", "primitive_bbox_max", "primitive_leaf_node", "node_parent"):
            assert len(a[key]) == 0, key


def collapse_binary(d, max_leaf=4):
    """The collapsed tree of a binary LBVH, by a plain pre-order walk: every
    binary node of at most `max_leaf` edges one leaf, edges left to right."""
    left, right, is_leaf, prim = d["left_child"], d["right_child"], d["is_leaf"], d["leaf_primitive"]
    order, stack = [], [0]
    while stack:
        k = stack.pop()
        order.append(k)
        if not is_leaf[k]:
            stack += [right[k], left[k]]
    count = np.zeros(len(left), int)
    for k in reversed(order):
        count[k] = 1 if is_leaf[k] else count[left[k]] + count[right[k]]
    out_left, out_right, source, plist = [], [], [], []
    stack = [(0, -1)]
    while stack:
        k, parent = stack.pop()
        idx = len(out_left)
        if parent >= 0:  # the left child comes first, right after its parent
            (out_left if out_left[parent] is None else out_right)[parent] = idx
        source.append(k)
        if not is_leaf[k] and count[k] > max_leaf:
            out_left.append(None)
            out_right.append(None)
            stack += [(right[k], idx), (left[k], idx)]
            continue
        out_left.append(~len(plist))
        out_right.append(int(count[k]))
        walk = [k]
        while walk:
            j = walk.pop()
            if is_leaf[j]:
                plist.append(prim[j])
            else:
                walk += [right[j], left[j]]
    source = np.array(source)
    return dict(left_child=np.array(out_left), right_child=np.array(out_right), edge_primitive_list=np.array(plist),
                node_bbox_min=d["node_bbox_min"][source], node_bbox_max=d["node_bbox_max"][source])


@pytest.mark.parametrize("n,seed", [(3000, 6), (70000, 7)])
def test_scene_edge_is_the_collapsed_binary_tree(hooks, n, seed):
    # 70000 edges take the treelet restructuring before the collapse.
    s, v = random_edges(n, seed)
    want = collapse_binary(hooks.build_edge_lbvh(s, v))
    a = build_scene_edge(hooks, s, v).arrays()
    for key, value in want.items():
        np.testing.assert_array_equal(a[key], value, err_msg=key)
    if n < 10000:
        check_scene_edge(a, s, v)


def test_scene_edge_degenerate_set(hooks):
    s, v = random_edges(100, 5)
    s[:] = s[0]
    v[:] = 0
    check_scene_edge(build_scene_edge(hooks, s, v).arrays(), s, v)


@pytest.mark.parametrize("call,message", [
    (lambda e, s, v, m: e.materialize(), "SceneEdge::materialize(): BVH is not built."),
    (lambda e, s, v, m: e.stats(), "SceneEdge::stats(): BVH is not built."),
    (lambda e, s, v, m: e.set_mask(m), "SceneEdge::set_mask(): BVH is not built."),
    (lambda e, s, v, m: e.update_active_counts_from_mask(m),
     "SceneEdge::update_active_counts_from_mask(): BVH is not built."),
    (lambda e, s, v, m: e.refit(s, v, [(0, 1)]), "SceneEdge::refit(): BVH is not built."),
    (lambda e, s, v, m: e.build(s, v, m[:-1], True), "SceneEdge::build(): mask size must match the edge count."),
])
def test_scene_edge_refuses_before_a_build(hooks, call, message):
    s, v = random_edges(6, 7)
    e = hooks.SceneEdge()
    with pytest.raises(RuntimeError) as err:
        call(e, s, v, np.ones(6, bool))
    assert str(err.value) == message
    assert not e.arrays()["built"]


def test_scene_edge_bad_mask_leaves_a_built_tree_alone(hooks):
    s, v = random_edges(40, 9)
    e = build_scene_edge(hooks, s, v)
    with pytest.raises(RuntimeError, match=r"^SceneEdge::build\(\): mask size must match the edge count\.$"):
        e.build(s[:30], v[:30], np.ones(31, bool), True)
    check_scene_edge(e.arrays(), s, v)


def test_scene_edge_materialize_keeps_values(hooks):
    s, v = random_edges(80, 8)
    e = build_scene_edge(hooks, s, v)
    e.materialize()
    e.materialize()
    check_scene_edge(e.arrays(), s, v)


# ----------------------------------------------------------------- refit

def moved_geometry(s, v, ranges, seed):
    rng = np.random.default_rng(seed)
    s2, v2 = s.copy(), v.copy()
    for first, count in ranges:
        sl = slice(first, first + count)
        s2[sl] += (rng.random((count, 3), dtype=np.float32) - 0.5) * 0.3
        v2[sl] *= np.float32(1.7)
    return s2, v2


def test_refit_static_build_refuses(hooks):
    s, v = random_edges(20, 9)
    e = build_scene_edge(hooks, s, v, dynamic=False)
    with pytest.raises(RuntimeError, match=r"^SceneEdge::refit\(\): BVH was built without dynamic-refit state\.$"):
        e.refit(s, v, [(0, 3)])


def test_refit_auto_small_tree_matches_fresh_boxes(hooks, audit):
    s, v = random_edges(400, 10)
    e = build_scene_edge(hooks, s, v)
    ranges = [(5, 3), (100, 0), (7, 1), (390, 10)]
    s2, v2 = moved_geometry(s, v, ranges, 1)
    hooks.in_audit_group(SYNC, lambda: e.refit(s2, v2, ranges))
    a = e.arrays()
    check_boxes_over_topology(a, s2, v2)
    # The full refit stays inside Dr.Jit: no native kernel.
    assert kernel_labels(audit()["sync"]) == {}
    fresh = build_scene_edge(hooks, s2, v2).arrays()
    np.testing.assert_array_equal(a["node_bbox_min"][0], fresh["node_bbox_min"][0])
    np.testing.assert_array_equal(a["node_bbox_max"][0], fresh["node_bbox_max"][0])


def test_refit_with_no_ranges_does_nothing(hooks):
    s, v = random_edges(50, 12)
    e = build_scene_edge(hooks, s, v)
    s2, v2 = moved_geometry(s, v, [(0, 50)], 2)
    e.refit(s2, v2, [])
    check_boxes_over_topology(e.arrays(), s, v)


STRATEGY_REFIT = """
out = []
for n, ranges in CASES:
    s, v = random_edges(n, 61)
    e = h.SceneEdge()
    e.build(s, v, np.ones(n, bool), True, lazy=True)
    rng = np.random.default_rng(5)
    s2, v2 = s.copy(), v.copy()
    for first, count in ranges:
        s2[first:first + count] += (rng.random((count, 3), dtype=np.float32) - 0.5) * 0.3
        v2[first:first + count] *= np.float32(1.7)
    for repeat in range(2):
        C.native_launch_audit_clear()
        # Pending geometry: the native refit kernels must wait for Dr.Jit's work.
        h.in_audit_group(2, lambda: e.refit(s2, v2, ranges, lazy=True))
        g = C.native_launch_audit()["sync"]
        seen = s2
        s2 = s2.copy(); s2[ranges[0][0]] += np.float32(0.01)  # the second refit moves one edge again
    out.append(dict(n=n, ranges=ranges, arrays=e.arrays(), start=seen, edge=v2,
                    kernels={k["label"]: k["launches"] for k in g["kernels"]}, memset=g["cuda_memset_async"]))
result["cases"] = out
result["strategy"] = h.edge_bvh_refit_strategy()
"""


@pytest.mark.parametrize("value,code", [("full", 1), ("Dirty-Ancestors", 2)])
def test_refit_strategies_give_fresh_boxes(tmp_path, value, code):
    cases = [(300, [(3, 2), (4, 1), (120, 0), (200, 40)]), (3, [(1, 2)]), (1000, [(999, 1)])]
    r = run_isolated(tmp_path, f"CASES = {cases!r}\n" + STRATEGY_REFIT, ZARN_EDGE_BVH_REFIT_STRATEGY=value)
    assert r["strategy"] == code
    for case in r["cases"]:
        check_boxes_over_topology(case["arrays"], case["start"], case["edge"])
        dirty = "mark_dirty_ancestors_kernel" in case["kernels"]
        levels = [x for x in case["arrays"]["level_nodes"] if len(x)]
        assert dirty == (code == 2 and len(levels) > 0)
        if dirty:
            # One clear of the marks, one clear of the counter per level.
            assert case["kernels"]["compact_dirty_level_kernel"] == len(levels)
            assert case["kernels"]["refit_selected_internal_nodes_kernel"] == len(levels)
            assert case["memset"] == 1 + len(levels)


def test_refit_auto_choice(tmp_path):
    cases = [(65536, [(1000, 1024)]), (65536, [(1000, 1025)]), (65535, [(7, 1)])]
    r = run_isolated(tmp_path, f"CASES = {cases!r}\n" + STRATEGY_REFIT, ZARN_EDGE_BVH_POST_BUILD_STRATEGY="none")
    assert r["strategy"] == 0
    took_dirty = ["mark_dirty_ancestors_kernel" in c["kernels"] for c in r["cases"]]
    assert took_dirty == [True, False, False]
    for case in r["cases"]:
        check_boxes_over_topology(case["arrays"], case["start"], case["edge"])


def test_invalid_refit_strategy_is_read_again(tmp_path):
    body = """
    s, v = random_edges(30, 3)
    e = h.SceneEdge()
    e.build(s, v, np.ones(30, bool), True)
    e.refit(s, v, [])  # nothing to process: the setting is not read yet
    try:
        e.refit(s, v, [(0, 2)])
    except RuntimeError as err:
        result["error"] = str(err)
    os.environ["ZARN_EDGE_BVH_REFIT_STRATEGY"] = "FULL"
    e.refit(s, v, [(0, 2)])
    result["strategy"] = h.edge_bvh_refit_strategy()
    """
    r = run_isolated(tmp_path, body, ZARN_EDGE_BVH_REFIT_STRATEGY="sometimes")
    assert r["error"] == "Invalid ZARN_EDGE_BVH_REFIT_STRATEGY. Expected one of: auto, full, dirty_ancestors."
    assert r["strategy"] == 1


# ----------------------------------------------------------------- mask

def active_reference(a, mask):
    _, members = collapsed_reference(a)
    return np.array([int(mask[x].sum()) for x in members])


def test_mask_sets_active_counts_per_node(hooks):
    s, v = random_edges(300, 13)
    rng = np.random.default_rng(3)
    mask = rng.random(300) < 0.6
    e = build_scene_edge(hooks, s, v, mask=mask)
    a = e.arrays()
    np.testing.assert_array_equal(a["primitive_mask"], mask.astype(np.int32))
    np.testing.assert_array_equal(a["node_active_count"], active_reference(a, mask))
    assert a["active_count"] == mask.sum() and not a["all_active"]
    # A mask with a single hidden edge lowers exactly that edge's ancestors.
    one = np.ones(300, bool)
    one[123] = False
    e.set_mask(one)
    b = e.arrays()
    np.testing.assert_array_equal(b["node_active_count"], active_reference(b, one))
    # A refit keeps the mask and the counts.
    e.refit(s, v, [(0, 10)])
    np.testing.assert_array_equal(e.arrays()["node_active_count"], b["node_active_count"])


@pytest.mark.parametrize("fill", [True, False])
def test_uniform_masks(hooks, fill):
    s, v = random_edges(64, 14)
    e = build_scene_edge(hooks, s, v)
    e.set_mask(np.zeros(64, bool))
    e.set_mask(np.full(64, fill))
    a = e.arrays()
    assert a["all_active"] == fill
    assert a["active_count"] == (64 if fill else 0)
    assert a["active_counts_are_full_counts"] == fill
    np.testing.assert_array_equal(a["node_active_count"], a["node_full_count"] if fill else 0)


@pytest.mark.parametrize("method,message", [
    ("set_mask", "SceneEdge::set_mask(): mask size must match the BVH edge count."),
    ("update_active_counts_from_mask",
     "SceneEdge::update_active_counts_from_mask(): mask size must match the BVH edge count."),
])
def test_mask_size_must_match(hooks, method, message):
    s, v = random_edges(10, 15)
    e = build_scene_edge(hooks, s, v)
    with pytest.raises(RuntimeError) as err:
        getattr(e, method)(np.ones(11, bool))
    assert str(err.value) == message


# ----------------------------------------------------------------- statistics

@pytest.mark.parametrize("n,seed", [(1, 1), (3, 2), (5, 3), (250, 4), (2000, 5)])
def test_stats_match_a_count(hooks, n, seed):
    s, v = random_edges(n, seed)
    e = build_scene_edge(hooks, s, v)
    st, want = e.stats(), stats_reference(e.arrays(), n)
    assert st["leaf_size_histogram"] == want.pop("leaf_size_histogram")
    for key, value in want.items():
        assert st[key] == pytest.approx(value, rel=1e-6, abs=0), key
        assert np.isfinite(st[key])


def test_stats_single_leaf_of_three(hooks):
    s, v = random_edges(3, 16)
    st = build_scene_edge(hooks, s, v).stats()
    assert (st["node_count"], st["internal_node_count"], st["leaf_node_count"], st["max_height"],
            st["refit_level_count"], st["min_leaf_size"], st["max_leaf_size"]) == (1, 0, 1, 0, 0, 3, 3)
    assert st["avg_leaf_size"] == 3.0
    # No internal node: the overlap ratios have zero denominators and stay 0.
    assert st["sibling_overlap_surface_area_avg"] == 0.0 and st["normalized_sibling_overlap"] == 0.0
    assert st["leaf_size_histogram"] == [0, 0, 0, 1, 0]


def test_stats_flat_internal_boxes_report_zero(hooks):
    # Every edge in one point: internal boxes without area.
    s = np.zeros((12, 3), np.float32)
    v = np.zeros((12, 3), np.float32)
    st = build_scene_edge(hooks, s, v).stats()
    assert st["internal_surface_area_sum"] == 0.0
    assert st["normalized_sibling_overlap"] == 0.0


# ----------------------------------------------------------------- native refit entry checks

@pytest.mark.parametrize("function,null,count,second,message", [
    ("mark", "", -1, 0, "mark_edge_bvh_dirty_ancestors_gpu(): node_count must be non-negative."),
    ("mark", "", 4, -1, "mark_edge_bvh_dirty_ancestors_gpu(): leaf_count must be non-negative."),
    ("mark", "node_parent", 4, 1, "mark_edge_bvh_dirty_ancestors_gpu(): node_parent pointer is null."),
    ("mark", "marks", 4, 1, "mark_edge_bvh_dirty_ancestors_gpu(): output mark pointer is null."),
    ("mark", "leaf_nodes", 4, 1, "mark_edge_bvh_dirty_ancestors_gpu(): leaf_nodes pointer is null."),
    ("compact", "", -1, 0, "compact_and_refit_edge_bvh_level_gpu(): level_count must be non-negative."),
    ("compact", "level_nodes", 2, 0, "compact_and_refit_edge_bvh_level_gpu(): level_nodes pointer is null."),
    ("compact", "dirty_marks", 2, 0, "compact_and_refit_edge_bvh_level_gpu(): dirty_marks pointer is null."),
    ("compact", "node_bbox_max_z", 2, 0,
     "compact_and_refit_edge_bvh_level_gpu(): node_bbox_max_z pointer is null."),
    ("compact", "dirty_marks", 0, 0, ""),  # nothing to do: no check of the pointers
    ("aabb", "", -1, 0, "compute_edge_optix_aabbs_gpu(): primitive_count must be non-negative."),
    ("aabb", "start_y", 2, 0, "compute_edge_optix_aabbs_gpu(): edge start pointer is null."),
    ("aabb", "vector_x", 2, 0, "compute_edge_optix_aabbs_gpu(): edge vector pointer is null."),
    ("aabb", "output", 2, 0, "compute_edge_optix_aabbs_gpu(): output pointer is null."),
])
def test_native_entry_checks(hooks, function, null, count, second, message):
    assert hooks.edge_entry_check(function, null, count, second) == message


# ----------------------------------------------------------------- staged OptiX structure

def two_edges(length, far=(6.0, 8.0, 0.0)):
    s = np.array([[0, 0, 0], far], np.float32)
    v = np.array([[length, 0, 0], [0, 0, 0]], np.float32)
    return s, v


@pytest.mark.parametrize("s,v,radii", [
    (*two_edges(0.5), [2.0, 10.0]),                   # L = 10, g = 0.5
    (*two_edges(1e-4), [0.004, 0.034, 10.0001]),      # edges far smaller than the scene
    (np.full((4, 3), 0.3, np.float32), np.zeros((4, 3), np.float32), [1e-5, 0.001]),  # one spot
    (np.zeros((1, 3), np.float32), np.array([[1, 0, 0]], np.float32), [1.0]),  # one unit edge
    # Nine unit edges and one 40 long (L = 41): a first stage from the median edge, 4.
    (np.array([(0, y, 0) for y in range(10)], np.float32),
     np.array([(1, 0, 0)] * 9 + [(40, 0, 0)], np.float32), [4.0, 41.0]),
])
def test_optix_stage_radii(hooks, s, v, radii):
    o = hooks.SceneEdgeOptix()
    o.build(s, v, np.ones(len(s), bool))
    assert o.stage_radii == pytest.approx(radii, rel=1e-5)
    stages = o.stages()
    assert [st["radius"] for st in stages] == o.stage_radii
    lo, hi = edge_boxes(s, v)
    for st in stages:
        r = np.float32(st["radius"])
        np.testing.assert_array_equal(st["aabbs"], np.c_[lo - r, hi + r])


def test_optix_without_edges(hooks):
    none = np.zeros((0, 3), np.float32)
    o = hooks.SceneEdgeOptix()
    o.build(none, none, np.zeros(0, bool))
    assert o.built and o.stage_radii == [] and o.stages() == []
    st = o.stats()
    assert st["leaf_size_histogram"] == [0, 0]
    assert all(st[k] == 0 for k in st if k != "leaf_size_histogram")


def test_optix_flat_stats(hooks):
    s, v = random_edges(9, 17)
    o = hooks.SceneEdgeOptix()
    o.build(s, v, np.ones(9, bool))
    st = o.stats()
    assert (st["primitive_count"], st["node_count"], st["internal_node_count"], st["leaf_node_count"],
            st["max_height"], st["min_leaf_size"], st["max_leaf_size"]) == (9, 1, 0, 9, 0, 1, 1)
    assert st["avg_leaf_size"] == 1.0 and st["leaf_size_histogram"] == [0, 9]
    for key in ("root_surface_area", "internal_surface_area_sum", "sibling_overlap_surface_area_sum",
                "sibling_overlap_surface_area_avg", "normalized_sibling_overlap"):
        assert st[key] == 0.0


def test_optix_refit_updates_inside_the_window_and_rebuilds_outside(hooks, audit):
    s, v = random_edges(200, 18)
    o = hooks.SceneEdgeOptix()
    o.build(s, v, np.ones(200, bool))
    first = o.stages()
    assert all(st["builds"] == 1 and st["updates"] == 0 for st in first)
    # A small motion: radii within 1 %.
    s2 = s.copy()
    s2[:10] += np.float32(1e-4)
    hooks.in_audit_group(SYNC, lambda: o.refit(s2, v, [(0, 10)]))
    second = o.stages()
    assert audit()["sync"]["optix_accel_build"] == len(first)
    for a, b in zip(first, second):
        assert b["updates"] == 1 and b["output_buffer"] == a["output_buffer"] and b["handle"] == a["handle"]
    lo, hi = edge_boxes(s2, v)
    for st in second:
        r = np.float32(st["radius"])
        np.testing.assert_array_equal(st["aabbs"], np.c_[lo - r, hi + r])
    # Scaling the scene by 2 moves every radius out of the window: rebuilt.
    o.refit(2 * s2, 2 * v, [(0, 200)])
    third = o.stages()
    assert o.stage_radii == pytest.approx([2 * x["radius"] for x in second], rel=1e-5)
    assert all(st["updates"] == 0 for st in third)


def test_optix_boxes_wait_for_pending_geometry(hooks):
    # Large pending edge arrays: the box kernel runs outside Dr.Jit's queue
    # and must not read them before they are computed.
    s, v = random_edges(100000, 22)
    o = hooks.SceneEdgeOptix()
    o.build(s, v, np.ones(len(s), bool), lazy=True)
    s2 = s.copy()
    s2[::7] += np.float32(1e-5)
    o.refit(s2, v, [(0, len(s))], lazy=True)
    lo, hi = edge_boxes(s2, v)
    for st in o.stages():
        assert st["updates"] == 1
        r = np.float32(st["radius"])
        np.testing.assert_array_equal(st["aabbs"], np.c_[lo - r, hi + r])


def test_optix_refit_with_no_ranges_does_nothing(hooks):
    s, v = random_edges(30, 19)
    o = hooks.SceneEdgeOptix()
    o.build(s, v, np.ones(30, bool))
    before = o.stages()
    o.refit(3 * s, v, [])
    after = o.stages()
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a["aabbs"], b["aabbs"])
        assert b["updates"] == 0


def test_optix_mask_and_refusals(hooks):
    s, v = random_edges(8, 20)
    o = hooks.SceneEdgeOptix()
    for call, message in [(lambda: o.refit(s, v, [(0, 1)]), "SceneEdgeOptix::refit(): GAS is not built."),
                          (lambda: o.set_mask(np.ones(8, bool)), "SceneEdgeOptix::set_mask(): GAS is not built."),
                          (lambda: o.stats(), "SceneEdgeOptix::stats(): GAS is not built."),
                          (lambda: o.build(s, v, np.ones(7, bool)),
                           "SceneEdgeOptix::build(): mask size must match the edge count.")]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == message
    assert not o.built
    mask = np.arange(8) % 3 == 0
    o.build(s, v, mask)
    assert o.mask == list(mask)
    with pytest.raises(RuntimeError, match=r"^SceneEdgeOptix::set_mask\(\): mask size must match the edge count\.$"):
        o.set_mask(np.ones(9, bool))
    assert o.mask == list(mask)
    o.set_mask(~mask)
    assert o.mask == list(~mask)
