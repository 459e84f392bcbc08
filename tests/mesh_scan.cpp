// The mesh kernels written the plain way: every element scans its whole bounding box and tests
// each voxel's label; scalar arithmetic; every addition into the global matrix and vector is an
// OpenMP atomic. The same arithmetic, in the same order, as the library, so that on one thread
// the results agree bit for bit: the tests compile it and compare (tests/test_mesh_correlation.py),
// and benchmarks/bench_mesh_correlation.py measures the library against it.
// Each function runs on `threads` threads (0: the OpenMP default).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Zero and negative counts both fall back to the OpenMP default.
int team(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

// Inclusive scan limits along z, y, x. The lower limit is an integer because it starts a loop
// counter; the upper one stays a double, which the loops compare with the converted counter.
struct Box {
    std::uint64_t first[3];
    double last[3];
};

// Vertices outside the volume are clamped so that both limits index existing voxels. With n = 10
// and coordinates -2.5, 3.2, 4 and 12, lo becomes 0 and hi becomes 9. An element wholly past the
// upper end keeps lo = n and hi = n - 1, an empty range; one wholly below zero still scans plane
// 0, where the callers' label test decides.
Box scan(const double t[4][3], const std::uint64_t n[3]) {
    Box box;
    for (int d = 0; d < 3; ++d) {
        double lo = double(n[d]), hi = 0.0;
        for (int v = 0; v < 4; ++v) {
            const double c = t[v][d];
            // The clamp at zero has to come before the conversion to unsigned below, which is
            // undefined for negative values.
            if (lo > c) lo = std::max(c, 0.0);
            if (c > hi) hi = std::min(c, double(n[d]) - 1.0);
        }
        box.first[d] = std::uint64_t(std::floor(lo));
        box.last[d] = std::ceil(hi);
    }
    return box;
}

// Expansion along the first row, with operands and result in single precision. Changing the type
// or the grouping changes the rounding of the coefficients built from it.
float det3(float a, float b, float c, float d, float e, float f, float g, float h, float i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Inverts the matrix whose rows are (1, z, y, x) of each vertex, by cofactors over the
// determinant. The result is N_v = coef[v][0] + coef[v][1] z + coef[v][2] y + coef[v][3] x, which
// is 1 at vertex v and 0 at the other three, up to rounding. For vertices at the origin and one
// unit along z, y and x, det is 1 and coef[0] is (1, -1, -1, -1). The vertices must not be
// coplanar, since det divides every coefficient.
void shapeFunc(const double t[4][3], double coef[4][4]) {
    const double z0 = t[0][0], z1 = t[1][0], z2 = t[2][0], z3 = t[3][0];
    const double y0 = t[0][1], y1 = t[1][1], y2 = t[2][1], y3 = t[3][1];
    const double x0 = t[0][2], x1 = t[1][2], x2 = t[2][2], x3 = t[3][2];
    const double det = (z1 - z0) * (y2 * x3 - y3 * x2) - (z2 - z0) * (y1 * x3 - y3 * x1) +
                       (z3 - z0) * (y1 * x2 - y2 * x1) + (z2 - z1) * (y0 * x3 - y3 * x0) -
                       (z3 - z1) * (y0 * x2 - y2 * x0) + (z3 - z2) * (y0 * x1 - y1 * x0);
    // The cofactors use coordinates rounded to float, while det above is formed in double. Both
    // precisions are part of the result.
    float a[4][4];
    for (int v = 0; v < 4; ++v) {
        a[v][0] = 1.0f;
        for (int d = 0; d < 3; ++d) a[v][d + 1] = float(t[v][d]);
    }
    for (int v = 0; v < 4; ++v) {
        for (int k = 0; k < 4; ++k) {
            // The minor left after dropping row v and column k, gathered row by row; its sign
            // alternates with v + k.
            float m[9];
            int at = 0;
            for (int r = 0; r < 4; ++r) {
                if (r == v) continue;
                for (int c = 0; c < 4; ++c)
                    if (c != k) m[at++] = a[r][c];
            }
            float cof = det3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
            if ((v + k) % 2) cof = -cof;
            coef[v][k] = double(cof) / det;
        }
    }
}

// Also gathers displacements, which have the same layout of three values per node. The node number
// is widened before the multiplication because 3 * 1500000000 no longer fits in 32 bits.
void vertices(const std::uint32_t *conn, const double *nodes, std::uint64_t e, double t[4][3]) {
    for (int v = 0; v < 4; ++v)
        for (int d = 0; d < 3; ++d) t[v][d] = nodes[3 * std::uint64_t(conn[4 * e + v]) + d];
}

}  // namespace

extern "C" {

// Averages the three gradient components over the voxels labelled e. Each element writes only its
// own three outputs, so the threads need no atomics here.
void scan_gradient_per_tet(const std::uint32_t *labels, std::uint64_t nz, std::uint64_t ny, std::uint64_t nx,
                               const float *gradient, const std::uint32_t *conn, std::uint64_t nelem,
                               const double *nodes, double *out, int threads) {
    const std::uint64_t n[3] = {nz, ny, nx}, N = nz * ny * nx;
    std::memset(out, 0, 3 * nelem * sizeof(double));
#pragma omp parallel for schedule(static) num_threads(team(threads))
    for (std::int64_t e = 0; e < std::int64_t(nelem); ++e) {
        double t[4][3];
        vertices(conn, nodes, e, t);
        const Box b = scan(t, n);
        double s0 = 0, s1 = 0, s2 = 0;
        std::uint32_t k = 0;
        for (std::uint64_t z = b.first[0]; double(z) <= b.last[0]; ++z)
            for (std::uint64_t y = b.first[1]; double(y) <= b.last[1]; ++y)
                for (std::uint64_t x = b.first[2]; double(x) <= b.last[2]; ++x) {
                    const std::uint64_t i = (z * ny + y) * nx + x;
                    // Bounding boxes of neighbouring elements overlap; the label gives a voxel to
                    // a single element, so none is counted twice.
                    if (labels[i] != std::uint64_t(e)) continue;
                    s0 += gradient[i];
                    s1 += gradient[N + i];
                    s2 += gradient[2 * N + i];
                    ++k;
                }
        // An element that met no voxel of its own has k = 0, and 0.0 / 0 stores NaN.
        out[3 * e] = s0 / k;
        out[3 * e + 1] = s1 / k;
        out[3 * e + 2] = s2 / k;
    }
}

// Sums g_a g_c N_p N_q over the voxels of each element into a 12 x 12 matrix, then scatters it
// into the dense global one. out must hold (3 nnodes)^2 doubles: 1000 nodes already take 9000000
// of them, or 72 MB.
void scan_global_matrix(const std::uint32_t *labels, std::uint64_t nz, std::uint64_t ny, std::uint64_t nx,
                            const float *gradient, const std::uint32_t *conn, std::uint64_t nelem,
                            const double *nodes, std::uint64_t nnodes, double *out, int threads) {
    const std::uint64_t n[3] = {nz, ny, nx}, N = nz * ny * nx, dofs = 3 * nnodes;
    std::memset(out, 0, dofs * dofs * sizeof(double));
#pragma omp parallel for schedule(static) num_threads(team(threads))
    for (std::int64_t e = 0; e < std::int64_t(nelem); ++e) {
        double t[4][3], coef[4][4], E[12][12] = {};
        vertices(conn, nodes, e, t);
        shapeFunc(t, coef);
        const Box b = scan(t, n);
        for (std::uint64_t z = b.first[0]; double(z) <= b.last[0]; ++z)
            for (std::uint64_t y = b.first[1]; double(y) <= b.last[1]; ++y)
                for (std::uint64_t x = b.first[2]; double(x) <= b.last[2]; ++x) {
                    const std::uint64_t i = (z * ny + y) * nx + x;
                    if (labels[i] != std::uint64_t(e)) continue;
                    const float g[3] = {gradient[i], gradient[N + i], gradient[2 * N + i]};
                    double P[3][3], Nv[4];
                    // The gradient products are rounded in float before they are widened;
                    // converting the factors first would give other low bits.
                    for (int a = 0; a < 3; ++a)
                        for (int c = 0; c < 3; ++c) P[a][c] = double(g[a] * g[c]);
                    // The z term is added to the constant first, then y, then x. Floating-point
                    // addition is not associative, so this order matters.
                    for (int v = 0; v < 4; ++v)
                        Nv[v] = ((coef[v][1] * z + coef[v][0]) + coef[v][2] * y) + coef[v][3] * x;
                    for (int p = 0; p < 4; ++p)
                        for (int a = 0; a < 3; ++a)
                            for (int q = 0; q < 4; ++q)
                                for (int c = 0; c < 3; ++c) E[3 * p + a][3 * q + c] += (P[a][c] * Nv[q]) * Nv[p];
                }
        const std::uint32_t *node = conn + 4 * e;
        for (int p = 0; p < 4; ++p)
            for (int a = 0; a < 3; ++a)
                for (int q = 0; q < 4; ++q)
                    for (int c = 0; c < 3; ++c) {
                        // Vertex p, axis a maps to global row 3 node[p] + a, and columns follow
                        // the same rule. Elements that share nodes reach the same entry from
                        // different threads, in an order that can vary, so low bits may differ
                        // between runs on several threads.
                        const std::uint64_t r = 3 * std::uint64_t(node[p]) + a, k = 3 * std::uint64_t(node[q]) + c;
#pragma omp atomic
                        out[r * dofs + k] += E[3 * p + a][3 * q + c];
                    }
    }
}

// Sums N_p (image1 - image2) g_a over each element's voxels into twelve values, then adds them to
// the entries of its four nodes.
void scan_global_vector(const std::uint32_t *labels, std::uint64_t nz, std::uint64_t ny, std::uint64_t nx,
                            const float *gradient, const float *image1, const float *image2,
                            const std::uint32_t *conn, std::uint64_t nelem, const double *nodes,
                            std::uint64_t nnodes, double *out, int threads) {
    const std::uint64_t n[3] = {nz, ny, nx}, N = nz * ny * nx;
    std::memset(out, 0, 3 * nnodes * sizeof(double));
#pragma omp parallel for schedule(static) num_threads(team(threads))
    for (std::int64_t e = 0; e < std::int64_t(nelem); ++e) {
        double t[4][3], coef[4][4], F[12] = {};
        vertices(conn, nodes, e, t);
        shapeFunc(t, coef);
        const Box b = scan(t, n);
        // The upper limits are exclusive here, while the other scans include them: with last = 9
        // this loop stops after 8.
        for (std::uint64_t z = b.first[0]; double(z) < b.last[0]; ++z)
            for (std::uint64_t y = b.first[1]; double(y) < b.last[1]; ++y)
                for (std::uint64_t x = b.first[2]; double(x) < b.last[2]; ++x) {
                    const std::uint64_t i = (z * ny + y) * nx + x;
                    if (labels[i] != std::uint64_t(e)) continue;
                    // The difference is taken in float and then widened, whereas the gradient is
                    // widened before any product, unlike in the matrix.
                    const double r = double(image1[i] - image2[i]);
                    const double g[3] = {gradient[i], gradient[N + i], gradient[2 * N + i]};
                    for (int p = 0; p < 4; ++p) {
                        const double Np =
                            ((coef[p][1] * double(z) + coef[p][0]) + coef[p][2] * double(y)) + coef[p][3] * double(x);
                        for (int a = 0; a < 3; ++a) F[3 * p + a] += (Np * r) * g[a];
                    }
                }
        const std::uint32_t *node = conn + 4 * e;
        for (int p = 0; p < 4; ++p)
            for (int a = 0; a < 3; ++a) {
#pragma omp atomic
                out[3 * std::uint64_t(node[p]) + a] += F[3 * p + a];
            }
    }
}

// Pulls values backwards: each labelled voxel p samples the source at p - u(p). out is not
// cleared, so voxels with no element, or whose sample falls outside, keep what the caller put
// there. A voxel has one label and hence one writer, so no atomic is needed.
void scan_apply_mesh_transformation(const float *source, const std::uint32_t *labels, float *out,
                                        std::uint64_t nz, std::uint64_t ny, std::uint64_t nx,
                                        const std::uint32_t *conn, std::uint64_t nelem, const double *nodes,
                                        const double *displacements, int threads) {
    const std::uint64_t n[3] = {nz, ny, nx};
#pragma omp parallel for schedule(static) num_threads(team(threads))
    for (std::int64_t e = 0; e < std::int64_t(nelem); ++e) {
        double t[4][3], D[4][3], coef[4][4];
        vertices(conn, nodes, e, t);
        vertices(conn, displacements, e, D);
        shapeFunc(t, coef);
        const Box b = scan(t, n);
        for (std::uint64_t z = b.first[0]; double(z) <= b.last[0]; ++z)
            for (std::uint64_t y = b.first[1]; double(y) <= b.last[1]; ++y)
                for (std::uint64_t x = b.first[2]; double(x) <= b.last[2]; ++x) {
                    const std::uint64_t i = (z * ny + y) * nx + x;
                    if (labels[i] != std::uint64_t(e)) continue;
                    double Nv[4];
                    for (int v = 0; v < 4; ++v)
                        Nv[v] = ((coef[v][1] * z + coef[v][0]) + coef[v][2] * y) + coef[v][3] * x;
                    const double p[3] = {double(z), double(y), double(x)};
                    double s[3], f[3];
                    std::int64_t c[3];
                    bool inside = true;
                    for (int d = 0; d < 3; ++d) {
                        const double u = D[0][d] * Nv[0] + D[1][d] * Nv[1] + D[2][d] * Nv[2] + D[3][d] * Nv[3];
                        s[d] = p[d] - u;
                        const double fl = std::floor(s[d]);
                        // Requires 1 <= floor(s) <= n - 2, so that corner floor(s) + 1 exists.
                        // With n = 10, s = 8.9 passes and reads planes 8 and 9, while 9.0 and 0.9
                        // fail. The negated form also rejects NaN.
                        if (!(fl >= 1.0 && fl <= double(n[d]) - 2.0)) inside = false;
                        // Converted only while the test holds, because casting NaN or a huge value
                        // to an integer is undefined.
                        c[d] = inside ? std::int64_t(fl) : 0;
                        f[d] = s[d] - fl;
                    }
                    if (!inside) continue;
                    double sum = 0.0;
                    // Corners run from 000 to 111 in z, y, x, and each source value is multiplied
                    // by its z, y and x weights in turn. With f = (0.25, 0.5, 0), corner 000
                    // weighs 0.75 * 0.5 * 1 = 0.375. The sum stays in double and is rounded to
                    // float once, at the store.
                    for (int a = 0; a < 2; ++a)
                        for (int bb = 0; bb < 2; ++bb)
                            for (int k = 0; k < 2; ++k) {
                                const double w0 = a ? f[0] : 1.0 - f[0], w1 = bb ? f[1] : 1.0 - f[1],
                                             w2 = k ? f[2] : 1.0 - f[2];
                                sum += double(source[((c[0] + a) * ny + (c[1] + bb)) * nx + (c[2] + k)]) * w0 * w1 * w2;
                            }
                    out[i] = float(sum);
                }
    }
}

}  // extern "C"
