"""The vesmark command (vesmark.cli): scans on disk in, VTU and npz out, bad input refused in one
line with exit status 2 and nothing written."""

import dataclasses
import os
import signal
import subprocess
import sys
import time

import meshio
import numpy as np
import pytest
import tifffile

from arrays import textured, translated

from vesmark import io
from vesmark.cli import main

SHAPE = (48, 48, 48)
SHIFT = np.array([0.4, -0.7, 1.3])   # (z, y, x) voxels
GRID = ["--spacing", "10", "--half-window", "6", "--search-radius", "2", "--threads", "1"]


def as_uint16(volume):
    return np.rint(volume * 256).astype(np.uint16)


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    """Two 48^3 uint16 TIFF stacks, the second the first moved by SHIFT."""
    folder = tmp_path_factory.mktemp("scans")
    image1 = textured(SHAPE)
    io.write_volume(folder / "scan1.tif", as_uint16(image1))
    io.write_volume(folder / "scan2.tif", as_uint16(translated(image1, SHIFT)))
    return folder / "scan1.tif", folder / "scan2.tif"


def run_grid(scans, output, *extra):
    return main(["grid", str(scans[0]), str(scans[1]), *GRID, "--output", str(output), *extra])


def test_grid_writes_the_vtu_and_the_npz_of_the_field(scans, tmp_path, capsys):
    assert run_grid(scans, tmp_path / "field") == 0
    assert sorted(os.listdir(tmp_path)) == ["field.npz", "field.vtu"]   # the batches' folder is gone
    result = io.load_grid(tmp_path / "field.npz")
    assert result.converged.all() and len(result.status) == 64
    np.testing.assert_allclose(result.displacements, np.broadcast_to(SHIFT, (64, 3)), atol=0.05)
    vtu = meshio.read(tmp_path / "field.vtu")
    np.testing.assert_array_equal(vtu.points, result.positions[:, ::-1])
    np.testing.assert_array_equal(vtu.point_data["displacement"], result.displacements[:, ::-1])
    np.testing.assert_array_equal(vtu.point_data["status"], result.status)
    out, err = capsys.readouterr()
    assert "64 nodes" in out and "64 converged (100.0 %)" in out and "field.vtu" in out
    assert "scan1.tif (48x48x48 uint16, mapped)" in err


@pytest.mark.parametrize("name, written", [("field.vtu", ["field.vtu"]), ("field.npz", ["field.npz"])])
def test_a_suffix_writes_that_file_only(scans, tmp_path, name, written):
    assert run_grid(scans, tmp_path / name, "--quiet") == 0
    assert sorted(os.listdir(tmp_path)) == written


def test_a_mask_skips_the_nodes_outside_it(scans, tmp_path):
    mask = np.zeros(SHAPE, np.uint8)
    mask[:24] = 255
    io.write_volume(tmp_path / "mask.tif", mask)
    assert run_grid(scans, tmp_path / "field.npz", "--mask", str(tmp_path / "mask.tif"), "--quiet") == 0
    result = io.load_grid(tmp_path / "field.npz")
    inside = result.positions[:, 0] < 24 - 6
    assert result.converged[inside].all() and not result.converged[result.positions[:, 0] > 24 + 6].any()


@pytest.mark.cluster
def test_grid_on_a_dask_scheduler_gives_the_local_field(scans, tmp_path, cluster):
    assert run_grid(scans, tmp_path / "local.npz", "--quiet") == 0
    assert run_grid(scans, tmp_path / "cluster.npz", "--quiet", "--scheduler", cluster.scheduler.address) == 0
    local, remote = field_arrays(tmp_path / "local.npz"), field_arrays(tmp_path / "cluster.npz")
    for name, value in local.items():
        np.testing.assert_array_equal(remote[name], value, err_msg=name)


def test_an_unreachable_scheduler_exits_with_status_2(scans, tmp_path, capsys):
    pytest.importorskip("distributed")
    status = run_grid(scans, tmp_path / "field", "--quiet", "--scheduler", "tcp://127.0.0.1:9")
    _, err = capsys.readouterr()
    assert status == 2 and err.count("\n") == 1 and "tcp://127.0.0.1:9" in err
    assert os.listdir(tmp_path) == []


def test_mesh_writes_a_tetrahedral_vtu(scans, tmp_path, capsys):
    assert main(["mesh", str(scans[0]), str(scans[1]), "--cell", "12", "--threads", "1",
                 "--output", str(tmp_path / "mesh.vtu")]) == 0
    vtu = meshio.read(tmp_path / "mesh.vtu")
    [block] = vtu.cells
    assert block.type == "tetra" and len(vtu.points) == 125
    assert vtu.points.max(axis=0).tolist() == [47, 47, 47]
    np.testing.assert_allclose(np.median(vtu.point_data["displacement"], axis=0), SHIFT[::-1], atol=0.05)
    out, _ = capsys.readouterr()
    assert "125 nodes" in out and "converged" in out


# ---- bad input --------------------------------------------------------------------------------


def junk(path):
    path.write_bytes(b"this is not a TIFF file")


def smaller(path):
    io.write_volume(path, np.zeros((48, 48, 40), np.uint16))


def uneven_slices(path):
    path.mkdir()
    for z in range(48):
        tifffile.imwrite(path / f"slice{z}.tif", np.zeros((48, 48 if z != 30 else 47), np.uint16))


def stale_batches(path):
    path.mkdir()
    (path / "batch").write_bytes(b"")


BAD = [
    # which argument is replaced (image1, image2, mask, or a file the command finds), the file, how it is
    # made, words of the message
    ("image2", "missing.tif", None, "no such file"),
    ("image1", "scan.xyz", lambda p: p.write_bytes(b"\0" * 8), "unknown volume format"),
    ("image1", "junk.tif", junk, "cannot be read as a TIFF file"),
    ("image2", "small.tif", smaller, "(48, 48, 40) (z, y, x) differs from"),
    ("mask", "mask.tif", smaller, "mask of shape (48, 48, 40)"),
    ("image1", "slices", uneven_slices, "slice30.tif: slice of shape (48, 47)"),
    ("stale", "field.partial", stale_batches, "--resume"),
    ("output", "nowhere", None, "the folder"),
]


@pytest.mark.parametrize("role, name, make, words", BAD)
def test_bad_input_exits_with_status_2_naming_the_file_and_writes_nothing(scans, tmp_path, capsys, role, name,
                                                                           make, words):
    path = tmp_path / name
    if make is not None:
        make(path)
    image1, image2, extra, output = str(scans[0]), str(scans[1]), [], tmp_path / "field"
    if role == "output":
        output = path / "field"
    elif role == "image1":
        image1 = str(path)
    elif role == "image2":
        image2 = str(path)
    elif role == "mask":
        extra = ["--mask", str(path)]
    before = sorted(os.listdir(tmp_path))
    status = main(["grid", image1, image2, *GRID, "--output", str(output), *extra])
    out, err = capsys.readouterr()
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("vesmark grid: error: ") and str(path) in err and words in err
    assert sorted(os.listdir(tmp_path)) == before   # no field.vtu, field.npz nor batches


@pytest.mark.parametrize("options, words", [
    (["--half-window", "30"], "window"),
    (["--spacing", "0"], "spacing"),
])
def test_option_values_the_engine_refuses_exit_with_status_2(scans, tmp_path, capsys, options, words):
    arguments = dict(zip(GRID[::2], GRID[1::2]))
    arguments.update(zip(options[::2], options[1::2]))
    status = main(["grid", str(scans[0]), str(scans[1]), *(v for pair in arguments.items() for v in pair),
                   "--output", str(tmp_path / "field"), "--quiet"])
    _, err = capsys.readouterr()
    assert status == 2 and err.count("\n") == 1 and words in err
    assert os.listdir(tmp_path) == []


def test_the_module_runs_as_the_command_without_a_traceback(scans, tmp_path):
    """python -m vesmark, in a process of its own: a missing scan is one line and exit status 2."""
    done = subprocess.run([sys.executable, "-m", "vesmark", "grid", str(scans[0]), str(tmp_path / "none.tif"),
                           *GRID, "--output", str(tmp_path / "field")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr == f"vesmark grid: error: {tmp_path / 'none.tif'}: no such file or directory\n"
    assert os.listdir(tmp_path) == []
    helped = subprocess.run([sys.executable, "-m", "vesmark", "grid", "--help"], capture_output=True, text=True,
                            timeout=120)
    assert helped.returncode == 0 and "--search-radius R" in helped.stdout


@pytest.mark.parametrize("value", ["8,8", "a", "1,2,x"])
def test_integers_take_one_value_or_three(scans, tmp_path, capsys, value):
    with pytest.raises(SystemExit) as exit_:
        main(["grid", str(scans[0]), str(scans[1]), "--spacing", value, "--half-window", "6", "--search-radius", "2",
              "--output", str(tmp_path / "field")])
    assert exit_.value.code == 2 and "--spacing" in capsys.readouterr().err


def test_register_writes_the_map_as_a_4x4_text_file(scans, tmp_path, capsys):
    assert main(["register", str(scans[0]), str(scans[1]), "--output", str(tmp_path / "phi.txt")]) == 0
    phi = np.loadtxt(tmp_path / "phi.txt")
    assert phi.shape == (4, 4)
    np.testing.assert_allclose(phi[:3, 3], SHIFT, atol=0.02)
    np.testing.assert_allclose(phi[:3, :3], np.eye(3), atol=2e-3)
    header = (tmp_path / "phi.txt").read_text()
    assert "centre c = 23.5 23.5 23.5" in header and "status CONVERGED" in header
    out, _ = capsys.readouterr()
    assert "converged" in out and "phi.txt" in out


# ---- a run killed and resumed ---------------------------------------------------------------------


def field_arrays(path):
    result = io.load_grid(path)
    return {f.name: getattr(result, f.name) for f in dataclasses.fields(result)}


def long_run(folder):
    """The command line of a run of a few seconds (19683 nodes, one thread), without --output."""
    image1 = textured((64, 64, 64))
    io.write_volume(folder / "scan1.tif", as_uint16(image1))
    io.write_volume(folder / "scan2.tif", as_uint16(translated(image1, SHIFT)))
    return [sys.executable, "-m", "vesmark", "grid", str(folder / "scan1.tif"), str(folder / "scan2.tif"),
            "--spacing", "2", "--half-window", "5", "--search-radius", "2", "--threads", "1", "--quiet"]


def wait_for_batches(child, partial):
    while not (partial.is_dir() and any(partial.glob("*.npz"))):
        assert child.poll() is None, "the run ended before it saved a batch"
        time.sleep(0.01)


def test_ctrl_c_stops_with_status_130_and_keeps_the_batches(tmp_path):
    command = long_run(tmp_path)
    child = subprocess.Popen([*command, "--output", str(tmp_path / "field")], stderr=subprocess.PIPE, text=True)
    wait_for_batches(child, tmp_path / "field.partial")
    child.send_signal(signal.SIGINT)
    try:
        _, err = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        # Pressed again: the first landed where Python cannot raise it (a finaliser).
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    assert child.returncode == 130, (child.returncode, err)
    assert err.endswith(f"vesmark grid: interrupted; the finished batches are kept in {tmp_path / 'field.partial'}: "
                        "the same command with --resume continues\n")
    assert sorted(os.listdir(tmp_path)) == ["field.partial", "scan1.tif", "scan2.tif"]


def batches(partial):
    return len(list(partial.glob("*.npz"))) if partial.is_dir() else 0


def measured(command, partial, stop_at=None):
    """(exit status, processor seconds, most batches seen in `partial`) of `command` in a child
    process; with `stop_at`, the child is killed by SIGKILL once `partial` holds that many batches."""
    child = subprocess.Popen(command)
    most, killed = 0, False
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)   # the child's own usage, once it has ended
        if pid:
            break
        most = max(most, batches(partial))
        if stop_at is not None and most >= stop_at and not killed:
            child.send_signal(signal.SIGKILL)
            killed = True
        time.sleep(0.005)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, usage.ru_utime + usage.ru_stime, most


def test_a_run_killed_by_sigkill_resumes_to_the_same_field_in_less_time(tmp_path):
    command = long_run(tmp_path)
    whole = [*command, "--output", str(tmp_path / "whole.npz")]
    status, whole_seconds, total = measured(whole, tmp_path / "whole.partial")
    assert status == 0 and total >= 4, (status, total)

    # The same run, killed once two thirds of its batches are saved.
    killed = [*command, "--output", str(tmp_path / "killed.npz")]
    partial = tmp_path / "killed.partial"
    status, _, saved = measured(killed, partial, stop_at=2 * total // 3)
    assert status == -signal.SIGKILL, (status, saved, total)
    assert not (tmp_path / "killed.npz").exists() and batches(partial) >= 2 * total // 3

    # Without --resume the saved batches are refused, and kept.
    refused = subprocess.run(killed, capture_output=True, text=True, timeout=600)
    assert refused.returncode == 2 and "--resume" in refused.stderr and batches(partial) >= 2 * total // 3

    status, resumed_seconds, _ = measured([*killed, "--resume"], partial)
    assert status == 0 and not partial.exists()
    expected, got = field_arrays(tmp_path / "whole.npz"), field_arrays(tmp_path / "killed.npz")
    for name, value in expected.items():
        np.testing.assert_array_equal(got[name], value, err_msg=name)
    # Processor time, not wall time: the batches that were saved are not computed again.
    assert resumed_seconds < 0.85 * whole_seconds, (resumed_seconds, whole_seconds, saved, total)
