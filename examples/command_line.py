"""From two scans on disk to a field for ParaView, with the ``vesmark`` command.
=============================================================================

The two synthetic 128^3 volumes of ``displacement_field.py`` (a textured volume and the same one
carried along a known smooth displacement field) are written as 16-bit TIFF stacks, the form
scans usually come in. The command

    vesmark grid scan1.tif scan2.tif --spacing 8 --half-window 8 --search-radius 3 --output field

then measures the field between them (run here as a subprocess, as a user would type it) and
writes ``field.vtu`` (for ParaView) and ``field.npz`` (every field of the measurement). The script
reads ``field.npz`` back, draws a slice of the field into ``field.png`` and prints the errors
against the known field.

Run it after installing the package (``python3 -m pip install ".[plot,io]"``), or from a developer
build:

    PYTHONPATH=build/dev:. python3 examples/command_line.py

To see the result over the scan in ParaView: open ``scan1.tif`` (the TIFF reader; spacing 1,
origin 0) and ``field.vtu``, colour ``field.vtu`` by ``displacement`` or ``strain``, and set the
scan's representation to "Slice" or "Volume": the nodes lie over the voxels they were measured on.
"""

import argparse
import pathlib
import shlex
import shutil
import subprocess
import sys

import numpy as np
import numpy.typing as npt

from displacement_field import SHAPE, against_known_field, deformed_volume, textured_volume
from vesmark import grid, io

# Grey levels of the synthetic volumes (about 100 +- 20) scaled into 16 bits.
SCALE = 256.0


def as_uint16(volume: npt.NDArray[np.float32]) -> npt.NDArray[np.uint16]:
    return np.clip(np.rint(volume * SCALE), 0, 65535).astype(np.uint16)


def vesmark_command() -> list[str]:
    """The installed ``vesmark`` script, or ``python -m vesmark`` where it is not on the PATH
    (a developer build)."""
    script = shutil.which("vesmark")
    return [script] if script else [sys.executable, "-m", "vesmark"]


def main() -> int:
    parser = argparse.ArgumentParser(description="Write two scans as TIFF stacks, measure the field between them "
                                                 "with the vesmark command, and check it.")
    parser.add_argument("--folder", type=pathlib.Path, default=pathlib.Path("vesmark_example"),
                        help="where the scans and results go (default: %(default)s)")
    arguments = parser.parse_args()
    folder: pathlib.Path = arguments.folder
    folder.mkdir(parents=True, exist_ok=True)

    rng = np.random.default_rng(14)
    image1 = textured_volume(rng, SHAPE)
    image2 = deformed_volume(image1)
    scan1, scan2 = folder / "scan1.tif", folder / "scan2.tif"
    io.write_volume(scan1, as_uint16(image1))
    io.write_volume(scan2, as_uint16(image2))
    print(f"scans: {scan1} and {scan2}, {SHAPE[0]} pages of {SHAPE[1]}x{SHAPE[2]} pixels, uint16")

    output = folder / "field"
    command = [*vesmark_command(), "grid", str(scan1), str(scan2), "--spacing", "8", "--half-window", "8",
               "--search-radius", "3", "--output", str(output)]
    print("$ " + shlex.join(["vesmark", *command[len(vesmark_command()):]]), flush=True)
    finished = subprocess.run(command)
    if finished.returncode != 0:
        print(f"vesmark grid failed with exit status {finished.returncode}")
        return 1

    result = io.load_grid(output.with_suffix(".npz"))
    tensor = grid.strain(result)
    print("against the known field:")
    checks = against_known_field(result, tensor)
    for text, met in checks:
        print(f"  {text}  {'ok' if met else 'MISSED'}")
    picture = grid.plot(result, output.with_suffix(".png"), axis=0, component="zz", tensor=tensor)
    print(f"ParaView: open {scan1} and {output.with_suffix('.vtu')} together (see docs/getting_started.rst)")
    print(f"picture: {picture.resolve()}")
    return 0 if all(met for _, met in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
