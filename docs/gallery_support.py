"""How the documentation's gallery runs the scripts of ``examples/`` (named in conf.py).

The examples are command-line scripts: run on their own they use their default sizes, the ones
the user guide quotes. The gallery gives them smaller volumes (``ARGUMENTS``) so that the whole
build stays short, and an ``--output`` in a directory of its own, from which :func:`pictures`
takes the PNG files they write into the page.
"""

from __future__ import annotations

import pathlib
import shutil
from typing import Any

PICTURES = pathlib.Path(__file__).resolve().parent / "_build" / "gallery-pictures"

# Arguments of each example in the gallery: volumes small enough for CI.
ARGUMENTS = {
    "displacement_field.py": ["--size", "64"],
    "mesh_correlation.py": [],          # its default (128^3, cells of 16): smaller meshes miss its bound
    "out_of_core.py": ["--size", "128", "--chunk", "64"],
}
# The examples that take --output PATH for the picture they write.
WRITE_PICTURES = ("displacement_field.py", "mesh_correlation.py")


def reset_argv(gallery_conf: dict[str, Any], script_vars: dict[str, Any]) -> list[str]:
    """The command-line arguments of an example in the gallery."""
    name = pathlib.Path(script_vars["src_file"]).name
    arguments = list(ARGUMENTS.get(name, []))
    if name in WRITE_PICTURES:
        PICTURES.mkdir(parents=True, exist_ok=True)
        arguments += ["--output", str(PICTURES / name.replace(".py", ".png"))]
    return arguments


def pictures(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    """An image scraper: moves the PNG files the example wrote into the gallery's images."""
    from sphinx_gallery.scrapers import figure_rst

    written = sorted(PICTURES.glob("*.png")) if PICTURES.is_dir() else []
    paths = []
    for picture, target in zip(written, block_vars["image_path_iterator"]):
        shutil.move(str(picture), target)
        paths.append(target)
    return str(figure_rst(paths, gallery_conf["src_dir"]))
