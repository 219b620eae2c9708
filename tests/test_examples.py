"""The radio-map example: it runs end to end on a tiny grid and writes a PNG;
the cells the transmitter does not see hold finite path gains above the
drawing floor, its diffraction term is the path gain of a float64 UTD
evaluation with concrete faces, and the map it draws carries that term."""
import importlib
import importlib.util
import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

kp = importlib.import_module("kp_reference")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EPS0 = 8.8541878128e-12


def radio_map():
    spec = importlib.util.spec_from_file_location("radio_map", os.path.join(ROOT, "examples", "radio_map.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_radio_map_writes_png(tmp_path):
    pytest.importorskip("matplotlib")
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    out = tmp_path / "map.png"
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "radio_map.py"), "--grid", "8", "--rays",
                          "2000", "--output", str(out)],
                         capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=pkg), timeout=300)
    assert run.returncode == 0, run.stderr
    assert "M rays/s" in run.stdout and "diffraction: 2 edges" in run.stdout
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 1000
    w, h = struct.unpack(">II", data[16:24])
    assert w > 100 and h > 100


def fresnel(sin_psi, eps):
    """Reflection coefficients of a non-magnetic half space (TE, TM) at the
    grazing angle psi."""
    z = np.sqrt(eps - (1.0 - sin_psi ** 2) + 0j)
    return (sin_psi - z) / (sin_psi + z), (eps * sin_psi - z) / (eps * sin_psi + z)


def jamb_gain(foot, into_wall, tx, rx, k, pol, eps, length):
    """|E|^2 of the field a knife edge along +z from `foot` diffracts, its
    half plane running along `into_wall`: Kouyoumjian-Pathak coefficients
    with each face's reflected term weighted by that face's Fresnel
    coefficient (TE for the component along the edge, TM across it), face 0
    at the incidence angle phi', face n at n pi - phi."""
    e = np.array([0.0, 0.0, 1.0])
    n0 = np.cross(e, into_wall)
    geo = dict(edge_start=foot, edge_dir=e, edge_length=length, n0=n0, n1=-n0, exterior_angle=2 * np.pi, src=tx,
               rx=rx, k=k, polarization=pol)
    base = kp.edge_diffraction(**geo)
    te0, tm0 = fresnel(max(abs(np.sin(base.phi_i)), 1e-12), eps)
    ten, tmn = fresnel(max(abs(np.sin(2 * np.pi - base.phi)), 1e-12), eps)

    def weighted(r0, rn):
        # kp_reference: soft = G [T1 + T2 - (T3 + T4)], hard = G [T1 + T2 + (T3 + T4)]; T3 (sign +1) is face n's.
        return lambda sign, beta, reflected, n, kL: kp.kp_term(sign, beta, n, kL) * (
            (rn if sign > 0 else r0) if reflected else 1.0)
    d_soft = kp.edge_diffraction(**geo, term=weighted(-te0, -ten)).d_soft
    d_hard = kp.edge_diffraction(**geo, term=weighted(tm0, tmn)).d_hard

    q = base.point_unclamped
    unit = lambda v: v / np.linalg.norm(v)  # noqa: E731
    di, dd = unit(q - tx), unit(rx - q)
    phi_i, phi = unit(np.cross(di, e)), unit(np.cross(e, dd))
    beta_i, beta = np.cross(di, phi_i), np.cross(dd, phi)
    s_i, s = np.linalg.norm(q - tx), np.linalg.norm(rx - q)
    e_inc = unit(pol - np.dot(pol, di) * di) * np.exp(-1j * k * s_i) / (2 * k * s_i)
    amp = np.sqrt(s_i / (s * (s_i + s))) * np.exp(-1j * k * s) * base.edge_factor
    field = amp * (-d_soft * np.dot(e_inc, beta_i) * beta - d_hard * np.dot(e_inc, phi_i) * phi)
    return float(np.sum(np.abs(field) ** 2))


def test_radio_map_shadow_cells_hold_diffraction_path_gains():
    rm = radio_map()
    scene, n_tri, _ = rm.build_room()
    res, area = rm.receiver_grid(16)
    gains = rm.path_gains(scene, n_tri, res, area, rays=2000, bounces=2)
    nx, ny = res
    x, y = np.meshgrid((np.arange(nx) + 0.5) * rm.WIDTH / nx, (np.arange(ny) + 0.5) * rm.DEPTH / ny)
    cells = np.stack([x.ravel(), y.ravel(), np.full(x.size, rm.RX_HEIGHT)], -1)
    shadow = (cells[:, 0] > rm.WALL_X) & (gains["los"] == 0)
    assert shadow.sum() > 30
    # Every cell behind the wall gets diffraction, whatever few rays reach it.
    total = gains["los"] + gains["reflections"] + gains["diffraction"]
    assert np.all(np.isfinite(total))
    assert np.all(10 * np.log10(gains["diffraction"][shadow]) > rm.FLOOR_DB + 20)

    # The diffraction term is a path gain: both jambs' powers from the
    # float64 reference, at cells in the deep shadow on either side.
    k = 2 * math.pi / rm.WAVELENGTH
    omega = 2 * math.pi * 299792458.0 / rm.WAVELENGTH
    eps = rm.CONCRETE["eta_r"] - 1j * rm.CONCRETE["sigma"] / (omega * EPS0)
    tx, pol = np.array(rm.TX), np.array(rm.POLARIZATION)
    jambs = [((rm.WALL_X, rm.DOOR[0], 0.0), (0.0, -1.0, 0.0)), ((rm.WALL_X, rm.DOOR[1], 0.0), (0.0, 1.0, 0.0))]
    for at in [(7.0, 7.0), (9.5, 5.5), (7.5, 0.5)]:
        c = int(np.argmin(np.linalg.norm(cells[:, :2] - at, axis=1)))
        assert shadow[c]
        ref = sum(jamb_gain(np.array(f), np.array(w), tx, cells[c], k, pol, eps, rm.DOOR_HEIGHT) for f, w in jambs)
        assert 10 * np.log10(gains["diffraction"][c]) == pytest.approx(10 * np.log10(ref), abs=0.3), cells[c]


def test_radio_map_draws_the_diffraction_in_the_shadow(tmp_path, monkeypatch):
    """The map handed to the plot, not only the terms computed for it: every
    cell behind the inner wall that the transmitter does not see is drawn
    well above the floor, and at least at the float64 diffraction path gain
    of both jambs in the deep shadow. The picture puts every cell where it
    lies in the room: the value drawn at the transmitter is at least the
    float64 free-space gain of its cell."""
    pytest.importorskip("matplotlib")
    import matplotlib.figure
    rm = radio_map()
    drawn = {}
    real_plot, real_savefig = rm.plot, matplotlib.figure.Figure.savefig

    def plot(path, db, plan, edges_xy, vmin):
        drawn["db"] = np.array(db, np.float64)
        real_plot(path, db, plan, edges_xy, vmin)

    def savefig(fig, *args, **kw):
        drawn["figure"] = fig
        return real_savefig(fig, *args, **kw)

    monkeypatch.setattr(rm, "plot", plot)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    out = tmp_path / "map.png"
    monkeypatch.setattr(sys, "argv", ["radio_map.py", "--grid", "16", "--rays", "2000", "--bounces", "2",
                                      "--output", str(out)])
    rm.main()
    assert out.stat().st_size > 1000
    (nx, ny), _ = rm.receiver_grid(16)
    db = drawn["db"]
    assert db.shape == (ny, nx)   # rows along y, as imshow draws them with origin="lower"
    x, y = np.meshgrid((np.arange(nx) + 0.5) * rm.WIDTH / nx, (np.arange(ny) + 0.5) * rm.DEPTH / ny)
    cells = np.stack([x, y, np.full(x.shape, rm.RX_HEIGHT)], -1)
    tx = np.array(rm.TX)
    # Cells behind the inner wall whose straight line to the transmitter
    # crosses the plane x = WALL_X outside the door opening (float64 geometry).
    t = (rm.WALL_X - tx[0]) / (cells[..., 0] - tx[0])
    cross = tx + t[..., None] * (cells - tx)
    in_door = (cross[..., 1] > rm.DOOR[0]) & (cross[..., 1] < rm.DOOR[1]) & (cross[..., 2] < rm.DOOR_HEIGHT)
    shadow = (cells[..., 0] > rm.WALL_X) & ~in_door
    assert shadow.sum() > 30
    low = db[shadow] < rm.FLOOR_DB + 20
    assert not low.any(), f"{low.sum()} of {shadow.sum()} shadow cells drawn within 20 dB of the floor"

    k = 2 * math.pi / rm.WAVELENGTH
    omega = 2 * math.pi * 299792458.0 / rm.WAVELENGTH
    eps = rm.CONCRETE["eta_r"] - 1j * rm.CONCRETE["sigma"] / (omega * EPS0)
    pol = np.array(rm.POLARIZATION)
    jambs = [((rm.WALL_X, rm.DOOR[0], 0.0), (0.0, -1.0, 0.0)), ((rm.WALL_X, rm.DOOR[1], 0.0), (0.0, 1.0, 0.0))]
    for at in [(7.0, 7.0), (9.5, 5.5), (7.5, 0.5)]:
        j, i = np.unravel_index(np.argmin(np.linalg.norm(cells[..., :2] - at, axis=-1)), db.shape)
        assert shadow[j, i]
        ref = sum(jamb_gain(np.array(f), np.array(w), tx, cells[j, i], k, pol, eps, rm.DOOR_HEIGHT) for f, w in jambs)
        assert db[j, i] >= 10 * np.log10(ref) - 0.3, (cells[j, i], db[j, i], 10 * np.log10(ref))

    # Where the picture puts the cells: matplotlib's own mapping from a point
    # of the axes to the array entry drawn there.
    ax = drawn["figure"].axes[0]
    image, = ax.get_images()

    def drawn_at(x, y):
        px, py = ax.transData.transform((x, y))
        return image.get_cursor_data(type("Event", (), dict(x=px, y=py)))

    w, h = rm.WIDTH / nx, rm.DEPTH / ny
    i, j = int(tx[0] // w), int(tx[1] // h)
    ref = (rm.WAVELENGTH / (4 * math.pi * np.linalg.norm(cells[j, i] - tx))) ** 2
    assert drawn_at(tx[0], tx[1]) >= 10 * np.log10(ref) - 0.3, (drawn_at(tx[0], tx[1]), 10 * np.log10(ref))
    for j in range(ny):
        for i in range(nx):
            assert drawn_at((i + 0.5) * w, (j + 0.5) * h) == db[j, i], (i, j)
