"""Importing the package: the LLVM that Dr.Jit's CPU backend needs."""
import glob
import os
import subprocess
import sys

import pytest

from zarn import _target

pytestmark = pytest.mark.skipif(_target.TARGET != "cpu", reason="the LLVM check belongs to the cpu target")

old_llvm = sorted(glob.glob("/usr/lib/*/libLLVM-1[0-6].so"))


# Dr.Jit refuses some old versions itself (then none is loaded) and loads others.
@pytest.mark.parametrize("path,found", [("/nonexistent/libLLVM.so", "none was found")] +
                         [(p, "") for p in old_llvm])
def test_unusable_llvm_is_refused_with_advice(path, found):
    env = dict(os.environ, DRJIT_LIBLLVM_PATH=path)
    out = subprocess.run([sys.executable, "-c", "import zarn"], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 1  # an exception, not a crash
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: zarn needs LLVM 17 or newer for Dr.Jit's CPU backend (")
    assert found in last and "apt-get install libllvm19" in last


def test_a_usable_llvm_is_found_without_help():
    env = {k: v for k, v in os.environ.items() if k != "DRJIT_LIBLLVM_PATH"}
    code = "import zarn, drjit; print(drjit.detail.llvm_version()[0] >= 17)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
