"""The README's API tour runs as it stands: its python blocks, in order, in a
fresh interpreter that imports the same zarn as this session."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOUR_HEADING = "## A tour of the API"


def tour_code():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert TOUR_HEADING in text, "README has no section %r" % TOUR_HEADING
    section = text.split(TOUR_HEADING, 1)[1]
    section = re.split(r"^## ", section, maxsplit=1, flags=re.M)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, flags=re.M | re.S)
    return blocks


def test_readme_tour_runs(tmp_path):
    import zarn
    blocks = tour_code()
    # The tour shows the four steps: a scene, a query, a gradient, an update.
    assert len(blocks) >= 4
    code = "\n".join(blocks)
    for needed in ("zarn.Mesh(", "zarn.Scene(", ".intersect(", "dr.backward(", "update_mesh_vertices(", ".sync()"):
        assert needed in code
    script = tmp_path / "tour.py"
    script.write_text(code)
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=pkg), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "t after the move: [3, 3, inf]" in run.stdout
