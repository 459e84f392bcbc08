#include "labelVoxels.hpp"

#include <omp.h>

#include "kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Point = std::array<double, 3>;  // (z, y, x)

int teamSize(int threads) { return ::threads::count(threads); }

// ---- exact sign of an orientation determinant -----------------------------------------------
// Numbers as expansions: sums of doubles of increasing magnitude that do not overlap, so the
// sign of the sum is the sign of the last one. Every step is exact in double arithmetic without
// fused multiply-add (the build forbids contraction).

// An expansion of at most 256 parts, on the stack: the largest one below (the determinant)
// has at most 3 * 64.
struct Expansion {
    double part[256];
    int size = 0;
};

inline void twoSum(double a, double b, double &sum, double &error) {
    sum = a + b;
    const double bVirtual = sum - a, aVirtual = sum - bVirtual;
    error = (a - aVirtual) + (b - bVirtual);
}

inline void split(double a, double &high, double &low) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    high = c - (c - a);
    low = a - high;
}

inline void twoProduct(double a, double b, double &product, double &error) {
    product = a * b;
    double aHigh, aLow, bHigh, bLow;
    split(a, aHigh, aLow);
    split(b, bHigh, bLow);
    error = aLow * bLow - (((product - aHigh * bHigh) - aLow * bHigh) - aHigh * bLow);
}

// h = e + b, dropping zero parts (h may not be e).
void grow(const Expansion &e, double b, Expansion &h) {
    h.size = 0;
    double q = b;
    for (int i = 0; i < e.size; ++i) {
        double sum, error;
        twoSum(q, e.part[i], sum, error);
        if (error != 0.0) h.part[h.size++] = error;
        q = sum;
    }
    if (q != 0.0 || h.size == 0) h.part[h.size++] = q;
}

// e += f.
void add(Expansion &e, const Expansion &f) {
    Expansion t;
    for (int i = 0; i < f.size; ++i) {
        grow(e, f.part[i], t);
        e.size = t.size;
        std::copy(t.part, t.part + t.size, e.part);
    }
}

// h = e * b, dropping zero parts.
void scale(const Expansion &e, double b, Expansion &h) {
    h.size = 0;
    double q = 0.0;
    for (int i = 0; i < e.size; ++i) {
        double product, productError;
        twoProduct(e.part[i], b, product, productError);
        if (i == 0) {
            if (productError != 0.0) h.part[h.size++] = productError;
            q = product;
            continue;
        }
        double sum, error;
        twoSum(q, productError, sum, error);
        if (error != 0.0) h.part[h.size++] = error;
        twoSum(product, sum, q, error);
        if (error != 0.0) h.part[h.size++] = error;
    }
    if (q != 0.0 || h.size == 0) h.part[h.size++] = q;
}

// h = sign * e * f.
void multiply(const Expansion &e, const Expansion &f, double sign, Expansion &h) {
    h.size = 1;
    h.part[0] = 0.0;
    Expansion t;
    for (int i = 0; i < f.size; ++i) {
        scale(e, sign * f.part[i], t);
        add(h, t);
    }
}

Expansion difference(double a, double b) {
    Expansion h;
    double sum, error;
    twoSum(a, -b, sum, error);
    if (error != 0.0) h.part[h.size++] = error;
    h.part[h.size++] = sum;
    return h;
}

int signOf(const Expansion &e) {
    for (int i = e.size - 1; i >= 0; --i)
        if (e.part[i] != 0.0) return e.part[i] > 0.0 ? 1 : -1;
    return 0;
}

// Sign of det[b - a; c - a; p - a], exactly.
int exactOrientation(const Point &a, const Point &b, const Point &c, const Point &p) {
    Expansion u[3], v[3], w[3];
    for (int d = 0; d < 3; ++d) u[d] = difference(b[d], a[d]), v[d] = difference(c[d], a[d]),
                                w[d] = difference(p[d], a[d]);
    Expansion det, normal, term;
    det.size = 1, det.part[0] = 0.0;
    for (int d = 0; d < 3; ++d) {
        const int i = (d + 1) % 3, j = (d + 2) % 3;
        multiply(u[i], v[j], 1.0, normal);
        multiply(u[j], v[i], -1.0, term);
        add(normal, term);
        multiply(w[d], normal, 1.0, term);
        add(det, term);
    }
    return signOf(det);
}

// ---- faces ----------------------------------------------------------------------------------

// A face as the plane test of det[b - a; c - a; p - a] = normal . (p - a), its vertices in
// lexicographic order of their coordinates: the two elements that share a face build the same
// numbers and decide every point alike. `inside` is the sign of the element's fourth vertex.
struct Face {
    Point a, b, c;
    double normal[3];
    double magnitude[3];  // |u_i v_j| + |u_j v_i|: the permanent that bounds the rounding
    int inside;
    // A face in a plane p_d = a_d (the mesh of a box has many): the sign is that of p_d - a_d
    // times planeSign, the exact sign of normal[d]. axis -1: any other face.
    int axis, planeSign;
};

// The rounding error of the double evaluation stays below this fraction of the permanent
// (7 eps + 56 eps^2 for an orientation determinant evaluated as here).
constexpr double filterBound = 1.0e-15;

// Sign of det[b - a; c - a; p - a]: the double evaluation where its error bound decides it,
// else exact.
int orientation(const Face &f, const Point &p) {
    double value = 0.0, bound = 0.0;
    for (int d = 0; d < 3; ++d) {
        const double w = p[d] - f.a[d];
        value += f.normal[d] * w;
        bound += f.magnitude[d] * std::fabs(w);
    }
    bound *= filterBound;
    if (value > bound) return 1;
    if (value < -bound) return -1;
    return exactOrientation(f.a, f.b, f.c, p);
}

Face makeFace(Point a, Point b, Point c, const Point &opposite) {
    Point sorted[3] = {a, b, c};
    std::sort(sorted, sorted + 3);
    Face face;
    face.a = sorted[0], face.b = sorted[1], face.c = sorted[2];
    double u[3], v[3];
    for (int d = 0; d < 3; ++d) u[d] = face.b[d] - face.a[d], v[d] = face.c[d] - face.a[d];
    for (int d = 0; d < 3; ++d) {
        const int i = (d + 1) % 3, j = (d + 2) % 3;
        face.normal[d] = u[i] * v[j] - u[j] * v[i];
        face.magnitude[d] = std::fabs(u[i] * v[j]) + std::fabs(u[j] * v[i]);
    }
    face.inside = orientation(face, opposite);
    face.axis = -1, face.planeSign = 0;
    for (int d = 0; d < 3; ++d) {
        if (face.a[d] == face.b[d] && face.a[d] == face.c[d]) {
            face.axis = d;
            if (std::fabs(face.normal[d]) > filterBound * face.magnitude[d]) {
                face.planeSign = face.normal[d] > 0 ? 1 : -1;
            } else {
                Point above = face.a;
                above[d] = face.a[d] + 1.0;  // p_d - a_d > 0 whatever the rounding
                face.planeSign = exactOrientation(face.a, face.b, face.c, above);
            }
        }
    }
    return face;
}

// The part of the plane test that a row (z, y) shares, and its permanent.
struct RowPart {
    double value, bound;
};

inline RowPart rowPart(const Face &f, double z, double y) {
    const double wz = z - f.a[0], wy = y - f.a[1];
    return {f.normal[0] * wz + f.normal[1] * wy, f.magnitude[0] * std::fabs(wz) + f.magnitude[1] * std::fabs(wy)};
}

// Whether point (z, y, x) is on the inner side of the face or on it.
inline bool onInnerSide(const Face &f, const RowPart &part, double z, double y, double x) {
    if (f.axis >= 0) {
        const double p = f.axis == 0 ? z : f.axis == 1 ? y : x;
        const int sign = f.planeSign * ((p > f.a[f.axis]) - (p < f.a[f.axis]));
        return sign == 0 || sign == f.inside;
    }
    const double wx = x - f.a[2];
    const double value = part.value + f.normal[2] * wx;
    const double bound = filterBound * (part.bound + f.magnitude[2] * std::fabs(wx));
    if (value > bound) return f.inside > 0;
    if (value < -bound) return f.inside < 0;
    const int sign = exactOrientation(f.a, f.b, f.c, Point{z, y, x});
    return sign == 0 || sign == f.inside;
}

struct Element {
    Point vertex[4];
    Face face[4];
};

Element makeElement(const std::uint32_t *connectivity, const double *nodes, std::size_t e) {
    Element element;
    for (int v = 0; v < 4; ++v) {
        const std::uint64_t node = connectivity[4 * e + v];
        for (int d = 0; d < 3; ++d) element.vertex[v][d] = nodes[3 * node + d];
    }
    for (int v = 0; v < 4; ++v) {
        const Point &a = element.vertex[(v + 1) % 4], &b = element.vertex[(v + 2) % 4], &c = element.vertex[(v + 3) % 4];
        element.face[v] = makeFace(a, b, c, element.vertex[v]);
    }
    return element;
}

// The voxel indices from ceil(lo) to floor(hi), clipped to [0, n - 1]; empty when first > last.
inline void voxelRange(double lo, double hi, std::size_t n, std::int64_t &first, std::int64_t &last) {
    const double top = static_cast<double>(n) - 1.0;
    lo = std::max(lo, 0.0), hi = std::min(hi, top);
    if (!(lo <= hi)) {
        first = 0, last = -1;
        return;
    }
    first = static_cast<std::int64_t>(std::ceil(lo));
    last = static_cast<std::int64_t>(std::floor(hi));
}

inline void labelMin(std::uint32_t *label, std::uint32_t e) {
    std::uint32_t current = __atomic_load_n(label, __ATOMIC_RELAXED);
    while (e < current &&
           !__atomic_compare_exchange_n(label, &current, e, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The voxels of row (z, y) that may lie inside the element, [x0, x1], from each face's crossing
// with a voxel of margin; every candidate is then tested exactly.
void rowCandidates(const Element &element, const RowPart (&parts)[4], std::int64_t &x0, std::int64_t &x1) {
    for (int v = 0; v < 4; ++v) {
        const Face &f = element.face[v];
        const double n = f.normal[2];
        const double scale = std::fabs(f.normal[0]) + std::fabs(f.normal[1]) + std::fabs(n);
        if (!(std::fabs(n) > 1e-6 * scale)) continue;  // nearly parallel to the row: no narrowing
        const double shift = parts[v].value / n, crossing = f.a[2] - shift;
        // The crossing's rounding stays far below this margin (|n| is not small against the
        // normal, so the division does not magnify the errors of the parts).
        const double margin = 0.01 + 1e-6 * (std::fabs(f.a[2]) + std::fabs(shift));
        // Inside where inside * (part + n (x - a_x)) >= 0.
        if ((n > 0) == (f.inside > 0)) {
            const double from = crossing - margin;
            if (from > static_cast<double>(x1)) {
                x0 = 1, x1 = 0;
                return;
            }
            if (from > static_cast<double>(x0)) x0 = static_cast<std::int64_t>(std::ceil(from));
        } else {
            const double to = crossing + margin;
            if (to < static_cast<double>(x0)) {
                x0 = 1, x1 = 0;
                return;
            }
            if (to < static_cast<double>(x1)) x1 = static_cast<std::int64_t>(std::floor(to));
        }
    }
}

void labelElement(const Element &element, std::uint32_t e, std::size_t nz, std::size_t ny, std::size_t nx,
                  std::uint32_t *labels) {
    std::int64_t first[3], last[3];
    const std::size_t extent[3] = {nz, ny, nx};
    for (int d = 0; d < 3; ++d) {
        double lo = element.vertex[0][d], hi = lo;
        for (int v = 1; v < 4; ++v) lo = std::min(lo, element.vertex[v][d]), hi = std::max(hi, element.vertex[v][d]);
        voxelRange(lo, hi, extent[d], first[d], last[d]);
        if (first[d] > last[d]) return;
    }
    for (std::int64_t z = first[0]; z <= last[0]; ++z) {
        for (std::int64_t y = first[1]; y <= last[1]; ++y) {
            const double pz = static_cast<double>(z), py = static_cast<double>(y);
            RowPart parts[4];
            for (int v = 0; v < 4; ++v) parts[v] = rowPart(element.face[v], pz, py);
            std::int64_t x0 = first[2], x1 = last[2];
            rowCandidates(element, parts, x0, x1);
            std::uint32_t *row = labels + (static_cast<std::size_t>(z) * ny + static_cast<std::size_t>(y)) * nx;
            for (std::int64_t x = x0; x <= x1; ++x) {
                const double px = static_cast<double>(x);
                bool inside = true;
                for (int v = 0; v < 4 && inside; ++v) inside = onInnerSide(element.face[v], parts[v], pz, py, px);
                if (inside) labelMin(row + x, e);
            }
        }
    }
}

}  // namespace

std::size_t firstFlatElement(const std::uint32_t *connectivity, std::size_t nelem, const double *nodes, int threads) {
    std::size_t flat = nelem;
    const auto count = static_cast<std::int64_t>(nelem);
#pragma omp parallel for schedule(static) num_threads(teamSize(threads)) reduction(min : flat)
    for (std::int64_t e = 0; e < count; ++e) {
        Point vertex[4];
        for (int v = 0; v < 4; ++v) {
            const std::uint64_t node = connectivity[4 * e + v];
            for (int d = 0; d < 3; ++d) vertex[v][d] = nodes[3 * node + d];
        }
        if (makeFace(vertex[0], vertex[1], vertex[2], vertex[3]).inside == 0)
            flat = std::min(flat, static_cast<std::size_t>(e));
    }
    return flat;
}

void labelVoxels(const std::uint32_t *connectivity, std::size_t nelem, const double *nodes, std::size_t nz,
                 std::size_t ny, std::size_t nx, std::uint32_t *labels, int threads) {
    const std::size_t count = nz * ny * nx;
    const auto none = static_cast<std::uint32_t>(nelem);
    const auto elements = static_cast<std::int64_t>(nelem);
#pragma omp parallel num_threads(teamSize(threads))
    {
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) labels[i] = none;
        // Elements differ in size: blocks of them go to whichever thread is free. The lowest
        // index wins each voxel whatever the order.
#pragma omp for schedule(dynamic, 64)
        for (std::int64_t e = 0; e < elements; ++e) {
            const Element element = makeElement(connectivity, nodes, static_cast<std::size_t>(e));
            labelElement(element, static_cast<std::uint32_t>(e), nz, ny, nx, labels);
        }
    }
}
