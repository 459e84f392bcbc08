"""Adversarial calls of every function of the three modules, one campaign per function.

Each example starts from a valid call (small arrays, random values with NaN and infinities)
and perturbs one or two of its arguments: dtype, number of dimensions, shape, strides,
alignment, writeable flag, Python objects instead of arrays, extreme integers and values, an
output placed over an input's memory, and the values that each function must refuse (node
indices past the nodes, labels without a mixture row, even kernel extents, ...).

The oracle runs the same call twice: once as given, once on clean arguments (every input a
fresh C-contiguous array of the declared dtype holding what the binding would convert it to,
every output a fresh copy). The two must agree:
  * the clean call raises: the call as given raises TypeError or ValueError too;
  * an output that is not a writeable, aligned, C-contiguous ndarray of the declared dtype:
    TypeError (other dtype, not an array) or ValueError (layout);
  * an output sharing memory with an input: ValueError, or the clean call's result;
  * otherwise the same outputs as the clean call, bit for bit (NaN payloads aside).
A call that raises leaves every array argument unchanged, byte for byte; an input that shares
no memory with an output is never changed. Where the arguments have the documented shapes, the
clean call's outputs are also compared with the NumPy reference of the function.

The campaigns themselves are in adversarial_functions.py; test_adversarial.py runs each in a
child process so that a crash is reported with the example that caused it.
"""

import faulthandler
import importlib
import os
import sys
import warnings

import numpy as np
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import signatures
from arrays import same_bits

F32, F64 = np.dtype(np.float32), np.dtype(np.float64)
U8, U16, U32, I32 = np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32), np.dtype(np.int32)

# A call that runs this long is taken for a hang (the sanitizer build is slow, the arrays tiny).
WATCHDOG_SECONDS = float(os.environ.get("ADVERSARIAL_WATCHDOG", "60"))
EXAMPLES = int(os.environ.get("ADVERSARIAL_EXAMPLES", "120"))

INT_EXTREMES = [0, 1, -1, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**32, True, np.int64(1), np.uint8(3),
                np.float32(1.7), 1.0, None, "1"]
UINT_EXTREMES = [0, 1, 2**32 - 1, 2**31, -1, 2**32, True, np.uint32(2), np.float32(2.5), 2.0, None]


# ---- argument descriptions ------------------------------------------------------------------

class In:
    def __init__(self, dtype):
        self.dtype = np.dtype(dtype)


class Out:
    def __init__(self, dtype):
        self.dtype = np.dtype(dtype)


class Int:
    pass


class Nested:
    pass


class Expect(Exception):
    """The clean form of an argument says that the call must raise one of `types`."""

    def __init__(self, *types):
        super().__init__(types)
        self.types = set(types)


def clean_input(value, dtype):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            converted = np.asarray(value, dtype=dtype)
    except Exception:  # noqa: BLE001 - whatever NumPy refuses, the binding refuses with TypeError
        raise Expect(TypeError) from None
    return np.array(converted, dtype=dtype, order="C", copy=True)


def usable_output(value, dtype):
    """None if `value` can be written in place, else the exception types that must refuse it."""
    if not isinstance(value, np.ndarray) or value.dtype != dtype or not value.dtype.isnative:
        return {TypeError}
    if not value.flags.writeable or not value.flags.c_contiguous or not value.flags.aligned:
        return {ValueError}
    return None


# ---- values ---------------------------------------------------------------------------------

class Drawn:
    """The random draws of a campaign, made by Hypothesis so that a failing example shrinks (to
    fewer, smaller, simpler values): the methods of numpy.random.Generator the campaigns use. An
    array is drawn as Hypothesis draws arrays: a fill value and some elements drawn one by one."""

    def __init__(self, draw):
        self.draw = draw

    def _values(self, elements, size, dtype):
        if size is None:
            return self.draw(elements)
        return self.draw(hnp.arrays(dtype, size, elements=elements))

    def integers(self, low, high=None, size=None, dtype=np.int64, endpoint=False):
        if high is None:
            low, high = 0, low
        top = int(high) if endpoint else int(high) - 1
        values = self._values(st.integers(int(low), top), size, np.int64)
        return values if size is None else values.astype(dtype)

    def uniform(self, low=0.0, high=1.0, size=None):
        return self._values(st.floats(low, high), size, np.float64)

    def random(self, size=None):
        return self._values(st.floats(0.0, 1.0, exclude_max=True), size, np.float64)

    def choice(self, values, size=None):
        values = np.asarray(values)
        return values[self.integers(0, len(values), size)]


FLOAT_SPECIALS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 3.0e38, -3.0e38, 1.0e-45, 1.0e30, -1.0e30]


def random_values(rng, shape, dtype, special=0.1, low=-10.0, high=10.0):
    """Values in [low, high] of `dtype`, a `special` fraction replaced by NaN, infinities and
    other extremes (the limits of an integer dtype). `rng` is a Drawn."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        values = rng.uniform(low, high, size=shape).astype(dtype)
        if special:
            mask = rng.random(shape) < special
            values[mask] = rng.choice(np.array(FLOAT_SPECIALS, dtype=dtype), size=shape)[mask]
        return values
    info = np.iinfo(dtype)
    lo, hi = max(int(low), info.min), min(int(high), info.max)
    values = rng.integers(lo, hi + 1, size=shape, dtype=np.int64).astype(dtype)
    if special:
        mask = rng.random(shape) < special
        values[mask] = rng.choice(np.array([info.min, info.max, 0], dtype=dtype), size=shape)[mask]
    return values


def extremes(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return np.array(FLOAT_SPECIALS, dtype=dtype)
    info = np.iinfo(dtype)
    return np.array(sorted({info.min, info.max, 0, 1, info.max // 2 + 1}), dtype=dtype)


def shape3(low=0, high=4):
    return st.tuples(*(st.integers(low, high) for _ in range(3)))


def volume_shape(low=0, high=4):
    """A small volume shape, now and then one without voxels whose other extents are huge:
    NumPy holds it in no memory, and a loop over the extents instead of the voxels never ends."""
    empty = st.tuples(st.sampled_from([2**20, 2**28, 2**31 + 1]), st.sampled_from([2**20, 2**24])).flatmap(
        lambda t: st.permutations([0, *t])).map(tuple)
    return st.integers(0, 9).flatmap(
        lambda pick: empty if pick == 0 else shape3(low, high) if pick < 3 else shape3(max(low, 1), high))


special_fraction = st.sampled_from([0.0, 0.0, 0.1, 0.5])


# ---- generic perturbations of one argument --------------------------------------------------

OTHER_DTYPES = [np.float32, np.float64, np.float16, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
                np.uint32, np.uint64, np.bool_, np.complex64, ">f4", ">f8", ">u4", ">i4", "<U6", object]
HUGE = [2**20, 2**28, 2**31 - 1, 2**40, 2**62]


class _Subclass(np.ndarray):
    pass


def _in_buffer(array, offset):
    """A copy of `array` placed `offset` bytes into a fresh buffer (misaligned for odd offsets)."""
    raw = np.zeros(array.nbytes + offset + 16, dtype=np.uint8)
    view = np.ndarray(array.shape, array.dtype, buffer=raw, offset=offset)
    view[...] = array
    return view


def _grow(rng, array, axis):
    pad = [(0, 0)] * array.ndim
    pad[axis] = (0, 1)
    return np.pad(array, pad, mode="wrap") if array.size else np.zeros(
        tuple(n + (k == axis) for k, n in enumerate(array.shape)), array.dtype)


@st.composite
def perturbation(draw, value):
    """A perturbed form of one array argument and a short description of it."""
    if not isinstance(value, np.ndarray) or value.dtype.kind in "OUS":
        return value, "unchanged"  # raw bytes under Python objects would crash NumPy itself
    array = value
    rng = Drawn(draw)
    kind = draw(st.sampled_from([
        "dtype", "dtype", "ndim", "shape", "shape", "huge-empty", "fortran", "strided", "reversed", "transposed",
        "readonly", "misaligned", "list", "tuple", "scalar", "none", "object", "subclass", "extremes", "extremes",
    ]))
    if kind == "dtype":
        dtype = draw(st.sampled_from(OTHER_DTYPES))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return array.astype(dtype), f"astype({dtype!r})"
    if kind == "ndim":
        how = draw(st.sampled_from(["ravel", "lead", "trail", "zero-d", "split"]))
        if how == "ravel":
            return array.reshape(-1).copy(), "ravel"
        if how == "lead":
            return array.reshape((1,) + array.shape).copy(), "leading axis"
        if how == "trail":
            return array.reshape(array.shape + (1,)).copy(), "trailing axis"
        if how == "zero-d":
            return np.array(array.reshape(-1)[0] if array.size else 0, dtype=array.dtype), "0-d"
        if array.ndim and array.shape[-1] % 2 == 0 and array.shape[-1]:
            return array.reshape(array.shape[:-1] + (2, array.shape[-1] // 2)).copy(), "split last axis"
        return array.reshape(array.shape + (1, 1)).copy(), "two trailing axes"
    if kind == "shape":
        if array.ndim == 0:
            return array.reshape(1).copy(), "1-element"
        axis = draw(st.integers(0, array.ndim - 1))
        how = draw(st.sampled_from(["shrink", "grow", "empty", "swap"]))
        before = (slice(None),) * axis
        if how == "shrink" and array.shape[axis]:
            return array[before + (slice(0, array.shape[axis] - 1),)].copy(), f"shrink axis {axis}"
        if how == "empty":
            return array[before + (slice(0, 0),)].copy(), f"empty axis {axis}"
        if how == "swap" and array.ndim >= 2:
            other = (axis + 1) % array.ndim
            return np.ascontiguousarray(np.swapaxes(array, axis, other)), f"swap axes {axis} {other}"
        if array.size == 0 and max(array.shape) > 64:
            return array.reshape(array.shape[::-1]), "reversed shape"  # growing would allocate it
        return _grow(rng, array, axis), f"grow axis {axis}"
    if kind == "huge-empty":
        ndim = max(array.ndim, 1)
        shape = [draw(st.sampled_from(HUGE)) for _ in range(ndim)]
        shape[draw(st.integers(0, ndim - 1))] = 0
        while np.prod([n for n in shape if n], dtype=np.float64) * array.dtype.itemsize >= 2.0**62:
            shape[shape.index(max(shape))] //= 1024  # NumPy refuses a byte size beyond intp
        return np.empty(tuple(shape), dtype=array.dtype), f"empty of shape {tuple(shape)}"
    if kind == "fortran":
        return np.asfortranarray(array), "Fortran order"
    if kind == "strided":
        wide = np.repeat(array, 2, axis=-1) if array.ndim else array.reshape(1)
        return (wide[..., ::2] if array.ndim else wide), "strided view"
    if kind == "reversed":
        return (array[::-1] if array.ndim else array), "reversed axis 0"
    if kind == "transposed":
        return array.T, "transposed view"
    if kind == "readonly":
        copy = array.copy()
        copy.flags.writeable = False
        return copy, "read-only"
    if kind == "misaligned":
        offset = max(1, array.dtype.itemsize // 2)
        return _in_buffer(array, offset), f"misaligned by {offset} bytes"
    if kind == "list":
        if array.size == 0 and max(array.shape, default=0) > 64:
            return [], "empty list"  # nested empty lists of huge extents would fill the memory
        return array.tolist(), "list"
    if kind == "tuple":
        return tuple(array.reshape(-1).tolist()), "flat tuple"
    if kind == "scalar":
        return (array.reshape(-1)[0].item() if array.size else 0), "Python scalar"
    if kind == "none":
        return None, "None"
    if kind == "object":
        return draw(st.sampled_from([object(), "abc", b"\x00\x01", {"a": 1}, [[1, 2], [3]]])), "unconvertible object"
    if kind == "subclass":
        return array.copy().view(_Subclass), "ndarray subclass"
    # extremes: some entries set to the dtype's limits (or NaN and infinities)
    copy = array.copy()
    if copy.size:
        flat = copy.reshape(-1)
        picks = rng.random(flat.size) < draw(st.sampled_from([0.2, 1.0]))
        flat[picks] = rng.choice(extremes(copy.dtype), size=flat.size)[picks]
    return copy, "extreme values"


# ---- one example ----------------------------------------------------------------------------

class Example:
    """A call: the function, its argument kinds, the arguments and what was done to them."""

    def __init__(self, name, kinds, args, notes, clean=None):
        self.name, self.kinds, self.args, self.notes = name, kinds, list(args), list(notes)
        self.clean = clean  # clean arguments given by the campaign itself (nested sequences)

    def describe(self):
        def short(value):
            if isinstance(value, np.ndarray):
                text = np.array2string(value.reshape(-1)[:24], threshold=24, precision=9)
                return (f"ndarray(shape={value.shape}, dtype={value.dtype}, strides={value.strides}, "
                        f"flags={'C' if value.flags.c_contiguous else ''}{'W' if value.flags.writeable else ''}"
                        f"{'A' if value.flags.aligned else ''}, head={text})")
            text = repr(value)
            return text if len(text) < 400 else text[:400] + "..."
        lines = [f"{self.name}: {'; '.join(self.notes) or 'valid call'}"]
        lines += [f"  arg{k}: {short(v)}" for k, v in enumerate(self.args)]
        return "\n".join(lines)


def _shares(a, b):
    return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and np.shares_memory(a, b)


def overlap(draw, example):
    """Places an output over an input's memory (the input keeps its values)."""
    outs = [k for k, kind in enumerate(example.kinds) if isinstance(kind, Out)
            and isinstance(example.args[k], np.ndarray)]
    ins = [k for k, kind in enumerate(example.kinds) if isinstance(kind, In)
           and isinstance(example.args[k], np.ndarray)]
    if not outs or not ins:
        return
    o = draw(st.sampled_from(outs))
    alike = [k for k in ins if example.args[k].dtype == example.args[o].dtype]
    i = draw(st.sampled_from(alike if alike and draw(st.integers(0, 2)) else ins))  # same dtype more often
    out, inp = np.ascontiguousarray(example.args[o]), np.ascontiguousarray(example.args[i])
    if out.nbytes == 0 or inp.nbytes == 0 or out.dtype.kind in "OUS" or inp.dtype.kind in "OUS":
        return
    # Where the output starts against the input, in bytes (multiples of 8 keep both aligned):
    # the same start, a little or half-way after it (early writes land on elements read later),
    # or before it.
    unit = 8
    half_in, half_out = (inp.nbytes // 2) // unit * unit, (out.nbytes // 2) // unit * unit
    shift = draw(st.sampled_from([0, 0, unit, 2 * unit, 8 * unit, half_in, -unit, -half_out]))
    start_out, start_in = max(shift, 0), max(-shift, 0)
    size = max(start_out + out.nbytes, start_in + inp.nbytes)
    raw = np.zeros(size + 64, dtype=np.uint8)
    out_view = np.ndarray(out.shape, out.dtype, buffer=raw, offset=start_out)
    in_view = np.ndarray(inp.shape, inp.dtype, buffer=raw, offset=start_in)
    out_view[...] = out
    in_view[...] = inp
    if not np.shares_memory(out_view, in_view):
        return
    example.args[o], example.args[i] = out_view, in_view
    example.notes.append(f"output arg{o} over input arg{i} (output starts {shift} bytes after it)")


@st.composite
def perturbed(draw, name, kinds, base):
    """A valid call from `base`, with zero to two of its arrays perturbed and maybe an overlap."""
    drawn = draw(base)
    example = Example(name, kinds, *drawn)
    arrays = [k for k, value in enumerate(example.args) if isinstance(value, np.ndarray)]
    count = draw(st.sampled_from([0, 1, 1, 1, 2])) if arrays else 0
    for _ in range(count):
        k = draw(st.sampled_from(arrays))
        example.args[k], note = draw(perturbation(example.args[k]))
        example.notes.append(f"arg{k}: {note}")
    if draw(st.booleans()):
        overlap(draw, example)
    return example


# ---- the oracle -----------------------------------------------------------------------------

class Progress:
    """Writes the example about to run where the parent process can read it after a crash."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if path else None

    def record(self, text):
        if self.fd is None:
            return
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, text.encode(), 0)


def guarded(function, args):
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        return function(*args), None
    except Exception as error:  # noqa: BLE001 - the oracle inspects every exception
        return None, error
    finally:
        faulthandler.cancel_dump_traceback_later()


def snapshot(args):
    return [value.tobytes() if isinstance(value, np.ndarray) else None for value in args]


def clean_arguments(example):
    """The clean form of every argument, and the exception types that unusable outputs call for."""
    refused, clean = set(), []
    for kind, value in zip(example.kinds, example.args):
        if isinstance(kind, In):
            try:
                clean.append(clean_input(value, kind.dtype))
            except Expect:
                clean.append(value)  # the binding's conversion refuses it as well
        elif isinstance(kind, Out):
            problem = usable_output(value, kind.dtype)
            refused |= problem or set()
            try:
                clean.append(clean_input(value, kind.dtype) if problem else np.array(value, copy=True, order="C"))
            except Expect:
                clean.append(np.zeros(0, kind.dtype))
                refused |= {TypeError, ValueError}  # nothing to compare the rest of the call with
        else:
            clean.append(value)
    if example.clean is not None:
        clean = list(example.clean)
    return clean, refused


def check(example, function, reference, compare, progress):
    """Runs the example and its clean form; raises AssertionError where the contract is broken."""
    progress.record(example.describe())
    kinds, args = example.kinds, example.args
    clean, refused = clean_arguments(example)
    outputs = [k for k, kind in enumerate(kinds) if isinstance(kind, Out)]
    inputs = [k for k, kind in enumerate(kinds) if isinstance(kind, In)]
    overlapping = any(_shares(args[o], args[i]) for o in outputs for i in inputs)

    clean_before = snapshot(clean)
    clean_result, clean_error = guarded(function, clean)
    if clean_error is not None:
        assert isinstance(clean_error, (TypeError, ValueError)), (
            f"clean call raised {type(clean_error).__name__}: {clean_error}")
    for k in inputs:
        if clean_before[k] is not None and not any(_shares(clean[k], clean[o]) for o in outputs):
            assert clean[k].tobytes() == clean_before[k], f"clean call changed input arg{k}"

    allowed = set(refused)
    if clean_error is not None:
        allowed.add(type(clean_error))
    if not allowed and overlapping:
        allowed.add(ValueError)

    before = snapshot(args)
    result, error = guarded(function, args)
    if error is not None:
        assert type(error) in allowed, (
            f"raised {type(error).__name__} ({error}); allowed: {sorted(t.__name__ for t in allowed)}"
            f"{'' if clean_error is None else f' (clean call: {clean_error!r})'}")
        for k, value in enumerate(args):
            if before[k] is not None:
                assert value.tobytes() == before[k], f"arg{k} changed although the call raised {error!r}"
        return
    assert clean_error is None and not refused, (
        f"returned although it must raise {sorted(t.__name__ for t in allowed)}"
        f"{'' if clean_error is None else f' (clean call: {clean_error!r})'}")
    for k in inputs:
        if before[k] is not None and not any(_shares(args[k], args[o]) for o in outputs):
            assert args[k].tobytes() == before[k], f"input arg{k} changed"
    for k in outputs:
        assert compare(args[k], clean[k]), (
            f"output arg{k} differs from the call on clean arguments:\n{args[k]!r}\n{clean[k]!r}")
    if result is not None or clean_result is not None:
        assert compare(result, clean_result), f"result differs from the clean call: {result!r} {clean_result!r}"
    if reference is not None and all(max(value.shape, default=0) <= 64 for value in clean
                                     if isinstance(value, np.ndarray)):
        for got, want in reference(clean, clean_result) or ():
            assert compare(got, want), f"differs from the reference:\n{got!r}\n{want!r}"


def same(actual, expected):
    if isinstance(actual, list) or isinstance(expected, list):
        if not (isinstance(actual, list) and isinstance(expected, list) and len(actual) == len(expected)):
            return False
        actual, expected = np.array(actual, dtype=np.float64), np.array(expected, dtype=np.float64)
    return same_bits(np.asarray(actual).reshape(-1), np.asarray(expected).reshape(-1))


# ---- campaigns ------------------------------------------------------------------------------

CAMPAIGNS = {}


def kinds_of(name):
    """The argument kinds of a function, from the table of signatures."""
    def kind(parameter):
        if parameter in ("int", "uint"):
            return Int()
        if parameter == "nested":
            return Nested()
        role, dtype = parameter
        return In(dtype) if role == "in" else Out(dtype)
    return [kind(parameter) for parameter in signatures.parameters(name)]


def campaign(name, reference=None):
    def register(base):
        module = importlib.import_module(signatures.module_of(name))
        CAMPAIGNS[name] = (getattr(module, name), kinds_of(name), base, reference)
        return base
    return register


def limit_memory(gigabytes=6):
    """Keeps a runaway allocation from taking the machine: it fails instead (not under the
    sanitizers, whose shadow memory needs a large address space)."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (gigabytes << 30, gigabytes << 30))


def run(name, examples=EXAMPLES, progress_path=None):
    function, kinds, base, reference = CAMPAIGNS[name]
    limit_memory()
    progress = Progress(progress_path)

    @settings(max_examples=examples, derandomize=True, database=None, deadline=None, print_blob=False,
              suppress_health_check=[],
              phases=[Phase.explicit, Phase.generate, Phase.shrink])
    @given(perturbed(name, kinds, base()()))
    def campaign_of(example):
        try:
            check(example, function, reference, same, progress)
        except AssertionError as failure:
            raise AssertionError(f"{failure}\n{example.describe()}") from None

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        campaign_of()
