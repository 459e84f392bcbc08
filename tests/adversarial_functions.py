"""The valid calls that the adversarial campaigns start from, one strategy per function.

Each strategy draws small arrays (random values with NaN and infinities in every input) and,
now and then, the values that the function must refuse or that sit at the edge of its
contract: integers at and beyond their ranges, node indices past the nodes, labels without a
mixture row, even kernel extents, blocks reaching outside the image, too many rows for the
volume's distances, points and half-widths at the int32 limits. Sizes stay small so that every
call is cheap. `main(NAME, EXAMPLES, PROGRESS_FILE)` runs the campaign of one function.
"""

import faulthandler
import sys

import numpy as np
from hypothesis import strategies as st

import Vesmark
import braxel
import quillon
import reference_braxel
import reference_image_kernels as image_reference
import reference_local_correlation as local_reference
import reference_mesh_correlation as mesh_reference
import reference_quillon
from adversarial_campaign import (EXAMPLES, Drawn, F32, F64, I32, INT_EXTREMES, U8, U16, U32, UINT_EXTREMES, In, Int,
                                  Nested, Out, campaign, random_values, run, shape3, special_fraction, volume_shape)


def rng_of(draw):
    return Drawn(draw)


def integer(draw, valid, extremes=INT_EXTREMES):
    """A valid integer most of the time, else one at or beyond the limits of the parameter."""
    if draw(st.integers(0, 5)) == 0:
        value = draw(st.sampled_from(extremes))
        return value, f"integer {value!r}"
    return draw(valid), None


def notes(*items):
    return [item for item in items if item]


def is_3d(*arrays):
    return all(isinstance(a, np.ndarray) and a.ndim == 3 for a in arrays)


# ---- applyPhi -------------------------------------------------------------------------------

@campaign("applyPhi",
          reference=lambda c, r: [(c[1], image_reference.apply_phi(c[0], c[1], c[2], c[3], c[4]))]
          if is_3d(c[0], c[1]) and c[2].size >= 12 and c[3].size >= 3 and c[4] in (0, 1)
          and not isinstance(c[4], bool) else None)
def applyPhi_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        special = draw(special_fraction)
        source = random_values(rng, draw(volume_shape(0, 5)), F32, special)
        deformed = random_values(rng, draw(volume_shape(0, 5)), F32, 0.0)
        how = draw(st.sampled_from(["shift", "shift", "linear", "wild"]))
        phi = np.eye(4, dtype=np.float32)
        if how == "shift":
            phi[:3, 3] = rng.integers(-4, 5, size=3) / 2.0
        elif how == "linear":
            phi[:3, :] += rng.uniform(-0.3, 0.3, size=(3, 4)).astype(np.float32)
        else:
            phi = random_values(rng, (4, 4), F32, 0.5, -1e3, 1e3)
        centre = random_values(rng, (3,), F32, special / 2, -1.0, 5.0)
        order, note = integer(draw, st.sampled_from([0, 1]))
        return [source, deformed, phi, centre, order], notes(f"phi {how}", note)
    return base


# ---- binning --------------------------------------------------------------------------------

def binning_reference(c, r):
    image, binned, offset, b = c
    if not is_3d(image, binned) or offset.size < 3 or isinstance(b, bool) or not isinstance(b, int) or b < 1:
        return None
    o = [int(v) for v in offset.reshape(-1)[:3]]
    blocks = [min(b, n) for n in image.shape]
    if any(v < 0 or v + m * k > n for v, m, k, n in zip(o, binned.shape, blocks, image.shape)):
        return None
    expected = image_reference.binning(image, binned.shape, o, b) if binned.size else binned
    return [(binned, expected)]


def binning_base(dtype):
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape = draw(volume_shape(0, 6))
        high = 300.0 if dtype == F32 else float(np.iinfo(dtype).max)
        image = random_values(rng, shape, dtype, draw(special_fraction), -high if dtype == F32 else 0, high)
        b, note_b = integer(draw, st.integers(1, 3))
        offset = np.array([draw(st.integers(0, 2)) for _ in range(3)], dtype=np.int32)
        note_o = None
        if draw(st.integers(0, 5)) == 0:
            offset[draw(st.integers(0, 2))] = draw(st.sampled_from([-1, -2**31, 2**31 - 1, 7]))
            note_o = "offset at the limits"
        step = b if isinstance(b, int) and not isinstance(b, bool) and 1 <= b <= 3 else 1
        out = tuple(min(4, max(0, (n - int(o)) // min(step, max(n, 1)) - draw(st.sampled_from([0, 0, 0, 1]))))
                    if 0 <= int(o) <= n else draw(st.integers(0, 2)) for n, o in zip(shape, offset))
        if draw(st.integers(0, 5)) == 0:
            out = tuple(n + 1 for n in out)
            note_o = (note_o or "") + " output one block too large"
        binned = random_values(rng, out, dtype, 0.0, 0, 100)
        return [image, binned, offset, b], notes(note_b, note_o)
    return base


for _name, _dtype in (("binningChar", U8), ("binningUInt", U16), ("binningFloat", F32)):
    campaign(_name, reference=binning_reference)(
        lambda _dtype=_dtype: binning_base(_dtype))


# ---- local correlation ----------------------------------------------------------------------

def volumes(draw, rng, count, low=-10.0, high=10.0):
    shape = draw(volume_shape(0, 4))
    special = draw(special_fraction)
    arrays = [random_values(rng, shape, F32, special, low, high) for _ in range(count)]
    if draw(st.integers(0, 6)) == 0:
        k = draw(st.integers(1, count - 1))
        arrays[k] = arrays[k].reshape(-1)[:max(0, arrays[k].size - 1)].copy()
        return arrays, f"volume {k} one element short"
    return arrays, None


def same_volume_shapes(c, count, at_least=False):
    return is_3d(c[0]) and all(isinstance(a, np.ndarray) and (a.size >= c[0].size if at_least else a.size == c[0].size)
                               for a in c[1:count])


@campaign("computeDICoperators",
          reference=lambda c, r: list(zip((c[5], c[6]), local_reference.operators(*c[:5])))
          if same_volume_shapes(c, 5, at_least=True) and c[5].size == 144 and c[6].size == 12 else None)
def operators_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        arrays, note = volumes(draw, rng, 5)
        M = random_values(rng, draw(st.sampled_from([(12, 12), (12, 12), (144,), (143,), (13, 12)])), F64, 0.1)
        A = random_values(rng, draw(st.sampled_from([(12,), (12,), (11,), (1, 12), (13,)])), F64, 0.1)
        return arrays + [M, A], notes(note)
    return base


@campaign("computeDICjacobian",
          reference=lambda c, r: [(c[5], local_reference.operators(*c[:5])[1])]
          if same_volume_shapes(c, 5, at_least=True) and c[5].size == 12 else None)
def jacobian_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        arrays, note = volumes(draw, rng, 5)
        A = random_values(rng, draw(st.sampled_from([(12,), (12,), (11,), (3, 4), (13,)])), F64, 0.1)
        return arrays + [A], notes(note)
    return base


def mixture(draw, rng):
    """A phase diagram and mixture rows; now and then a label without its row, or odd shapes."""
    K = draw(st.integers(0, 3))
    shape = (draw(st.integers(1, 4)), draw(st.integers(1, 4)))
    diagram = rng.integers(0, K + 1, size=shape).astype(np.uint8)
    gm = random_values(rng, (K, 6), F64, draw(special_fraction), -3.0, 3.0)
    if K:
        gm[:, 0] = np.abs(gm[:, 0])
    how = draw(st.sampled_from(["valid"] * 6 + ["label past rows", "empty diagram", "five columns", "flat rows",
                                              "label 255"]))
    if how == "label past rows":
        diagram.reshape(-1)[rng.integers(diagram.size)] = K + 1
    elif how == "label 255":
        diagram.reshape(-1)[rng.integers(diagram.size)] = 255
    elif how == "empty diagram":
        diagram = np.zeros((draw(st.integers(0, 2)), 0), np.uint8)
    elif how == "five columns":
        gm = random_values(rng, (K, 5), F64, 0.0)
    elif how == "flat rows":
        gm = gm.reshape(-1).copy()
    return diagram, gm, None if how == "valid" else how


def mixture_applies(c, volumes_count, diagram, gm):
    # Labels above K are fine: the residual reads no row by label, and the operators raise before
    # their reference would read a missing row.
    return (same_volume_shapes(c, volumes_count) and c[diagram].ndim == 2 and c[diagram].size
            and c[gm].ndim == 2 and c[gm].shape[1] == 6)


@campaign("computeDICoperatorsGM",
          reference=lambda c, r: list(zip((c[7], c[8]), local_reference.operators_gm(*c[:7])))
          if mixture_applies(c, 5, 5, 6) and c[7].size == 144 and c[8].size == 12 else None)
def operators_gm_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        arrays, note = volumes(draw, rng, 5, -2.0, 6.0)
        diagram, gm, how = mixture(draw, rng)
        M = random_values(rng, draw(st.sampled_from([(12, 12), (12, 12), (143,)])), F64, 0.1)
        A = random_values(rng, draw(st.sampled_from([(12,), (12,), (11,)])), F64, 0.1)
        return arrays + [diagram, gm, M, A], notes(note, how)
    return base


@campaign("computeGMresidualAndPhase",
          reference=lambda c, r: list(zip((c[4], c[5]), local_reference.residual_and_phase(*c)))
          if mixture_applies(c, 2, 2, 3) and c[4].size == c[0].size and c[5].size == c[0].size else None)
def residual_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        arrays, note = volumes(draw, rng, 2, -2.0, 6.0)
        diagram, gm, how = mixture(draw, rng)
        shape = arrays[0].shape
        if draw(st.integers(0, 6)) == 0:
            shape = (arrays[0].size + 1,)
            note = (note or "") + " outputs one element too long"
        residual = random_values(rng, shape, F32, 0.0)
        phases = random_values(rng, shape, U8, 0.0, 0, 255)
        return arrays + [diagram, gm, residual, phases], notes(note, how)
    return base


# ---- mesh correlation -----------------------------------------------------------------------

def mesh(draw, rng):
    """A small volume, nodes, connectivity and labels, with the mesh faults of the campaign."""
    shape = draw(volume_shape(0, 5))
    nnodes = draw(st.integers(0, 6))
    nelem = draw(st.integers(0, 4)) if nnodes else draw(st.sampled_from([0, 0, 1]))
    nodes = random_values(rng, (nnodes, 3), F64, draw(special_fraction) / 2, -1.0, 6.0)
    if draw(st.booleans()):
        nodes = np.round(nodes * 2) / 2  # vertices on voxels and half voxels
    connectivity = rng.integers(0, max(nnodes, 1), size=(nelem, 4)).astype(np.uint32)
    labels = rng.integers(0, nelem + 2, size=shape).astype(np.uint32)
    how = draw(st.sampled_from(["valid"] * 8 + ["node past nodes", "largest node index", "label 2**32 - 1",
                                              "huge coordinates", "connectivity rows of 3"]))
    if how == "node past nodes" and connectivity.size:
        connectivity.reshape(-1)[rng.integers(connectivity.size)] = nnodes
    elif how == "largest node index" and connectivity.size:
        connectivity.reshape(-1)[rng.integers(connectivity.size)] = 2**32 - 1
    elif how == "label 2**32 - 1" and labels.size:
        labels.reshape(-1)[rng.integers(labels.size)] = 2**32 - 1
    elif how == "huge coordinates" and nodes.size:
        nodes.reshape(-1)[rng.integers(nodes.size)] = rng.choice([1e300, -1e300, 2.0**63, 2.0**53 + 1])
    elif how == "connectivity rows of 3":
        connectivity = connectivity[:, :3].copy()
    return shape, nodes, connectivity, labels, None if how == "valid" else how


def mesh_applies(labels, gradient, connectivity, nodes):
    return (is_3d(labels) and gradient.size == 3 * labels.size and connectivity.ndim == 2
            and connectivity.shape[1] == 4 and nodes.ndim == 2 and nodes.shape[1] == 3
            and (connectivity.size == 0 or int(connectivity.max()) < len(nodes)))


@campaign("applyMeshTransformation",
          reference=lambda c, r: [(c[2], mesh_reference.mesh_transformation(*c[:6]))]
          if is_3d(c[0]) and c[1].shape == c[0].shape and c[2].shape == c[0].shape
          and mesh_applies(c[1], np.zeros(3 * c[1].size), c[3], c[4]) and c[5].shape == c[4].shape else None)
def mesh_transformation_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape, nodes, connectivity, labels, how = mesh(draw, rng)
        source = random_values(rng, shape, F32, draw(special_fraction))
        deformed = random_values(rng, shape, F32, 0.0)
        displacements = random_values(rng, nodes.shape, F64, draw(special_fraction) / 2, -1.5, 1.5)
        threads, note = integer(draw, st.integers(0, 3))
        return [source, labels, deformed, connectivity, nodes, displacements, threads], notes(how, note)
    return base


def gradient_of(draw, rng, shape):
    return random_values(rng, (3,) + shape, F32, draw(special_fraction))


@campaign("computeGradientPerTet",
          reference=lambda c, r: [(c[4], mesh_reference.gradient_per_tet(*c[:4]))]
          if mesh_applies(*c[:4]) and c[4].shape == (len(c[2]), 3) else None)
def gradient_per_tet_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape, nodes, connectivity, labels, how = mesh(draw, rng)
        rows = connectivity.shape[0] + draw(st.sampled_from([0, 0, 0, 1, -1]))
        out = random_values(rng, (max(rows, 0), 3), F64, 0.0)
        return [labels, gradient_of(draw, rng, shape), connectivity, nodes, out], notes(how)
    return base


@campaign("computeDICglobalMatrix",
          reference=lambda c, r: [(c[4], mesh_reference.global_matrix(*c[:4]))]
          if mesh_applies(*c[:4]) and c[4].shape == (3 * len(c[3]),) * 2 else None)
def global_matrix_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape, nodes, connectivity, labels, how = mesh(draw, rng)
        dofs = 3 * nodes.shape[0]
        out_shape = draw(st.sampled_from([(dofs, dofs)] * 4 + [(dofs * dofs,), (dofs + 1, dofs)]))
        out = random_values(rng, out_shape, F64, 0.0)
        return [labels, gradient_of(draw, rng, shape), connectivity, nodes, out], notes(how)
    return base


@campaign("computeDICglobalVector",
          reference=lambda c, r: [(c[6], mesh_reference.global_vector(*c[:6]))]
          if mesh_applies(c[0], c[1], c[4], c[5]) and c[2].size == c[0].size and c[3].size == c[0].size
          and c[6].shape == (3 * len(c[5]),) else None)
def global_vector_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape, nodes, connectivity, labels, how = mesh(draw, rng)
        special = draw(special_fraction)
        image1, image2 = random_values(rng, shape, F32, special), random_values(rng, shape, F32, special)
        dofs = 3 * nodes.shape[0]
        out = random_values(rng, draw(st.sampled_from([(dofs,)] * 4 + [(dofs + 1,), (1, dofs)])), F64, 0.0)
        return [labels, gradient_of(draw, rng, shape), image1, image2, connectivity, nodes, out], notes(how)
    return base


# ---- displacement search --------------------------------------------------------------------

@campaign("pixelSearch",
          reference=lambda c, r: [(c[2], image_reference.pixel_search(c[0], c[1]))]
          if is_3d(c[0], c[1]) and c[2].size == 4 and all(a <= b for a, b in zip(c[0].shape, c[1].shape))
          else None)
def pixel_search_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        special = draw(special_fraction)
        shape1 = draw(volume_shape(0, 3))
        grow = [draw(st.integers(0, 2)) for _ in range(3)]
        note = None
        if draw(st.integers(0, 6)) == 0:
            grow[draw(st.integers(0, 2))] = -1
            note = "image2 shorter than image1"
        if max(shape1) > 64:
            grow = [0 if n == 0 else g for n, g in zip(shape1, grow)]  # image2 stays without voxels
        shape2 = tuple(max(0, n + g) for n, g in zip(shape1, grow))
        if 0 in shape1 and draw(st.booleans()):
            shape1 = tuple(0 if n == 0 else 1 for n in shape1)  # a small empty image1 in a huge empty image2
        image1 = random_values(rng, shape1, F32, special)
        image2 = random_values(rng, shape2, F32, special)
        result = random_values(rng, draw(st.sampled_from([(4,), (4,), (3,), (2, 2)])), F32, 0.0)
        return [image1, image2, result], notes(note)
    return base


# ---- measurements ---------------------------------------------------------------------------

@campaign("computeCorrelationFunction",
          reference=lambda c, r: [(c[1], reference_quillon.correlation_function(c[0], len(c[1]), int(c[2])))]
          if is_3d(c[0]) and c[1].ndim == 2 and c[1].shape[1] == 2 else None)
def correlation_function_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape = draw(shape3(1, 7))
        volume = random_values(rng, shape, F32, draw(special_fraction), -3.0, 3.0)
        rows = draw(st.integers(0, 6))
        out = random_values(rng, draw(st.sampled_from([(rows, 2)] * 4 + [(rows,), (rows, 1), (rows, 3)])), F64, 0.0)
        step, note_s = integer(draw, st.integers(1, 3), UINT_EXTREMES)
        threads, note_t = integer(draw, st.integers(0, 3), UINT_EXTREMES)
        return [volume, out, step, threads], notes(note_s, note_t)
    return base


def rows_of(draw, rng, rows, width, low, high, kind):
    values = rng.integers(low, high, size=(rows, width)).tolist() if kind == "int" else \
        random_values(rng, (rows, width), F64, draw(special_fraction), low, high).tolist()
    for row in values:
        if draw(st.integers(0, 12)) == 0:
            row.append(7 if kind == "int" else 0.5)  # longer rows are read by their first three
    return values


def wrap(draw, rows):
    """The nested sequence as another accepted (or refused) kind of object; a fresh one per call."""
    how = draw(st.sampled_from(["list"] * 4 + ["tuple", "generator", "arrays", "map", "zip", "set", "string"]))
    if how == "tuple":
        return tuple(tuple(row) for row in rows), how
    if how == "generator":
        return (list(row) for row in rows), how
    if how == "arrays":
        return [np.array(row) for row in rows], how
    if how == "map":
        return map(tuple, rows), how
    if how == "zip":
        return zip(*zip(*rows)) if rows and len({len(r) for r in rows}) == 1 else [list(r) for r in rows], how
    if how == "set":
        return {tuple(row) for row in rows} if len({tuple(r) for r in rows}) <= 1 else rows, how
    if how == "string":
        return "faces", how
    return rows, how


def curvature_reference(c, r):
    faces, vertices = c
    if not (isinstance(faces, list) and isinstance(vertices, list)):
        return None
    if any(len(f) < 3 for f in faces) or any(len(v) < 3 for v in vertices):
        return None
    if any(not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < len(vertices) for f in faces for i in f[:3]):
        return None
    return [(r, reference_quillon.curvatures(faces, vertices))]


@campaign("computeCurvatures", reference=curvature_reference)
def curvatures_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        nV = draw(st.integers(0, 7))
        nF = draw(st.integers(0, 6)) if nV else draw(st.sampled_from([0, 0, 1]))
        faces = rows_of(draw, rng, nF, 3, 0, max(nV, 1), "int")
        vertices = rows_of(draw, rng, nV, 3, -2.0, 2.0, "float")
        how = draw(st.sampled_from(["valid"] * 6 + ["index nV", "index 2**32 - 1", "index 2**32", "index -1",
                                                  "float index", "short face", "short vertex", "None vertex"]))
        if faces and (how.startswith("index") or how == "float index"):
            value = {"index nV": nV, "index 2**32 - 1": 2**32 - 1, "index 2**32": 2**32, "index -1": -1,
                     "float index": 1.0}[how]
            faces[rng.integers(len(faces))][rng.integers(3)] = value
        elif faces and how == "short face":
            faces[rng.integers(len(faces))] = faces[0][:draw(st.integers(0, 2))]
        elif vertices and how == "short vertex":
            vertices[rng.integers(len(vertices))] = vertices[0][:draw(st.integers(0, 2))]
        elif vertices and how == "None vertex":
            vertices[rng.integers(len(vertices))][0] = None
        clean = [[list(f) for f in faces], [list(v) for v in vertices]]
        wrapped_faces, how_faces = wrap(draw, faces)
        wrapped_vertices, how_vertices = wrap(draw, vertices)
        if how_faces in ("set",) or how_vertices in ("set",):
            # a set's order is its own: compare with the set read in that order
            clean = [[list(f) for f in (wrapped_faces if how_faces == "set" else faces)],
                     [list(v) for v in (wrapped_vertices if how_vertices == "set" else vertices)]]
        if how_faces == "string" or how_vertices == "string":
            clean = ["faces" if how_faces == "string" else clean[0],
                     "faces" if how_vertices == "string" else clean[1]]
        return ([wrapped_faces, wrapped_vertices],
                notes(None if how == "valid" else how, f"faces as {how_faces}", f"vertices as {how_vertices}"), clean)
    return base


@campaign("porosityFieldBinary",
          reference=lambda c, r: [(c[3], reference_quillon.porosity_field(c[0], c[1], c[2]))]
          if is_3d(c[0]) and c[1].ndim == 2 and c[1].shape[1] == 3 and c[2].shape == (len(c[1]),)
          and c[3].shape == (len(c[1]),) else None)
def porosity_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape = draw(volume_shape(0, 6))
        image = rng.integers(0, 256, size=shape).astype(np.uint8)
        image[rng.random(shape) < 0.2] = 255
        count = draw(st.integers(0, 5))
        points = rng.integers(-3, 10, size=(count, 3)).astype(np.int32)
        widths = rng.integers(-1, 5, size=count).astype(np.int32)
        if draw(st.integers(0, 3)) == 0:
            widths[:] = draw(st.sampled_from([2**20, 2**31 - 1]))
        how = draw(st.sampled_from(["valid"] * 5 + ["int32 limits", "widths short", "output long"]))
        if how == "int32 limits" and count:
            limits = np.array([-2**31, 2**31 - 1, -2**31 + 1, 2**30], dtype=np.int32)
            points.reshape(-1)[rng.integers(points.size)] = rng.choice(limits)
            widths[rng.integers(count)] = rng.choice(limits)
        out_count = count
        if how == "widths short":
            widths = widths[:-1].copy() if count else widths
        elif how == "output long":
            out_count = count + 1
        porosity = random_values(rng, (out_count,), F32, 0.0)
        return [image, points, widths, porosity], notes(None if how == "valid" else how)
    return base


# ---- filters --------------------------------------------------------------------------------

def filter_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape = draw(volume_shape(0, 6))
        image = random_values(rng, shape, F32, draw(special_fraction))
        kernel_shape = tuple(draw(st.sampled_from([1, 1, 3, 3, 5])) for _ in range(3))
        how = draw(st.sampled_from(["valid"] * 6 + ["even extent", "zero extent", "2-D kernel", "4-D kernel",
                                                  "output short"]))
        if how == "even extent":
            kernel_shape = tuple(n + (k == 0) for k, n in enumerate(kernel_shape))
        elif how == "zero extent":
            kernel_shape = (0,) + kernel_shape[1:]
        elif how == "2-D kernel":
            kernel_shape = kernel_shape[1:]
        elif how == "4-D kernel":
            kernel_shape = (1,) + kernel_shape
        kernel = random_values(rng, kernel_shape, F32, draw(special_fraction) / 4, 0.0, 2.0)
        out_shape = (max(0, image.size - 1),) if how == "output short" else shape
        output = random_values(rng, out_shape, F32, 0.0)
        return [image, output, kernel], notes(None if how == "valid" else how)
    return base


def filter_reference(name):
    return lambda c, r: [(c[1], reference_braxel.moving_filter(name, c[0], c[1], c[2]))] \
        if is_3d(c[0], c[2]) and c[1].size >= c[0].size and all(n % 2 for n in c[2].shape) else None


campaign("average", filter_reference("average"))(filter_base)
campaign("variance", filter_reference("variance"))(filter_base)


@campaign("hessian")
def hessian_base():
    @st.composite
    def base(draw):
        rng = rng_of(draw)
        shape = draw(volume_shape(0, 3))
        special = draw(special_fraction)
        arrays = [random_values(rng, shape, F32, special) for _ in range(21)]
        note = None
        if draw(st.integers(0, 6)) == 0:
            k = draw(st.integers(1, 20))
            arrays[k] = arrays[k].reshape(-1)[:max(0, arrays[k].size - 1)].copy()
            note = f"arg{k} one element short"
        return arrays, notes(note)
    return base


def main(argv):
    faulthandler.enable()
    name = argv[1]
    examples = int(argv[2]) if len(argv) > 2 else EXAMPLES
    run(name, examples, argv[3] if len(argv) > 3 else None)
    print(f"{name}: {examples} examples passed")


if __name__ == "__main__":
    main(sys.argv)
