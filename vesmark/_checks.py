"""Argument checks shared by the package's workflows.

Every public function of ``vesmark`` checks its arguments here before any work, so that the same
fault raises the same exception with the same kind of message everywhere:

- ``TypeError`` when the argument's type or dtype is wrong: a bool or a float where an integer is
  wanted, a string where a number is wanted, complex or object grey levels;
- ``ValueError`` when its type is right but its value is not allowed: out of range, not finite,
  a wrong shape or count, an unknown option.

Messages name the argument, the value received and what is allowed, e.g.
``"spacing must be an integer of at least 1 along every axis (z, y, x), got -2"``.
"""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

Triple = tuple[int, int, int]


def _show(value: Any) -> str:
    """A short representation of a value for a message."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape} and dtype {value.dtype}"
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _bounds(minimum: float | None, maximum: float | None) -> str:
    if minimum is not None and maximum is not None:
        return f" from {minimum} to {maximum}"
    if minimum is not None:
        return f" of at least {minimum}"
    if maximum is not None:
        return f" of at most {maximum}"
    return ""


def integer(name: str, value: Any, *, minimum: int | None = None, maximum: int | None = None) -> int:
    """`value` as a Python int: a Python or NumPy integer (never a bool, a float or a string)
    within [minimum, maximum]."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{name} must be an integer{_bounds(minimum, maximum)}, got {_show(value)} "
                        f"of type {type(value).__name__}")
    number = operator.index(value)
    if (minimum is not None and number < minimum) or (maximum is not None and number > maximum):
        raise ValueError(f"{name} must be an integer{_bounds(minimum, maximum)}, got {number}")
    return number


def triple(name: str, value: Any, *, minimum: int | None = None, maximum: int | None = None) -> Triple:
    """One integer for all three axes or three integers (z, y, x), each within [minimum, maximum]."""
    allowed = f"an integer{_bounds(minimum, maximum)} or three of them (z, y, x)"
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be {allowed}, got {_show(value)}")
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (numbers.Number, np.generic)):
        values = [value] * 3
    elif isinstance(value, (Sequence, np.ndarray)):
        values = list(value)
        if len(values) != 3:
            raise ValueError(f"{name} must be {allowed}, got {len(values)} values: {_show(value)}")
    else:
        raise TypeError(f"{name} must be {allowed}, got {_show(value)} of type {type(value).__name__}")
    out = []
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (numbers.Integral, np.integer)):
            raise TypeError(f"{name} must be {allowed}, got {_show(value)}")
        n = operator.index(v)
        if (minimum is not None and n < minimum) or (maximum is not None and n > maximum):
            raise ValueError(f"{name} must be {allowed}, got {_show(value)}")
        out.append(n)
    return (out[0], out[1], out[2])


def real(name: str, value: Any, *, minimum: float | None = None, maximum: float | None = None,
         above: float | None = None, finite: bool = True, nan: bool = False) -> float:
    """`value` as a Python float: a real number (never a bool or a string), finite unless
    `finite` is False, not NaN unless `nan` is True, at least `minimum`, more than `above` and
    at most `maximum`."""
    limits = []
    if above is not None:
        limits.append(f"greater than {above}")
    if minimum is not None:
        limits.append(f"at least {minimum}")
    if maximum is not None:
        limits.append(f"at most {maximum}")
    allowed = ("a finite real number" if finite else "a real number") + (
        " " + " and ".join(limits) if limits else "")
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
        raise TypeError(f"{name} must be {allowed}, got {_show(value)} of type {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:  # an integer beyond the floats
        raise ValueError(f"{name} must be {allowed}, got {_show(value)}") from None
    if nan and math.isnan(number):
        return number
    if (finite and not math.isfinite(number)) or math.isnan(number) \
            or (minimum is not None and number < minimum) or (maximum is not None and number > maximum) \
            or (above is not None and number <= above):
        raise ValueError(f"{name} must be {allowed}, got {number!r}")
    return number


def flag(name: str, value: Any) -> bool:
    """A bool (Python or NumPy)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {_show(value)} of type {type(value).__name__}")
    return bool(value)


def threads(value: Any) -> int:
    """A thread count: None or 0 for the OpenMP default, else a positive integer."""
    if value is None:
        return 0
    return integer("threads", value, minimum=0, maximum=2**31 - 1)


def choice(name: str, value: Any, options: Sequence[str]) -> str:
    """One of the strings `options`."""
    listed = ", ".join(repr(o) for o in options)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {listed}, got {_show(value)} of type {type(value).__name__}")
    if value not in options:
        raise ValueError(f"{name} must be one of {listed}, got {value!r}")
    return value


def real_dtype(name: str, array: np.ndarray) -> None:
    """Refuses arrays that do not hold real numbers (bools, integers and floats are real)."""
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers (bool, integer or float), got dtype {array.dtype}")


def volume(name: str, value: Any, *, dtype: npt.DTypeLike | None = None) -> np.ndarray:
    """A 3-D array (z, y, x) of real numbers, converted to `dtype` when one is given (else kept
    in its own dtype, so that a memory-mapped uint16 scan is not copied)."""
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError(f"{name} must be a 3-D array (z, y, x) of real numbers, got {_show(value)}")
    try:
        array = value if isinstance(value, np.ndarray) else np.asarray(value)
    except (ValueError, TypeError) as error:    # ragged nested lists, objects NumPy cannot take
        raise ValueError(f"{name} must be a 3-D array (z, y, x) of real numbers, got {_show(value)}: {error}") \
            from None
    real_dtype(name, array)
    if array.ndim != 3:
        raise ValueError(f"{name} must be a 3-D array (z, y, x), got shape {array.shape}")
    return array if dtype is None else np.asarray(array, dtype=dtype)


def shape3(name: str, value: Any) -> Triple:
    """Three non-negative extents (nz, ny, nx)."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"{name} must be three integer extents (nz, ny, nx), got {_show(value)}")
    values = list(value)
    if len(values) != 3:
        raise ValueError(f"{name} must be three integer extents (nz, ny, nx), got {_show(value)}")
    z, y, x = (integer(name, v, minimum=0) for v in values)
    return (z, y, x)


def same_shape(name: str, array: np.ndarray, reference_name: str, reference: np.ndarray) -> None:
    """Refuses `array` unless it has the shape of `reference`."""
    if array.shape != reference.shape:
        raise ValueError(f"{name} must have the shape of {reference_name}, {reference.shape}, got {array.shape}")
