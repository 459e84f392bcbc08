# Type stubs of the Vesmark extension module (correlation, deformation, binning, displacement
# search): the signatures that pybind11 generates, parameters positional only.
# tests/test_stubs.py keeps the two equal.

import typing

import numpy
import numpy.typing


def applyPhi(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """applyPhi c++ function"""

def binningChar(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg3: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """binningChar c++ function"""

def binningUInt(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint16],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.uint16],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg3: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """binningUInt c++ function"""

def binningFloat(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
    arg3: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """binningFloat c++ function"""

def computeDICoperators(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg6: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeDICoperators c++ function"""

def computeDICjacobian(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeDICjacobian c++ function"""

def computeDICoperatorsGM(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    arg6: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg7: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg8: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeDICoperatorsGM c++ function"""

def applyMeshTransformation(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg6: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> None:
    """applyMeshTransformation c++ function"""

def computeGradientPerTet(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeGradientPerTet c++ function"""

def computeDICglobalMatrix(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeDICglobalMatrix c++ function"""

def computeDICglobalVector(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg6: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    /,
) -> None:
    """computeDICglobalVector c++ function"""

def computeGMresidualAndPhase(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    arg3: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg5: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8],
    /,
) -> None:
    """computeGMresidualAndPhase c++ function"""

def pixelSearch(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    /,
) -> None:
    """pixelSearch c++ function"""
