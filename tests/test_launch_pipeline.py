"""Native OptiX launch pipelines on the stand-in: build, launch and audit, the
process-wide cache and the scene slots, the 27 configurations."""
import itertools

import numpy as np
import pytest

from test_module import run_python

PROBE_RAYGENS = ["__raygen__probe_0", "__raygen__probe_1", "__raygen__probe_2"]
NOT_READY = "OptixLaunchPipeline::launch(): pipeline is not ready."
OUT_OF_RANGE = "OptixLaunchPipeline::launch(): raygen index out of range."
TOO_SMALL = "OptixLaunchPipeline::launch(): params buffer is too small."
RECORD_SMALL = "OptixLaunchPipeline::launch(): params record is smaller than the pipeline's params size."
MODULE_FAILED = "OptiX error in optixModuleCreate(multipath)"

_unique = itertools.count()


@pytest.fixture
def audit(audit_unknown):
    """This file reads the "unknown" group only."""
    return audit_unknown


@pytest.fixture
def probe(hooks):
    """A probe configuration; `fresh=True` gives one no other test uses (a key
    of its own in the process-wide cache)."""
    def make(raygens=None, params_size=1712, anyhit="", fresh=False, **kw):
        d = hooks.LaunchConfigDesc()
        d.raygens = list(PROBE_RAYGENS[:1] if raygens is None else raygens)
        d.params_size = params_size
        d.anyhit = anyhit
        # The payload count is part of the key and unread by the probes.
        d.payload_count = 1000 + next(_unique) if fresh else 3
        for k, v in kw.items():
            setattr(d, k, v)
        return d
    return make


def words(out):
    return np.array(out, dtype=np.uint32).reshape(-1, 3)


# ---------------------------------------------------------------- build

@pytest.mark.parametrize("change, message", [
    (dict(raygens=[]), "OptixLaunchPipeline::build(): config requires at least one raygen entry."),
    (dict(hitgroup_count=0), "OptixLaunchPipeline::build(): hitgroup_record_count must be positive."),
    (dict(null_context=True), "OptixLaunchPipeline::build(): invalid OptiX context."),
])
def test_build_checks_come_before_any_optix_call(hooks, probe, audit, change, message):
    # The module is not registered: any OptiX call would fail with its own message.
    change = dict(change)
    d = probe(module="no_such_module", raygens=change.pop("raygens", None))
    with pytest.raises(RuntimeError) as e:
        hooks.build_launch_pipeline(d, **change)
    assert str(e.value) == message
    assert audit()["jit_memcpy"] == 0


@pytest.mark.parametrize("change, message", [
    (dict(module="no_such_module"), MODULE_FAILED),
    (dict(raygens=["__raygen__missing"]), "OptiX error in optixProgramGroupCreate(raygen)"),
    (dict(miss="__miss__missing"), "OptiX error in optixProgramGroupCreate(miss)"),
    (dict(anyhit="__anyhit__missing"), "OptiX error in optixProgramGroupCreate(hitgroup)"),
])
def test_failed_optix_steps_raise_their_label(hooks, probe, change, message):
    with pytest.raises(RuntimeError) as e:
        hooks.build_launch_pipeline(probe(**change))
    assert str(e.value) == message


@pytest.mark.parametrize("params_size, capacity", [(336, 1024), (1024, 1024), (1712, 1712), (0, 1024)])
def test_params_buffer_is_at_least_1024_bytes(hooks, probe, params_size, capacity):
    p = hooks.build_launch_pipeline(probe(params_size=params_size))
    assert (p.ready, p.params_size, p.params_capacity) == (True, params_size, capacity)


@pytest.mark.parametrize("count", [1, 3, 64])
def test_hitgroup_records_are_identical_headers(hooks, probe, count):
    for anyhit in ["", "__anyhit__probe"]:
        p = hooks.build_launch_pipeline(probe(anyhit=anyhit), count)
        assert p.hitgroup_record_count == count
        records = np.array(p.hitgroup_record_bytes(), np.uint8).reshape(count, 32)
        assert records.any() and (records == records[0]).all()


def test_one_raygen_build_counts_three_copies(hooks, probe, audit):
    hooks.build_launch_pipeline(probe(), 64)
    a = audit()
    assert a["jit_memcpy"] == 3
    assert a["jit_memcpy_async"] == 0 and a["optix_launch"] == 0


# ---------------------------------------------------------------- launch

def test_each_raygen_runs_its_program_once_per_index(hooks, probe):
    p = hooks.build_launch_pipeline(probe(raygens=PROBE_RAYGENS))
    assert p.raygen_record_count == 3
    for k in range(3):
        w = words(p.launch(k, 1000, tag=5 + k, tail=0xABCD0000 + k))
        assert (w[:, 0] == 1).all()                        # every index ran exactly once
        assert (w[:, 1] == (5 + k) * 16 + k).all()         # raygen k, reading the record sent
        assert (w[:, 2] == 0xABCD0000 + k).all()           # ... to its last word


@pytest.mark.parametrize("index", [3, -1, 100])
def test_raygen_index_out_of_range(hooks, probe, audit, index):
    p = hooks.build_launch_pipeline(probe(raygens=PROBE_RAYGENS))
    audit(clear=True)
    with pytest.raises(RuntimeError) as e:
        p.launch(index, 4)
    assert str(e.value) == OUT_OF_RANGE
    assert audit()["jit_memcpy_async"] == 0 and audit()["optix_launch"] == 0


def test_unbuilt_pipeline_refuses_to_launch(hooks):
    with pytest.raises(RuntimeError) as e:
        hooks.launch_pipeline_unbuilt().launch(0, 1)
    assert str(e.value) == NOT_READY


@pytest.mark.parametrize("params_size, size, message", [
    (1712, 2000, TOO_SMALL),
    (336, 1025, TOO_SMALL),
    (336, 335, RECORD_SMALL),
    (1712, 0, RECORD_SMALL),
    (336, 336, None),
    (336, 1024, None),      # larger than the params size, within the buffer
])
def test_record_size_against_params_size_and_buffer(hooks, probe, audit, params_size, size, message):
    p = hooks.build_launch_pipeline(probe(params_size=params_size))
    audit(clear=True)
    if message is None:
        assert (words(p.launch(0, 8, tag=1, size=size))[:, 0] == 1).all()
        return
    with pytest.raises(RuntimeError) as e:
        p.launch(0, 8, size=size)
    assert str(e.value) == message
    # Checked before anything is copied or queued.
    assert audit()["jit_memcpy_async"] == 0 and audit()["optix_launch"] == 0


def test_zero_width_launch_runs_nothing(hooks, probe, audit):
    p = hooks.build_launch_pipeline(probe())
    before = audit()["optix_launch"]
    assert p.launch(0, 0) == []
    assert audit()["optix_launch"] == before + 1


def test_launch_waits_for_pending_arrays(hooks, probe, dr_jit):
    p = hooks.build_launch_pipeline(probe())
    n = 1 << 16
    import drjit as dr
    i = dr.arange(dr_jit.UInt32, n)
    # An expensive pending expression: the launch reads it by raw pointer.
    x = i
    for k in range(60):
        x = (x * 1664525 + 1013904223) ^ (x >> 7)
    expected = np.array(i, np.uint64)
    for k in range(60):
        expected = ((expected * 1664525 + 1013904223) & 0xFFFFFFFF) ^ (expected >> 7)
    w = words(p.launch_echo(x))
    assert (w[:, 0] == 1).all()
    assert (w[:, 2] == expected.astype(np.uint32)).all()


def test_launch_audit_without_timing(hooks, probe, audit):
    p = hooks.build_launch_pipeline(probe())
    audit(clear=True)
    p.launch(0, 16)
    a = audit()
    counted = {k: v for k, v in a.items() if k != "kernels" and v}
    assert counted == {"jit_memcpy_async": 1, "optix_launch": 1}
    assert a["kernels"] == []


TIMING_CODE = """
import zarn, zarn._testing as h
C = zarn._C
d = h.LaunchConfigDesc(); d.raygens = ['__raygen__probe_0']
p = h.build_launch_pipeline(d, 64)
C.native_launch_audit_clear()
p.launch(0, 1000)
p.launch(0, 1000)
a = C.native_launch_audit()['unknown']
print(a['jit_memcpy_async'], a['optix_launch'], a['cuda_event_record'], a['optix_launch_time_ms'] >= 0,
      a['optix_launch_time_max_ms'] >= a['optix_launch_time_min_ms'] >= 0)
h.runtime_inject_fault({call}, 0, 2)
try:
    p.launch(0, 10)
except RuntimeError as e:
    print(e)
h.runtime_clear_faults()
print(h.runtime_live_streams())
"""


def test_launch_timing_counts_two_event_records_and_one_time(hooks):
    pytest.importorskip("zarn._testing")
    out = run_python(TIMING_CODE.format(call=4), ZARN_NATIVE_LAUNCH_AUDIT_TIMING="1").splitlines()
    assert out[0] == "2 2 4 True True"
    assert out[1] == "cudaEventCreateWithFlags(start): out of memory"
    out = run_python(TIMING_CODE.format(call=5), ZARN_NATIVE_LAUNCH_AUDIT_TIMING="1").splitlines()
    assert out[1] == "cudaEventRecord(start): out of memory"


# ---------------------------------------------------------------- cache and slots

@pytest.mark.parametrize("count, capacity", [(-5, 64), (0, 64), (3, 64), (64, 64), (65, 128), (128, 128),
                                             (300, 512), (1025, 2048)])
def test_capacity_is_a_power_of_two_from_64(hooks, count, capacity):
    assert hooks.launch_pipeline_capacity(count) == capacity


def test_cache_shares_by_capacity_band_and_context(hooks, probe):
    d = probe(fresh=True)
    size = hooks.launch_pipeline_cache_size()
    a = hooks.acquire_launch_pipeline(d, 3)
    b = hooks.acquire_launch_pipeline(d, 64)
    c = hooks.acquire_launch_pipeline(d, 65)
    assert a.address == b.address != c.address
    assert (a.hitgroup_record_count, c.hitgroup_record_count) == (64, 128)
    assert hooks.launch_pipeline_cache_size() == size + 2
    # The smaller one stays cached.
    assert hooks.acquire_launch_pipeline(d, 10).address == a.address
    assert hooks.launch_pipeline_cache_size() == size + 2


def test_failed_build_stores_nothing_and_is_retried(hooks, probe, audit):
    d = probe(fresh=True, raygens=["__raygen__missing"])
    size = hooks.launch_pipeline_cache_size()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"optixProgramGroupCreate\(raygen\)"):
            hooks.acquire_launch_pipeline(d, 3)
        assert hooks.launch_pipeline_cache_size() == size
    # Each attempt built again (and released what it had made).
    assert audit()["jit_memcpy"] == 0


def test_keys(hooks, probe):
    order = hooks.launch_pipeline_key_order
    same = (False, False)
    a = probe(raygens=PROBE_RAYGENS)
    assert order(a, probe(raygens=PROBE_RAYGENS)) == same
    assert order(a, probe(raygens=PROBE_RAYGENS[::-1])) != same
    assert order(a, probe(raygens=PROBE_RAYGENS[:2])) != same
    assert order(a, a, count_a=3, count_b=50) == same
    assert order(a, a, count_a=3, count_b=65) != same
    assert order(a, a, ctx_b=0x1234) != same
    for field, value in [("params_size", 336), ("payload_count", 4), ("anyhit", "__anyhit__probe"),
                         ("miss", "__miss__x"), ("closesthit", "__closesthit__x")]:
        b = probe(raygens=PROBE_RAYGENS)
        setattr(b, field, value)
        assert order(a, b) != same
        assert order(a, b)[0] != order(a, b)[1]


def test_join_raygen_names(hooks):
    assert hooks.join_raygen_names(["a"]) == "a"
    assert hooks.join_raygen_names(["a", "b", "c"]) == "a\nb\nc"
    assert hooks.join_raygen_names([]) == ""
    assert hooks.join_raygen_names(["a", "b", "c"], [1]) == "a\n\nc"   # a null entry counts as empty
    assert hooks.join_raygen_names(["a", "b"], [0]) == "b"


@pytest.fixture
def scene_of(C, dr_jit):
    """A built OptiX scene of `k` one-triangle meshes."""
    def make(k):
        s = C.Scene("drjit", "optix")
        for i in range(k):
            v = dr_jit.Array3f(dr_jit.Float([i, i + 1, i]), dr_jit.Float([0, 0, 1]), dr_jit.Float([0, 0, 0]))
            f = dr_jit.Array3i(dr_jit.Int([0]), dr_jit.Int([1]), dr_jit.Int([2]))
            s.add_mesh(C.Mesh(v, f), False)
        s.build()
        return s
    return make


def test_scene_slots_share_pipelines_through_the_cache(hooks, probe, scene_of, dr_jit):
    d = probe(fresh=True)
    size = hooks.launch_pipeline_cache_size()
    s3, s50, s65 = scene_of(3), scene_of(50), scene_of(65)
    for s in (s3, s50, s65):
        assert hooks.scene_optix_context_address(s) == hooks.optix_device_context_address()
    p3 = hooks.scene_ensure_launch_pipeline(s3, 23, d)
    p50 = hooks.scene_ensure_launch_pipeline(s50, 23, d)
    assert p3.address == p50.address and p3.hitgroup_record_count == 64
    assert hooks.launch_pipeline_cache_size() == size + 1
    p65 = hooks.scene_ensure_launch_pipeline(s65, 23, d)
    assert p65.address != p3.address and p65.hitgroup_record_count == 128
    assert hooks.launch_pipeline_cache_size() == size + 2
    # A filled slot stays, whatever it is asked for.
    assert hooks.scene_ensure_launch_pipeline(s3, 23, probe(fresh=True)).address == p3.address

    # add_mesh empties the slots; after the build the slot refills from the cache.
    v = dr_jit.Array3f(dr_jit.Float([0, 1, 0]), dr_jit.Float([0, 0, 1]), dr_jit.Float([5, 5, 5]))
    f = dr_jit.Array3i(dr_jit.Int([0]), dr_jit.Int([1]), dr_jit.Int([2]))
    import zarn
    s3.add_mesh(zarn._C.Mesh(v, f), False)
    assert hooks.scene_launch_pipeline(s3, 23) is None
    s3.build()
    assert hooks.scene_ensure_launch_pipeline(s3, 23, d).address == p3.address
    assert hooks.launch_pipeline_cache_size() == size + 2
    # build alone empties them too.
    s3.build()
    assert hooks.scene_launch_pipeline(s3, 23) is None


def test_failed_slot_build_leaves_slot_and_cache_empty(hooks, scene_of, probe, audit):
    s = scene_of(3)
    size = hooks.launch_pipeline_cache_size()
    # A module that nothing registers, so the test holds whichever slots'
    # programs exist.
    missing = probe(module="no_such_module")
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            hooks.scene_ensure_launch_pipeline(s, 19, missing)
        assert str(e.value) == MODULE_FAILED
        assert hooks.scene_launch_pipeline(s, 19) is None
        assert hooks.launch_pipeline_cache_size() == size
    with pytest.raises(IndexError):
        hooks.scene_ensure_launch_pipeline(s, 16)
    assert hooks.scene_launch_pipeline(s, 16) is None


# ---------------------------------------------------------------- configurations

REFL = ("reflection_trace", "__miss__reflection", "__closesthit__reflection", None, 6, 504)
ACC = ("reflection_accumulation", "__miss__reflection_accumulation", "__closesthit__reflection_accumulation",
       None, 6, 616)
EPC = ("reflection_epc", "__miss__reflection_epc", "__closesthit__reflection_epc", "__anyhit__reflection_epc",
       6, 496)
DFR = ("diffraction_accumulation", "__miss__diffraction_accumulation", "__closesthit__diffraction_accumulation",
       "__anyhit__diffraction_accumulation", 9, 1712)
PATHS = ("diffraction_paths", "__miss__diffraction_paths", "", "__anyhit__diffraction_paths", 6, 608)
VIS = ("segment_visibility", "__miss__segment_visibility", "__closesthit__segment_visibility",
       "__anyhit__segment_visibility", 3, 336)

SLOTS = {
    0: ("reflection_trace", REFL), 1: ("reflection_accumulation", ACC),
    2: ("diffraction_order1_accumulation", DFR), 3: ("diffraction_order1_accumulation_primary", DFR),
    4: ("diffraction_order1_accumulation_no_suffix", DFR),
    5: ("diffraction_order1_accumulation_no_suffix_primary", DFR),
    6: ("diffraction_order1_accumulation_suffix", DFR), 7: ("diffraction_order1_accumulation_suffix_primary", DFR),
    8: ("diffraction_order1_source_visibility_primary", DFR),
    9: ("diffraction_order1_no_suffix_target_accumulation_primary", DFR),
    10: ("diffraction_order1_suffix_first_visibility_primary", DFR),
    11: ("diffraction_order1_suffix_target_accumulation_primary", DFR),
    12: ("diffraction_chain_accumulation", DFR), 13: ("diffraction_chain_accumulation_primary", DFR),
    14: ("diffraction_order1_coherent_accumulation", DFR),
    15: ("diffraction_order1_coherent_accumulation_primary", DFR),
    17: ("diffraction_paths_order1_source_visibility_primary", PATHS),
    18: ("diffraction_paths_order1_target_export_primary", PATHS), 19: ("diffraction_paths_order1", PATHS),
    20: ("reflection_epc", EPC), 21: ("reflection_epc_direct", EPC), 22: ("reflection_epc_direct_primary", EPC),
    23: ("segment_visibility", VIS), 24: ("segment_pair_visibility", VIS), 25: ("axial_edge_visibility", VIS),
    26: ("segment_chain_visibility", VIS),
}


def as_row(c):
    return (c["module"], c["miss"], c["closesthit"], c["anyhit"], c["payload_count"], c["params_size"])


@pytest.mark.parametrize("slot", sorted(SLOTS))
def test_slot_configurations(hooks, slot):
    raygen, module = SLOTS[slot]
    c = hooks.launch_pipeline_config(slot)
    assert c["raygens"] == ["__raygen__" + raygen]
    assert as_row(c) == module
    assert c["module_size"] == len(module[0])


def test_base_configuration_and_reserved_slot(hooks):
    c = hooks.diffraction_accumulation_config()
    assert c["raygens"] == ["__raygen__diffraction_order1_accumulation", "__raygen__diffraction_chain_accumulation",
                            "__raygen__diffraction_order1_coherent_accumulation"]
    assert as_row(c) == DFR
    for slot in (16, 27, -1):
        with pytest.raises(IndexError):
            hooks.launch_pipeline_config(slot)


def test_launches_from_threads_each_see_their_own_record(hooks, probe):
    # Scenes on several threads share one cached pipeline and its single
    # parameter buffer: no launch may run on another launch's record.
    p = hooks.build_launch_pipeline(probe())
    assert p.launch_from_threads(6, 40, 64) == 0


def test_every_slot_has_a_pipeline_of_its_own(hooks):
    assert hooks.slot_key_count([23, 24, 25, 26]) == 4
    assert hooks.slot_key_count(sorted(SLOTS)) == 26
    assert hooks.slot_key_count([2, 2, 2]) == 1
