"""Module frame and the argument contract shared by every function."""

import numpy as np
import pytest

import braxel
import quillon
import Vesmark
from signatures import MODULES

FLOAT32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
INT = "typing.SupportsInt | typing.SupportsIndex"


def identity_phi():
    return np.eye(4, dtype=np.float32)


def test_module_has_no_docstring():
    assert Vesmark.__doc__ is None


def test_docstring_is_signature_then_description():
    assert Vesmark.applyPhi.__doc__ == (
        f"applyPhi(arg0: {FLOAT32}, arg1: {FLOAT32}, arg2: {FLOAT32}, arg3: {FLOAT32}, arg4: {INT}) -> None\n"
        "\napplyPhi c++ function\n")


# name: the annotation of each parameter, in order
TABLE = {name: [kind if isinstance(kind, str) else kind[1] for kind in parameters]
         for name, (parameters, _) in MODULES["Vesmark"].items()}


def test_functions_are_registered_in_table_order():
    assert [name for name in vars(Vesmark) if not name.startswith("_")] == list(TABLE)


@pytest.mark.parametrize("name, parameters", TABLE.items())
def test_generated_signature_and_docstring(name, parameters):
    annotations = [INT if kind == "int" else f"typing.Annotated[numpy.typing.ArrayLike, numpy.{kind}]"
                   for kind in parameters]
    arguments = ", ".join(f"arg{index}: {annotation}" for index, annotation in enumerate(annotations))
    assert getattr(Vesmark, name).__doc__ == f"{name}({arguments}) -> None\n\n{name} c++ function\n"


@pytest.fixture
def volumes():
    rng = np.random.default_rng(1)
    source = rng.random((4, 5, 6), dtype=np.float32)
    return source, np.full((4, 5, 6), -1.0, dtype=np.float32)


def test_output_of_declared_dtype_is_written_in_place(volumes):
    source, out = volumes
    Vesmark.applyPhi(source, out, identity_phi(), np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out, source)


@pytest.mark.parametrize("make_output, error", [
    (lambda a: a.astype(np.float64), TypeError),
    (lambda a: a.tolist(), TypeError),
    (lambda a: None, TypeError),
    (lambda a: a.astype(np.float32).view(np.int32), TypeError),
    (lambda a: np.asfortranarray(np.ones((4, 5, 6), np.float32))[:, :, :], ValueError),
    (lambda a: np.ones((4, 5, 12), np.float32)[:, :, ::2], ValueError),
], ids=["float64", "list", "None", "int32", "fortran", "strided"])
def test_unusable_outputs_raise_before_writing(volumes, make_output, error):
    source, out = volumes
    output = make_output(out)
    before = np.array(output, copy=True) if output is not None else None
    with pytest.raises(error, match=r"applyPhi\(\): deformedImage"):
        Vesmark.applyPhi(source, output, identity_phi(), np.zeros(3, np.float32), 0)
    if isinstance(output, np.ndarray):
        np.testing.assert_array_equal(output, before)


def test_read_only_output_raises(volumes):
    source, out = volumes
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        Vesmark.applyPhi(source, out, identity_phi(), np.zeros(3, np.float32), 0)
    assert np.all(out == -1.0)


def test_converted_input_gives_the_same_result_as_a_cast(volumes):
    source, out = volumes
    expected = out.copy()
    Vesmark.applyPhi(source, expected, identity_phi(), np.zeros(3, np.float32), 0)
    Vesmark.applyPhi(source.astype(np.float64), out, identity_phi().tolist(), [0, 0, 0], 0)
    np.testing.assert_array_equal(out, expected)


def test_transposed_input_is_read_as_the_array_it_shows():
    rng = np.random.default_rng(2)
    base = rng.random((6, 5, 4), dtype=np.float32)
    view = base.transpose(2, 1, 0)
    out = np.zeros(view.shape, np.float32)
    Vesmark.applyPhi(view, out, identity_phi(), np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out, view)


@pytest.mark.parametrize("order, accepted", [
    (np.int64(0), True), (True, True), (np.float32(0.7), True),
    (0.0, False), (np.float64(0.0), False), (2**31, False), (-2**31 - 1, False), ("0", False),
])
def test_integer_rule(volumes, order, accepted):
    source, out = volumes
    call = lambda: Vesmark.applyPhi(source, out, identity_phi(), np.zeros(3, np.float32), order)  # noqa: E731
    if accepted:
        call()
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((np.zeros((2, 2, 2), np.float32),) * 3, {}),
    ((np.zeros((2, 2, 2), np.float32),) * 4 + (0, 0), {}),
    ((np.zeros((2, 2, 2), np.float32),) * 4, {"arg4": 0}),
])
def test_wrong_arity_or_keywords_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match=r"applyPhi\(\): incompatible function arguments"):
        Vesmark.applyPhi(*args, **kwargs)


def _output_calls(bad):
    """(function name, call) with `bad` as one output of a valid call, and the arrays it must leave alone."""
    volume = np.ones((2, 3, 4), np.float32)
    untouched = np.full(12, -1.0)
    return {
        "applyPhi": (lambda: Vesmark.applyPhi(volume, bad, identity_phi(), np.zeros(3, np.float32), 0), None),
        "computeDICoperators": (lambda: Vesmark.computeDICoperators(volume, volume, volume, volume, volume, bad,
                                                                    untouched), untouched),
        "average": (lambda: braxel.average(volume, bad, np.ones((1, 1, 1), np.float32)), None),
        "porosityFieldBinary": (lambda: quillon.porosityFieldBinary(np.zeros((2, 2, 2), np.uint8),
                                                                     np.zeros((1, 3), np.int32),
                                                                     np.zeros(1, np.int32), bad), None),
    }


@pytest.mark.parametrize("function", ["applyPhi", "computeDICoperators", "average", "porosityFieldBinary"])
@pytest.mark.parametrize("bad", [object(), "abc", {"a": 1}, [[1.0, 2.0], [3.0]]],
                         ids=["object", "str", "dict", "ragged list"])
def test_output_that_numpy_cannot_convert_raises_the_standard_type_error(function, bad):
    call, untouched = _output_calls(bad)[function]
    with pytest.raises(TypeError, match=rf"^{function}\(\): incompatible function arguments. The following "
                                        r"argument types are supported:\n    1\. (.|\n)*Invoked with: "):
        call()
    if untouched is not None:
        assert np.all(untouched == -1.0)


@pytest.mark.parametrize("bad, got", [(np.zeros((2, 3, 4)), "float64 array"), ([0.0] * 24, "list"),
                                      (None, "NoneType"), (1.5, "float")])
def test_convertible_output_of_another_type_gets_the_library_message(bad, got):
    call, _ = _output_calls(bad)["applyPhi"]
    with pytest.raises(TypeError, match=r"^applyPhi\(\): deformedImage must be a float32 numpy.ndarray written "
                                        rf"in place, got {got}$"):
        call()


def test_unconvertible_input_raises_type_error(volumes):
    _, out = volumes
    with pytest.raises(TypeError, match="Invoked with: "):
        Vesmark.applyPhi(object(), out, identity_phi(), np.zeros(3, np.float32), 0)
    assert np.all(out == -1.0)


# ---- alignment (found by the adversarial campaign: kernels loaded misaligned elements) -------

def misaligned(array, offset=2):
    raw = np.zeros(array.nbytes + offset, np.uint8)
    view = np.ndarray(array.shape, array.dtype, buffer=raw, offset=offset)
    view[...] = array
    return view


def test_misaligned_inputs_are_read_through_an_aligned_copy():
    rng = np.random.default_rng(4)
    volumes = [rng.random((3, 4, 5), dtype=np.float32) for _ in range(5)]
    expected = np.zeros((12, 12)), np.zeros(12)
    Vesmark.computeDICoperators(*volumes, *expected)
    M, A = np.zeros((12, 12)), np.zeros(12)
    shifted = [misaligned(v) for v in volumes]
    assert not any(v.flags.aligned for v in shifted)
    Vesmark.computeDICoperators(*shifted, M, A)
    np.testing.assert_array_equal(M, expected[0])
    np.testing.assert_array_equal(A, expected[1])


def test_misaligned_output_raises_before_writing():
    source = np.ones((3, 3, 3), np.float32)
    out = misaligned(np.full((3, 3, 3), -1.0, np.float32))
    with pytest.raises(ValueError, match="applyPhi\\(\\): deformedImage must be aligned to its 4-byte elements"):
        Vesmark.applyPhi(source, out, identity_phi(), np.zeros(3, np.float32), 0)
    assert (out == -1.0).all()
