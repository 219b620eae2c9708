"""The OptiX availability probe: the ZARN_DISABLE_OPTIX switch, the driver's
answers and the per-(device, context) cache. On the CPU target the driver is
the stand-in, whose answers and context handle the tests set."""
import itertools
import os
import subprocess
import sys

import pytest

from zarn import _target

pytestmark = pytest.mark.skipif(_target.TARGET != "cpu", reason="the driver answers are set through the CPU stand-in")

NO_CONTEXT = "OptiX capability probe requires an active Dr.Jit CUDA context."
_contexts = itertools.count(0x7000)


@pytest.fixture
def h():
    return pytest.importorskip("zarn._testing")


@pytest.fixture
def fresh(h, monkeypatch):
    """A context handle the probe has never seen (a new cache key), normal driver answers
    again afterwards, and OptiX not disabled."""
    monkeypatch.delenv("ZARN_DISABLE_OPTIX", raising=False)
    old = h.standin_set_cuda_context(next(_contexts) * 64)
    yield h
    h.standin_set_probe_answers()
    h.standin_set_cuda_context(old)


def test_available_in_a_fresh_process():
    env = {k: v for k, v in os.environ.items() if k != "ZARN_DISABLE_OPTIX"}
    out = subprocess.run([sys.executable, "-c", "import zarn; print(zarn._C.optix_available())"],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


@pytest.mark.parametrize("value, available", [
    ("1", False), ("TRUE", False), ("true", False), ("tRuE", False),
    ("yes", True), ("0", True), ("", True), ("false", True), ("on", True), (" 1", True), ("true ", True),
])
def test_disable_switch_is_read_at_every_probe(C, fresh, monkeypatch, value, available):
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", value)
    assert C.optix_available() is available
    monkeypatch.delenv("ZARN_DISABLE_OPTIX")
    assert C.optix_available() is True


def test_disabled_needs_no_context_and_no_context_raises(C, fresh, monkeypatch):
    fresh.standin_set_cuda_context(0)
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", "1")
    assert C.optix_available() is False
    monkeypatch.delenv("ZARN_DISABLE_OPTIX")
    queries = fresh.standin_query_count()
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            C.optix_available()
        assert str(e.value) == NO_CONTEXT
    assert fresh.standin_query_count() == queries


def test_answer_is_cached_per_context(C, fresh):
    queries = fresh.standin_query_count()
    assert C.optix_available() and C.optix_available()
    assert fresh.standin_query_count() == queries + 1           # the driver is asked once per key
    fresh.standin_set_probe_answers(create=7400)                # a cached key is never probed again
    assert C.optix_available() is True
    fresh.standin_set_cuda_context(next(_contexts) * 64)        # a new context is a new key
    assert C.optix_available() is False
    assert fresh.standin_query_count() == queries + 2


@pytest.mark.parametrize("answers", [dict(export_missing=True), dict(query=7801), dict(create=7400),
                                     dict(create=7800)])
def test_unavailable_answers_are_cached(C, fresh, answers):
    fresh.standin_set_probe_answers(**answers)
    assert C.optix_available() is False
    fresh.standin_set_probe_answers()
    queries = fresh.standin_query_count()
    assert C.optix_available() is False
    assert fresh.standin_query_count() == queries


@pytest.mark.parametrize("answers, message", [
    (dict(query=7802), "OptiX ABI capability probe failed with error code 7802."),
    (dict(query=-3), "OptiX ABI capability probe failed with error code -3."),
    (dict(table_missing_context=True), "OptiX ABI-93 function table is missing device-context entry points."),
    (dict(create=7001), "OptiX device capability probe failed with error code 7001."),
    (dict(create=7801), "OptiX device capability probe failed with error code 7801."),
    (dict(destroy=7051), "OptiX device capability probe cleanup failed with error code 7051."),
])
def test_unexpected_answers_raise_and_cache_nothing(C, fresh, answers, message):
    fresh.standin_set_probe_answers(**answers)
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            C.optix_available()
        assert str(e.value) == message
    fresh.standin_set_probe_answers()
    assert C.optix_available() is True


def test_set_device_loads_the_api_when_available(C, h):
    C.set_device(0, initialize_optix=True)
    entries = h.optix_api_entries()
    assert len(entries) == 13 and all(entries)
