"""Counting of native steps by group, through the audit's own entry points."""
import pytest

from test_module import run_python


def test_kernel_entries_accumulate_per_label(audit, hooks):
    hooks.audit_record_kernel("k", 4, 1, 1, 256, 1, 1, 1000)
    hooks.audit_record_kernel("k", 12, 1, 1, 256, 1, 1, 3000)
    hooks.audit_record_kernel(None, 1, 1, 1, 32, 1, 1, 5)
    hooks.audit_record_kernel(None, 2, 1, 1, 32, 1, 1, 50)
    group = audit()["unknown"]
    assert group["cuda_kernel_launches"] == 4
    assert group["cuda_kernel_total_threads"] == 1024 + 3072 + 32 + 64
    assert group["kernels"] == [
        dict(label="k", launches=2, total_threads=4096, max_threads=3072, total_items=4000, max_items=3000),
        dict(label="unnamed", launches=2, total_threads=96, max_threads=64, total_items=55, max_items=50),
    ]


def test_thread_count_uses_all_six_dimensions_in_64_bits(audit, hooks):
    hooks.audit_record_kernel("big", 65535, 65535, 4, 1024, 1, 1, 7)
    assert audit()["unknown"]["kernels"][0]["total_threads"] == 65535 * 65535 * 4 * 1024


def test_labels_compare_exactly(audit, hooks):
    for label in ["a", "ab", "A", "a"]:
        hooks.audit_record_kernel(label, 1, 1, 1, 1, 1, 1, 1)
    assert [k["label"] for k in audit()["unknown"]["kernels"]] == ["a", "ab", "A"]


def test_groups_nest_and_restore(audit, hooks):
    def inner():
        hooks.audit_count("cub_sort")
        raise ValueError("inner failure")

    def outer():
        hooks.audit_count("cuda_memcpy")
        with pytest.raises(ValueError):
            hooks.in_audit_group(3, inner)
        assert hooks.audit_current_group() == 6
        hooks.audit_record_kernel("same", 1, 1, 1, 1, 1, 1, 1)

    hooks.in_audit_group(6, outer)
    hooks.audit_record_kernel("same", 1, 1, 1, 1, 1, 1, 1)
    a = audit()
    assert a["intersect"]["cub_sort"] == 1 and a["intersect"]["cuda_memcpy"] == 0
    assert a["accum_dfr"]["cuda_memcpy"] == 1 and a["accum_dfr"]["cub_sort"] == 0
    assert [k["label"] for k in a["accum_dfr"]["kernels"]] == ["same"]
    assert [k["label"] for k in a["unknown"]["kernels"]] == ["same"]
    assert hooks.audit_current_group() == 0


@pytest.mark.parametrize("group", [-1, 8, 100])
def test_unknown_group_ids_count_in_unknown(audit, hooks, group):
    hooks.in_audit_group(group, lambda: hooks.audit_count("optix_launch"))
    assert audit()["unknown"]["optix_launch"] == 1


def test_every_counter_has_its_counting_function(audit, hooks):
    from test_module import COUNTERS
    counted = COUNTERS[2:]  # the two kernel counters change only with kernel records
    for i, name in enumerate(counted):
        for _ in range(i + 1):
            hooks.audit_count(name)
    group = audit()["unknown"]
    assert [group[n] for n in counted] == list(range(1, len(counted) + 1))


def test_optix_times(audit, hooks):
    hooks.audit_record_optix_time(2.5)
    hooks.audit_record_optix_time(1.5)
    group = audit()["unknown"]
    assert (group["optix_launch_time_ms"], group["optix_launch_time_min_ms"],
            group["optix_launch_time_max_ms"]) == (4.0, 1.5, 2.5)
    hooks.audit_record_kernel("k", 1, 1, 1, 1, 1, 1, 1)
    from zarn import _C
    _C.native_launch_audit_clear()
    group = audit()["unknown"]
    assert (group["optix_launch_time_ms"], group["optix_launch_time_min_ms"],
            group["optix_launch_time_max_ms"]) == (0.0, 0.0, 0.0)
    assert group["kernels"] == [] and group["cuda_kernel_launches"] == 0


@pytest.mark.parametrize("value,enabled", [
    (None, False), ("", False), ("0", False), ("0.5", False),
    ("1", True), ("yes", True), ("false", True),
])
def test_timing_switch_is_read_once(value, enabled):
    import os
    env = {k: v for k, v in os.environ.items() if k != "ZARN_NATIVE_LAUNCH_AUDIT_TIMING"}
    if value is not None:
        env["ZARN_NATIVE_LAUNCH_AUDIT_TIMING"] = value
    code = ("import os, zarn._testing as h; a = h.audit_timing_enabled();"
            "os.environ['ZARN_NATIVE_LAUNCH_AUDIT_TIMING'] = '0' if a else '1';"
            "print(a, h.audit_timing_enabled())")
    import subprocess, sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(enabled), str(enabled)]
