"""The functions of the three modules: registration order, parameters and docstring text.

The one table that the module, stub, campaign, memory and fork tests take their lists from.
A parameter is ("in", dtype) for an input array, ("out", dtype) for an output written in place,
"int" or "uint" for an integer, "nested" for a nested sequence.
"""

F32, F64 = ("in", "float32"), ("in", "float64")
U8, U16, U32, I32 = ("in", "uint8"), ("in", "uint16"), ("in", "uint32"), ("in", "int32")
OUT_F32, OUT_F64 = ("out", "float32"), ("out", "float64")
OUT_U8, OUT_U16 = ("out", "uint8"), ("out", "uint16")

# module: {function: (parameters, docstring text)}, in registration order
MODULES = {
    "Vesmark": {
        "applyPhi": ([F32, OUT_F32, F32, F32, "int"], "applyPhi c++ function"),
        "binningChar": ([U8, OUT_U8, I32, "int"], "binningChar c++ function"),
        "binningUInt": ([U16, OUT_U16, I32, "int"], "binningUInt c++ function"),
        "binningFloat": ([F32, OUT_F32, I32, "int"], "binningFloat c++ function"),
        "computeDICoperators": ([F32] * 5 + [OUT_F64] * 2, "computeDICoperators c++ function"),
        "computeDICjacobian": ([F32] * 5 + [OUT_F64], "computeDICjacobian c++ function"),
        "computeDICoperatorsGM": ([F32] * 5 + [U8, F64, OUT_F64, OUT_F64], "computeDICoperatorsGM c++ function"),
        "applyMeshTransformation": ([F32, U32, OUT_F32, U32, F64, F64, "int"],
                                    "applyMeshTransformation c++ function"),
        "computeGradientPerTet": ([U32, F32, U32, F64, OUT_F64], "computeGradientPerTet c++ function"),
        "computeDICglobalMatrix": ([U32, F32, U32, F64, OUT_F64], "computeDICglobalMatrix c++ function"),
        "computeDICglobalVector": ([U32, F32, F32, F32, U32, F64, OUT_F64], "computeDICglobalVector c++ function"),
        "computeGMresidualAndPhase": ([F32, F32, U8, F64, OUT_F32, OUT_U8], "computeGMresidualAndPhase c++ function"),
        "pixelSearch": ([F32, F32, OUT_F32], "pixelSearch c++ function"),
    },
    "quillon": {
        "computeCorrelationFunction": ([F32, OUT_F64, "uint", "uint"], "computeCorrelationFunction"),
        "computeCurvatures": (["nested", "nested"], "computeCurvatures"),
        "porosityFieldBinary": ([U8, I32, I32, OUT_F32], "porosityFieldBinary"),
    },
    "braxel": {
        "average": ([F32, OUT_F32, F32], "average c++ function moving filters"),
        "variance": ([F32, OUT_F32, F32], "variance c++ function moving filters"),
        "hessian": ([F32] * 9 + [OUT_F32] * 12, "hessian c++ function not moving filters"),
    },
}

FUNCTIONS = [name for functions in MODULES.values() for name in functions]


def module_of(name):
    return next(module for module, functions in MODULES.items() if name in functions)


def parameters(name):
    return MODULES[module_of(name)][name][0]


def registered(module):
    """The public names of an imported module, in registration order."""
    return [name for name in vars(module) if not name.startswith("_")]
