"""Repeated small diffraction calls: the time of one call of each query that
takes state or edge records, when every call gets fresh records of one shape
made from NumPy (as a loop over transmitters or time steps makes them), and
the kernels new to Dr.Jit after the first call (none is the steady state:
every kernel compiled or loaded from Dr.Jit's disk cache stays for the life of
the process), and the growth of the peak memory after the tenth call.

The scene is a right-angled wedge 2 km long (four triangles); the records are
--states segments of its edge, made afresh from NumPy arrays before each call
(untimed), the values shifted a centimetre per call. Each round times one
call from the call to its evaluated result; the figures are the best and the
median of --repeat rounds after one warm-up call. No Embree call does this
work, so the table gives rates only.

    PYTHONPATH=build/<dir>/pkg python bench/bench_dfr_repeated_calls.py [--states S] [--repeat K]
"""
import argparse
import importlib
import os
import resource
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Step, Table, alternate  # noqa: E402

K = 1000.0
VERTS = [(-K, 0, 0), (K, 0, 0), (K, 0, -K), (-K, 0, -K), (K, -K, 0), (-K, -K, 0)]
FACES = [(0, 1, 2), (0, 2, 3), (0, 4, 1), (0, 5, 4)]


def v3(pts):
    p = np.asarray(pts, np.float32).reshape(-1, 3)
    return mod.Array3f(*(mod.Float(p[:, k]) for k in range(3)))


def wedge():
    s = zarn.Scene("drjit", "optix")
    v, f = np.asarray(VERTS, np.float32), np.asarray(FACES, np.int32)
    s.add_mesh(zarn.Mesh(v3(v), mod.Array3i(*(mod.Int(f[:, k]) for k in range(3)))), False)
    s.build()
    return s


def states(n, step):
    st = zarn.DfrStates()
    st.count = n
    xs = np.linspace(-900.0, 900.0, n + 1) + 0.01 * step
    one = np.ones(n)
    st.edge_index = mod.Int(np.arange(n, dtype=np.int32))
    st.edge_pos, st.edge_dir = v3(np.stack([xs[:-1], 0 * one, 0 * one], 1)), v3([(1, 0, 0)] * n)
    st.edge_t_min, st.edge_t_max = mod.Float(np.zeros(n, np.float32)), mod.Float(np.diff(xs).astype(np.float32))
    st.n0, st.n1 = v3([(0, 1, 0)] * n), v3([(0, 0, 1)] * n)
    st.prim0, st.prim1 = mod.Int(np.full(n, -1, np.int32)), mod.Int(np.full(n, -1, np.int32))
    st.exterior_angle = mod.Float(np.full(n, 1.5 * np.pi, np.float32))
    st.src, st.src_power = v3([(0.01 * step, 300, 200)] * n), mod.Float(np.ones(n, np.float32))
    st.wi, st.d0 = v3([(0, -0.8, -0.6)] * n), v3([(0, 0.8, 0.6)] * n)
    st.prefix_depth = mod.Int(np.zeros(n, np.int32))
    return st


def edges(n, step):
    e = zarn.DfrCoherentEdge()
    e.count = n
    xs = np.linspace(-900.0, 900.0, n + 1) + 0.01 * step
    e.edge_index = mod.Int(np.arange(n, dtype=np.int32))
    e.edge_pos, e.edge_dir = v3([(x, 0, 0) for x in xs[:-1]]), v3([(1, 0, 0)] * n)
    e.n0, e.n_face_n, e.wedge_n = v3([(0, 1, 0)] * n), v3([(0, 0, 1)] * n), mod.Float(np.full(n, 1.5, np.float32))
    e.edge_line_min, e.edge_line_max = mod.Float(np.zeros(n, np.float32)), mod.Float(np.diff(xs).astype(np.float32))
    e.adjacent_face0, e.adjacent_face1 = mod.Int(np.full(n, -1, np.int32)), mod.Int(np.full(n, -1, np.int32))
    return e


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--states", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=200, help="rounds of one call each")
    args = ap.parse_args(argv)
    n = args.states
    scene = wedge()
    mat = zarn.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (mod.Float(np.full(4, v, np.float32)) for v in (3.0, 0.0, 1.0, 0.9))
    mat.valid = mod.Bool(np.ones(4, bool))
    po = zarn.DfrPathOptions()
    po.wavelength, po.k, po.max_paths = 0.1, 2 * np.pi / 0.1, n
    so = zarn.DfrOptions()
    so.wavelength, so.k, so.direct_samples, so.strategy_mask = 0.1, 2 * np.pi / 0.1, 64, 1
    co = zarn.DfrCoherentOptions()
    co.wavelength, co.k = 0.1, 2 * np.pi / 0.1
    g = zarn.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1, g.cell_area = 2, -100.0, 4, 4, 1e4
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -500.0, 500.0, 100.0, 500.0
    tx, rx = v3([(0, 300, 200)]), v3([(100, 300, -100)])
    forms = {
        "trace_dfr_paths": (states, lambda r: scene.trace_dfr_paths(tx, rx, r, mat, po), lambda o: (o.count, o.delay)),
        "accum_dfr_direct": (states, lambda r: scene.accum_dfr_direct(r, g, mat, so), lambda o: o.power),
        "accum_dfr_coherent_direct, sampled states": (
            states, lambda r: scene.accum_dfr_coherent_direct(r, g, mat, co), lambda o: o.direct_field_x),
        "build_dfr_coherent_tx_states": (
            edges, lambda r: scene.build_dfr_coherent_tx_states(r, tx, mat, co), lambda o: o.incident_field),
    }
    print("wedge of 2 km, %d triangles; %d states or edges a call, made afresh from NumPy; target: %s"
          % (len(FACES), n, _target.TARGET))
    table = Table("repeated calls, fresh records (no Embree equivalent)", "calls", args.repeat)
    was = dr.flag(dr.JitFlag.KernelHistory)
    dr.set_flag(dr.JitFlag.KernelHistory, True)
    try:
        for label, (make, call, out) in forms.items():
            made, seen, late, rss = {}, set(), [0, 0], [0]

            def setup():
                made["r"] = make(n, late[1])

            def run():
                dr.eval(out(call(made["r"])))
                dr.sync_thread()

            def counted():
                run()
                got = {k["hash"] for k in dr.kernel_history() if k["type"] == dr.KernelType.JIT}
                late[0] += len(got - seen) if late[1] else 0
                seen.update(got)
                late[1] += 1
                if late[1] == min(10, args.repeat):
                    rss[0] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

            dr.kernel_history()
            timing = alternate([Step(counted, setup)], args.repeat)[0]
            grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss[0]) / 1024
            table.add(label, timing, 1, None, "%d new kernels after the first call; peak RSS +%.0f MB after call %d"
                      % (late[0], grown, min(10, args.repeat)))
    finally:
        dr.set_flag(dr.JitFlag.KernelHistory, was)
    table.print()


if __name__ == "__main__":
    main()
