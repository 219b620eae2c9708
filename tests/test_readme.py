"""The README's API tour runs as it stands: its python blocks, in order, in a
fresh interpreter that imports the same zarn as this session. What each step
prints is checked, and the tour's diffracted field against a float64
evaluation of the uniform theory of diffraction (kp_reference)."""
import os
import re
import subprocess
import sys

import numpy as np

import kp_reference as kp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOUR_HEADING = "## A tour of the API"

# Appended to the tour (not part of it): what the tour left of its last step.
DUMP = """
np.savez(OUT, E2=E2, e=e, a=a, n0=n0, tx=dtx, k=dopt.k,
         cells=[cells.coord0_min, cells.coord0_max, cells.resolution0, cells.coord1_min, cells.coord1_max,
                cells.resolution1, cells.position])
"""


def tour_code():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert TOUR_HEADING in text, "README has no section %r" % TOUR_HEADING
    section = text.split(TOUR_HEADING, 1)[1]
    section = re.split(r"^## ", section, maxsplit=1, flags=re.M)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, flags=re.M | re.S)
    return blocks


def run_tour(tmp_path):
    import zarn
    code = "\n".join(tour_code())
    out = tmp_path / "tour.npz"
    script = tmp_path / "tour.py"
    script.write_text("OUT = %r\n" % str(out) + code + DUMP)
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=pkg), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout, np.load(out)


def test_readme_tour_runs(tmp_path):
    blocks = tour_code()
    # A scene, rays and visibility, a gradient, an update, nearest edges, a
    # reflection power map, the coherent field of one wedge.
    assert len(blocks) >= 7
    code = "\n".join(blocks)
    for needed in ("zarn.Mesh(", "zarn.Scene(", ".intersect(", ".visible(", "dr.backward(", "update_mesh_vertices(",
                   ".sync()", ".nearest_edge(", ".nearest_edges(", ".accumulate_reflections(",
                   ".build_dfr_coherent_tx_states(", ".accum_dfr_coherent_direct("):
        assert needed in code, needed
    stdout, dump = run_tour(tmp_path)
    assert "t after the move: [3, 3, inf]" in stdout
    assert "distance: [1, inf] edge: [0, -1]" in stdout

    # The diffracted path gain of the knife edge at every cell centre.
    x0, x1, nx, y0, y1, ny, z = dump["cells"]
    nx, ny = int(nx), int(ny)
    cx = x0 + (np.arange(nx) + 0.5) * (x1 - x0) / nx
    cy = y0 + (np.arange(ny) + 0.5) * (y1 - y0) / ny
    e, a, n0, tx, k = dump["e"], dump["a"], dump["n0"], dump["tx"], float(dump["k"])
    ref = np.array([[np.sum(np.abs(kp.edge_diffraction(a + [0, 0, 3], e, 40.0, n0, -n0, 2 * np.pi, tx,
                                                       np.array([x, y, z]), k, polarization=(0, 0, 1)).field) ** 2)
                     for x in cx] for y in cy])
    got = dump["E2"].reshape(ny, nx)
    assert np.all(ref > 0) and np.all(got > 0)
    np.testing.assert_allclose(10 * np.log10(got / ref), 0, atol=0.05)
