"""The benchmarks in bench/ still run against today's API: each script, on a
tiny size in one child process, ends with its table of query forms, and the
scripts with an Embree counterpart give every query a ratio to it (cpu
target). Speed itself is never checked here."""
import glob
import os
import re
import subprocess
import sys

import pytest

from zarn import _target

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
TINY = ["--triangles", "2000"]

# script: (arguments, has an Embree counterpart)
SCRIPTS = {
    "bench_ray_queries": (TINY + ["--rays", "2000", "--repeat", "1", "--mesh", "rough"], True),
    "bench_build": (TINY + ["--repeat", "1", "--no-first", "--mesh", "terrain", "--loop-rays", "500"], True),
    "bench_visibility": (TINY + ["--segments", "2000", "--repeat", "1", "--mesh", "rough"], True),
    "bench_reflection_trace": (TINY + ["--rays", "2000", "--repeat", "1"], True),
    "bench_reflection_accumulation": (TINY + ["--rays", "2000", "--repeat", "1"], True),
    "bench_refl_epc": (TINY + ["--rays", "2000", "--repeat", "1"], True),
    "bench_dfr_accum_direct": (TINY + ["--samples", "2000", "--states", "8", "--repeat", "1"], True),
    "bench_dfr_accum_coherent": (TINY + ["--states", "8", "--cells", "8", "--builder-edges", "1000", "--repeat", "1"],
                                 True),
    "bench_dfr_accum_ad": (TINY + ["--samples", "2000", "--states", "8", "--repeat", "1"], True),
    "bench_dfr_paths": (TINY + ["--states", "8", "--receivers-side", "8", "--repeat", "1"], True),
    "bench_dfr_edge_faces": (["--states", "200", "--sizes", "2000", "--far-triangles", "2000", "--fan-triangles", "2000", "--copies", "300", "--copy-samples", "200", "--repeat", "1"], True),
    "bench_dfr_chain_pass": (TINY + ["--loop", "2000", "--ordinary", "500", "--far", "1e9", "--star", "200", "--fan", "100", "--builder", "100", "--builder-visible", "--pile", "8", "100", "--repeat", "1"], True),
    "bench_dfr_split_edge": (TINY + ["--segments", "40", "--receivers-side", "4", "--repeat", "1"], True),
    "bench_nearest_edge": (["--edges", "2000", "--queries", "200", "--repeat", "1", "--small", "50"], False),
    "bench_surfel_render": (["--surfels", "500", "--rays", "1000", "--repeat", "1"], False),
    "bench_triangle_bvh": (TINY + ["--rays", "2000", "--repeat", "1"], True),
    "bench_dfr_repeated_calls": (["--states", "4", "--repeat", "3"], False),
    "bench_launch_workers": (TINY + ["--rays", "2000", "--repeat", "1"], True),
    "bench_scene_memory": (TINY + ["--repeat", "1", "--mesh", "sphere"], True),
    "bench_symbolic_trace": (TINY + ["--bounces", "", "--rays", "2000", "--warm-bounces", "2", "--repeat", "1"],
                             True),
}

CHILD = """
import contextlib, importlib, io, sys, traceback
sys.path.insert(0, sys.argv[1])
for name, argv in %r:
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            importlib.import_module(name).main(argv)
    except BaseException:
        out.write("FAILED\\n" + traceback.format_exc())
    print("@@@ " + name)
    print(out.getvalue())
"""


@pytest.fixture(scope="module")
def outputs():
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    code = CHILD % [(name, argv) for name, (argv, _) in SCRIPTS.items()]
    run = subprocess.run([sys.executable, "-c", code, BENCH], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=pkg))
    assert run.returncode == 0, run.stderr
    return dict(re.findall(r"^@@@ (\S+)\n(.*?)(?=^@@@ |\Z)", run.stdout, re.S | re.M))


def test_every_script_is_covered():
    found = {os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(BENCH, "bench_*.py"))}
    assert found == set(SCRIPTS)


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_script_prints_its_table(outputs, name):
    text = outputs[name]
    assert "FAILED" not in text, text
    tables = text.split("alternating rounds ==")[1:]
    assert tables, text
    for table in tables:
        rows = [line for line in table.splitlines()[1:] if line.strip() and not line.startswith(("query", "   "))]
        assert rows, text
        assert not any(re.search(r"\bnot run\b", row) for row in rows), text
        if SCRIPTS[name][1] and _target.TARGET == "cpu":
            ratios = [row for row in rows if re.search(r"\s\d+\.\d\dx\s", row) and "reference" not in row]
            assert any("reference" in row for row in rows) and ratios, text
