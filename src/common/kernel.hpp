// What every kernel of the library shares, without Python: include this header, never
// <immintrin.h>, <omp.h> or a vector typedef of your own.
//
//  1. Extents (kernel::Extents). A volume is a C-ordered array of nz x ny x nx elements; a
//     kernel takes its data pointer and its Extents, and finds voxel (z, y, x) at
//     e.index(z, y, x). A volume without voxels may still have huge extents along its other
//     axes: a kernel returns at once when e.empty(), before any loop over an extent.
//
//  2. One architecture guard. VESMARK_X86 is 1 on x86 and x86-64, else 0. Code with x86
//     intrinsics or x86 instructions sits inside `#if VESMARK_X86` (immintrin.h is included
//     here, under that guard, and nowhere else), next to a portable form that rounds the same.
//     On other processors only the baseline variant exists.
//
//  3. Vector types. simd::Vector<T, N> is N lanes of T (GNU vector extension, understood by
//     GCC and Clang alike): +, -, *, / act lane by lane and round exactly as the scalar
//     operation, so a kernel written over "one value or a group of lanes" gives the same bits
//     either way. simd::load / store / broadcast / convert / shuffle / half / join are the
//     spellings that both compilers share, GCC from version 11 (never __builtin_shufflevector,
//     which GCC has from version 12 only, nor __builtin_shuffle, which is GCC's alone).
//
//  4. Dispatch. A kernel that gains from AVX2 is written once, as a struct with a static
//     always-inline member template over the instruction set:
//
//         struct SumRows {
//             template <typename Isa>
//             static VESMARK_INLINE void run(const float *rows, ..., double *sums) {
//                 using V = simd::Vector<double, simd::lanes<double, Isa>>;
//                 ...
//             }
//         };
//         kernel::dispatch<SumRows>(rows, ..., sums);
//
//     dispatch compiles run<simd::Baseline> in a baseline function and run<simd::Avx2> in a
//     function built for AVX2 (never FMA: both variants round every operation the same way,
//     and the build uses -ffp-contract=off), and calls the one the processor supports; the
//     processor is examined once per process. Dispatch around a whole block of work (a
//     thread's rows, not one row), and keep OpenMP pragmas outside `run`.
//
//  5. Threads. Every parallel region takes its thread count from the one policy,
//     threads::count(requested) or threads::forWork(operations):
//       * requested > 0 is honoured up to max(processors, OpenMP default): more threads than
//         that gain nothing and a huge request would exhaust the system's threads;
//       * requested 0 means the OpenMP default (OMP_NUM_THREADS);
//       * in a process forked from the one that loaded the library, always 1. GNU OpenMP does
//         not survive fork(): a child that starts a team of two or more threads after its
//         parent used one waits forever for the parent's threads. A team of one never waits.
//     forWork(operations) asks for one thread when the call is too small to repay the start of
//     a team (minimumWork operations per thread), else the default count.
//     threads::parallel(count, body) runs body(thread, threads) on every thread of a team, and
//     threads::block(n, thread, threads) is that thread's contiguous share [begin, end) of n
//     items, [n t / threads, n (t + 1) / threads). A kernel whose result must not
//     depend on the thread count gives each output to exactly one thread, summed in the
//     stated order; a kernel that splits one sum across threads (correlation function planes)
//     adds the partial sums in thread order.
#pragma once

#include <omp.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__FMA__)
#error "built with FMA enabled: results would no longer be reproducible"
#endif

#if defined(__x86_64__) || defined(__i386__)
#define VESMARK_X86 1
#include <immintrin.h>
#else
#define VESMARK_X86 0
#endif

#if VESMARK_X86
#define VESMARK_TARGET_AVX2 __attribute__((target("avx2")))
#define VESMARK_HAS_AVX2_VARIANT 1
#else
#define VESMARK_TARGET_AVX2
#define VESMARK_HAS_AVX2_VARIANT 0
#endif

#define VESMARK_INLINE inline __attribute__((always_inline))
// The same for a lambda, written after its parameter list.
#define VESMARK_LAMBDA_INLINE __attribute__((always_inline))

namespace kernel {

// ---- 1. extents ----------------------------------------------------------------------------

// The extents of a C-ordered volume (z, y, x).
struct Extents {
    std::size_t nz = 0, ny = 0, nx = 0;
    std::size_t count() const { return nz * ny * nx; }
    bool empty() const { return nz == 0 || ny == 0 || nx == 0; }
    std::size_t index(std::size_t z, std::size_t y, std::size_t x) const { return (z * ny + y) * nx + x; }
};

}  // namespace kernel

// ---- 2. processor features -----------------------------------------------------------------

namespace cpu {

inline bool hasAvx2() {
#if VESMARK_HAS_AVX2_VARIANT && !defined(VESMARK_BASELINE_ONLY)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

}  // namespace cpu

// ---- 3. vector types -----------------------------------------------------------------------

namespace simd {

// The instruction sets a kernel is compiled for, and the vector width of each in bytes: SSE2
// (x86-64) or the processor's own baseline elsewhere, and AVX2.
struct Baseline {
    static constexpr int bytes = 16;
};
struct Avx2 {
    static constexpr int bytes = 32;
};

template <typename T, typename Isa>
constexpr int lanes = Isa::bytes / static_cast<int>(sizeof(T));

template <typename T, int N>
struct VectorOf {
    typedef T type __attribute__((vector_size(N * sizeof(T)), aligned(N * sizeof(T))));
};

// N lanes of T, aligned to their size whatever the instruction set (a baseline build would
// otherwise align 32 bytes to 16 only, and an AVX2 variant may read them as aligned vectors).
// As a template argument the type loses that alignment attribute (GCC says so with
// -Wignored-attributes, silenced here): it is then aligned as the baseline aligns it, which is
// safe, as accesses through it assume no more. Arrays of vectors that an AVX2 variant reads
// are allocated with their alignment spelled out (see the mesh kernels' element sums).
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <typename T, int N>
using Vector = typename VectorOf<T, N>::type;

// The lane type and the lane count of a vector (or of a scalar: one lane).
template <typename V, typename = void>
struct LaneOf {
    using type = V;
};
template <typename V>
struct LaneOf<V, std::void_t<decltype(std::declval<V>()[0])>> {
    using type = std::remove_reference_t<decltype(std::declval<V>()[0])>;
};
template <typename V>
using Lane = typename LaneOf<V>::type;
template <typename V>
constexpr int laneCount = sizeof(V) / sizeof(Lane<V>);

// The same lanes at any address: aligned as one lane, and allowed to alias anything.
template <typename V, typename = void>
struct UnalignedOf {
    using type = V;
};
template <typename V>
struct UnalignedOf<V, std::enable_if_t<!std::is_arithmetic_v<V>>> {
    typedef Lane<V> type __attribute__((vector_size(sizeof(V)), aligned(alignof(Lane<V>)), may_alias));
};

// Lanes from or to memory at any address (one instruction, where memcpy may take a detour
// through the stack).
template <typename V>
VESMARK_INLINE V load(const void *from) {
    if constexpr (std::is_arithmetic_v<V>) {
        V value;
        std::memcpy(&value, from, sizeof value);
        return value;
    } else {
        return *static_cast<const typename UnalignedOf<V>::type *>(from);
    }
}

template <typename V>
VESMARK_INLINE void store(void *to, const V &value) {
    if constexpr (std::is_arithmetic_v<V>) {
        std::memcpy(to, &value, sizeof value);
    } else {
        *static_cast<typename UnalignedOf<V>::type *>(to) = value;
    }
}

// Every lane set to `value` (copied: a -0.0 stays -0.0): lane 0 of V{value} taken N times,
// which becomes one broadcast instruction (vbroadcastsd or vbroadcastss under AVX2).
//
// GCC 12 gets there only from __builtin_shuffle with its indices written in place, the shuffle
// in the body of broadcast itself: inlined into the kernel, it folds into N copies of the one
// value. Through a further helper that returns the shuffle, the inlined copies are built lane
// by lane (for four doubles converted from a float: the conversion twice, two unpacks and an
// insert); __builtin_shufflevector does the same, and the shuffle of a cleared vector with lane
// 0 set keeps the clearing of the other lanes (a vmovq and a vmovapd before each vbroadcastsd).
// Clang has __builtin_shufflevector only, and makes one broadcast of it.
#if defined(__clang__)
template <typename V, std::size_t... zero>
VESMARK_INLINE V splat(Lane<V> value, std::index_sequence<zero...>) {
    const V first{value};
    return __builtin_shufflevector(first, first, static_cast<int>(zero * 0)...);
}
#endif

template <typename V>
VESMARK_INLINE V broadcast(Lane<V> value) {
    if constexpr (std::is_arithmetic_v<V>) {
        return value;
    } else {
#if defined(__clang__)
        return splat<V>(value, std::make_index_sequence<laneCount<V>>{});
#else
        // Lane indices: signed integers of the lanes' size, the type of a comparison of two V.
        return __builtin_shuffle(V{value}, decltype(V{} < V{}){});
#endif
    }
}

// Lane l of a vector, or the one value.
template <typename V>
VESMARK_INLINE Lane<V> laneOf(const V &value, int l) {
    if constexpr (std::is_arithmetic_v<V>) {
        return (void)l, value;
    } else {
        return value[l];
    }
}

// Sets lane l of a vector, or the one value.
template <typename V>
VESMARK_INLINE void setLane(V &value, int l, Lane<V> lane) {
    if constexpr (std::is_arithmetic_v<V>) {
        (void)l, value = lane;
    } else {
        value[l] = lane;
    }
}

// Lanes converted one by one (rounded as static_cast rounds one value); one value is one lane.
template <typename To, typename From>
VESMARK_INLINE To convert(const From &from) {
    if constexpr (std::is_arithmetic_v<From>) {
        return static_cast<To>(from);
    } else {
        return __builtin_convertvector(from, To);
    }
}

// Four floats or 32-bit integers widened to four doubles, exactly as convert widens them: one
// vcvtps2pd or vcvtdq2pd under AVX2, where GCC before 13 splits the generic conversion into two
// halves joined through the stack. The AVX2 forms are inline but not always-inline, and pass
// their vectors by reference (see fourPairs in applyPhi.cpp); the AVX2 variant inlines them.
#if VESMARK_X86
VESMARK_TARGET_AVX2 inline void widenAvx2(const Vector<float, 4> &from, Vector<double, 4> &to) {
    to = reinterpret_cast<Vector<double, 4>>(_mm256_cvtps_pd(reinterpret_cast<__m128>(from)));
}
VESMARK_TARGET_AVX2 inline void widenAvx2(const Vector<std::int32_t, 4> &from, Vector<double, 4> &to) {
    to = reinterpret_cast<Vector<double, 4>>(_mm256_cvtepi32_pd(reinterpret_cast<__m128i>(from)));
}
#endif

template <typename Isa, typename From>
VESMARK_INLINE Vector<double, laneCount<From>> widen(const From &from) {
    using To = Vector<double, laneCount<From>>;
#if VESMARK_X86
    if constexpr (std::is_same_v<Isa, Avx2> && laneCount<From> == 4) {
        To to;
        widenAvx2(from, to);
        return to;
    }
#endif
    return convert<To>(from);
}

// Lanes rearranged by constant indices. Clang's __builtin_shufflevector does all three below;
// GCC has it from version 12 on only, so GCC takes __builtin_shuffle (whose result has the lane
// count of its operands) and, to halve or join vectors, the vector seen as two integer lanes of
// half its size (32 bytes as two 16-byte integers): GCC makes one 128-bit extract or insert of
// that under AVX2 (a 64-bit move or unpack under the baseline), and keeps whole the shuffles
// that feed a half, where a half built lane by lane has them taken apart into single lanes.

// Lanes of `a`, then of `b`, picked by the constant indices: index i < N takes lane i of a,
// N <= i < 2N lane i - N of b (N lanes in a, b and the result).
template <int... index, typename V>
VESMARK_INLINE V shuffle(const V &a, const V &b) {
    static_assert(sizeof...(index) == laneCount<V>, "one index per lane");
#if defined(__clang__)
    return __builtin_shufflevector(a, b, index...);
#else
    // Lane indices: signed integers of the lanes' size, the type of a comparison of two V.
    using Indices = decltype(V{} < V{});
    return __builtin_shuffle(a, b, Indices{index...});
#endif
}

namespace detail {
// An unsigned integer of `bytes` bytes (4, 8 or 16).
template <std::size_t bytes>
struct UnsignedOf;
template <>
struct UnsignedOf<4> {
    using type = std::uint32_t;
};
template <>
struct UnsignedOf<8> {
    using type = std::uint64_t;
};
template <>
struct UnsignedOf<16> {
    using type = unsigned __int128;
};
// The two halves of a vector V as the two lanes of one vector.
template <typename V>
using HalvesOf = Vector<typename UnsignedOf<sizeof(V) / 2>::type, 2>;
}  // namespace detail

// The vector of half as many lanes as V.
template <typename V>
using HalfOf = Vector<Lane<V>, laneCount<V> / 2>;

#if defined(__clang__)
namespace detail {
template <int h, typename V, std::size_t... lane>
VESMARK_INLINE HalfOf<V> halfLanes(const V &value, std::index_sequence<lane...>) {
    return __builtin_shufflevector(value, value, (h * static_cast<int>(sizeof...(lane)) + static_cast<int>(lane))...);
}
template <typename H, std::size_t... lane>
VESMARK_INLINE Vector<Lane<H>, 2 * laneCount<H>> joinLanes(const H &low, const H &high, std::index_sequence<lane...>) {
    return __builtin_shufflevector(low, high, static_cast<int>(lane)...);
}
}  // namespace detail
#endif

// Lanes hN/2 to hN/2 + N/2 - 1 of the N lanes of `value` (h = 0: the lower half, 1: the upper).
template <int h, typename V>
VESMARK_INLINE HalfOf<V> half(const V &value) {
    static_assert(h == 0 || h == 1, "a vector has two halves");
#if defined(__clang__)
    return detail::halfLanes<h>(value, std::make_index_sequence<laneCount<V> / 2>{});
#else
    return (HalfOf<V>)(((detail::HalvesOf<V>)value)[h]);
#endif
}

// The lanes of `low`, then those of `high`.
template <typename H>
VESMARK_INLINE Vector<Lane<H>, 2 * laneCount<H>> join(const H &low, const H &high) {
#if defined(__clang__)
    return detail::joinLanes(low, high, std::make_index_sequence<2 * laneCount<H>>{});
#else
    using Joined = Vector<Lane<H>, 2 * laneCount<H>>;
    using Part = typename detail::UnsignedOf<sizeof(H)>::type;
    return (Joined)(detail::HalvesOf<Joined>{(Part)low, (Part)high});
#endif
}

}  // namespace simd

// ---- 4. dispatch ---------------------------------------------------------------------------

namespace kernel {

template <typename Kernel, typename... Args>
auto baselineVariant(Args &&...args) {
    return Kernel::template run<simd::Baseline>(std::forward<Args>(args)...);
}

template <typename Kernel, typename... Args>
VESMARK_TARGET_AVX2 auto avx2Variant(Args &&...args) {
    return Kernel::template run<simd::Avx2>(std::forward<Args>(args)...);
}

// Kernel::run<Isa>(args...) for the instruction set the processor supports.
template <typename Kernel, typename... Args>
auto dispatch(Args &&...args) {
    if (cpu::hasAvx2()) return avx2Variant<Kernel>(std::forward<Args>(args)...);
    return baselineVariant<Kernel>(std::forward<Args>(args)...);
}

}  // namespace kernel

// ---- 5. threads ----------------------------------------------------------------------------

namespace threads {

namespace detail {
inline bool forkedChild = false;
inline void markForkedChild() { forkedChild = true; }
// Registered when the library is loaded: every later fork() marks the child.
inline const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;
}  // namespace detail

// True in a process forked after the library was loaded.
inline bool inForkedChild() { return detail::forkedChild; }

// The thread count of a parallel region; see 5. above.
inline int count(long long requested = 0) {
    if (inForkedChild()) return 1;
    const int standard = omp_get_max_threads();
    if (requested <= 0) return standard;
    const int available = omp_get_num_procs() > standard ? omp_get_num_procs() : standard;
    return requested < available ? static_cast<int>(requested) : available;
}

// Starting a team and handing out its work costs a few tens of microseconds; a thread needs
// about a million operations (a fraction of a millisecond) to repay it.
constexpr double minimumWork = 1e6;

// One thread for a call of fewer operations than minimumWork, else count().
inline int forWork(double operations) { return operations < minimumWork ? 1 : count(); }

// Thread t's contiguous share [n t / threads, n (t + 1) / threads) of n items, without
// overflow for any n.
struct Block {
    std::size_t begin, end;
};

inline std::size_t blockStart(std::size_t n, std::size_t t, std::size_t threads) {
    const std::size_t quotient = n / threads, remainder = n % threads;
    return quotient * t + remainder * t / threads;
}

inline Block block(std::size_t n, std::size_t t, std::size_t threads) {
    return {blockStart(n, t, threads), blockStart(n, t + 1, threads)};
}

// body(thread, threads) on every thread of a team of (at most) `threads` threads.
template <typename Body>
void parallel(int threads, Body body) {
#pragma omp parallel num_threads(threads > 0 ? threads : 1)
    body(static_cast<std::size_t>(omp_get_thread_num()), static_cast<std::size_t>(omp_get_num_threads()));
}

}  // namespace threads
