"""The braxel module table: three functions, in order, with their docstrings."""

import numpy as np
import pytest

import braxel
from signatures import MODULES

TABLE = [(name, len(parameters), docstring) for name, (parameters, docstring) in MODULES["braxel"].items()]


def test_module_has_no_docstring_and_registers_the_table_in_order():
    assert braxel.__doc__ is None
    functions = [name for name, value in vars(braxel).items() if callable(value) and not name.startswith("_")]
    assert functions == [name for name, _, _ in TABLE]


@pytest.mark.parametrize("name, count, docstring", TABLE)
def test_signature_and_docstring(name, count, docstring):
    annotation = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
    parameters = ", ".join(f"arg{i}: {annotation}" for i in range(count))
    assert getattr(braxel, name).__doc__ == f"{name}({parameters}) -> None\n\n{docstring}\n"


@pytest.mark.parametrize("name", ["average", "variance"])
def test_arguments_are_positional_only(name):
    image = np.ones((3, 3, 3), np.float32)
    output = np.zeros_like(image)
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(braxel, name)(image, output, kernel=np.ones((1, 1, 1), np.float32))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(braxel, name)(image, output)
    assert np.all(output == 0)
