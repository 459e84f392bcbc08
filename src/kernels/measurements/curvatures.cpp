#include "curvatures.hpp"

#include <cmath>
#include <vector>

namespace {

// Constants of the estimator, as they are (not pi, 2 pi and pi / 2 to full precision).
constexpr double halfTurn = 3.1415926;
constexpr double fullTurn = 6.283;
constexpr double rightAngle = 1.57075;  // an exact right angle counts as obtuse

struct Vec3 {
    double x, y, z;
};

Vec3 operator-(const Vec3 &a, const Vec3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator/(const Vec3 &a, double s) { return {a.x / s, a.y / s, a.z / s}; }
Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(const Vec3 &a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// Cosine of the angle between two edges, each divided by its length, summed from 0.0.
double unitDot(const Vec3 &a, double la, const Vec3 &b, double lb) {
    double sum = 0.0;
    sum += (a.x / la) * (b.x / lb);
    sum += (a.y / la) * (b.y / lb);
    sum += (a.z / la) * (b.z / lb);
    return sum;
}

struct Triangle {
    Vec3 normal;
    Vec3 edge[3];      // e0 = P1 - P0, e1 = P2 - P1, e2 = P0 - P2
    double length[3];
    double angle[3];   // at P0, P1, P2
    double tangent[3]; // tan of each angle: every cotangent is x / tan(angle)
    Vec3 incentre;
    double area;
};

Triangle triangleOf(const Vec3 &p0, const Vec3 &p1, const Vec3 &p2) {
    Triangle t;
    const Vec3 c = cross(p0 - p1, p0 - p2);
    t.normal = c / norm(c);
    t.edge[0] = p1 - p0;
    t.edge[1] = p2 - p1;
    t.edge[2] = p0 - p2;
    for (int k = 0; k < 3; ++k) t.length[k] = norm(t.edge[k]);
    const Vec3 minusE0{-t.edge[0].x, -t.edge[0].y, -t.edge[0].z};
    const Vec3 minusE2{-t.edge[2].x, -t.edge[2].y, -t.edge[2].z};
    t.angle[0] = std::acos(unitDot(t.edge[0], t.length[0], minusE2, t.length[2]));
    t.angle[1] = std::acos(unitDot(minusE0, t.length[0], t.edge[1], t.length[1]));
    t.angle[2] = halfTurn - t.angle[0] - t.angle[1];
    for (int k = 0; k < 3; ++k) t.tangent[k] = std::tan(t.angle[k]);
    const double l0 = t.length[0], l1 = t.length[1], l2 = t.length[2];
    const double perimeter = l0 + l1 + l2;
    t.incentre = {(l0 * p2.x + l1 * p0.x + l2 * p1.x) / perimeter, (l0 * p2.y + l1 * p0.y + l2 * p1.y) / perimeter,
                  (l0 * p2.z + l1 * p0.z + l2 * p1.z) / perimeter};
    t.area = 0.5 * norm(cross(t.edge[0], t.edge[1]));
    return t;
}

// cot(opposite angle) times each edge from the vertex at position p: first term minus second.
Vec3 cotangentTerm(const Triangle &t, int p) {
    const Vec3 *e = t.edge;
    const double *tn = t.tangent;
    auto term = [](const Vec3 &a, double ta, const Vec3 &b, double tb) {
        return Vec3{a.x / ta - b.x / tb, a.y / ta - b.y / tb, a.z / ta - b.z / tb};
    };
    if (p == 0) return term(e[0], tn[2], e[2], tn[1]);
    if (p == 1) return term(e[1], tn[0], e[0], tn[2]);
    return term(e[2], tn[1], e[1], tn[0]);
}

// The triangle's share of the mixed area of the vertex at position p.
double mixedArea(const Triangle &t, int p) {
    const double *a = t.angle;
    if (a[p] >= rightAngle) return 0.5 * t.area;
    if (a[0] >= rightAngle || a[1] >= rightAngle || a[2] >= rightAngle) return 0.25 * t.area;
    const double *l = t.length;
    const double *tn = t.tangent;
    double sum = 0.0;
    if (p == 0) {
        sum += l[2] * l[2] / tn[1];
        sum += l[0] * l[0] / tn[2];
    } else if (p == 1) {
        sum += l[1] * l[1] / tn[0];
        sum += l[0] * l[0] / tn[2];
    } else {
        sum += l[1] * l[1] / tn[0];
        sum += l[2] * l[2] / tn[1];
    }
    return 0.125 * sum;
}

}  // namespace

// Triangle by triangle, each corner adds the triangle's terms to the sums of its vertex. A
// vertex thus receives its triangles in ascending order, as a scan of the triangle list for
// every vertex would give them, at linear cost.
void computeCurvatures(const std::uint32_t *faces, std::size_t faceCount, const double *vertices,
                       std::size_t vertexCount, double *result) {
    auto position = [&](std::uint32_t v) { return Vec3{vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]}; };
    struct Sums {
        double theta = 0.0;
        Vec3 kv{0.0, 0.0, 0.0}, nv{0.0, 0.0, 0.0};
        double area = 0.0;
    };
    std::vector<Sums> sums(vertexCount);
    for (std::size_t f = 0; f < faceCount; ++f) {
        const std::uint32_t *i = faces + 3 * f;
        const Triangle t = triangleOf(position(i[0]), position(i[1]), position(i[2]));
        for (int p = 0; p < 3; ++p) {
            // A vertex repeated in the row takes its first position only.
            if ((p >= 1 && i[p] == i[0]) || (p == 2 && i[2] == i[1])) continue;
            Sums &s = sums[i[p]];
            s.theta += t.angle[p];
            const Vec3 term = cotangentTerm(t, p);
            s.kv = {s.kv.x + term.x, s.kv.y + term.y, s.kv.z + term.z};
            s.area += mixedArea(t, p);
            const double weight = 1.0 / norm(t.incentre - position(i[p]));
            s.nv = {s.nv.x + t.normal.x * weight, s.nv.y + t.normal.y * weight, s.nv.z + t.normal.z * weight};
        }
    }
    for (std::size_t v = 0; v < vertexCount; ++v) {
        const Sums &s = sums[v];
        const double gaussian = (fullTurn - s.theta) / s.area;
        const Vec3 unitNormal = s.nv / norm(s.nv);
        const Vec3 meanVector{s.kv.x * 0.25 / s.area, s.kv.y * 0.25 / s.area, s.kv.z * 0.25 / s.area};
        const double along = meanVector.x * unitNormal.x + meanVector.y * unitNormal.y + meanVector.z * unitNormal.z;
        const double size = norm(meanVector);
        result[3 * v] = along < 0.0 ? -size : size;
        result[3 * v + 1] = gaussian;
        result[3 * v + 2] = s.area;
    }
}
