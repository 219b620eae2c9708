"""Import check of the cuda target on a machine without a CUDA driver."""
import ctypes
import glob
import os
import sys

import drjit  # noqa: F401  (loads Dr.Jit's libraries the module links to)

from zarn import _target

assert _target.TARGET == "cuda", _target.TARGET
folder = os.path.dirname(_target.__file__)
libraries = [os.path.join(folder, "libzarn_core.so")] + sorted(glob.glob(os.path.join(folder, "_*.so")))
for lib in libraries:
    ctypes.CDLL(lib, mode=os.RTLD_NOW | os.RTLD_GLOBAL)  # fails on any unresolved symbol
    print("resolved", os.path.basename(lib))

NO_DEVICES = "No Dr.Jit-compatible CUDA devices are available."
try:
    import zarn
except ImportError as e:
    # Binding sections that make CUDA arrays at import cannot run without a
    # driver; that must surface as the chained initialisation error.
    if str(e) != "Encountered an error while initializing the extension." or e.__cause__ is None:
        raise
    print("import stopped as expected without a CUDA driver:", e.__cause__)
    sys.exit(0)

try:
    zarn.device_count()
except RuntimeError as e:
    assert str(e) == NO_DEVICES, str(e)
    print("device_count():", e)
else:
    raise AssertionError("device_count() did not raise on a machine without CUDA devices")
