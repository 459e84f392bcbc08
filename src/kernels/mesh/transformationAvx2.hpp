#pragma once
// The AVX2 lanes of the mesh transformation's samples (transformation.cpp): floor and bit mask
// of four doubles, and the corners of a group of four voxels. The arithmetic of a sample is
// the shared template (cellOf, trilinear); only the loads differ here.
//
// Every function takes and returns its vectors by reference: none crosses a call by value
// between code built for AVX2 and code that is not.

namespace mesh {
namespace {

#if VESMARK_X86

struct Avx2SampleLanes {
    using V = simd::Vector<double, 4>;

    static VESMARK_TARGET_AVX2 inline void floor(const V &s, V &f) {
        f = (V)_mm256_round_pd((__m256d)s, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }

    template <typename M>
    static VESMARK_TARGET_AVX2 inline unsigned bits(const M &mask) {
        return static_cast<unsigned>(_mm256_movemask_pd((__m256d)mask));
    }

    // How the corners of one group of four voxels are loaded. Most often the four voxels sample
    // four consecutive cells, and each corner line's eight values load as they lie. Else the
    // corners usually lie in one or two windows of eight floats per corner line (from the first
    // voxel's cell on, or up to the last one's): a load per window and lane permutes. Else each
    // corner pair is gathered as one 64-bit value.
    struct Group {
        bool consecutive, windows;
        std::int64_t baseA, baseB;  // first flat index of the two windows
        __m256i index;              // flat index of each lane's first corner
        __m256i pickA, pickB;       // lane permutes of the windows: corner x of lane l at 2l, x + 1 at 2l + 1
        __m256 fromA;               // the lanes taken from window A
    };

    static VESMARK_TARGET_AVX2 inline void findConsecutive(const Cell<V> &cell, Group &group) {
        const __m256d flat = (__m256d)cell.flat;
        const __m256d first = _mm256_broadcastsd_pd(_mm256_castpd256_pd128(flat));
        group.consecutive = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(flat, first), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0),
                                                         _CMP_EQ_OQ)) == 15;
        group.baseA = _mm_cvttsd_si64(_mm256_castpd256_pd128(flat));
    }

    // The rest of the group, once it is known that the cells are not all consecutive.
    static VESMARK_TARGET_AVX2 inline void findWindows(const Grid &grid, const Cell<V> &cell, Group &group) {
        const __m256d flat = (__m256d)cell.flat;
        // Integers below 2^52 added to 2^52 sit in the low bits of the sum.
        const __m256d magic = _mm256_set1_pd(4503599627370496.0);
        group.index = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(flat, magic)), _mm256_castpd_si256(magic));
        group.baseB = _mm256_extract_epi64(group.index, 3) - 6;
        const __m256i relA = _mm256_sub_epi64(group.index, _mm256_set1_epi64x(group.baseA));
        const __m256i relB = _mm256_sub_epi64(group.index, _mm256_set1_epi64x(group.baseB));
        const __m256i six = _mm256_set1_epi64x(6), zero = _mm256_setzero_si256();
        const __m256i inA = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi64(relA, six), _mm256_cmpgt_epi64(zero, relA)),
                                                _mm256_set1_epi64x(-1));
        const __m256i outB = _mm256_or_si256(_mm256_cmpgt_epi64(relB, six), _mm256_cmpgt_epi64(zero, relB));
        // A window of eight floats from a lane's last corner line must stay inside the source.
        const auto count = static_cast<std::int64_t>(grid.count);
        const std::int64_t reach = grid.line[3] + 8;
        group.windows = group.baseB >= 0 && group.baseA + reach <= count && group.baseB + reach <= count &&
                    _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_andnot_si256(inA, outB))) == 0;
        const __m256i spread = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        const __m256i next = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
        group.pickA = _mm256_add_epi32(_mm256_permutevar8x32_epi32(relA, spread), next);
        group.pickB = _mm256_add_epi32(_mm256_permutevar8x32_epi32(relB, spread), next);
        group.fromA = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(inA, spread));
    }

    // Lanes 0-3 (corner x) and 4-7 (corner x + 1) widened to the two corners.
    static VESMARK_TARGET_AVX2 inline void widen(__m256 both, V (&c)[2]) {
        c[0] = (V)_mm256_cvtps_pd(_mm256_castps256_ps128(both));
        c[1] = (V)_mm256_cvtps_pd(_mm256_extractf128_ps(both, 1));
    }

    static VESMARK_TARGET_AVX2 inline void loadConsecutive(const Grid &grid, const Group &group, int ab, V (&c)[2]) {
        const float *at = grid.source + group.baseA + grid.line[ab];
        c[0] = (V)_mm256_cvtps_pd(_mm_loadu_ps(at));
        c[1] = (V)_mm256_cvtps_pd(_mm_loadu_ps(at + 1));
    }

    static VESMARK_TARGET_AVX2 inline void loadWindows(const Grid &grid, const Group &group, int ab, V (&c)[2]) {
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(grid.source + group.baseA + grid.line[ab]), group.pickA);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(grid.source + group.baseB + grid.line[ab]), group.pickB);
        widen(_mm256_blendv_ps(b, a, group.fromA), c);
    }

    static VESMARK_TARGET_AVX2 inline void loadGathered(const Grid &grid, const Group &group, int ab, V (&c)[2]) {
        const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256d pairs = _mm256_i64gather_pd(reinterpret_cast<const double *>(grid.source),
                                                  _mm256_add_epi64(group.index, _mm256_set1_epi64x(grid.line[ab])), 4);
        widen(_mm256_permutevar8x32_ps(_mm256_castpd_ps(pairs), split), c);
    }

    struct Consecutive {
        const Grid *grid;
        const Group *group;
        VESMARK_INLINE void load(int ab, V (&c)[2]) const { loadConsecutive(*grid, *group, ab, c); }
    };
    struct Windows {
        const Grid *grid;
        const Group *group;
        VESMARK_INLINE void load(int ab, V (&c)[2]) const { loadWindows(*grid, *group, ab, c); }
    };
    struct Gathered {
        const Grid *grid;
        const Group *group;
        VESMARK_INLINE void load(int ab, V (&c)[2]) const { loadGathered(*grid, *group, ab, c); }
    };

    // body(corners), corners loading the group's corners the cheapest way its cells allow:
    // consecutive, else through windows, else gathered.
    template <typename Body>
    static VESMARK_INLINE void withCorners(const Grid &grid, const Cell<V> &cell, Body body) {
        Group group;
        findConsecutive(cell, group);
        if (group.consecutive) return body(Consecutive{&grid, &group});
        findWindows(grid, cell, group);
        if (group.windows) return body(Windows{&grid, &group});
        body(Gathered{&grid, &group});
    }
};

#else
// Other processors have no AVX2 variant.
using Avx2SampleLanes = SampleLanes;
#endif

}  // namespace
}  // namespace mesh
