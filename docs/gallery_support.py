"""How the documentation's gallery runs the scripts of ``examples/`` (named in conf.py).

The examples are command-line scripts: run on their own they use their default sizes, the ones
the user guide quotes. The gallery gives them smaller volumes where they take a size
(``ARGUMENTS``), and a place of its own for the pictures they write, from which :func:`pictures`
takes the PNG files into the page. The gallery runs each script inside the build's process, so
:func:`reset_exit` turns a script's ``sys.exit(0)`` into a plain return and any other status
into a failure of that example, instead of an end of the whole build.
"""

from __future__ import annotations

import pathlib
import shutil
import sys
from typing import Any

PICTURES = pathlib.Path(__file__).resolve().parent / "_build" / "gallery-pictures"

# Arguments of each example in the gallery: volumes small enough for CI, pictures into PICTURES.
ARGUMENTS = {
    "displacement_field.py": ["--size", "64", "--output", str(PICTURES / "displacement_field.png")],
    "mesh_correlation.py": ["--output", str(PICTURES / "mesh_correlation.png")],   # its default size
    "command_line.py": ["--folder", str(PICTURES / "command_line")],
    "out_of_core.py": ["--size", "128", "--chunk", "64", "--output", str(PICTURES / "out_of_core.png")],
    "resample_and_bin.py": ["--output", str(PICTURES / "resample_and_bin.png")],
}


def reset_argv(gallery_conf: dict[str, Any], script_vars: dict[str, Any]) -> list[str]:
    """The command-line arguments of an example in the gallery."""
    PICTURES.mkdir(parents=True, exist_ok=True)
    return list(ARGUMENTS.get(pathlib.Path(script_vars["src_file"]).name, []))


def pictures(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    """An image scraper: moves the PNG files the example wrote into the gallery's images and
    removes whatever else it left in the picture directory."""
    from sphinx_gallery.scrapers import figure_rst

    written = sorted(PICTURES.rglob("*.png")) if PICTURES.is_dir() else []
    paths = []
    for picture, target in zip(written, block_vars["image_path_iterator"]):
        shutil.move(str(picture), target)
        paths.append(target)
    shutil.rmtree(PICTURES, ignore_errors=True)
    return str(figure_rst(paths, gallery_conf["src_dir"]))


_system_exit = sys.exit


def _exit(status: object = None) -> None:
    if status not in (None, 0):
        raise RuntimeError(f"the example ended with exit status {status!r}")


def reset_exit(gallery_conf: dict[str, Any], fname: str, when: str) -> None:
    """Before an example, ``sys.exit`` returns on status 0 and raises on any other; after it,
    ``sys.exit`` is itself again."""
    sys.exit = _exit if when == "before" else _system_exit  # type: ignore[assignment]
