"""Import check of the cuda target on a machine without a CUDA driver."""
import ctypes
import glob
import importlib.util
import os
import re
import sys

import drjit  # noqa: F401  (loads Dr.Jit's libraries the module links to)

# The target file is read on its own: importing the package imports _C.
folder = importlib.util.find_spec("zarn").submodule_search_locations[0]
found = importlib.util.spec_from_file_location("zarn_target", os.path.join(folder, "_target.py"))
_target = importlib.util.module_from_spec(found)
found.loader.exec_module(_target)

assert _target.TARGET == "cuda", _target.TARGET
libraries = [os.path.join(folder, "libzarn_core.so")] + sorted(glob.glob(os.path.join(folder, "_*.so")))
for lib in libraries:
    ctypes.CDLL(lib, mode=os.RTLD_NOW | os.RTLD_GLOBAL)  # fails on any unresolved symbol
    print("resolved", os.path.basename(lib))

NO_DEVICES = "No Dr.Jit-compatible CUDA devices are available."
try:
    import zarn
except ImportError as e:
    # Binding sections that make CUDA arrays at import (the one-lane default
    # masks) cannot run without a driver; that must surface as the chained
    # initialisation error, or as the section's own message naming the
    # missing CUDA backend.
    chained = str(e) == "Encountered an error while initializing the extension." and e.__cause__ is not None
    section = re.match(r"^(core types|surfel|mesh|scene): .*CUDA backend", str(e)) is not None
    if not (chained or section):
        raise
    print("import stopped as expected without a CUDA driver:", e.__cause__ or e)
    sys.exit(0)

try:
    zarn.device_count()
except RuntimeError as e:
    assert str(e) == NO_DEVICES, str(e)
    print("device_count():", e)
else:
    raise AssertionError("device_count() did not raise on a machine without CUDA devices")
