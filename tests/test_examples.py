"""The radio-map example runs end to end on a tiny grid and writes a PNG."""
import os
import struct
import subprocess
import sys

import pytest


def test_radio_map_writes_png(tmp_path):
    pytest.importorskip("matplotlib")
    import zarn
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    out = tmp_path / "map.png"
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "radio_map.py"), "--grid", "8", "--rays",
                          "2000", "--dfr-samples", "2", "--output", str(out)],
                         capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=pkg), timeout=300)
    assert run.returncode == 0, run.stderr
    assert "M rays/s" in run.stdout and "diffraction: 2 edges" in run.stdout
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 1000
    w, h = struct.unpack(">II", data[16:24])
    assert w > 100 and h > 100
