#pragma once
// Voxels of an element, found through the runs of one label on the rows of the label volume.
//
// Scanning each element's bounding box reads every voxel of a fine mesh many times over (the
// boxes overlap). Instead a thread reads once, in C order, the label rows that its elements'
// boxes span, and hands each run of one label (consecutive voxels of a row, clipped to the
// element's box) to that element. An element's voxels thus arrive in the order of its box
// scan, and every per-element sum is the one of that scan, bit for bit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "elementGeometry.hpp"
#include "kernel.hpp"
#include "mesh.hpp"

namespace mesh {

// Labels of a range [begin, end) of elements, as 32-bit values (labels are uint32).
struct LabelRange {
    std::uint32_t lo;
    std::uint64_t span;  // up to 2^32
    LabelRange(std::size_t begin, std::size_t end) {
        const std::uint64_t limit = std::uint64_t(1) << 32;
        lo = static_cast<std::uint32_t>(std::min<std::uint64_t>(begin, limit - 1));
        span = begin >= limit ? 0 : std::min<std::uint64_t>(end, limit) - begin;
    }
    bool contains(std::uint32_t label) const { return static_cast<std::uint32_t>(label - lo) < span; }
};

// Bit i is set where the label at base + i differs from the one before it (base + i >= 1),
// for base + i < end <= base + 64: the starts of the runs of one label.
VESMARK_INLINE std::uint64_t runStarts(const std::uint32_t *labels, std::size_t base, std::size_t end) {
    std::uint64_t starts = 0;
    std::size_t x = base;
#if VESMARK_X86
    // Sixteen labels a step, compared with their left neighbours in four SSE2 registers.
    for (; x + 16 <= end; x += 16) {
        __m128i same[4];
        for (int k = 0; k < 4; ++k) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(labels + x + 4 * k));
            // The first label of the row is compared with itself.
            const __m128i before = x + 4 * k == 0
                                       ? _mm_shuffle_epi32(here, _MM_SHUFFLE(2, 1, 0, 0))
                                       : _mm_loadu_si128(reinterpret_cast<const __m128i *>(labels + x + 4 * k - 1));
            same[k] = _mm_cmpeq_epi32(here, before);
        }
        const __m128i bytes =
            _mm_packs_epi16(_mm_packs_epi32(same[0], same[1]), _mm_packs_epi32(same[2], same[3]));
        starts |= static_cast<std::uint64_t>(~_mm_movemask_epi8(bytes) & 0xffff) << (x - base);
    }
#endif
    for (; x < end; ++x) starts |= static_cast<std::uint64_t>(x > 0 && labels[x] != labels[x - 1]) << (x - base);
    return starts;
}

// Calls onRun(label, x0, x1) for every run of one label on a row (x0 <= x < x1), left to right.
// The runs come from bit masks of their starts, so their lengths cost no branches. The end of
// the row is one more start, set in the mask of its 64 labels (a row of a multiple of 64 labels
// has a last mask of that bit alone): every run is handed out from one place, by a loop over
// the bits of a mask held in a register.
template <typename OnRun>
VESMARK_INLINE void forEachLabelRun(const std::uint32_t *labels, std::size_t nx, OnRun onRun) {
    if (nx == 0) return;
    std::size_t start = 0;
    for (std::size_t base = 0; base <= nx; base += 64) {
        const std::size_t end = std::min(nx, base + 64);
        std::uint64_t starts = runStarts(labels, base, end);
        if (end - base < 64) starts |= std::uint64_t(1) << (end - base);
        for (; starts; starts &= starts - 1) {
            const std::size_t next = base + static_cast<std::size_t>(__builtin_ctzll(starts));
            onRun(labels[start], start, next);
            start = next;
        }
    }
}

// Calls onRun(e, z, y, x0, x1, rowOffset) for every run of a label e of the elements `block`
// on a row of e's box, clipped to the box (x0 <= x < x1): rows in C order, runs left to right.
// boxes[e - base] is element e's box.
template <typename OnRun>
VESMARK_INLINE void forEachRun(const LabelVolume &volume, threads::Block block, const ScanBox *boxes, OnRun onRun,
                               std::size_t base = 0) {
    std::int64_t z0 = std::numeric_limits<std::int64_t>::max(), z1 = -1, y0 = z0, y1 = -1;
    for (std::size_t e = block.begin; e < block.end; ++e) {
        const ScanBox &box = boxes[e - base];
        if (box.empty()) continue;
        z0 = std::min(z0, box.lo[0]), z1 = std::max(z1, box.hi[0]);
        y0 = std::min(y0, box.lo[1]), y1 = std::max(y1, box.hi[1]);
    }
    const std::size_t nx = volume.nx;
    const LabelRange range(block.begin, block.end);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            const std::size_t rowOffset = (static_cast<std::size_t>(z) * volume.ny + static_cast<std::size_t>(y)) * nx;
            forEachLabelRun(volume.labels + rowOffset, nx, [&](std::uint32_t label, std::size_t x, std::size_t end) {
                if (!range.contains(label)) return;
                const ScanBox &box = boxes[label - base];
                if (!box.holdsRow(z, y)) return;
                const std::int64_t first = std::max<std::int64_t>(x, box.lo[2]);
                const std::int64_t last = std::min<std::int64_t>(end - 1, box.hi[2]);
                if (first <= last) onRun(label, z, y, first, last + 1, rowOffset);
            });
        }
    }
}

}  // namespace mesh
