"""Adversarial calls of the public functions of the vesmark package, one campaign per function.

Each example starts from a valid call (small volumes, a small mesh, a small grid) and perturbs
zero to two of its arguments as a hostile or careless caller would: an array's dtype, number of
dimensions, shape, strides, byte order, alignment, writeable flag, a list, a scalar, None or an
unconvertible object instead (the kernels' campaign's perturbations, adversarial_campaign.py);
bools, floats, strings, None and out-of-range values where an integer is wanted; NaN,
infinities, zero and negatives where a real number is; three values where one is wanted and
two or four where three are; unknown option strings; objects that are not dask clients.

The oracle:
  * no crash, no hang (a watchdog ends a call that runs too long, with the stacks dumped);
  * a call raises only TypeError or ValueError, and its message names an argument it perturbed;
  * a perturbation that is invalid for sure (a bool for an integer, a non-real dtype, a shape
    that the function cannot take, NaN node coordinates, ...) is refused, with the exception
    type the package's vocabulary gives it (TypeError for a wrong type, ValueError for a wrong
    value); other perturbations (Fortran order, another real dtype, a read-only array, ...)
    may be accepted;
  * an unperturbed call returns;
  * a call that raises writes nothing (no file), and no call changes its arguments;
  * what a call returns lazily (dask arrays) computes without an error.

Findings that are known and open are listed in KNOWN_OPEN with the reason; an example they
explain is counted and skipped rather than failed, and the summary line names it. Remove an
entry once its function refuses the case: the campaign then checks it.

`main(NAME, EXAMPLES, PROGRESS_FILE)` runs the campaign of one function, or those of a module
(test_adversarial_package.py runs each module's in a child process).
"""

import atexit
import dataclasses
import faulthandler
import math
import os
import re
import shutil
import sys
import tempfile
import warnings

import numpy as np
from hypothesis import Phase, given, settings
from hypothesis import strategies as st

from adversarial_campaign import WATCHDOG_SECONDS, Drawn, Progress, limit_memory, random_values
from adversarial_campaign import perturbation as array_perturbation

EXAMPLES = int(os.environ.get("PACKAGE_CAMPAIGN_EXAMPLES", "20"))
# Survey mode: every failure is listed at the end instead of the first one failing the campaign,
# KNOWN_OPEN included.
SURVEY = bool(os.environ.get("PACKAGE_CAMPAIGN_SURVEY"))
EITHER = frozenset({TypeError, ValueError})
TYPE, VALUE = frozenset({TypeError}), frozenset({ValueError})

# Array dtypes that hold no real numbers, besides those of the kernels' perturbations.
NOT_REAL = ["m8[s]", "M8[D]", np.complex128, "<U3", object]


# ---- argument kinds ---------------------------------------------------------------------------
# Each kind draws a perturbed value of its argument: (value, note, types) where `types` are the
# exception types that must refuse it, or None when it may be accepted.

class Arg:
    def __init__(self, name, none_ok=False):
        self.name, self.none_ok = name, none_ok

    def perturb(self, draw, value, call):
        raise NotImplementedError

    def _none(self):
        return None, "None", None if self.none_ok else TYPE


class Array(Arg):
    """An array argument. `kinds`: the dtype kinds it takes; `dtypes`: else the exact dtypes
    (either byte order); `shape`: (shape, call) -> True when the shape is allowed; `finite`:
    non-finite values must be refused."""

    def __init__(self, name, kinds="biuf", dtypes=None, shape=None, finite=False, none_ok=False):
        super().__init__(name, none_ok)
        self.kinds, self.finite, self.shape_ok = kinds, finite, shape
        self.dtypes = None if dtypes is None else {np.dtype(d) for d in dtypes}

    def perturb(self, draw, value, call):
        if value is None and self.none_ok:  # an optional array left out: something that is not one
            new = draw(st.sampled_from(["abc", 3.5, [[1, 2], [3]], np.zeros((2, 2), np.complex64)]))
            return new, f"{new!r}"[:60], self.expected(new, call)
        if not isinstance(value, np.ndarray):
            return value, "unchanged", None
        if draw(st.integers(0, 7)) == 0:
            dtype = np.dtype(draw(st.sampled_from(NOT_REAL)))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                source = np.nan_to_num(value).astype(np.int64) if dtype.kind in "mM" else value
                new, note = source.astype(dtype), f"astype({dtype!r})"
        else:
            new, note = draw(array_perturbation(value))
        return new, note, self.expected(new, call)

    def expected(self, value, call):
        if value is None:
            return None if self.none_ok else TYPE
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                array = np.asarray(value)
        except (TypeError, ValueError):  # ragged nesting
            return EITHER
        if array.dtype.kind not in self.kinds:
            return TYPE if isinstance(value, np.ndarray) or array.dtype.kind in "OUSmMc" else EITHER
        if self.dtypes is not None and array.dtype.newbyteorder("=") not in self.dtypes:
            # A list wrong both in the dtype it converts to and in its shape: either fault may be named first.
            if not isinstance(value, np.ndarray) and self.shape_ok is not None and not self.shape_ok(array.shape, call):
                return EITHER
            return TYPE
        if self.shape_ok is not None and not self.shape_ok(array.shape, call):
            return VALUE if isinstance(value, np.ndarray) else EITHER
        if self.finite and array.dtype.kind == "f" and not np.all(np.isfinite(array)):
            return VALUE
        return None


class Integer(Arg):
    """An integer from `minimum` to `maximum`; `gray`: out-of-range values a function may take."""

    def __init__(self, name, minimum=None, maximum=None, none_ok=False, draws=()):
        super().__init__(name, none_ok)
        self.minimum, self.maximum, self.draws = minimum, maximum, list(draws)

    def perturb(self, draw, value, call):
        candidates = [True, False, 1.0, 2.5, np.float32(2.0), "2", None, [1], complex(1, 0), *self.draws]
        if self.minimum is not None:
            candidates += [self.minimum - 1, -2**63]
        if self.maximum is not None:
            candidates += [self.maximum + 1, 2**63]
        candidates += [np.int64(value) if isinstance(value, int) and not isinstance(value, bool) else 1]
        new = draw(st.sampled_from(candidates))
        return new, f"{new!r} ({type(new).__name__})", self.expected(new)

    def expected(self, value):
        if value is None:
            return None if self.none_ok else TYPE
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            return TYPE
        if (self.minimum is not None and value < self.minimum) or (self.maximum is not None and value > self.maximum):
            return VALUE
        return None


class Real(Arg):
    """A real number: more than `above`, at least `minimum`, finite unless `finite` is False."""

    def __init__(self, name, minimum=None, above=None, maximum=None, finite=True, nan_ok=False, none_ok=False,
                 draws=(), words=()):
        super().__init__(name, none_ok)
        self.minimum, self.above, self.maximum = minimum, above, maximum
        self.finite, self.nan_ok, self.draws, self.words = finite, nan_ok, list(draws), list(words)

    def perturb(self, draw, value, call):
        candidates = [True, "1", None, [1.0], complex(1, 0), np.nan, np.inf, -np.inf, 0, 0.0, -1.0, 1e300,
                      np.float32(1.5), 10**400, *self.draws]
        new = draw(st.sampled_from(candidates))
        return new, f"{new!r} ({type(new).__name__})", self.expected(new)

    def expected(self, value):
        if value is None:
            return None if self.none_ok else TYPE
        if isinstance(value, str) and self.words:  # a number or one of the words
            return None if value in self.words else EITHER
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            return TYPE
        if isinstance(value, int) and abs(value) > 1e308:
            return VALUE
        number = float(value)
        if math.isnan(number):
            return None if self.nan_ok else VALUE
        if (self.finite and math.isinf(number)) or (self.minimum is not None and number < self.minimum) \
                or (self.above is not None and number <= self.above) \
                or (self.maximum is not None and number > self.maximum):
            return VALUE
        return None


class Triple(Arg):
    """One integer for the three axes or three (z, y, x), each within [minimum, maximum];
    `single_ok`: one integer allowed."""

    def __init__(self, name, minimum=None, maximum=None, single_ok=True, draws=()):
        super().__init__(name)
        self.minimum, self.maximum, self.single_ok, self.draws = minimum, maximum, single_ok, list(draws)

    def perturb(self, draw, value, call):
        low = self.minimum if self.minimum is not None else 0
        candidates = [(1, 2, 3, 4), (low + 1, low + 1), (2.0, 2, 2), 2.5, (True, 1, 1), True, "abc", "222", None,
                      ((1,), (2,), (3,)), np.array([low + 1] * 3), np.array([low + 1] * 3, np.float64),
                      (low + 1, low + 1, np.int64(low + 1)), {1, 2, 3}, *self.draws]
        if self.minimum is not None:
            candidates += [self.minimum - 1, (low, self.minimum - 1, low)]
        if self.maximum is not None:
            candidates += [self.maximum + 1]
        new = draw(st.sampled_from(candidates))
        return new, f"{new!r}", self.expected(new)

    def expected(self, value):
        if value is None or isinstance(value, (str, bytes, set)):
            return TYPE
        if isinstance(value, np.ndarray):
            if value.dtype.kind not in "iu":
                return TYPE
            value = value.tolist()
        values = [value] if not isinstance(value, (tuple, list)) else list(value)
        if len(values) == 1 and not isinstance(value, (tuple, list)):
            if not self.single_ok:
                return EITHER
        elif len(values) != 3:
            return VALUE
        for v in values:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                return TYPE
        for v in values:
            if (self.minimum is not None and v < self.minimum) or (self.maximum is not None and v > self.maximum):
                return VALUE
        return None


class Shape(Arg):
    """Three non-negative integer extents (nz, ny, nx); `minimum`: the smallest allowed."""

    def __init__(self, name, minimum=0, draws=()):
        super().__init__(name)
        self.minimum, self.draws = minimum, list(draws)

    def perturb(self, draw, value, call):
        candidates = [tuple(str(n) for n in value), tuple(float(n) for n in value), tuple(value) + (1,),
                      tuple(value)[:2], (-1, 2, 2), (True, 2, 2), 7, "999", None, np.array(value),
                      np.array(value, np.float64), tuple(n + 0.5 for n in value), *self.draws]
        new = draw(st.sampled_from(candidates))
        return new, f"{new!r}", self.expected(new)

    def expected(self, value):
        if value is None or isinstance(value, (str, bytes, int, float)):
            return TYPE
        if isinstance(value, np.ndarray):
            if value.dtype.kind not in "iu":
                return TYPE
            value = value.tolist()
        if len(value) != 3:
            return VALUE
        for v in value:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                return TYPE
        return VALUE if min(value) < self.minimum else None


class Choice(Arg):
    def __init__(self, name, options):
        super().__init__(name)
        self.options = list(options)

    def perturb(self, draw, value, call):
        new = draw(st.sampled_from([None, 3, "bogus", self.options[0].upper(), " " + self.options[0], b"lu",
                                    [self.options[0]]]))
        return new, f"{new!r}", TYPE if not isinstance(new, str) else VALUE


class Flag(Arg):
    def perturb(self, draw, value, call):
        new = draw(st.sampled_from(["yes", "", 1, 0, None, 2.0, [True]]))
        return new, f"{new!r}", None if new is None and self.none_ok else TYPE


class Client(Arg):
    """A dask client, or None; here always something else."""

    def perturb(self, draw, value, call):
        new = draw(st.sampled_from(["tcp://127.0.0.1:1", object(), 3, True, [], {"address": "x"}]))
        return new, f"{new!r}", EITHER


class Path(Arg):
    def perturb(self, draw, value, call):
        new = draw(st.sampled_from([3, None, 2.5, ["a.png"], object()]))
        return new, f"{new!r}", TYPE


class Instance(Arg):
    """An instance of `kind` (or None when none_ok)."""

    def __init__(self, name, kind, none_ok=False):
        super().__init__(name, none_ok)
        self.kind = kind

    def perturb(self, draw, value, call):
        new = draw(st.sampled_from([None, "result", 3, np.zeros(3), object(), {"status": []}]))
        return new, f"{type(new).__name__} {new!r}"[:80], self.expected(new)

    def expected(self, value):
        if value is None and self.none_ok:
            return None
        return None if isinstance(value, self.kind) else TYPE


# ---- campaigns ----------------------------------------------------------------------------------

class Campaign:
    """function: the public function; positional: the names passed by position; arguments: the
    kinds of the arguments that may be perturbed; base: a strategy of valid calls, dicts of every
    argument; after: run on the result (e.g. computing dask arrays); writes: the files a call
    may write, which must not exist after it raised."""

    def __init__(self, function, positional, arguments, base, after=None, writes=None, share=1.0,
                 always_perturb=False):
        self.function, self.positional, self.base = function, positional, base
        self.arguments = {a.name: a for a in arguments}
        # share: the fraction of the examples this campaign runs (slow calls run fewer).
        self.after, self.writes, self.share = after, writes, share
        self.always_perturb = always_perturb


CAMPAIGNS = {}

# (function, argument, text in the perturbation's note or "" for any, reason): known findings,
# open in another part of the package, that the campaign skips (counted) rather than fails.
KNOWN_OPEN = [
]


def campaign(name, **options):
    def register(make):
        CAMPAIGNS[name] = lambda: make(**options)
        return make
    return register


class Example:
    def __init__(self, name, call, positional):
        self.name, self.call, self.positional = name, dict(call), positional
        self.touched = {}  # argument -> (note, exception types that must refuse it or None)

    def arguments(self):
        args = [self.call[n] for n in self.positional]
        kwargs = {n: v for n, v in self.call.items() if n not in self.positional}
        return args, kwargs

    def describe(self):
        def short(value):
            if isinstance(value, np.ndarray):
                head = np.array2string(value.reshape(-1)[:12], threshold=12, precision=6)
                return (f"ndarray(shape={value.shape}, dtype={value.dtype}, strides={value.strides}, "
                        f"C={value.flags.c_contiguous}, W={value.flags.writeable}, head={head})")
            text = repr(value)
            return text if len(text) < 300 else text[:300] + "..."
        touched = "; ".join(f"{n}: {note}" for n, (note, _) in self.touched.items()) or "valid call"
        return "\n".join([f"{self.name}({touched})"] + [f"  {n} = {short(v)}" for n, v in self.call.items()])


@st.composite
def perturbed(draw, name, spec):
    example = Example(name, draw(spec.base), spec.positional)
    # Optional arguments the call leaves out are not perturbed.
    names = [n for n in spec.arguments if n in example.call]
    count = draw(st.sampled_from([1, 1, 1, 2] if spec.always_perturb else [0, 1, 1, 1, 2]))
    for arg in draw(st.permutations(names))[:count]:
        value, note, types = spec.arguments[arg].perturb(draw, example.call[arg], example.call)
        if note == "unchanged":
            continue
        example.call[arg] = value
        example.touched[arg] = (note, types)
    return example


def guarded(function, *args, **kwargs):
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        return function(*args, **kwargs), None
    except Exception as error:  # noqa: BLE001 - the oracle inspects every exception
        return None, error
    finally:
        faulthandler.cancel_dump_traceback_later()


def snapshot(call):
    return {n: (v.tobytes(), v.shape, v.dtype) for n, v in call.items()
            if isinstance(v, np.ndarray) and v.dtype.kind != "O"}


class Open(AssertionError):
    """A failure that a KNOWN_OPEN entry explains."""


def known(example, arguments):
    for function, argument, text, reason in KNOWN_OPEN:
        if function != example.name:
            continue
        for name in arguments:
            if name == argument and text in example.touched.get(name, ("", None))[0]:
                return reason
    return None


def fail(example, message, arguments):
    reason = None if SURVEY else known(example, arguments)
    if reason is not None:
        raise Open(reason)
    raise AssertionError(message)


def names(text, name):
    """True when `text` names the argument `name` (a word of its own, not a letter of "(z, y, x)")."""
    return re.search(rf"(^|[\s'\"`(\[]){re.escape(name)}([\s'\"`:,.=\[]|$)", text) is not None


def check(example, spec, outcomes):
    args, kwargs = example.arguments()
    before = snapshot(example.call)
    written = spec.writes(example.call) if spec.writes else []
    result, error = guarded(spec.function, *args, **kwargs)
    for name, (data, shape, dtype) in before.items():
        value = example.call[name]
        assert (value.tobytes(), value.shape, value.dtype) == (data, shape, dtype), f"{name} changed"
    refused = {n: t for n, (_, t) in example.touched.items() if t is not None}
    if error is not None:
        if not example.touched:
            raise AssertionError(f"a valid call raised {type(error).__name__}: {error}")
        if not isinstance(error, (TypeError, ValueError)):
            fail(example, f"raised {type(error).__name__}: {error}", example.touched)
        if refused and all(type(error) not in t for t in refused.values()) and \
                not any(t is None for _, t in example.touched.values()):
            fail(example, f"raised {type(error).__name__} ({error}) where the vocabulary calls for "
                          f"{' or '.join(sorted({t.__name__ for ts in refused.values() for t in ts}))}",
                 example.touched)
        if not any(names(str(error), name) for name in example.touched):
            fail(example, f"{type(error).__name__} does not name {' or '.join(example.touched)}: {error}",
                 example.touched)
        for path in written:
            assert not os.path.exists(path), f"{path} was written although the call raised {error!r}"
        outcomes[type(error).__name__] = outcomes.get(type(error).__name__, 0) + 1
        return
    for path in written:
        if os.path.exists(path):
            os.remove(path)
    if refused:
        fail(example, "returned although " + "; ".join(
            f"{n} = {example.touched[n][0]} must be refused with {' or '.join(sorted(x.__name__ for x in t))}"
            for n, t in refused.items()), refused)
    if spec.after is not None:
        _, late = guarded(spec.after, result)
        if late is not None:
            fail(example, f"the result failed later: {type(late).__name__}: {late}", example.touched)
    outcomes["returned"] = outcomes.get("returned", 0) + 1


def run(name, examples=EXAMPLES, progress_path=None):
    spec = CAMPAIGNS[name]()
    limit_memory()
    progress = Progress(progress_path)
    outcomes, open_hits, findings = {}, {}, {}

    @settings(max_examples=max(1, round(spec.share * examples)), derandomize=True, database=None, deadline=None,
              print_blob=False, phases=[Phase.explicit, Phase.generate, Phase.shrink])
    @given(perturbed(name, spec))
    def campaign_of(example):
        progress.record(example.describe())
        try:
            check(example, spec, outcomes)
        except Open as reason:
            open_hits[str(reason)] = open_hits.get(str(reason), 0) + 1
        except AssertionError as failure:
            if SURVEY:
                findings.setdefault(f"{failure}".splitlines()[0][:160], example.describe())
                return
            raise AssertionError(f"{failure}\n{example.describe()}") from None

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        campaign_of()
    for failure, described in findings.items():
        print(f"FINDING {described}\n    => {failure}")
    return outcomes, open_hits


# ---- the valid calls ----------------------------------------------------------------------------

def volume_shape(low, high):
    return st.tuples(*(st.integers(low, high) for _ in range(3)))


def is_volume(shape, call):
    return len(shape) == 3


def like(reference):
    """The shape of argument `reference` (as the call holds it)."""
    def allowed(shape, call):
        other = call[reference]
        return isinstance(other, np.ndarray) and shape == other.shape
    return allowed


# vesmark.grid -------------------------------------------------------------------------------------

def _grid():
    from vesmark import grid
    return grid


@campaign("grid.grid_nodes")
def grid_nodes_campaign():
    @st.composite
    def base(draw):
        shape = draw(volume_shape(1, 40))
        half = draw(st.integers(0, (min(shape) - 1) // 2))
        spacing = draw(st.one_of(st.integers(1, 12), st.tuples(*(st.integers(1, 12) for _ in range(3)))))
        return {"shape": shape, "spacing": spacing, "half_window": half}
    return Campaign(_grid().grid_nodes, ["shape", "spacing", "half_window"],
                    [Shape("shape", draws=[(10**6, 1, 1)]), Triple("spacing", 1, 2**62, draws=[2**63, 2**62]),
                     Triple("half_window", 0, draws=[40, (0, 0, 20)])], base())


def grid_result(draw, grid):
    shape = draw(volume_shape(1, 4))
    positions, grid_shape = grid.grid_nodes(tuple(4 * n + 1 for n in shape), 4, 0)
    rng = Drawn(draw)
    n = len(positions)
    displacements = random_values(rng, (n, 3), np.float64, 0.1)
    status = rng.integers(0, 7, size=n).astype(np.int8)
    phi = np.broadcast_to(np.eye(4), (n, 4, 4)).copy()
    phi[:, :3, 3] = displacements
    return grid_correlation(grid, positions, grid_shape, phi, status)


def grid_correlation(grid, positions, grid_shape, phi, status):
    """A GridCorrelation of these nodes, transforms and statuses (its other fields plain)."""
    n = len(positions)
    fields = {"positions": positions, "phi": phi, "displacements": np.array(phi[:, :3, 3]),
              "iterations": np.ones(n, np.int32), "residual": np.zeros(n), "zncc": np.ones(n), "status": status,
              "grid_shape": grid_shape, "spacing": (4, 4, 4), "half_window": (0, 0, 0)}
    names = {f.name for f in dataclasses.fields(grid.GridCorrelation)}
    return grid.GridCorrelation(**{k: v for k, v in fields.items() if k in names})


@campaign("grid.strain")
def strain_campaign():
    grid = _grid()

    @st.composite
    def base(draw):
        return {"result": grid_result(draw, grid)}
    return Campaign(grid.strain, ["result"], [Instance("result", grid.GridCorrelation)], base())


PLOT_FOLDER = tempfile.mkdtemp(prefix="vesmark-campaign-")
atexit.register(shutil.rmtree, PLOT_FOLDER, ignore_errors=True)


@campaign("grid.plot")
def plot_campaign():
    grid = _grid()

    @st.composite
    def base(draw):
        result = grid_result(draw, grid)
        axis = draw(st.integers(0, 2))
        return {"result": result, "path": os.path.join(PLOT_FOLDER, "plot.png"), "axis": axis,
                "index": draw(st.one_of(st.none(), st.integers(0, result.grid_shape[axis] - 1))),
                "component": draw(st.sampled_from(["zz", "xy", "yx"])), "tensor": None}
    # Drawing a figure takes a while: every example perturbs an argument, and few of them pass.
    return Campaign(grid.plot, ["result", "path"],
                    [Instance("result", grid.GridCorrelation), Path("path"),
                     Integer("axis", 0, 2), Integer("index", 0, none_ok=True, draws=[10**6, 1.5]),
                     Choice("component", ["zz", "zy", "zx", "yz", "yy", "yx", "xz", "xy", "xx"]),
                     Instance("tensor", grid.Strain, none_ok=True)],
                    base(), writes=lambda call: [call["path"]] if isinstance(call["path"], str) else [],
                    share=0.4, always_perturb=True)


@campaign("grid.correlate")
def grid_correlate_campaign():
    grid = _grid()

    @st.composite
    def base(draw):
        rng = Drawn(draw)
        shape = draw(volume_shape(9, 12))
        image1 = random_values(rng, shape, np.float32, draw(st.sampled_from([0.0, 0.0, 0.05])), 0, 100)
        image2 = np.roll(image1, 1, axis=draw(st.integers(0, 2)))
        call = {"image1": image1, "image2": image2, "spacing": draw(st.integers(3, 6)), "half_window": 2,
                "search_radius": draw(st.integers(0, 1)), "max_iterations": 3, "tolerance": 1e-2,
                "interpolation": draw(st.sampled_from(["linear", "cubic"])), "threads": 1, "client": None,
                "progress": False, "resume": False}
        if draw(st.booleans()):
            call["mask"] = rng.random(shape) < 0.9
        return call
    return Campaign(grid.correlate, ["image1", "image2", "spacing", "half_window", "search_radius"],
                    [Array("image1", shape=is_volume), Array("image2", shape=like("image1")),
                     Triple("spacing", 1, draws=[2**63]), Triple("half_window", 1, draws=[20]),
                     Triple("search_radius", 0, draws=[2**40]), Integer("max_iterations", 1),
                     Real("tolerance", above=0), Array("mask", kinds="b", shape=like("image1"), none_ok=True),
                     Choice("interpolation", ["linear", "cubic"]),
                     Integer("threads", 0, 2**31 - 1, none_ok=True, draws=[2.7, "2", -1]),
                     Client("client"), Flag("progress"), Flag("resume")],
                    base(), share=0.6)


# vesmark.mesh -------------------------------------------------------------------------------------

def _mesh():
    from vesmark import mesh
    return mesh


def nodes_shape(shape, call):
    return len(shape) == 2 and shape[1] == 3


def connectivity_shape(shape, call):
    return len(shape) == 2 and shape[1] == 4


def small_mesh(draw, shape):
    mesh = _mesh()
    nodes, connectivity = mesh.box_mesh(shape, draw(st.sampled_from([2.5, 3.0, 4.5])))
    rng = Drawn(draw)
    jitter = rng.uniform(-0.2, 0.2, size=nodes.shape) if draw(st.booleans()) else 0.0
    return np.ascontiguousarray(nodes + jitter), connectivity


MESH_ARGUMENTS = [Array("nodes", kinds="biuf", shape=nodes_shape, finite=True),
                  Array("connectivity", kinds="iu", shape=connectivity_shape),
                  Integer("threads", 0, 2**31 - 1, none_ok=True, draws=[2.7, "2", -1])]


@campaign("mesh.box_mesh")
def box_mesh_campaign():
    @st.composite
    def base(draw):
        return {"shape": draw(volume_shape(2, 12)), "cell": draw(st.sampled_from([1.5, 2.5, 4.0, 16.9]))}
    return Campaign(_mesh().box_mesh, ["shape", "cell"],
                    [Shape("shape", minimum=2, draws=[("999", "8", "8"), (1, 5, 5)]),
                     Real("cell", above=0, draws=[1e-6, 1e-300])], base())


@campaign("mesh.label_voxels")
def label_voxels_campaign():
    @st.composite
    def base(draw):
        shape = draw(volume_shape(3, 9))
        nodes, connectivity = small_mesh(draw, shape)
        return {"shape": shape, "nodes": nodes, "connectivity": connectivity,
                "threads": draw(st.sampled_from([None, 1, 2]))}
    return Campaign(_mesh().label_voxels, ["shape", "nodes", "connectivity"],
                    [Shape("shape", draws=[(2**40, 2**40, 0)]), *MESH_ARGUMENTS], base())


@campaign("mesh.global_matrix")
def global_matrix_campaign():
    mesh = _mesh()

    @st.composite
    def base(draw):
        shape = draw(volume_shape(3, 9))
        nodes, connectivity = small_mesh(draw, shape)
        labels = mesh.label_voxels(shape, nodes, connectivity)
        gradient = random_values(Drawn(draw), (3, *shape), np.float32, draw(st.sampled_from([0.0, 0.1])))
        return {"labels": labels, "gradient": gradient, "connectivity": connectivity, "nodes": nodes,
                "threads": draw(st.sampled_from([None, 1, 2]))}

    def gradient_shape(shape, call):
        labels = call["labels"]
        return isinstance(labels, np.ndarray) and shape == (3, *labels.shape)
    return Campaign(mesh.global_matrix, ["labels", "gradient", "connectivity", "nodes"],
                    [Array("labels", kinds="iu", shape=is_volume), Array("gradient", shape=gradient_shape),
                     *MESH_ARGUMENTS], base())


@campaign("mesh.correlate")
def mesh_correlate_campaign():
    mesh = _mesh()

    @st.composite
    def base(draw):
        shape = draw(volume_shape(6, 9))
        nodes, connectivity = small_mesh(draw, shape)
        rng = Drawn(draw)
        # A texture under the drawn values: the matrix of uniform images is singular.
        z, y, x = np.indices(shape)
        texture = 50 + 40 * np.sin(1.3 * z + 0.7 * y) * np.cos(0.9 * x + 0.4 * z)
        image1 = (texture + random_values(rng, shape, np.float32, 0.0, 0, 10)).astype(np.float32)
        call = {"image1": image1, "image2": np.roll(image1, 1, axis=0), "nodes": nodes,
                "connectivity": connectivity, "max_iterations": 2, "tolerance": 1e-2,
                # Without regularisation a uniform draw of the images leaves the matrix singular,
                # which correlate refuses (naming regularisation).
                "regularisation": draw(st.sampled_from([0.1, 1.0, "auto"])),
                "solver": draw(st.sampled_from(["auto", "cg", "lu"])), "coarse_start": draw(st.booleans()),
                "threads": None, "progress": False}
        if draw(st.booleans()):
            call["labels"] = mesh.label_voxels(shape, nodes, connectivity)
        return call
    return Campaign(mesh.correlate, ["image1", "image2", "nodes", "connectivity"],
                    [Array("image1", shape=is_volume), Array("image2", shape=like("image1")), *MESH_ARGUMENTS,
                     Array("labels", kinds="iu", shape=like("image1"), none_ok=True),
                     Integer("max_iterations", 1, draws=[-1]), Real("tolerance", above=0),
                     Real("regularisation", minimum=0, words=["auto"], draws=["automatic", "AUTO"]),
                     Choice("solver", ["auto", "lu", "cg", "amg"]), Flag("coarse_start"), Flag("progress")],
                    base())


# vesmark.dask -------------------------------------------------------------------------------------

def _dask():
    from vesmark import dask as vd
    return vd


def compute(result):
    import dask
    return dask.compute(result, scheduler="sync")


def odd_kernel(shape, call):
    return len(shape) == 3 and all(n % 2 for n in shape)


def dask_volume(draw, dtype=np.float32):
    shape = draw(volume_shape(0, 7))
    if dtype == np.float32:
        return random_values(Drawn(draw), shape, dtype, draw(st.sampled_from([0.0, 0.1])))
    return random_values(Drawn(draw), shape, dtype, 0.0, 0, 200)


for _name in ("average", "variance"):
    @campaign(f"dask.{_name}", function=_name)
    def filter_campaign(function):
        @st.composite
        def base(draw):
            kernel = np.ones(draw(st.tuples(*(st.sampled_from([1, 3, 5]) for _ in range(3)))), np.float32)
            return {"x": dask_volume(draw), "kernel": kernel, "fill": draw(st.sampled_from([0.0, -1.0, np.nan]))}
        return Campaign(getattr(_dask(), function), ["x", "kernel"],
                        [Array("x", shape=is_volume), Array("kernel", shape=odd_kernel),
                         Real("fill", finite=False, nan_ok=True)], base(), after=compute)


@campaign("dask.hessian")
def hessian_campaign():
    names = ["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"]

    @st.composite
    def base(draw):
        shape = draw(volume_shape(0, 5))
        rng = Drawn(draw)
        return {n: random_values(rng, shape, np.float32, 0.05) for n in names}
    return Campaign(_dask().hessian, names,
                    [Array("hzz", shape=is_volume)] + [Array(n, shape=like("hzz")) for n in names[1:]], base(),
                    after=compute)


@campaign("dask.binning")
def binning_campaign():
    @st.composite
    def base(draw):
        dtype = draw(st.sampled_from([np.float32, np.uint8, np.uint16]))
        x = dask_volume(draw, dtype)
        offset = tuple(draw(st.integers(0, n)) for n in x.shape)
        return {"x": x, "factor": draw(st.integers(1, 4)), "offset": offset}
    return Campaign(_dask().binning, ["x", "factor"],
                    [Array("x", dtypes=[np.float32, np.uint8, np.uint16], shape=is_volume),
                     Integer("factor", 1, 2**31 - 1), Triple("offset", 0, draws=[(0, 0, 100)])], base(),
                    after=compute)


@campaign("dask.apply_phi")
def apply_phi_campaign():
    @st.composite
    def base(draw):
        rng = Drawn(draw)
        phi = np.eye(4)
        phi[:3, :] += rng.uniform(-0.3, 0.3, size=(3, 4))
        return {"x": dask_volume(draw), "phi": phi, "centre": rng.uniform(-2, 6, size=3),
                "order": draw(st.sampled_from([0, 1])), "fill": draw(st.sampled_from([0.0, np.nan]))}
    return Campaign(_dask().apply_phi, ["x", "phi", "centre"],
                    [Array("x", shape=is_volume), Array("phi", shape=lambda s, c: s in ((4, 4), (3, 4))),
                     Array("centre", shape=lambda s, c: s == (3,)), Integer("order", 0, 1),
                     Real("fill", finite=False, nan_ok=True)], base(), after=compute)


# vesmark.io ---------------------------------------------------------------------------------------

def _io():
    from vesmark import io
    return io


def files_in_folder(*names):
    """The files a call may write: those its path arguments name."""
    def written(call):
        return [call[n] for n in names if isinstance(call.get(n), str)]
    return written


@campaign("io.write_volume")
def write_volume_campaign():
    @st.composite
    def base(draw):
        suffix = draw(st.sampled_from([".npy", ".tif"]))
        dtype = draw(st.sampled_from([np.float32, np.uint16, np.uint8]))
        return {"path": os.path.join(PLOT_FOLDER, "volume" + suffix), "volume": dask_volume(draw, dtype)}
    return Campaign(_io().write_volume, ["path", "volume"], [Path("path"), Array("volume", shape=is_volume)],
                    base(), writes=files_in_folder("path"))


@campaign("io.read_volume")
def read_volume_campaign():
    path = os.path.join(PLOT_FOLDER, "read.npy")
    np.save(path, np.arange(24, dtype=np.float32).reshape(2, 3, 4))
    return Campaign(_io().read_volume, ["path"], [Path("path")], st.just({"path": path}), always_perturb=True,
                    share=0.5)


@campaign("io.save_grid")
def save_grid_campaign():
    grid = _grid()

    @st.composite
    def base(draw):
        return {"path": os.path.join(PLOT_FOLDER, "grid.npz"), "result": grid_result(draw, grid)}
    return Campaign(_io().save_grid, ["path", "result"], [Path("path"), Instance("result", grid.GridCorrelation)],
                    base(), writes=files_in_folder("path"))


def _saved_grid_campaign(load, file):
    """A campaign of a function that reads back a saved grid result (`file` in the plot folder)."""
    grid, io = _grid(), _io()

    path = os.path.join(PLOT_FOLDER, file)
    positions, grid_shape = grid.grid_nodes((9, 5, 13), 4, 0)
    n = len(positions)
    phi = np.broadcast_to(np.eye(4), (n, 4, 4)).copy()
    io.save_grid(path, grid_correlation(grid, positions, grid_shape, phi, np.zeros(n, np.int8)))
    return Campaign(load, ["path"], [Path("path")], st.just({"path": path}), always_perturb=True, share=0.5)


@campaign("io.load_grid")
def load_grid_campaign():
    return _saved_grid_campaign(_io().load_grid, "load.npz")


@campaign("grid.load")
def grid_load_campaign():
    return _saved_grid_campaign(_grid().load, "grid-load.npz")


@campaign("io.write_grid_vtu")
def write_grid_vtu_campaign():
    grid = _grid()

    @st.composite
    def base(draw):
        return {"path": os.path.join(PLOT_FOLDER, "grid.vtu"), "result": grid_result(draw, grid), "tensor": None}
    return Campaign(_io().write_grid_vtu, ["path", "result"],
                    [Path("path"), Instance("result", grid.GridCorrelation),
                     Instance("tensor", grid.Strain, none_ok=True)], base(), writes=files_in_folder("path"))


@campaign("io.write_mesh_vtu")
def write_mesh_vtu_campaign():
    @st.composite
    def base(draw):
        shape = draw(volume_shape(3, 7))
        nodes, connectivity = small_mesh(draw, shape)
        displacements = random_values(Drawn(draw), nodes.shape, np.float64, 0.0)
        return {"path": os.path.join(PLOT_FOLDER, "mesh.vtu"), "nodes": nodes, "connectivity": connectivity,
                "displacements": displacements}

    def per_node(shape, call):
        nodes = call["nodes"]
        return isinstance(nodes, np.ndarray) and shape == nodes.shape
    return Campaign(_io().write_mesh_vtu, ["path", "nodes", "connectivity", "displacements"],
                    [Path("path"), Array("nodes", shape=nodes_shape, finite=True),
                     Array("connectivity", kinds="iu", shape=connectivity_shape),
                     Array("displacements", shape=per_node)], base(), writes=files_in_folder("path"))


# vesmark.registration -----------------------------------------------------------------------------

def _registration():
    from vesmark import registration
    return registration


@campaign("registration.centre_of")
def centre_of_campaign():
    @st.composite
    def base(draw):
        return {"shape": draw(volume_shape(1, 50))}
    return Campaign(_registration().centre_of, ["shape"], [Shape("shape")], base())


@campaign("registration.affine")
def affine_campaign():
    @st.composite
    def base(draw):
        shape = draw(volume_shape(10, 14))
        z, y, x = np.indices(shape)
        texture = 50 + 40 * np.sin(1.3 * z + 0.7 * y) * np.cos(0.9 * x + 0.4 * z)
        image1 = (texture + random_values(Drawn(draw), shape, np.float32, 0.0, 0, 10)).astype(np.float32)
        call = {"image1": image1, "image2": np.roll(image1, 1, axis=2), "levels": 1, "search": None,
                "max_iterations": 4, "tolerance": 1e-2, "min_overlap": 0.25, "initial": None, "mask": None,
                "smoothing": draw(st.sampled_from([0.0, 1.5]))}
        return call

    def transform_shape(shape, call):
        return shape in ((4, 4), (3, 4))
    return Campaign(_registration().affine, ["image1", "image2"],
                    [Array("image1", shape=is_volume), Array("image2", shape=is_volume),
                     Array("mask", kinds="b", shape=like("image1"), none_ok=True),
                     Array("initial", shape=transform_shape, finite=True, none_ok=True),
                     Integer("levels", 1, none_ok=True, draws=[0, 40]), Flag("search", none_ok=True),
                     Integer("max_iterations", 1), Real("tolerance", above=0),
                     Real("min_overlap", above=0, maximum=1, draws=[1.5]), Real("smoothing", minimum=0)], base(),
                    share=0.6)


# ---- the public functions -----------------------------------------------------------------------

# Public functions whose contract is not the one checked here.
EXEMPT = {"cli.main": "the command's entry point: bad input is exit status 2 with a message (argparse exits), "
                      "tested in test_io.py"}

def public_functions():
    """'module.function' for every public function of the package's modules (their __all__)."""
    import importlib
    import pkgutil

    import vesmark
    names = []
    for info in pkgutil.iter_modules(vesmark.__path__):
        if info.name.startswith("_"):
            continue
        module = importlib.import_module(f"vesmark.{info.name}")
        for attribute in getattr(module, "__all__", []):
            value = getattr(module, attribute)
            if callable(value) and not isinstance(value, type):
                names.append(f"{info.name}.{attribute}")
    return sorted(names)


def main(argv):
    """NAME [EXAMPLES [PROGRESS_FILE]]: the campaign of one function ("grid.correlate"), or of every
    function of a module ("grid") one after the other, in this process."""
    faulthandler.enable()
    name = argv[1]
    examples = int(argv[2]) if len(argv) > 2 else EXAMPLES
    names = [name] if name in CAMPAIGNS else [n for n in sorted(CAMPAIGNS) if n.split(".")[0] == name]
    assert names, f"no campaign named {name}"
    for function in names:
        outcomes, open_hits = run(function, examples, argv[3] if len(argv) > 3 else None)
        print(f"{function}: {examples} examples passed; "
              + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())), flush=True)
        for reason, count in open_hits.items():
            print(f"  known open ({count} examples): {reason}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
