"""Differentiable geometry queries on Dr.Jit arrays."""

import glob as _glob
import os as _os
import re as _re

from . import _target

# Dr.Jit's CPU backend compiles with LLVM; versions before 17 cannot select
# the min/max intrinsics it emits and abort the process on first use.
_MIN_LLVM = 17


def _llvm_major(path):
    name = _os.path.basename(path)
    m = _re.match(r"libLLVM(?:-(\d+)|\.so\.(\d+))", name)
    if not m:
        return -1
    return int(m.group(1) or m.group(2))


def _prepare_llvm():
    """Points Dr.Jit at a usable libLLVM unless the user already chose one."""
    if _os.environ.get("DRJIT_LIBLLVM_PATH"):
        return
    found = []
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib",
                   "/usr/local/lib"):
        found += _glob.glob(_os.path.join(folder, "libLLVM*.so*"))
        found += _glob.glob(_os.path.join(folder, "llvm-*", "lib", "libLLVM*.so*"))
    usable = [p for p in found if _llvm_major(p) >= _MIN_LLVM]
    if usable:
        _os.environ["DRJIT_LIBLLVM_PATH"] = max(usable, key=_llvm_major)


if _target.TARGET == "cpu":
    _prepare_llvm()

import drjit as _dr  # noqa: E402

if _target.TARGET == "cpu":
    _version = tuple(_dr.detail.llvm_version())
    if _version[0] < _MIN_LLVM:
        _found = "none was found" if _version[0] < 0 else "found %d.%d.%d" % _version
        raise ImportError(
            "zarn needs LLVM %d or newer for Dr.Jit's CPU backend (%s). Install it with "
            "'apt-get install libllvm19', or set DRJIT_LIBLLVM_PATH to a libLLVM.so of version %d or newer."
            % (_MIN_LLVM, _found, _MIN_LLVM))

import importlib as _importlib  # noqa: E402

_importlib.import_module(_target.ARRAY_MODULE)
_importlib.import_module(_target.AD_ARRAY_MODULE)

from . import _C  # noqa: E402,F401
from ._C import *  # noqa: E402,F401,F403
