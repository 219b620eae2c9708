"""The BVH kernels whose threads hand work to one another inside one launch:
the bottom-up box merge of the LBVH build (a counter per internal node, the
second child to arrive goes on), and the dirty-ancestor refit (marks set by
many climbing threads, dirty nodes gathered through one shared counter).

On the cpu target a launch runs its blocks of 256 threads in parallel, so
sets of many blocks put these counters under real contention. A lost update
leaves a node box unwritten or a dirty node unrefitted; every box is checked
against a NumPy reference built bottom-up over the tree the device returned.
Each repetition takes a new set: a fresh buffer may be a recycled one still
holding the previous (equal) tree, which would hide a node never written.

Two arrivals at one counter meet only when sibling subtrees finish at nearly
the same moment, which a Morton-ordered tree rarely arranges: its siblings
mostly lie in one block, run by one thread. The "spread" tree below makes
leaf k the sibling of leaf k + n/2 (and so on up). The pool splits a launch's
blocks in halves, so blocks b and b + grid/2 tend to start together on two
threads, which then climb in step and keep arriving at the same counters."""

import numpy as np
import pytest


def random_edges(rng, n, scale=0.05):
    start = rng.random((n, 3), dtype=np.float32)
    edge = ((rng.random((n, 3), dtype=np.float32) - 0.5) * scale).astype(np.float32)
    return start, edge


def random_soup(rng, n, size=0.02):
    p0 = rng.random((n, 3), dtype=np.float32)
    e1 = ((rng.random((n, 3), dtype=np.float32) - 0.5) * size).astype(np.float32)
    e2 = ((rng.random((n, 3), dtype=np.float32) - 0.5) * size).astype(np.float32)
    return p0, e1, e2


def edge_boxes(start, edge):
    end = start + edge
    return np.minimum(start, end), np.maximum(start, end)


def triangle_boxes(p0, e1, e2):
    pts = np.stack([p0, p0 + e1, p0 + e2])
    return pts.min(axis=0), pts.max(axis=0)


def parents_and_depths(left, right, n):
    """Parent links and root distances of the binary LBVH layout (internal
    nodes 0 .. n - 2, leaves after them); asserts that it is one tree."""
    m = 2 * n - 1
    parent = np.full(m, -1, np.int64)
    depth = np.full(m, -1, np.int64)
    depth[0] = 0
    frontier, d = np.array([0]), 0
    while frontier.size:
        inner = frontier[frontier < n - 1]
        kids = np.r_[left[inner], right[inner]]
        assert (depth[kids] == -1).all(), "a node is reached twice"
        d += 1
        depth[kids] = d
        parent[left[inner]] = inner
        parent[right[inner]] = inner
        frontier = kids
    assert (depth >= 0).all(), "a node is not reached from the root"
    return parent, depth


def reference_boxes(left, right, leaf_primitive, lo, hi):
    """Node boxes of the given topology, computed deepest level first."""
    n = len(lo)
    m = 2 * n - 1
    _, depth = parents_and_depths(left, right, n)
    leaves = np.arange(n - 1, m)
    np.testing.assert_array_equal(np.sort(leaf_primitive[leaves]), np.arange(n))
    bmin, bmax = np.empty((m, 3), np.float32), np.empty((m, 3), np.float32)
    bmin[leaves], bmax[leaves] = lo[leaf_primitive[leaves]], hi[leaf_primitive[leaves]]
    internal = depth[: n - 1]
    for d in range(int(internal.max()) if n > 1 else -1, -1, -1):
        nodes = np.flatnonzero(internal == d)
        bmin[nodes] = np.minimum(bmin[left[nodes]], bmin[right[nodes]])
        bmax[nodes] = np.maximum(bmax[left[nodes]], bmax[right[nodes]])
    return bmin, bmax


def reference_marks(parent, starts):
    """The start nodes and every ancestor of theirs."""
    marks = np.zeros(len(parent), np.int32)
    node = np.unique(starts)
    while node.size:
        marks[node] = 1
        node = np.unique(parent[node])
        node = node[node >= 0]
    return marks


def spread_tree(levels):
    """A perfect binary tree over n = 2**levels leaves in the LBVH layout whose
    sibling leaves are k and k + n/2 (leaf order bit-reversed): the two
    children of a node lie in far-apart blocks."""
    n = 1 << levels
    m = 2 * n - 1
    slot = np.arange(n)
    reversed_slot = np.zeros(n, np.int64)
    for b in range(levels):
        reversed_slot |= ((slot >> b) & 1) << (levels - 1 - b)
    heap = np.arange(m)  # heap numbering: children of h are 2h + 1 and 2h + 2
    node = np.where(heap < n - 1, heap, n - 1 + reversed_slot[np.maximum(heap - (n - 1), 0)])
    inner = np.arange(n - 1)
    left, right = np.full(m, -1, np.int32), np.full(m, -1, np.int32)
    left[inner], right[inner] = node[2 * inner + 1], node[2 * inner + 2]
    return n, left, right


# ----------------------------------------------------------------- bottom-up merge of the build

def build_edges(hooks, rng, n):
    s, v = random_edges(rng, n)
    d = hooks.build_edge_lbvh(s, v)
    return d, edge_boxes(s, v), ("node_bbox_min", "node_bbox_max")


def build_triangles(hooks, rng, n):
    p0, e1, e2 = random_soup(rng, n)
    d = hooks.TriangleBvh(p0, e1, e2).binary()
    return d, triangle_boxes(p0, e1, e2), ("node_min", "node_max")


@pytest.mark.parametrize("build,n,repeats", [(build_edges, 60000, 6), (build_triangles, 60000, 4)],
                         ids=["edge", "triangle"])
def test_bottom_up_merge_writes_every_node(hooks, build, n, repeats):
    # Whole builds (235 blocks per launch), a new set each time.
    rng = np.random.default_rng(2024)
    for _ in range(repeats):
        d, (lo, hi), (kmin, kmax) = build(hooks, rng, n)
        want_lo, want_hi = reference_boxes(d["left_child"], d["right_child"], d["leaf_primitive"], lo, hi)
        np.testing.assert_array_equal(d[kmin], want_lo)
        np.testing.assert_array_equal(d[kmax], want_hi)


def test_merge_counters_hand_over_every_node(hooks):
    # A counter that loses an arrival (both children see 0) leaves its node
    # and all the ancestors above it unwritten (NaN here), and stays at 1.
    n, left, right = spread_tree(15)  # 128 blocks of 256 leaves
    rng = np.random.default_rng(11)
    for _ in range(60):
        lo = rng.random((n, 3), dtype=np.float32)
        hi = lo + rng.random((n, 3), dtype=np.float32) * np.float32(0.01)
        order = rng.permutation(n).astype(np.int32)
        d = hooks.finalize_lbvh_bounds(left, right, order, lo, hi)
        np.testing.assert_array_equal(d["merge_counters"], np.full(n - 1, 2))
        np.testing.assert_array_equal(d["leaf_primitive"][n - 1:], order)
        np.testing.assert_array_equal(d["primitive_leaf_node"][order], np.arange(n - 1, 2 * n - 1))
        want_lo, want_hi = reference_boxes(left, right, d["leaf_primitive"], lo, hi)
        np.testing.assert_array_equal(d["node_min"], want_lo)
        np.testing.assert_array_equal(d["node_max"], want_hi)


# ----------------------------------------------------------------- dirty-ancestor marking and level refit

@pytest.mark.parametrize("moved", [30000, 700])
def test_dirty_ancestor_refit_under_contention(hooks, moved):
    # Many climbing threads meet in the upper levels; the wide lower levels
    # push many dirty nodes through one compaction counter at once.
    n = 60000
    rng = np.random.default_rng(7 + moved)
    p0, e1, e2 = random_soup(rng, n)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    tree = bvh.binary()
    for _ in range(3):
        idx = np.sort(rng.choice(n, moved, replace=False)).astype(np.int32)
        moved_tris = [x.copy() for x in (p0, e1, e2)]
        for x in moved_tris:
            x[idx] += (rng.random((moved, 3), dtype=np.float32) - 0.5) * np.float32(0.1)
        lo, hi, marks = bvh.dirty_refit(idx, *(x[idx] for x in moved_tris), 1000000)
        parent, _ = parents_and_depths(tree["left_child"], tree["right_child"], n)
        np.testing.assert_array_equal(marks, reference_marks(parent, tree["primitive_leaf_node"][idx]))
        want_lo, want_hi = reference_boxes(tree["left_child"], tree["right_child"], tree["leaf_primitive"],
                                           *triangle_boxes(*moved_tris))
        np.testing.assert_array_equal(lo, want_lo)
        np.testing.assert_array_equal(hi, want_hi)
        p0, e1, e2 = moved_tris


@pytest.mark.parametrize("moved", [16384, 900])
def test_edge_dirty_refit_under_contention(hooks, moved):
    # The edge BVH's native refit entry points: threads from far-apart blocks
    # climb into shared ancestors at once, and the wide lower levels send
    # thousands of dirty nodes through the one compaction counter.
    n, left, right = spread_tree(15)
    parent, _ = parents_and_depths(left, right, n)
    rng = np.random.default_rng(moved)
    lo = rng.random((n, 3), dtype=np.float32)
    hi = lo + np.float32(0.01)
    leaf_primitive = np.r_[np.full(n - 1, -1), np.arange(n)].astype(np.int32)
    node_lo, node_hi = reference_boxes(left, right, leaf_primitive, lo, hi)
    for _ in range(4):
        prims = rng.choice(n, moved, replace=False)
        lo[prims] += (rng.random((moved, 3), dtype=np.float32) - 0.5) * np.float32(0.2)
        hi[prims] = lo[prims] + np.float32(0.01)
        leaves = (n - 1 + prims).astype(np.int32)
        node_lo[leaves], node_hi[leaves] = lo[prims], hi[prims]
        marks, got_lo, got_hi = hooks.refit_dirty_tree(left, right, node_lo, node_hi, leaves)
        np.testing.assert_array_equal(marks, reference_marks(parent, leaves))
        node_lo, node_hi = reference_boxes(left, right, leaf_primitive, lo, hi)
        np.testing.assert_array_equal(got_lo, node_lo)
        np.testing.assert_array_equal(got_hi, node_hi)
