"""Sphinx configuration of vesmark's documentation.

Build it from the source tree with the package installed (``pip install ".[docs]"``)::

    sphinx-build -W -b html docs docs/_build/html

The API reference is generated from the docstrings (autodoc, autosummary and numpydoc); the
gallery runs the scripts of ``examples/`` on small volumes (sphinx-gallery, with the arguments
of ``GALLERY_ARGUMENTS`` below) and shows the pictures they write.
"""

from __future__ import annotations

import importlib
import pathlib
import pkgutil
import sys
from typing import Any

import vesmark

project = "vesmark"
author = "the vesmark developers"
copyright = "the vesmark developers"
try:
    from importlib.metadata import version as _version

    release = _version("vesmark")
except Exception:  # a development build on PYTHONPATH, not installed
    release = "development build"
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

templates_path: list[str] = []
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py", "gallery/*.zip", "gallery/*.md5",
                    "gallery/*.json", "gallery/*.codeobj.json"]
root_doc = "index"
default_role = "code"

html_theme = "pydata_sphinx_theme"
html_title = "vesmark"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_static_path: list[str] = []

# ---- API reference ------------------------------------------------------------------------

autosummary_generate = False           # the module pages are written by _write_module_pages
autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_class_signature = "separated"
numpydoc_show_class_members = False     # members are documented in place by autodoc
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False


# Modules documented by a page of their own rather than a generated one.
COMMAND_MODULES = ("vesmark.cli",)


def _public_modules() -> list[str]:
    """The package's public modules: ``vesmark`` and every submodule whose name has no underscore."""
    names = ["vesmark"]
    for module in pkgutil.iter_modules(vesmark.__path__):
        if not module.name.startswith("_"):
            names.append(f"vesmark.{module.name}")
    return names


def _module_page(module_name: str) -> str:
    """The reference page of one of the package's modules: its docstring, a table of its public
    names (its ``__all__``), then each of them documented in full."""
    import inspect

    module = importlib.import_module(module_name)
    names = list(getattr(module, "__all__", []))
    title = f"``{module_name}``"
    lines = [title, "=" * len(title), "", f".. automodule:: {module_name}", "   :no-members:", ""]
    if names:
        lines += [".. autosummary::", ""] + [f"   {name}" for name in names] + [""]
    for name in names:
        value = getattr(module, name)
        if inspect.isclass(value):
            lines += [f".. autoclass:: {name}", "   :members:", "   :undoc-members:", ""]
        elif callable(value):
            lines += [f".. autofunction:: {name}", ""]
        else:
            lines += [f".. autodata:: {name}", "   :no-value:", ""]
    return "\n".join(lines)


def _write_module_pages(app: Any) -> None:
    folder = pathlib.Path(app.srcdir) / "api" / "generated"
    folder.mkdir(parents=True, exist_ok=True)
    for module_name in _public_modules():
        if module_name in COMMAND_MODULES:
            continue
        page = folder / f"{module_name}.rst"
        text = _module_page(module_name)
        if not page.is_file() or page.read_text() != text:   # unchanged pages are not rebuilt
            page.write_text(text)


def _public_names() -> dict[str, list[str]]:
    """Every public name that the API reference must document, by module."""
    names: dict[str, list[str]] = {}
    for module_name in _public_modules():
        module = importlib.import_module(module_name)
        names[module_name] = list(getattr(module, "__all__", []))
    for module_name in ("Vesmark", "quillon", "braxel"):
        module = importlib.import_module(module_name)
        names[module_name] = [name for name in dir(module) if not name.startswith("_")]
    return names


def _check_reference(app: Any, env: Any) -> None:
    """Warn (an error under -W) for any public name that no page of the reference documents."""
    from sphinx.util import logging

    logger = logging.getLogger("vesmark.docs")
    documented = set(env.get_domain("py").objects)
    for module_name, names in _public_names().items():
        if module_name not in env.get_domain("py").modules:
            logger.warning(f"the API reference has no page for the module {module_name}")
        for name in names:
            if f"{module_name}.{name}" not in documented:
                logger.warning(f"the API reference does not document {module_name}.{name}")


# ---- gallery ------------------------------------------------------------------------------

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))   # gallery_support

sphinx_gallery_conf = {
    "examples_dirs": ["../examples"],
    "gallery_dirs": ["gallery"],
    "filename_pattern": r".*\.py$",        # run every example
    "reset_argv": "gallery_support.reset_argv",
    "reset_modules": ("matplotlib", "gallery_support.reset_exit"),
    "reset_modules_order": "both",
    "image_scrapers": ("gallery_support.pictures", "matplotlib"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "min_reported_time": 1,
    "show_memory": False,
    "plot_gallery": "True",
}


# ---- the command line -----------------------------------------------------------------------

def _write_command_help(app: Any) -> None:
    """The --help of the vesmark command and of each subcommand, as the installed package prints
    them, for the command's reference page (api/command_line.rst)."""
    import os
    import subprocess

    folder = pathlib.Path(app.srcdir) / "api" / "generated"
    folder.mkdir(parents=True, exist_ok=True)
    environment = dict(os.environ, COLUMNS="100")
    for name, arguments in (("vesmark", []), ("grid", ["grid"]), ("mesh", ["mesh"])):
        finished = subprocess.run([sys.executable, "-m", "vesmark", *arguments, "--help"], capture_output=True,
                                  text=True, env=environment, check=True)
        (folder / f"command_{name}.txt").write_text(finished.stdout)


def setup(app: Any) -> None:
    app.connect("builder-inited", _write_module_pages)
    app.connect("builder-inited", _write_command_help)
    app.connect("env-check-consistency", _check_reference)
