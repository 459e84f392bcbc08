"""The ``vesmark`` command: measurements between two scans on disk, results for ParaView.

::

    vesmark grid IMAGE1 IMAGE2 --spacing S --half-window H --search-radius R --output OUT
    vesmark register IMAGE1 IMAGE2 --output PHI.txt
    vesmark mesh IMAGE1 IMAGE2 --cell C --output OUT.vtu

``python -m vesmark`` runs the same command. Scans are read by :func:`vesmark.io.read_volume`
(TIFF stacks or slice folders, .npy, zarr, HDF5, and SimpleITK's formats), in their stored dtype.
A fault in the input (a missing or unreadable file, scans of different shapes, a mask of another
shape, a bad option value) ends the command with exit status 2 and one line naming the file or
option and the problem; the output is then not written. Outputs are written whole or not at all.
"""

from __future__ import annotations

import argparse
import importlib
import inspect
import os
import pathlib
import shutil
import sys
import textwrap
import time
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

from . import io

__all__ = ["main"]

PROGRAM = "vesmark"
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class InputError(Exception):
    """A fault of the command's input, reported as one line and exit status 2."""


def _fail(command: str, message: str) -> NoReturn:
    raise InputError(f"{PROGRAM} {command}: error: {' '.join(message.split())}")


# ---- option values ---------------------------------------------------------------------------


def _integers(text: str) -> int | tuple[int, int, int]:
    """'8' as 8, '10,12,12' as (10, 12, 12): one value for all axes or three (z, y, x)."""
    parts = [part.strip() for part in text.split(",")]
    try:
        values = [int(part) for part in parts]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer or three integers z,y,x (e.g. 10,12,12), "
                                         f"got {text!r}") from None
    if len(values) == 1:
        return values[0]
    if len(values) == 3:
        return (values[0], values[1], values[2])
    raise argparse.ArgumentTypeError(f"expected one integer or three (z,y,x), got {len(values)}: {text!r}")


def _positive_real(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not (np.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _regularisation(text: str) -> float | str:
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of at least 0 or 'auto', got {text!r}") from None
    if not (np.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"expected a number of at least 0 or 'auto', got {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an integer of at least 0, got {text!r}")
    return value


def _default(function: Callable[..., Any], name: str) -> Any:
    parameter = inspect.signature(function).parameters.get(name)
    return None if parameter is None else parameter.default


# ---- the parser ------------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    from . import grid, mesh

    parser = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Displacement and strain fields between two 3-D scans, written for ParaView.",
        epilog=textwrap.dedent("""\
            Scans: """ + io.VOLUME_FORMATS + """. Axes are (z, y, x): a TIFF page or
            slice file is one z; positions and displacements are in voxels, and a displacement u
            maps a point x of IMAGE1 to x + u in IMAGE2. 'vesmark COMMAND --help' explains each
            command. Exit status: 0 done, 2 bad input (one line names the file or option), 130
            interrupted."""))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    scans = argparse.ArgumentParser(add_help=False)
    scans.add_argument("image1", metavar="IMAGE1", help="the reference scan (" + io.VOLUME_FORMATS + ")")
    scans.add_argument("image2", metavar="IMAGE2", help="the deformed scan, same shape as IMAGE1")

    g = commands.add_parser(
        "grid", parents=[scans], formatter_class=argparse.RawDescriptionHelpFormatter,
        help="displacement and strain on a grid of nodes (local correlation)",
        description=textwrap.dedent("""\
            Measure the displacement of IMAGE2 relative to IMAGE1 at the nodes of a regular grid,
            each node from the cube of voxels around it (vesmark.grid.correlate), and the strain
            between nodes (vesmark.grid.strain).

            Integers take one value for all three axes or three values z,y,x (e.g. 10,12,12).

            Results: OUT.vtu, a VTK unstructured grid whose points are the nodes at
            (x, y, z) = (column, row, slice) in voxels, with the point data 'displacement' (x, y, z,
            voxels), 'status' (0 converged), 'zncc', 'iterations', 'residual', 'strain' and
            'green_lagrange_strain' (3x3 tensors in x, y, z); and OUT.npz, every field of the
            measurement, read back by vesmark.io.load_grid. In ParaView, open IMAGE1 (a TIFF stack
            with spacing 1 and origin 0) and OUT.vtu together: the nodes lie over the voxels they
            measure.

            Finished batches of nodes are kept in OUT.partial/ while the command runs; if it is
            killed, the same command with --resume continues from them (the result is the same as
            an uninterrupted run's). OUT.partial/ is deleted once OUT is written."""))
    g.add_argument("--spacing", required=True, type=_integers, metavar="S",
                   help="distance between nodes, voxels (one value or z,y,x; at least 1)")
    g.add_argument("--half-window", required=True, type=_integers, metavar="H",
                   help="half-width of each node's window, voxels: the window is the cube of 2H+1 voxels "
                        "around the node (one value or z,y,x; at least 1)")
    g.add_argument("--search-radius", required=True, type=_integers, metavar="R",
                   help="the integer search tries displacements of up to R voxels along each axis "
                        "(one value or z,y,x; at least 0)")
    g.add_argument("--output", "-o", required=True, metavar="OUT",
                   help="the result: writes OUT.vtu and OUT.npz; a name ending in .vtu or .npz writes "
                        "only that file")
    g.add_argument("--mask", metavar="MASK",
                   help="a volume of IMAGE1's shape, non-zero where IMAGE1 holds the material to measure; "
                        "nodes with less than half their window inside are skipped (status 5)")
    g.add_argument("--interpolation", choices=("linear", "cubic"),
                   help="how IMAGE2 is sampled between voxels: trilinear or cubic B-spline (default: "
                        f"{_default(grid.correlate, 'interpolation') or 'the library default'})")
    g.add_argument("--max-iterations", type=_count, metavar="N",
                   help="Gauss-Newton iterations at most per node (default: "
                        f"{_default(grid.correlate, 'max_iterations')})")
    g.add_argument("--tolerance", type=_positive_real, metavar="VOXELS",
                   help="a node has converged when an update moves no voxel of its window by this many "
                        f"voxels (default: {_default(grid.correlate, 'tolerance')})")
    g.add_argument("--threads", type=_count, metavar="N",
                   help="threads computing nodes on this machine (default or 0: one per core)")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="compute on a dask.distributed cluster: its scheduler's address, e.g. "
                        "tcp://10.0.0.5:8786 (needs vesmark[dask])")
    g.add_argument("--resume", action="store_true",
                   help="continue a killed run from the batches kept in OUT.partial/ (without it, a "
                        "non-empty OUT.partial/ is an error)")
    g.add_argument("--quiet", "-q", action="store_true", help="no progress bar and no summary")
    g.set_defaults(run=_run_grid)

    r = commands.add_parser(
        "register", formatter_class=argparse.RawDescriptionHelpFormatter,
        help="one affine map of the whole of IMAGE1 onto IMAGE2 (global registration)",
        description=textwrap.dedent("""\
            Find the 12 parameters of the affine map Phi that brings IMAGE1 onto IMAGE2, coarse to
            fine on binned volumes, the translation seeded by a phase correlation
            (vesmark.registration.affine). The scans may differ in shape.

            Result: PHI.txt, the 4x4 matrix Phi (numpy.loadtxt reads it) about the centre
            c = (shape of IMAGE1 - 1) / 2: a point x of IMAGE1, (z, y, x) in voxels, lies at
            L (x - c) + t + c in IMAGE2, L = Phi[:3, :3], t = Phi[:3, 3]. Its header (lines
            starting with #) gives c, the status, the iterations, the residual and the same map
            without a centre. Exit status 1 when the registration failed (diverged, too little
            texture or no overlap); PHI.txt then holds the last estimate."""))
    r.add_argument("image1", metavar="IMAGE1", help="the reference scan (" + io.VOLUME_FORMATS + ")")
    r.add_argument("image2", metavar="IMAGE2", help="the moved scan (any shape)")
    r.add_argument("--output", "-o", required=True, metavar="PHI.txt", help="the text file to write")
    r.add_argument("--mask", metavar="MASK",
                   help="a volume of IMAGE1's shape, non-zero where IMAGE1 counts (default: every finite voxel)")
    r.add_argument("--levels", type=_count, metavar="N",
                   help="levels of the pyramid: the coarsest is binned by 2^(N-1) (default: the coarsest "
                        "keeping 24 voxels or more along every axis, binned by 8 at most)")
    r.add_argument("--max-iterations", type=_count, metavar="N",
                   help="Gauss-Newton iterations at most per level (default: "
                        f"{_default(_registration_affine(), 'max_iterations')})")
    r.add_argument("--tolerance", type=_positive_real, metavar="VOXELS",
                   help="converged when an update moves no corner of IMAGE1 by this many voxels (of each "
                        f"level) (default: {_default(_registration_affine(), 'tolerance')})")
    r.add_argument("--quiet", "-q", action="store_true", help="no summary")
    r.set_defaults(run=_run_register)

    m = commands.add_parser(
        "mesh", parents=[scans], formatter_class=argparse.RawDescriptionHelpFormatter,
        help="node displacements of a tetrahedral mesh (global correlation)",
        description=textwrap.dedent("""\
            Mesh the box of the scans with tetrahedra (vesmark.mesh.box_mesh: cubic cells of about
            C voxels, six tetrahedra each) and measure the displacement of every node at once by
            global (finite-element) correlation (vesmark.mesh.correlate).

            Result: OUT.vtu, a VTK unstructured grid of tetrahedra, points at (x, y, z) =
            (column, row, slice) in voxels, with the point data 'displacement' (x, y, z, voxels)
            and 'unconstrained' (1 for nodes no voxel constrains along some axis)."""))
    m.add_argument("--cell", required=True, type=_positive_real, metavar="C",
                   help="edge of the mesh's cells, voxels (each axis gets round((n - 1) / C) cells, at least 1)")
    m.add_argument("--output", "-o", required=True, metavar="OUT.vtu", help="the .vtu file to write")
    m.add_argument("--max-iterations", type=_count, metavar="N",
                   help=f"Gauss-Newton iterations at most (default: {_default(mesh.correlate, 'max_iterations')})")
    m.add_argument("--tolerance", type=_positive_real, metavar="VOXELS",
                   help="converged when the RMS update over the nodes is below this many voxels (default: "
                        f"{_default(mesh.correlate, 'tolerance')})")
    m.add_argument("--regularisation", type=_regularisation, metavar="LENGTH",
                   help="regularisation length in voxels or 'auto': the penalty on differences between "
                        "neighbouring nodes' displacements equals the image term for waves of this length "
                        "(0: none; default: "
                        f"{_default(mesh.correlate, 'regularisation')}, 24 voxels)")
    m.add_argument("--threads", type=_count, metavar="N", help="threads (default or 0: one per core)")
    m.add_argument("--quiet", "-q", action="store_true", help="no progress bar and no summary")
    m.set_defaults(run=_run_mesh)
    return parser


# ---- reading the input -------------------------------------------------------------------------


def _read(command: str, path: str) -> npt.NDArray[Any]:
    try:
        return io.read_volume(path)
    except (OSError, ValueError) as error:
        # Messages of read_volume start with the path.
        _fail(command, str(error) if str(error).startswith(path.split(":")[0]) else f"{path}: {error}")


def _pair(command: str, first: str, second: str) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    image1, image2 = _read(command, first), _read(command, second)
    if image1.shape != image2.shape:
        _fail(command, f"{second}: shape {image2.shape} (z, y, x) differs from {first}'s {image1.shape}; the two "
                       "scans must have the same shape")
    return image1, image2


def _output_folder(command: str, path: pathlib.Path) -> None:
    folder = path.parent if str(path.parent) else pathlib.Path(".")
    if not folder.is_dir():
        _fail(command, f"{path}: the folder {folder} does not exist")


def _describe(path: str, volume: npt.NDArray[Any]) -> str:
    kind = "mapped" if isinstance(volume, np.memmap) else "in memory"
    return f"{path} ({'x'.join(str(n) for n in volume.shape)} {volume.dtype.name}, {kind})"


def _log(quiet: bool, text: str) -> None:
    if not quiet:
        print(text, file=sys.stderr, flush=True)


def _paragraph(text: str) -> None:
    print(textwrap.fill(text, width=100), flush=True)


def _plural(count: int, word: str) -> str:
    return f"{count:,} {word}{'' if count == 1 else 's'}"


# ---- vesmark grid ------------------------------------------------------------------------------


def _grid_outputs(output: str) -> tuple[pathlib.Path | None, pathlib.Path | None, pathlib.Path]:
    """(the .vtu, the .npz, the folder of finished batches) for --output."""
    path = pathlib.Path(output)
    suffix = path.suffix.lower()
    if suffix == ".vtu":
        return path, None, path.with_suffix(".partial")
    if suffix == ".npz":
        return None, path, path.with_suffix(".partial")
    return path.with_name(path.name + ".vtu"), path.with_name(path.name + ".npz"), path.with_name(path.name + ".partial")


def _correlate_options(arguments: argparse.Namespace, checkpoint: pathlib.Path) -> dict[str, Any]:
    from . import grid

    accepted = inspect.signature(grid.correlate).parameters
    options: dict[str, Any] = {"progress": not arguments.quiet}
    wanted = {"interpolation": arguments.interpolation, "max_iterations": arguments.max_iterations,
              "tolerance": arguments.tolerance}
    for name, value in wanted.items():
        if value is None:
            continue
        if name not in accepted:
            _fail("grid", f"--{name.replace('_', '-')}: not an option of this version's vesmark.grid.correlate")
        options[name] = value
    if arguments.threads is not None:
        options["threads" if "threads" in accepted else "workers"] = arguments.threads or None
    if "checkpoint" in accepted:
        options["checkpoint"] = checkpoint
        options["resume"] = arguments.resume
    return options


def _run_grid(arguments: argparse.Namespace) -> int:
    from . import grid

    command = "grid"
    vtu, npz, partial = _grid_outputs(arguments.output)
    for path in (vtu, npz):
        if path is not None:
            _output_folder(command, path)
    if not arguments.resume and partial.is_dir() and any(partial.iterdir()):
        _fail(command, f"{partial}: holds the finished batches of an interrupted run; add --resume to continue "
                       "it, or delete the folder to start again")

    image1, image2 = _pair(command, arguments.image1, arguments.image2)
    mask = None
    if arguments.mask is not None:
        mask = _read(command, arguments.mask)
        if mask.shape != image1.shape:
            _fail(command, f"{arguments.mask}: mask of shape {mask.shape} (z, y, x), but the scans have shape "
                           f"{image1.shape}")
        mask = mask if mask.dtype == np.bool_ else np.asarray(mask != 0)
    _log(arguments.quiet, f"image1: {_describe(arguments.image1, image1)}")
    _log(arguments.quiet, f"image2: {_describe(arguments.image2, image2)}")

    options = _correlate_options(arguments, partial)
    client = None
    if arguments.scheduler is not None:
        try:
            distributed: Any = importlib.import_module("distributed")
        except ImportError:
            _fail(command, '--scheduler needs dask.distributed: pip install "vesmark[dask]"')
        try:
            client = distributed.Client(arguments.scheduler, timeout="10s")
        except (OSError, TimeoutError, ValueError) as error:
            _fail(command, f"--scheduler {arguments.scheduler}: cannot connect: {error}")
        options["client"] = client
    start = time.perf_counter()
    try:
        result = grid.correlate(image1, image2, arguments.spacing, arguments.half_window, arguments.search_radius,
                                mask=mask, **options)
    except (TypeError, ValueError) as error:
        # The engine checks its arguments before any work.
        _fail(command, str(error))
    finally:
        if client is not None:
            client.close()
    elapsed = time.perf_counter() - start

    tensor = grid.strain(result)
    written = []
    if vtu is not None:
        written.append(io.write_grid_vtu(vtu, result, tensor=tensor))
    if npz is not None:
        written.append(io.save_grid(npz, result))
    shutil.rmtree(partial, ignore_errors=True)
    if not arguments.quiet:
        _paragraph(_grid_summary(arguments, result, elapsed, written))
    return 0


def _grid_summary(arguments: argparse.Namespace, result: Any, elapsed: float, written: Sequence[pathlib.Path]) -> str:
    from .grid import Status

    count = len(result.status)
    status = np.asarray(result.status)
    converged = int(np.count_nonzero(status == Status.CONVERGED))
    limit = int(np.count_nonzero(status == Status.ITERATION_LIMIT))
    failures = [(Status(code).name.lower().replace("_", " "), int(n))
                for code, n in zip(*np.unique(status, return_counts=True))
                if code not in (Status.CONVERGED, Status.ITERATION_LIMIT)]
    failed = sum(n for _, n in failures)
    share = 100.0 * converged / count if count else 0.0
    window = "x".join(str(2 * h + 1) for h in result.half_window)
    text = (f"Measured {_plural(count, 'node')} (a {'x'.join(map(str, result.grid_shape))} grid, spacing "
            f"{','.join(map(str, result.spacing))} voxels, windows of {window} voxels) between {arguments.image1} "
            f"and {arguments.image2} in {elapsed:.1f} s"
            + (f" ({1e3 * elapsed / count:.2f} ms per node)" if count else "") + ": "
            f"{converged:,} converged ({share:.1f} %), {limit:,} stopped at the iteration limit, {failed:,} failed"
            + (" (" + ", ".join(f"{name} {n:,}" for name, n in failures) + ")" if failures else "") + ".")
    zncc = getattr(result, "zncc", None)
    if zncc is not None and converged:
        text += f" Median ZNCC of the converged nodes {np.median(np.asarray(zncc)[status == Status.CONVERGED]):.4f}."
    return text + " Wrote " + " and ".join(str(p) for p in written) + "."


# ---- vesmark register -------------------------------------------------------------------------


def _registration_affine() -> Callable[..., Any]:
    from . import registration

    return registration.affine


def _run_register(arguments: argparse.Namespace) -> int:
    from . import registration

    command = "register"
    out = pathlib.Path(arguments.output)
    _output_folder(command, out)
    image1, image2 = _read(command, arguments.image1), _read(command, arguments.image2)
    options: dict[str, Any] = {}
    if arguments.mask is not None:
        mask = _read(command, arguments.mask)
        if mask.shape != image1.shape:
            _fail(command, f"{arguments.mask}: mask of shape {mask.shape} (z, y, x), but {arguments.image1} has "
                           f"shape {image1.shape}")
        options["mask"] = mask if mask.dtype == np.bool_ else np.asarray(mask != 0)
    for name in ("levels", "max_iterations", "tolerance"):
        if getattr(arguments, name) is not None:
            options[name] = getattr(arguments, name)
    _log(arguments.quiet, f"image1: {_describe(arguments.image1, image1)}")
    _log(arguments.quiet, f"image2: {_describe(arguments.image2, image2)}")
    start = time.perf_counter()
    try:
        result = registration.affine(image1, image2, **options)
    except (TypeError, ValueError) as error:
        _fail(command, str(error))
    elapsed = time.perf_counter() - start
    status = registration.Status(result.status)
    matrix = result.matrix
    header = "\n".join([
        f"Affine map of {arguments.image1} onto {arguments.image2} (vesmark register): the 4x4 Phi below,",
        "about the centre c: x in image1 ((z, y, x), voxels) lies at Phi[:3, :3] (x - c) + Phi[:3, 3] + c in image2.",
        f"centre c = {' '.join(f'{v:.17g}' for v in result.centre)}",
        f"status {status.name}, {result.iterations} iterations at full resolution, residual {result.residual:.6g}",
        "the same map without a centre (x maps to M[:3, :3] x + M[:3, 3]):",
        *(" ".join(f"{v:.17g}" for v in row) for row in matrix)])
    with io._Replacing(out) as temporary:
        np.savetxt(temporary, result.phi, fmt="%.17g", header=header)
    if not arguments.quiet:
        translation = result.phi[:3, 3]
        _paragraph(f"Registered {arguments.image2} onto {arguments.image1} in {elapsed:.1f} s: "
                   f"{status.name.lower().replace('_', ' ')} after {_plural(int(result.iterations), 'iteration')} "
                   f"at full resolution (levels binned by {', '.join(map(str, result.binnings))}), residual "
                   f"{result.residual:.4g}; the centre moves by ({', '.join(f'{v:.3f}' for v in translation)}) "
                   f"voxels (z, y, x), volume change {np.linalg.det(result.phi[:3, :3]):.5f}. Wrote {out}.")
    return 0 if status in (registration.Status.CONVERGED, registration.Status.ITERATION_LIMIT) else 1


# ---- vesmark mesh ------------------------------------------------------------------------------


def _run_mesh(arguments: argparse.Namespace) -> int:
    from . import mesh

    command = "mesh"
    out = pathlib.Path(arguments.output)
    if out.suffix.lower() != ".vtu":
        _fail(command, f"--output {out}: the mesh is written as a VTK unstructured grid; the name must end in .vtu")
    _output_folder(command, out)
    image1, image2 = _pair(command, arguments.image1, arguments.image2)
    _log(arguments.quiet, f"image1: {_describe(arguments.image1, image1)}")
    _log(arguments.quiet, f"image2: {_describe(arguments.image2, image2)}")
    options: dict[str, Any] = {"progress": not arguments.quiet, "threads": arguments.threads or None}
    for name in ("max_iterations", "tolerance", "regularisation"):
        if getattr(arguments, name) is not None:
            options[name] = getattr(arguments, name)
    start = time.perf_counter()
    try:
        nodes, connectivity = mesh.box_mesh(image1.shape, arguments.cell)
        result = mesh.correlate(image1, image2, nodes, connectivity, **options)
    except (TypeError, ValueError) as error:
        _fail(command, str(error))
    elapsed = time.perf_counter() - start
    io.write_mesh_vtu(out, nodes, connectivity, result.displacements,
                      point_data={"unconstrained": np.asarray(result.unconstrained, dtype=np.uint8)})
    if not arguments.quiet:
        residuals = np.asarray(result.residual_history)
        _paragraph(f"Measured {_plural(len(nodes), 'node')} of a mesh of {_plural(len(connectivity), 'tetrahedron')} "
                   f"(cells of {arguments.cell:g} voxels) between {arguments.image1} and {arguments.image2} in "
                   f"{elapsed:.1f} s: {result.status.name.lower().replace('_', ' ')} after "
                   f"{_plural(int(result.iterations), 'iteration')}, "
                   f"residual {residuals[0]:.4g} -> {residuals[-1]:.4g} (grey levels, RMS); "
                   f"{int(np.count_nonzero(result.unconstrained)):,} nodes unconstrained. Wrote {out}.")
    return 0


# ---- entry point -------------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``vesmark`` command with `argv` (``sys.argv[1:]`` by default).

    Parameters
    ----------
    argv : sequence of str, optional
        The command's arguments, e.g. ``["grid", "a.tif", "b.tif", "--spacing", "8", ...]``.

    Returns
    -------
    int
        The exit status: 0 done, 2 bad input (after printing one line naming the file or option
        and the problem on standard error), 130 interrupted (Ctrl-C).

    Examples
    --------
    >>> main(["grid", "a.tif", "b.tif", "--spacing", "8", "--half-window", "8",
    ...       "--search-radius", "3", "--output", "field"])   # doctest: +SKIP
    0
    """
    arguments = _parser().parse_args(argv)
    try:
        status: int = arguments.run(arguments)
        return status
    except InputError as error:
        print(error, file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        note = ""
        if arguments.command == "grid":
            partial = _grid_outputs(arguments.output)[2]
            if partial.is_dir():
                note = f"; the finished batches are kept in {partial}: the same command with --resume continues"
        print(f"{PROGRAM} {arguments.command}: interrupted{note}", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
