"""The module entry: attributes, device functions and the launch audit."""
import os
import subprocess
import sys

import pytest

GROUPS = ["unknown", "build", "sync", "intersect", "trace_reflections",
          "accumulate_reflections", "accum_dfr", "surfel_trace"]
COUNTERS = ["cuda_kernel_launches", "cuda_kernel_total_threads", "cuda_memcpy", "cuda_memcpy_async",
            "cuda_memset_async", "cuda_stream_synchronize", "cuda_event_record", "cuda_stream_wait_event",
            "cub_reduce", "cub_sort", "cub_scan", "jit_memcpy", "jit_memcpy_async", "optix_accel_build",
            "optix_accel_compact", "optix_launch"]
TIMES = ["optix_launch_time_ms", "optix_launch_time_min_ms", "optix_launch_time_max_ms"]


def run_python(code, **env):
    """Runs code in a fresh interpreter (for process-wide, read-once settings)."""
    full_env = dict(os.environ)
    full_env.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_module_attributes(C):
    assert C.__name__ == "zarn"
    assert C.__doc__ == "Differentiable geometry queries built on Dr.Jit and OptiX."
    assert (C.REFLECTION_EXPORT_FULL, C.REFLECTION_EXPORT_MINIMAL, C.REFLECTION_EXPORT_COUNT_ONLY) == (0, 1, 2)
    assert C.set_device.__doc__.splitlines()[0] == \
        "set_device(device: int, initialize_optix: bool = True) -> int"
    assert C.optix_available.__doc__.splitlines()[2] == \
        "Return True when a usable OptiX driver is present on this system."


def test_the_host_is_the_one_device(C):
    assert C.device_count() == 1
    assert C.current_device() == 0
    assert C.set_device(0) == 0
    assert C.set_device(0, False) == 0
    assert C.set_device(device=0, initialize_optix=True) == 0


@pytest.mark.parametrize("device", [-1, 1, 7])
def test_set_device_out_of_range(C, device):
    with pytest.raises(RuntimeError) as e:
        C.set_device(device)
    assert str(e.value) == ("set_device(): device index %d is out of range for 1 "
                            "Dr.Jit-compatible CUDA device(s)." % device)


@pytest.mark.parametrize("args", [(0, 1), (0, 0), (0, None), (0.0,), (2**31,), ("0",)])
def test_set_device_refuses_other_types(C, args):
    with pytest.raises(TypeError):
        C.set_device(*args)


def test_audit_layout_when_empty(C):
    C.native_launch_audit_clear()
    audit = C.native_launch_audit()
    assert list(audit) == GROUPS
    for group in audit.values():
        assert list(group) == COUNTERS + TIMES + ["kernels"]
        assert all(group[k] == 0 and type(group[k]) is int for k in COUNTERS)
        assert all(group[k] == 0.0 and type(group[k]) is float for k in TIMES)
        assert group["kernels"] == []


def test_audit_right_after_import_is_empty():
    out = run_python("import zarn; a = zarn.native_launch_audit();"
                     "print(all(v == 0 for g in a.values() for k, v in g.items() if k != 'kernels')"
                     " and all(g['kernels'] == [] for g in a.values()))")
    assert out == "True"


def test_binding_sections_run_after_the_module_functions(C):
    # Records and classes are added by later sections; the module functions
    # must already be there when they run, in the documented order.
    names = list(vars(C))
    order = ["device_count", "current_device", "REFLECTION_EXPORT_FULL", "REFLECTION_EXPORT_MINIMAL",
             "REFLECTION_EXPORT_COUNT_ONLY", "native_launch_audit_clear", "native_launch_audit",
             "set_device", "optix_available"]
    assert [n for n in names if n in order] == order
