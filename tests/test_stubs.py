"""The shipped type stubs (stubs/<module>-stubs) against the signatures the modules generate.

Each function's __doc__ starts with its pybind11 signature; parsed as a Python def, it must equal
the stub's def: same names in registration order, every parameter positional only with the same
annotation, the same return annotation and the same docstring.
"""

import ast
import importlib
from pathlib import Path

import pytest
from signatures import MODULES

STUBS = Path(__file__).resolve().parent.parent / "stubs"


def stub_tree(name):
    return ast.parse((STUBS / f"{name}-stubs" / "__init__.pyi").read_text())


def stub_functions(name):
    return {node.name: node for node in stub_tree(name).body if isinstance(node, ast.FunctionDef)}


def registered_functions(name):
    """The module's functions in registration order."""
    module = importlib.import_module(name)
    return {key: value for key, value in vars(module).items() if not key.startswith("__") and callable(value)}


def generated_signature(function):
    """The signature line of __doc__ as a def node, and the docstring that follows it."""
    first, _, docstring = function.__doc__.partition("\n")
    return ast.parse(f"def {first}: ...").body[0], docstring.strip()


def dump(node):
    return None if node is None else ast.dump(node)


@pytest.mark.parametrize("name", MODULES)
def test_stub_package_is_complete(name):
    assert (STUBS / f"{name}-stubs" / "py.typed").is_file()
    assert list(stub_functions(name)) == list(registered_functions(name)) == list(MODULES[name])


@pytest.mark.parametrize("name, function", [(name, function) for name in MODULES
                                            for function in registered_functions(name)])
def test_stub_matches_the_generated_signature(name, function):
    stub = stub_functions(name)[function]
    generated, docstring = generated_signature(registered_functions(name)[function])
    arguments = stub.args
    assert not (arguments.args or arguments.vararg or arguments.kwonlyargs or arguments.kwarg), \
        "every parameter must be positional only"
    assert not arguments.defaults
    assert [a.arg for a in arguments.posonlyargs] == [a.arg for a in generated.args.args]
    for stubbed, actual in zip(arguments.posonlyargs, generated.args.args):
        assert dump(stubbed.annotation) == dump(actual.annotation), \
            f"{stubbed.arg}: {ast.unparse(stubbed.annotation)} != {ast.unparse(actual.annotation)}"
    assert dump(stub.returns) == dump(generated.returns)
    assert ast.get_docstring(stub) == docstring


@pytest.mark.parametrize("name", MODULES)
def test_stub_imports_every_module_it_names(name):
    """numpy.typing.ArrayLike needs `import numpy.typing`, numpy.float32 `import numpy`."""
    tree = stub_tree(name)
    imported = {alias.name for node in tree.body if isinstance(node, ast.Import) for alias in node.names}
    attributes = [node for node in ast.walk(tree) if isinstance(node, ast.Attribute)]
    inner = {id(node.value) for node in attributes}
    needed = {ast.unparse(node).rpartition(".")[0] for node in attributes if id(node) not in inner}
    assert needed <= imported, f"not imported: {sorted(needed - imported)}"
