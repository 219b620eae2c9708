import importlib

import pytest

import zarn
from zarn import _target


@pytest.fixture(scope="session")
def dr_jit():
    """The Dr.Jit array module (JIT flavour) of the target zarn was built for."""
    return importlib.import_module(_target.ARRAY_MODULE)


@pytest.fixture(scope="session")
def dr_ad():
    """The Dr.Jit array module (AD flavour) of the target zarn was built for."""
    return importlib.import_module(_target.AD_ARRAY_MODULE)


@pytest.fixture(scope="session")
def C():
    return zarn._C


@pytest.fixture(scope="session")
def hooks():
    return pytest.importorskip("zarn._testing")
