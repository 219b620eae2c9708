import fcntl
import importlib
import json
import os

import pytest

import zarn
from zarn import _target

from helpers import TRACE_BACKENDS


@pytest.fixture(scope="session")
def dr_jit():
    """The Dr.Jit array module (JIT flavour) of the target zarn was built for."""
    return importlib.import_module(_target.ARRAY_MODULE)


@pytest.fixture(scope="session")
def dr_ad():
    """The Dr.Jit array module (AD flavour) of the target zarn was built for."""
    return importlib.import_module(_target.AD_ARRAY_MODULE)


@pytest.fixture(scope="session")
def once_per_run(tmp_path_factory):
    """once_per_run(key, compute): the JSON value of compute(), computed once
    for the whole run. Under pytest-xdist the first worker to ask computes it
    and the others wait for it and read it, instead of each computing it
    again for its share of the tests that use it."""
    shared = tmp_path_factory.getbasetemp().parent if os.environ.get("PYTEST_XDIST_WORKER") else None

    def get(key, compute):
        if shared is None:
            return compute()
        path = shared / f"{key}.json"
        with open(shared / f"{key}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not path.exists():
                path.write_text(json.dumps(compute()))
            return json.loads(path.read_text())
    return get


@pytest.fixture(scope="session")
def C():
    return zarn._C


@pytest.fixture(scope="session")
def hooks():
    return pytest.importorskip("zarn._testing")


@pytest.fixture(params=TRACE_BACKENDS)
def trace(request):
    """A triangle trace backend ("optix", "cuda"): a test that takes it runs
    once on each, its id naming the backend."""
    return request.param


@pytest.fixture
def audit(C):
    """The launch audit (every group), counted from the test's start."""
    C.native_launch_audit_clear()
    yield C.native_launch_audit
    C.native_launch_audit_clear()


@pytest.fixture
def audit_unknown(C):
    """The counts of the "unknown" group (calls outside a named query), from
    the test's start; audit_unknown(clear=True) starts them again."""
    def read(clear=False):
        if clear:
            C.native_launch_audit_clear()
        return C.native_launch_audit()["unknown"]
    C.native_launch_audit_clear()
    yield read
    C.native_launch_audit_clear()
