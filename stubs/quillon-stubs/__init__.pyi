# Type stubs of the quillon extension module (measurements): the signatures that pybind11
# generates, parameters positional only. tests/test_stubs.py keeps the two equal.

import collections.abc
import typing

import numpy
import numpy.typing


def computeCorrelationFunction(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg2: typing.SupportsInt | typing.SupportsIndex,
    arg3: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """computeCorrelationFunction"""

def computeCurvatures(
    arg0: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]],
    arg1: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]],
    /,
) -> list[list[float]]:
    """computeCurvatures"""

def porosityFieldBinary(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    /,
) -> None:
    """porosityFieldBinary"""
