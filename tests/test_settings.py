"""Spellings the edge settings accept: any case, and '-' for '_'. Each case runs
in a fresh interpreter, since the settings are read once per process."""
import os
import subprocess
import sys

import pytest

EDGE_ENV = ("ZARN_EDGE_BVH_REFIT_STRATEGY", "ZARN_EDGE_BVH_POST_BUILD_STRATEGY", "ZARN_EDGE_BVH_BUILD_STREAM_MODE")

READ_SETTINGS = """
from zarn import _testing as h
print(int(h.edge_bvh_refit_strategy()), h.edge_bvh_post_build_strategy(), h.edge_bvh_build_stream_mode())
"""


@pytest.mark.parametrize("values,expected", [
    (("Dirty-Ancestors", "GPU-Treelet", "Overlap"), "2 1 1"),
    (("dirty_ancestors", "gpu_treelet", "SERIAL"), "2 1 0"),
    (("FULL", "None", "serial"), "1 0 0"),
])
def test_edge_settings_ignore_case_and_read_dash_as_underscore(hooks, values, expected):
    env = {k: v for k, v in os.environ.items() if k not in EDGE_ENV}
    env.update(zip(EDGE_ENV, values))
    proc = subprocess.run([sys.executable, "-c", READ_SETTINGS], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == expected.split()
