"""Volumes past the 32-bit index range: more than 2^31 voxels (2^32 for the integer volumes).

numpy.zeros maps such a volume lazily: untouched pages read the shared zero page and cost no
memory. Each test writes random values into the last rows of its volumes and calls a kernel that
reaches only a small region there, so that a flat index formed in 32 bits anywhere reads or
writes another voxel (or outside the array). Results are compared bit for bit with the NumPy
references, which address the same huge arrays through views.

Marked `huge` (deselect with -m "not huge"). A test is skipped where the available memory could
not hold its largest array, and the module under the sanitizer run (scripts/run-sanitized-tests),
whose allocator and shadow memory would have to cover tens of gigabytes.
"""

import itertools
import math
import os

import numpy as np
import pytest

import quillon
import reference_mesh_correlation as ref
import Vesmark
from arrays import assert_same_bits, random_floats
from reference_image_kernels import apply_phi, binning
from reference_quillon import porosity_field

SANITIZED = bool(os.environ.get("VESMARK_SANITIZED")) or "libasan" in os.environ.get("LD_PRELOAD", "")

pytestmark = [pytest.mark.huge,
              pytest.mark.skipif(SANITIZED, reason="huge lazily mapped arrays under the sanitizer")]

# The tests work in the last 4 planes of each volume. The last two lie past 2^31 in the float
# volume (8.3 GiB), past 2^32 in the integer ones (4.1 GiB of uint8, 8.3 GiB of uint16); all four
# lie past 2^31 in the third plane of the gradient that goes with the labels (8.3 GiB).
BYTES_SHAPE = (64, 8330, 8330)
FLOATS_SHAPE = (64, 5900, 5900)
LABELS_SHAPE = (64, 3400, 3400)

GiB = 1 << 30


def available_memory():
    """MemAvailable of /proc/meminfo in bytes, or None where it cannot be read."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def huge_zeros(shape, dtype):
    """A lazily mapped zero array, or a skip where memory is short.

    The tests touch a few pages of it, but a kernel that swept it through must still fit: the
    test needs the array's size and 1 GiB to spare.
    """
    need = math.prod(shape) * np.dtype(dtype).itemsize + GiB
    available = available_memory()
    if available is None or available < need:
        have = "unknown" if available is None else f"{available / GiB:.1f} GiB"
        pytest.skip(f"needs {need / GiB:.1f} GiB of available memory, has {have}")
    return np.zeros(shape, dtype)


def fill_corner(volume, rows, values):
    """Writes values(shape) into the last `rows` rows and columns of the last 4 planes."""
    corner = volume[..., -4:, -rows:, -rows:]
    corner[...] = values(corner.shape)


def random_integers(rng, dtype):
    return lambda shape: rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True, dtype=dtype)


def floats(rng, special_fraction=0.02, scale=10.0):
    return lambda shape: random_floats(rng, shape, special_fraction=special_fraction, scale=scale)


# ---- image kernels --------------------------------------------------------------------------

@pytest.mark.parametrize("kernel, dtype, shape", [
    (Vesmark.binningChar, np.uint8, BYTES_SHAPE),
    (Vesmark.binningUInt, np.uint16, BYTES_SHAPE),
    (Vesmark.binningFloat, np.float32, FLOATS_SHAPE),
], ids=["binningChar", "binningUInt", "binningFloat"])
def test_binning_blocks_at_the_end(kernel, dtype, shape):
    rng = np.random.default_rng(1)
    image = huge_zeros(shape, dtype)
    fill_corner(image, 6, floats(rng) if dtype == np.float32 else random_integers(rng, dtype))
    nz, ny, nx = shape
    offset = (nz - 4, ny - 4, nx - 6)  # 2x2x2 blocks up to the last voxel
    out = np.full((2, 2, 3), 7, dtype)
    kernel(image, out, np.array(offset, np.int32), 2)
    assert_same_bits(out, binning(image, out.shape, offset, 2))


@pytest.mark.parametrize("copies", [1, 16], ids=["summed directly", "slice tables"])
def test_porosity_cubes_at_the_end(copies):
    """One copy of the cubes adds up to less than twice their bounding block, so each cube is
    summed on its own; sixteen copies are answered from the summed-area tables of the slices."""
    rng = np.random.default_rng(2)
    image = huge_zeros(BYTES_SHAPE, np.uint8)
    levels = np.array([0, 1, 37, 99, 100, 101, 200, 254, 255, 255], np.uint8)
    fill_corner(image, 8, lambda shape: rng.choice(levels, shape))
    nz, ny, nx = BYTES_SHAPE
    points = np.array([(nz - 1, ny - 1, nx - 1), (nz - 2, ny - 3, nx - 3), (nz - 1, ny - 2, nx - 5),
                       (nz - 3, ny - 2, nx - 2)] * copies, np.int32)
    half_widths = np.array([1, 2, 0, 1] * copies, np.int32)
    porosity = np.full(len(points), -1.0, np.float32)
    quillon.porosityFieldBinary(image, points, half_widths, porosity)
    assert_same_bits(porosity, porosity_field(image, points, half_widths))


@pytest.mark.parametrize("order, translation", [
    (0, (-2.0, -4.0, -4.0)),    # nearest voxels: the last 2 planes, 4 rows and 4 columns
    (1, (-2.5, -4.75, -4.5)),   # corners up to the last voxel
])
def test_apply_phi_samples_the_end(order, translation):
    rng = np.random.default_rng(3)
    source = huge_zeros(FLOATS_SHAPE, np.float32)
    fill_corner(source, 6, floats(rng))
    nz, ny, nx = FLOATS_SHAPE
    phi = np.eye(4, dtype=np.float32)
    phi[0, 2], phi[1, 0], phi[2, 1] = 0.01, -0.02, 0.015  # a slight shear keeps every position inside
    phi[:3, 3] = np.add((nz, ny, nx), translation)
    centre = np.array([0.5, 1.5, 1.5], np.float32)  # the output's centre
    deformed = np.full((2, 4, 4), -7.0, np.float32)
    expected = apply_phi(source, deformed, phi, centre, order)
    Vesmark.applyPhi(source, deformed, phi, centre, order)
    assert_same_bits(deformed, expected)
    assert not np.any(deformed == -7.0)  # every output voxel was sampled


# ---- mesh kernels ---------------------------------------------------------------------------

def end_tetrahedron(shape):
    """One element whose scan box spans the last 4 planes and the last 8 rows and columns."""
    vertices = np.array([(-3.6, -7.3, -7.6), (-1.0, -6.1, -7.0), (-2.8, -1.0, -5.2), (-1.9, -4.4, -1.0)])
    return vertices + shape, np.array([[0, 1, 2, 3]], np.uint32)


@pytest.mark.parametrize("function", ["computeGradientPerTet", "computeDICglobalMatrix", "computeDICglobalVector"])
def test_mesh_assembly_reads_gradient_planes_past_2_31(function):
    """The labels hold fewer than 2^31 voxels, but the third gradient plane reaches past 2^31."""
    rng = np.random.default_rng(4)
    labels = huge_zeros(LABELS_SHAPE, np.uint32)
    gradient = huge_zeros((3,) + LABELS_SHAPE, np.float32)
    image1 = huge_zeros(LABELS_SHAPE, np.float32)
    image2 = huge_zeros(LABELS_SHAPE, np.float32)
    fill_corner(labels, 9, lambda shape: rng.integers(0, 2, shape, dtype=np.uint32))  # 1: no element
    fill_corner(gradient, 9, floats(rng, special_fraction=0.0, scale=3.0))
    fill_corner(image1, 9, floats(rng, special_fraction=0.0))
    fill_corner(image2, 9, floats(rng, special_fraction=0.0))
    nodes, connectivity = end_tetrahedron(LABELS_SHAPE)
    if function == "computeGradientPerTet":
        out = np.full((1, 3), 7.0)
        Vesmark.computeGradientPerTet(labels, gradient, connectivity, nodes, out)
        expected = ref.gradient_per_tet(labels, gradient, connectivity, nodes)
    elif function == "computeDICglobalMatrix":
        out = np.full((12, 12), 7.0)
        Vesmark.computeDICglobalMatrix(labels, gradient, connectivity, nodes, out)
        expected = ref.global_matrix(labels, gradient, connectivity, nodes)
    else:
        out = np.full(12, 7.0)
        Vesmark.computeDICglobalVector(labels, gradient, image1, image2, connectivity, nodes, out)
        expected = ref.global_vector(labels, gradient, image1, image2, connectivity, nodes)
    assert np.all(np.isfinite(expected)) and np.any(expected != 0.0)
    assert_same_bits(out, expected)


def transformed_voxels(source, labels, connectivity, nodes, displacements):
    """Flat indices and values that the mesh transformation writes, by the arithmetic of
    ref.mesh_transformation (which copies the whole output)."""
    indices, values = [], []
    for e in range(len(connectivity)):
        vertices = ref.vertices_of(connectivity, nodes, e)
        D = displacements[connectivity[e].astype(np.int64)]
        points, flat = ref.element_voxels(labels, vertices, e)
        N = ref.shape_values(ref.shape_func(vertices), points)
        u = ((D[0] * N[:, 0:1] + D[1] * N[:, 1:2]) + D[2] * N[:, 2:3]) + D[3] * N[:, 3:4]
        s = points - u
        inside = np.all((s >= 1.0) & (s < np.array(source.shape, dtype=np.float64) - 1.0), axis=1)
        s, flat = s[inside], flat[inside]
        i = np.floor(s).astype(np.int64)
        f = s - i
        w = (1.0 - f, f)
        total = np.zeros(len(flat))
        with np.errstate(invalid="ignore"):  # an infinite corner of weight 0 gives NaN
            for a, b, k in itertools.product((0, 1), repeat=3):
                c = source[i[:, 0] + a, i[:, 1] + b, i[:, 2] + k].astype(np.float64)
                total = total + ((c * w[a][:, 0]) * w[b][:, 1]) * w[k][:, 2]
        indices.append(flat)
        values.append(total.astype(np.float32))
    return np.concatenate(indices), np.concatenate(values)


def test_mesh_transformation_writes_the_end():
    """Every row of the labels is read; only the element's box, at the end, is written."""
    rng = np.random.default_rng(5)
    source = huge_zeros(FLOATS_SHAPE, np.float32)
    labels = huge_zeros(FLOATS_SHAPE, np.uint32)
    deformed = huge_zeros(FLOATS_SHAPE, np.float32)
    fill_corner(source, 9, floats(rng))
    fill_corner(labels, 9, lambda shape: rng.integers(0, 2, shape, dtype=np.uint32))  # 1: no element
    nodes, connectivity = end_tetrahedron(FLOATS_SHAPE)
    displacements = rng.uniform(-0.6, 0.6, nodes.shape)
    Vesmark.applyMeshTransformation(source, labels, deformed, connectivity, nodes, displacements, 0)
    flat, values = transformed_voxels(source, labels, connectivity, nodes, displacements)
    assert len(flat) > 20
    expected = np.zeros((4, 9, 9), np.float32)
    corner = np.subtract(np.unravel_index(flat, FLOATS_SHAPE), np.subtract(FLOATS_SHAPE, expected.shape)[:, None])
    expected[tuple(corner)] = values
    assert_same_bits(deformed[-4:, -9:, -9:], expected)


def test_a_block_of_more_than_2_31_voxels_keeps_its_count():
    """A 1291^3 block holds 2.15e9 voxels: a count in 32 bits would wrap and wreck the mean."""
    edge = 1291
    image = huge_zeros((edge, edge, edge), np.uint8)
    image.fill(255)
    out = np.zeros((1, 1, 1), np.uint8)
    Vesmark.binningChar(image, out, np.zeros(3, np.int32), edge)
    assert out[0, 0, 0] == 255
