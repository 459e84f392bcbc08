# Type stubs of the braxel extension module (filters): the signatures that pybind11
# generates, parameters positional only. tests/test_stubs.py keeps the two equal.

import typing

import numpy
import numpy.typing


def average(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    /,
) -> None:
    """average c++ function moving filters"""

def variance(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    /,
) -> None:
    """variance c++ function moving filters"""

def hessian(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg6: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg7: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg8: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg9: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg10: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg11: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg12: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg13: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg14: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg15: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg16: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg17: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg18: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg19: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg20: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    /,
) -> None:
    """hessian c++ function not moving filters"""
