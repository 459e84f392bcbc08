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

templates_path = ["_templates"]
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

autosummary_generate = True
autosummary_ignore_module_all = False   # a module's public names are its __all__
autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_class_signature = "separated"
numpydoc_show_class_members = False     # members are documented in place by autodoc
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False


def _public_modules() -> list[str]:
    """The package's public modules: ``vesmark`` and every submodule whose name has no underscore."""
    names = ["vesmark"]
    for module in pkgutil.iter_modules(vesmark.__path__):
        if not module.name.startswith("_"):
            names.append(f"vesmark.{module.name}")
    return names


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
    "image_scrapers": ("gallery_support.pictures", "matplotlib"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "min_reported_time": 1,
    "show_memory": False,
    "write_computation_times": False,
    "plot_gallery": "True",
}


def setup(app: Any) -> None:
    app.connect("env-check-consistency", _check_reference)
