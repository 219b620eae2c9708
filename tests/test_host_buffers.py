"""Device allocations and launches whose sizes cannot be honoured fail instead
of reporting success, and a failure already raised is not reported again by
the next, unrelated operation."""
import numpy as np
import pytest

# For 4-byte elements: 2**62 elements is 2**64 bytes (the byte count wraps to
# 0); 2**62 - 1 elements fits a size_t but not with the allocator's slack.
HUGE_COUNTS = [2**62, 2**62 - 1, 2**64 - 1]


@pytest.mark.parametrize("count", HUGE_COUNTS)
def test_buffer_larger_than_memory_raises(hooks, count):
    with pytest.raises(RuntimeError, match=r"^CudaBuffer::allocate\(\): out of memory$"):
        hooks.cuda_buffer_sequence([count])


def test_launch_with_block_size_zero_is_refused(hooks):
    with pytest.raises(RuntimeError, match=r"^launch: invalid argument$"):
        hooks.launch_probe_kernel(10, 0)


def test_refused_allocation_does_not_fail_the_next_build(hooks):
    # The build checks the runtime's last error after its reduction; the
    # allocation failure raised before must not come back there.
    with pytest.raises(RuntimeError, match="out of memory"):
        hooks.cuda_buffer_sequence([2**62 - 1])
    rng = np.random.default_rng(3)
    p0 = rng.random((50, 3), dtype=np.float32)
    e1 = rng.random((50, 3), dtype=np.float32) * np.float32(0.1)
    e2 = rng.random((50, 3), dtype=np.float32) * np.float32(0.1)
    tree = hooks.TriangleBvh(p0, e1, e2).binary()
    corners = np.stack([p0, p0 + e1, p0 + e2])
    np.testing.assert_array_equal(tree["node_min"][0], corners.min(axis=(0, 1)))
    np.testing.assert_array_equal(tree["node_max"][0], corners.max(axis=(0, 1)))
