"""The multipath launchers of the software backend, started over probe
kernels: launch shape and audit, kernel order and instances, the record each
kernel sees, error messages and the release of streams and stacks."""
import numpy as np
import pytest

LAUNCHERS = ["reflection_trace", "reflection_accumulation", "reflection_epc", "segment_visibility", "dfr_paths",
             "dfr_accum_direct", "dfr_accum_coherent", "dfr_accum_chain"]

# Audit labels of each launcher, flags off.
LABELS = {
    "reflection_trace": ["reflection_trace_cuda_kernel"],
    "reflection_accumulation": ["reflection_accumulation_cuda_kernel"],
    "reflection_epc": ["reflection_epc_cuda_kernel"],
    "segment_visibility": ["segment_visibility_cuda_kernel"],
    "dfr_paths": ["dfr_paths_source_visibility_cuda_kernel", "dfr_paths_target_export_cuda_kernel"],
    "dfr_accum_direct": ["dfr_accum_source_visibility_cuda_kernel"],
    "dfr_accum_coherent": ["dfr_accum_coherent_cuda_kernel"],
    "dfr_accum_chain": ["dfr_accum_chain_cuda_kernel"],
}
PHASE_LABELS = ["dfr_accum_source_visibility_cuda_kernel", "dfr_accum_no_suffix_target_cuda_kernel",
                "dfr_accum_suffix_first_visibility_cuda_kernel", "dfr_accum_suffix_target_cuda_kernel"]

# rt::FaultCall
MALLOC, STREAM_CREATE, STREAM_SYNC, MEMCPY_ASYNC, EVENT_CREATE, EVENT_RECORD, LAUNCH = range(7)
OOM, INVALID = 2, 1


@pytest.fixture
def hooks(hooks):
    if not hasattr(hooks, "runtime_inject_fault"):
        pytest.skip("the fault hooks exist on the cpu target")
    return hooks


@pytest.fixture
def run(hooks, C):
    """Runs a launcher over probe kernels; returns (per-item words, audit of
    the "unknown" group)."""
    def go(launcher, n, a=False, b=False, mode=0, traversable=0x1122334455, tail=0xC0FFEE, fault=None):
        r = hooks.LauncherProbeRun()
        r.launcher, r.n, r.flag_a, r.flag_b, r.mode = launcher, n, a, b, mode
        r.traversable, r.tail = traversable, tail
        if fault:
            r.fault_call, r.fault_skip, r.fault_error = fault
        C.native_launch_audit_clear()
        out = hooks.run_launcher_probe(r)
        audit = C.native_launch_audit()["unknown"]
        C.native_launch_audit_clear()
        return np.array(out, np.uint32).reshape(-1, hooks.launcher_probe_words), audit
    return go


def tags(w):
    """The kernels each item saw, in the order they ran."""
    return [list(row[2:2 + row[1]]) for row in w]


@pytest.mark.parametrize("launcher", LAUNCHERS)
def test_zero_items_make_nothing(hooks, run, launcher):
    streams, allocations = hooks.runtime_live_streams(), hooks.runtime_live_allocations()
    # A stream creation that would fail shows that none is made.
    w, audit = run(launcher, 0, fault=(STREAM_CREATE, 0, OOM))
    assert w.size == 0
    assert audit["kernels"] == [] and audit["cuda_stream_synchronize"] == 0
    assert (hooks.runtime_live_streams(), hooks.runtime_live_allocations()) == (streams, allocations)


@pytest.mark.parametrize("launcher", LAUNCHERS)
@pytest.mark.parametrize("n, blocks", [(1, 1), (256, 1), (257, 2), (1000, 4)])
def test_launch_shape_and_records(hooks, run, launcher, n, blocks):
    streams, allocations = hooks.runtime_live_streams(), hooks.runtime_live_allocations()
    w, audit = run(launcher, n, mode=7)
    labels = LABELS[launcher]
    assert audit["kernels"] == [dict(label=l, launches=1, total_threads=256 * blocks, max_threads=256 * blocks,
                                     total_items=n, max_items=n) for l in labels]
    assert audit["cuda_kernel_launches"] == len(labels)
    assert audit["cuda_stream_synchronize"] == 1
    assert (w[:, 0] == len(labels)).all()            # each item once per kernel
    assert (w[:, 10] == 0x22334455).all()            # the record's first field ...
    assert (w[:, 11] == 0xC0FFEE).all()              # ... and its last bytes, as sent
    assert (w[:, 12] == 1).all()                     # a 64-entry stack per item
    assert (w[:, 13] == (7 if launcher == "segment_visibility" else 0)).all()
    assert (hooks.runtime_live_streams(), hooks.runtime_live_allocations()) == (streams, allocations)


def test_path_kernels_run_in_order(run):
    w, _ = run("dfr_paths", 300)
    assert tags(w) == [[1, 2]] * 300


@pytest.mark.parametrize("no_suffix, suffix, phases", [
    (False, False, [0]), (True, False, [0, 1]), (False, True, [0, 2, 3]), (True, True, [0, 1, 2, 3])])
def test_direct_accumulation_phases(run, no_suffix, suffix, phases):
    w, audit = run("dfr_accum_direct", 300, a=no_suffix, b=suffix, traversable=77, tail=0x5EED)
    assert tags(w) == [[100 + p for p in phases]] * 300
    assert [k["label"] for k in audit["kernels"]] == [PHASE_LABELS[p] for p in phases]
    # The phases read the record from the process-wide constant.
    assert (w[:, 10] == 77).all() and (w[:, 11] == 0x5EED).all()


@pytest.mark.parametrize("launcher, phase", [("dfr_accum_coherent", 4), ("dfr_accum_chain", 5)])
def test_single_phase_accumulations(run, launcher, phase):
    w, _ = run(launcher, 10)
    assert tags(w) == [[100 + phase]] * 10


@pytest.mark.parametrize("direct, primary, tag", [
    (False, False, 10), (False, True, 10), (True, False, 12), (True, True, 13)])
def test_epc_kernel_instance(run, direct, primary, tag):
    w, _ = run("reflection_epc", 5, a=direct, b=primary)
    assert tags(w) == [[tag]] * 5


def test_staged_record_is_the_last_one_sent(run):
    run("dfr_accum_chain", 4, traversable=1, tail=1)
    w, _ = run("dfr_accum_coherent", 4, traversable=2, tail=0xFFFFFFFF)
    assert (w[:, 10] == 2).all() and (w[:, 11] == 0xFFFFFFFF).all()


def cases():
    own = {l: "launch_%s_cuda(): " % l for l in LAUNCHERS}
    for l in LAUNCHERS:
        p = own[l]
        yield l, (STREAM_CREATE, 0, OOM), p + "cuda_multipath: failed to create CUDA stream: out of memory"
        yield l, (MALLOC, 0, OOM), p + "cuda_multipath: CudaBuffer allocation failed: out of memory"
        yield l, (STREAM_SYNC, 0, INVALID), p + "stream sync failed: invalid argument"
    for l in ["reflection_trace", "reflection_accumulation", "reflection_epc", "segment_visibility"]:
        yield l, (LAUNCH, 0, INVALID), own[l] + "kernel launch failed: invalid argument"
    yield "dfr_paths", (LAUNCH, 0, INVALID), own["dfr_paths"] + "source-visibility launch failed: invalid argument"
    yield "dfr_paths", (LAUNCH, 1, INVALID), own["dfr_paths"] + "target-export launch failed: invalid argument"
    for l in ["dfr_accum_direct", "dfr_accum_coherent", "dfr_accum_chain"]:
        yield l, (MEMCPY_ASYNC, 0, INVALID), \
            own[l] + "cuda_multipath: staging diffraction-accumulation params failed: invalid argument"
    yield "dfr_accum_chain", (LAUNCH, 0, INVALID), own["dfr_accum_chain"] + "dfr_accum_chain_cuda_kernel: invalid argument"
    yield "dfr_accum_coherent", (LAUNCH, 0, OOM), own["dfr_accum_coherent"] + "dfr_accum_coherent_cuda_kernel: out of memory"
    yield "dfr_accum_direct", (LAUNCH, 2, INVALID), \
        own["dfr_accum_direct"] + "dfr_accum_suffix_first_visibility_cuda_kernel: invalid argument"


@pytest.mark.parametrize("launcher, fault, message", list(cases()))
def test_failures_name_the_launcher_once_and_release_everything(hooks, run, launcher, fault, message):
    streams, allocations = hooks.runtime_live_streams(), hooks.runtime_live_allocations()
    with pytest.raises(RuntimeError) as e:
        run(launcher, 300, a=True, b=True, fault=fault)
    assert str(e.value) == message
    assert (hooks.runtime_live_streams(), hooks.runtime_live_allocations()) == (streams, allocations)
    # The next call runs normally.
    w, _ = run(launcher, 3)
    assert (w[:, 0] >= 1).all()


def test_rejected_launch_is_recorded_but_runs_nothing(hooks, C):
    C.native_launch_audit_clear()
    r = hooks.LauncherProbeRun()
    r.launcher, r.n, r.fault_call, r.fault_skip, r.fault_error = "dfr_paths", 10, LAUNCH, 1, INVALID
    with pytest.raises(RuntimeError):
        hooks.run_launcher_probe(r)
    audit = C.native_launch_audit()["unknown"]
    C.native_launch_audit_clear()
    assert [k["label"] for k in audit["kernels"]] == LABELS["dfr_paths"]
    assert audit["cuda_stream_synchronize"] == 0


@pytest.mark.parametrize("level, n, item", [(63, 33_554_432, 5), (63, 2**31 - 1, 2**31 - 2), (1, 7, 3)])
def test_stack_index_is_64_bit(hooks, level, n, item):
    assert hooks.multipath_stack_index(level, n, item) == level * n + item
    assert hooks.multipath_stack_entries(n) == 64 * n


@pytest.mark.parametrize("launcher", ["dfr_accum_chain", "dfr_accum_direct", "reflection_trace"])
def test_launchers_on_several_threads_keep_their_records(hooks, launcher):
    # g_dfr_accum_params is one per process: a launcher must not let another
    # thread's record replace its own between staging and its last phase.
    r = hooks.LauncherProbeRun()
    r.launcher, r.n, r.flag_a, r.flag_b = launcher, 2000, True, True
    assert hooks.launcher_probe_from_threads(r, 6, 30) == 0
