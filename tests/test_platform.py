"""The kernel launcher, the device-wide primitives and the host utilities."""
import numpy as np
import pytest


def test_launcher_covers_every_item_once_and_records_the_grid(C, hooks):
    C.native_launch_audit_clear()
    out, _ = hooks.launch_probe_kernel(1000, 256)
    assert out == [3 * i + 1 for i in range(1000)]
    out, _ = hooks.launch_probe_kernel(3000, 256)
    assert out == [3 * i + 1 for i in range(3000)]
    group = C.native_launch_audit()["unknown"]
    assert group["cuda_kernel_launches"] == 2
    assert group["kernels"] == [dict(label="test_probe_kernel", launches=2, total_threads=4 * 256 + 12 * 256,
                                     max_threads=3072, total_items=4000, max_items=3000)]


@pytest.mark.parametrize("cpu_run", [0, 1, 32, 300])
@pytest.mark.parametrize("items,block", [(1, 256), (255, 256), (256, 256), (257, 256), (1000, 1), (77, 128),
                                         (16411, 256)])
def test_launcher_block_edges(C, hooks, items, block, cpu_run):
    """Every item once, also where the CPU runs shorter units than a block
    (the audit still counts the blocks)."""
    C.native_launch_audit_clear()
    out, _ = hooks.launch_probe_kernel(items, block, cpu_run=cpu_run)
    assert out == [3 * i + 1 for i in range(items)]
    blocks = (items + block - 1) // block
    assert C.native_launch_audit()["unknown"]["kernels"][0]["total_threads"] == blocks * block


@pytest.mark.parametrize("size, offset, length", [(9 << 20, 0, 9 << 20), ((9 << 20) + 12345, 7, (9 << 20) + 12000),
                                                  ((5 << 20) + 3, 1, 5 << 20), (4096, 5, 4000)])
def test_runtime_fills_and_copies(hooks, size, offset, length):
    """The runtime's fill and copy (large ones split over the pool) write
    exactly their range; a copy between overlapping ranges moves the bytes."""
    rng = np.random.default_rng(size)
    a = rng.integers(0, 256, size, dtype=np.uint8)
    want = a.copy()
    want[offset:offset + length] = 0xA5
    assert hooks.runtime_memset(a, offset, length, 0xA5) == 0
    assert np.array_equal(a, want)
    src = rng.integers(0, 256, size, dtype=np.uint8)
    dst = rng.integers(0, 256, size, dtype=np.uint8)
    want = dst.copy()
    n = length - offset
    want[offset:offset + n] = src[:n]
    assert hooks.runtime_memcpy(dst, offset, src, 0, n) == 0
    assert np.array_equal(dst, want)
    # Overlapping: the bytes move as one block (what memmove gives).
    want = dst.copy()
    want[offset:offset + n] = dst[:n].copy()
    assert hooks.runtime_memcpy(dst, offset, dst, 0, n) == 0
    assert np.array_equal(dst, want)


@pytest.fixture(params=["pool", "one thread"])
def pool(request):
    """Dr.Jit's pool as it is, and held to one thread. An overlapping copy
    split into chunks gives the right bytes only where the chunks that read
    a range run before those that write it: on a pool whose workers spin
    that is up to timing (the whole suite in parallel hid such a split),
    while one thread runs the chunks in order, where a split copy onto a
    destination above its source always spoils them."""
    if request.param == "pool":
        yield
        return
    import drjit as dr
    dr.sync_thread()
    threads = dr.thread_count()
    dr.set_thread_count(1)
    try:
        yield
    finally:
        dr.sync_thread()
        dr.set_thread_count(threads)


@pytest.mark.parametrize("length", [4 << 20, (9 << 20) + 5, (17 << 20) + 3])
@pytest.mark.parametrize("shift", [-((3 << 20) + 7), -(1 << 20), -(1000 << 10), -4099, 4099, 1 << 20,
                                   (3 << 20) + 7])
def test_overlapping_copies_move_the_bytes(hooks, pool, length, shift):
    """A copy onto an overlapping range moves the bytes as one block whether
    the destination lies below the source or above it, also at sizes that
    the pool splits into chunks (more of them than it has threads), and when
    the two start a chunk or more apart (a few times: chunks copied out of
    order spoil the bytes only when they happen not to run together)."""
    rng = np.random.default_rng(length + shift)
    src, dst = (-shift, 0) if shift < 0 else (0, shift)
    start = rng.integers(0, 256, length + abs(shift), dtype=np.uint8)
    want = start.copy()
    want[dst:dst + length] = start[src:src + length]
    for _ in range(4):
        buf = start.copy()
        assert hooks.runtime_memcpy(buf, dst, buf, src, length) == 0
        assert np.array_equal(buf, want)


def test_launch_of_no_items_launches_nothing(C, hooks):
    C.native_launch_audit_clear()
    out, _ = hooks.launch_probe_kernel(0, 256)
    assert out == []
    assert C.native_launch_audit()["unknown"]["cuda_kernel_launches"] == 0


def test_blocks_run_in_parallel(hooks):
    # Each block's first thread waits (bounded) until another block runs at
    # the same time; run one after another, none ever would.
    _, concurrency = hooks.launch_probe_kernel(64 * 256, 256, measure_concurrency=True)
    assert concurrency >= 2


SIZES = [0, 1, 2, 1000, 100_003]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("bits", [(0, 32), (0, 8), (4, 12)])
def test_sort_pairs_32(hooks, n, bits):
    rng = np.random.default_rng(n + bits[1])
    keys = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    keys[: n // 3] = keys[0] if n else 0  # many ties: stability matters
    values = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
    k, v = hooks.sort_pairs_u32(keys.tolist(), values.tolist(), *bits)
    digit = (keys >> np.uint32(bits[0])) & np.uint32((1 << (bits[1] - bits[0])) - 1)
    order = np.argsort(digit, kind="stable")
    assert k == keys[order].tolist()
    assert v == values[order].tolist()


@pytest.mark.parametrize("varying", [0x0000FF00, 0x00FF00FF, 0xFF000000, 0])
def test_sort_pairs_32_with_constant_digits(hooks, varying):
    # Digits every key shares need no pass; the result lands in the outputs
    # whichever passes remain.
    rng = np.random.default_rng(varying)
    n = 70_001
    keys = (rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32) & np.uint32(varying)) | np.uint32(0x10203040 & ~varying)
    values = np.arange(n, dtype=np.int32)
    k, v = hooks.sort_pairs_u32(keys.tolist(), values.tolist(), 0, 32)
    order = np.argsort(keys, kind="stable")
    assert k == keys[order].tolist()
    assert v == values[order].tolist()


@pytest.mark.parametrize("n", SIZES)
def test_sort_pairs_64(hooks, n):
    rng = np.random.default_rng(n)
    keys = rng.integers(0, 2**63, n, dtype=np.uint64) * np.uint64(2) + np.uint64(1)
    keys[::5] = keys[0] if n else 0
    values = np.arange(n, dtype=np.uint32)
    k, v = hooks.sort_pairs_u64(keys.tolist(), values.tolist(), 0, 64)
    order = np.argsort(keys, kind="stable")
    assert k == keys[order].tolist()
    assert v == values[order].tolist()


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("inclusive", [False, True])
def test_scans(hooks, n, inclusive):
    values = np.random.default_rng(n).integers(-1000, 1000, n).astype(np.int64)
    expected = np.cumsum(values)
    if not inclusive:
        expected = np.concatenate([[0], expected[:-1]])[:n]
    assert hooks.scan_sum(values.tolist(), inclusive) == expected.tolist()


def test_scan_wraps_like_int32(hooks):
    values = [2**31 - 1, 1, 5]
    assert hooks.scan_sum(values, True) == [2**31 - 1, -2**31, -2**31 + 5]


@pytest.mark.parametrize("n", SIZES)
def test_reductions(hooks, n):
    rng = np.random.default_rng(n)
    values = rng.integers(-10**6, 10**6, n)
    assert hooks.reduce_max(values.tolist(), -5) == int(max([-5] + values.tolist()))
    boxes = rng.normal(size=(n, 6)).astype(np.float32)
    boxes[:, 3:] = boxes[:, :3] + np.abs(boxes[:, 3:])
    union = hooks.reduce_box_union(boxes.ravel().tolist())
    if n == 0:
        assert union == pytest.approx([1e30] * 3 + [-1e30] * 3)
    else:
        assert union == boxes[:, :3].min(0).tolist() + boxes[:, 3:].max(0).tolist()


@pytest.mark.parametrize("n", SIZES)
def test_reduce_keeps_operand_order(hooks, n):
    digits = np.random.default_rng(n).integers(0, 1000, n).tolist()
    h = 0
    for d in digits:
        h = (h * 1000003 + d) % 2**64
    assert hooks.reduce_ordered_hash(digits) == h


def test_checks(hooks):
    hooks.check_or_throw(True, "never")
    with pytest.raises(RuntimeError) as e:
        hooks.check_or_throw(False, "Mesh::build(): mesh has no faces.")
    assert str(e.value) == "Mesh::build(): mesh has no faces."
    hooks.check_cuda(0, "never")
    with pytest.raises(RuntimeError) as e:
        hooks.check_cuda(2, "triangle_bvh(): failed to create CUDA stream")
    assert str(e.value) == "triangle_bvh(): failed to create CUDA stream: " + hooks.error_string(2)


def test_cuda_buffer_reallocation(hooks):
    # allocate(0) frees; every allocation replaces the previous one; a moved
    # buffer leaves its source empty.
    assert hooks.cuda_buffer_sequence([10, 10, 0, 3]) == [
        (True, 10), (True, 10), (False, 0), (True, 3), (False, 0)]


@pytest.mark.parametrize("kind", ["Float", "Int32", "UInt32"])
def test_copy_to_host_evaluates_and_replaces_the_handle(hooks, dr_jit, kind):
    import drjit as dr
    Array = getattr(dr_jit, kind)
    a = dr.arange(Array, 7) * Array(2) + Array(1)  # unevaluated
    values, evaluated = hooks.copy_to_host(a, 7)
    assert values == [2 * i + 1 for i in range(7)]
    assert evaluated.state == dr.VarState.Evaluated
    assert evaluated.index != a.index or a.state == dr.VarState.Evaluated
    values, _ = hooks.copy_to_host(Array(5), 3)  # a literal gets its own buffer
    assert values == [5]
    values, _ = hooks.copy_to_host(Array(), 0)
    assert values == []


def test_copy_to_host_refuses_a_short_destination(hooks, dr_jit):
    import drjit as dr
    a = dr.arange(dr_jit.Float, 100)
    with pytest.raises(RuntimeError, match="copy_to_host\\(\\): the destination holds 99 elements, "
                                           "but the array has 100."):
        hooks.copy_to_host(a, 99)
