#include "correlationFunction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>


float latticeDistance(std::uint64_t squaredLength) {
    return static_cast<float>(std::pow(static_cast<double>(squaredLength), 0.5));
}

namespace {

// Distinct distances, ascending, of the offsets 0 <= a <= az, 0 <= b <= ay, 0 <= c <= ax
// with a² + b² + c² <= limit.
std::vector<float> distinctDistances(std::uint64_t az, std::uint64_t ay, std::uint64_t ax, std::uint64_t limit) {
    // Mark the squared lengths in a bitmap unless it would dwarf the offsets themselves (thin
    // volumes reach long distances with few offsets).
    const std::uint64_t offsets = (az + 1) * (ay + 1) * (ax + 1);
    const bool bitmap = limit < std::max<std::uint64_t>(std::uint64_t(1) << 24, 8 * offsets);
    std::vector<char> present(bitmap ? limit + 1 : 0, 0);
    std::vector<std::uint64_t> squares;
    for (std::uint64_t a = 0; a <= az && a * a <= limit; ++a) {
        for (std::uint64_t b = 0; b <= ay && a * a + b * b <= limit; ++b) {
            for (std::uint64_t c = 0; c <= ax; ++c) {
                const std::uint64_t s = a * a + b * b + c * c;
                if (s > limit) break;
                if (bitmap) {
                    present[s] = 1;
                } else {
                    squares.push_back(s);
                }
            }
        }
    }
    if (bitmap) {
        for (std::uint64_t s = 0; s <= limit; ++s)
            if (present[s]) squares.push_back(s);
    } else {
        std::sort(squares.begin(), squares.end());
        squares.erase(std::unique(squares.begin(), squares.end()), squares.end());
    }
    std::vector<float> distances(squares.size());
    std::transform(squares.begin(), squares.end(), distances.begin(), latticeDistance);
    std::sort(distances.begin(), distances.end());
    distances.erase(std::unique(distances.begin(), distances.end()), distances.end());
    return distances;
}

}  // namespace

// The list of a radius t holds the distances d <= t of the offsets inside the volume: an
// offset with a component above t is longer than t, so clipping the half-extents to t
// removes nothing more. One enumeration up to a reach therefore answers every t up to it,
// instead of one enumeration per t.
bool correlationRadius(std::size_t nz, std::size_t ny, std::size_t nx, std::uint64_t rows,
                       CorrelationRadius &radius) {
    const std::uint64_t first = static_cast<std::uint64_t>(std::pow(static_cast<double>(rows), 0.5)) + 1;
    const std::uint64_t az = nz - 1, ay = ny - 1, ax = nx - 1;
    const std::uint64_t farthest = az * az + ay * ay + ax * ax;
    // About 5/6 of the integers up to t² are sums of three squares: start near the answer.
    std::uint64_t reach = std::max<std::uint64_t>(first, static_cast<std::uint64_t>(std::sqrt(1.25 * rows)) + 2);
    for (;;) {
        const std::uint64_t limit = std::min((reach + 1) * (reach + 1) - 1, farthest);
        std::vector<float> found =
            distinctDistances(std::min(az, reach), std::min(ay, reach), std::min(ax, reach), limit);
        for (std::uint64_t t = first; t <= reach; ++t) {
            const auto end = std::upper_bound(found.begin(), found.end(), static_cast<float>(t));
            const std::uint64_t count = static_cast<std::uint64_t>(end - found.begin());
            if (count > rows) {
                found.erase(end, found.end());
                radius.t = t;
                radius.rz = std::min<std::uint64_t>(az, t);
                radius.ry = std::min<std::uint64_t>(ay, t);
                radius.rx = std::min<std::uint64_t>(ax, t);
                radius.distances = std::move(found);
                return true;
            }
        }
        if (limit == farthest && found.size() <= rows) {
            radius.distances = std::move(found);
            return false;
        }
        reach *= 2;
    }
}

namespace {

using Floats8 = simd::Vector<float, 8>;
using Bits8 = simd::Vector<std::uint32_t, 8>;
using Floats4 = simd::Vector<float, 4>;
using Doubles4 = simd::Vector<double, 4>;

constexpr int lanes = 4;   // classes summed side by side
constexpr int chunk = 8;   // reference voxels whose products are formed together

// Flat offsets of each class below `rows`, in (dz, dy, dx) order.
std::vector<std::vector<std::int64_t>> classOffsets(std::size_t ny, std::size_t nx, const CorrelationRadius &r,
                                                    std::size_t rows) {
    const float reach = static_cast<float>(std::max({r.rz, r.ry, r.rx}));
    const std::vector<float> &list = r.distances;
    auto classOf = [&](std::uint64_t s) -> std::int64_t {
        const float d = latticeDistance(s);
        if (!(d <= reach)) return -1;
        const std::size_t e = static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), d) - list.begin());
        return e < rows ? static_cast<std::int64_t>(e) : -1;
    };
    const std::uint64_t farthest = r.rz * r.rz + r.ry * r.ry + r.rx * r.rx;
    std::vector<std::int64_t> cache;
    if (farthest < (std::uint64_t(1) << 24)) {
        cache.resize(farthest + 1);
        for (std::uint64_t s = 0; s <= farthest; ++s) cache[s] = classOf(s);
    }
    std::vector<std::vector<std::int64_t>> offsets(rows);
    const std::int64_t rz = r.rz, ry = r.ry, rx = r.rx, sy = ny, sx = nx;
    for (std::int64_t dz = -rz; dz <= rz; ++dz) {
        for (std::int64_t dy = -ry; dy <= ry; ++dy) {
            for (std::int64_t dx = -rx; dx <= rx; ++dx) {
                const std::uint64_t s = dz * dz + dy * dy + dx * dx;
                const std::int64_t e = cache.empty() ? classOf(s) : cache[s];
                if (e >= 0) offsets[e].push_back((dz * sy + dy) * sx + dx);
            }
        }
    }
    return offsets;
}

// Offset k of the four classes of a group; a lane past its class's last offset reads the
// reference voxel itself and masks the product to +0.0, which leaves its sum unchanged (a
// sum that starts at +0.0 never becomes -0.0).
struct Step {
    std::int64_t delta[lanes];
    std::uint32_t mask[lanes];
};

struct Group {
    std::int64_t classes[lanes];  // -1: unused lane
    std::size_t first, length;    // its steps
};

// Consecutive groups whose products are formed and summed together; blocks keep the
// product buffer of a thread within the second-level cache however many classes it has.
struct Block {
    std::size_t firstGroup, endGroup, firstStep, endStep;
};

constexpr std::size_t blockSteps = 1024;

struct ThreadPlan {
    std::vector<Group> groups;
    std::vector<Step> steps;
    std::vector<Block> blocks;
    std::size_t widestBlock = 0;
};

// Classes sorted by their number of offsets and packed four by four, so that little padding
// is needed. Each class is one sequential chain of additions, so the longest group bounds a
// thread's time whatever else it holds: groups go, longest first, to the thread with the
// fewest steps so far.
std::vector<ThreadPlan> threadPlans(const std::vector<std::vector<std::int64_t>> &offsets, int threads) {
    std::vector<std::size_t> order(offsets.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return offsets[a].size() > offsets[b].size(); });
    std::vector<Group> groups;
    for (std::size_t first = 0; first < order.size(); first += lanes) {
        Group group{{-1, -1, -1, -1}, 0, 0};
        for (int j = 0; j < lanes && first + j < order.size(); ++j) {
            group.classes[j] = static_cast<std::int64_t>(order[first + j]);
            group.length = std::max(group.length, offsets[order[first + j]].size());
        }
        groups.push_back(group);
    }
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(threads, groups.size()));
    std::vector<ThreadPlan> plans(count);
    for (Group group : groups) {
        ThreadPlan &plan = *std::min_element(plans.begin(), plans.end(), [](const ThreadPlan &a, const ThreadPlan &b) {
            return a.steps.size() < b.steps.size();
        });
        group.first = plan.steps.size();
        for (std::size_t k = 0; k < group.length; ++k) {
            Step step{};
            for (int j = 0; j < lanes; ++j) {
                if (group.classes[j] < 0) continue;
                const std::vector<std::int64_t> &list = offsets[group.classes[j]];
                if (k < list.size()) step.delta[j] = list[k], step.mask[j] = 0xFFFFFFFFu;
            }
            plan.steps.push_back(step);
        }
        plan.groups.push_back(group);
    }
    for (ThreadPlan &plan : plans) {
        for (std::size_t k = 0; k < plan.groups.size(); ++k) {
            const Group &group = plan.groups[k];
            if (plan.blocks.empty() || group.first + group.length - plan.blocks.back().firstStep > blockSteps)
                plan.blocks.push_back({k, k, group.first, group.first});
            plan.blocks.back().endGroup = k + 1;
            plan.blocks.back().endStep = group.first + group.length;
        }
        for (const Block &block : plan.blocks)
            plan.widestBlock = std::max(plan.widestBlock, block.endStep - block.firstStep);
    }
    return plans;
}

struct ReferenceGrid {
    const float *volume;
    std::int64_t ny, nx;
    std::int64_t zFirst, zEnd, yFirst, yEnd, xFirst, xEnd, step;
};

// Products of `valid` reference voxels x0, x0 + step, ... with their neighbours at every
// step of the block, stored transposed: products[i * stride + s] holds the four lanes of
// the block's step s for reference voxel i. Missing voxels of a short chunk repeat voxel 0
// (read but never summed).
template <bool Contiguous>
VESMARK_INLINE void formProducts(const ReferenceGrid &grid, std::int64_t rowStart, std::int64_t x0, int valid,
                                 const ThreadPlan &plan, const Block &block, Floats4 *products) {
    const float *v = grid.volume;
    std::int64_t at[chunk];
    for (int i = 0; i < chunk; ++i) at[i] = rowStart + x0 + (i < valid ? i : 0) * grid.step;
    Floats8 centre;
    if (Contiguous) {
        std::memcpy(&centre, v + at[0], sizeof centre);
    } else {
        for (int i = 0; i < chunk; ++i) centre[i] = v[at[i]];
    }
    const std::size_t stride = block.endStep - block.firstStep;
    for (std::size_t s = 0; s < stride; ++s) {
        const Step &step = plan.steps[block.firstStep + s];
        Floats8 lane[lanes];
        for (int j = 0; j < lanes; ++j) {
            Floats8 neighbour;
            if (Contiguous) {
                std::memcpy(&neighbour, v + at[0] + step.delta[j], sizeof neighbour);
            } else {
                for (int i = 0; i < chunk; ++i) neighbour[i] = v[at[i] + step.delta[j]];
            }
            lane[j] = (Floats8)((Bits8)(neighbour * centre) & step.mask[j]);
        }
        const Floats8 t0 = simd::shuffle<0, 8, 1, 9, 4, 12, 5, 13>(lane[0], lane[1]);
        const Floats8 t1 = simd::shuffle<2, 10, 3, 11, 6, 14, 7, 15>(lane[0], lane[1]);
        const Floats8 t2 = simd::shuffle<0, 8, 1, 9, 4, 12, 5, 13>(lane[2], lane[3]);
        const Floats8 t3 = simd::shuffle<2, 10, 3, 11, 6, 14, 7, 15>(lane[2], lane[3]);
        const Floats8 u0 = simd::shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t0, t2);   // voxels 0 and 4
        const Floats8 u1 = simd::shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t0, t2);  // voxels 1 and 5
        const Floats8 u2 = simd::shuffle<0, 1, 8, 9, 4, 5, 12, 13>(t1, t3);   // voxels 2 and 6
        const Floats8 u3 = simd::shuffle<2, 3, 10, 11, 6, 7, 14, 15>(t1, t3);  // voxels 3 and 7
        Floats4 *out = products + s;
        out[0 * stride] = simd::half<0>(u0);
        out[1 * stride] = simd::half<0>(u1);
        out[2 * stride] = simd::half<0>(u2);
        out[3 * stride] = simd::half<0>(u3);
        out[4 * stride] = simd::half<1>(u0);
        out[5 * stride] = simd::half<1>(u1);
        out[6 * stride] = simd::half<1>(u2);
        out[7 * stride] = simd::half<1>(u3);
    }
}

// Adds the products in the order (reference voxel, offset) to the four sums of each group of
// the block. Groups are independent chains, which the processor overlaps.
VESMARK_INLINE void addProducts(const ThreadPlan &plan, const Block &block, const Floats4 *products, int valid,
                                double *sums) {
    const std::size_t stride = block.endStep - block.firstStep;
    for (int i = 0; i < valid; ++i) {
        const Floats4 *row = products + i * stride;
        for (std::size_t k = block.firstGroup; k < block.endGroup; ++k) {
            const Group &group = plan.groups[k];
            const std::size_t first = group.first - block.firstStep;
            Doubles4 sum = simd::load<Doubles4>(sums + lanes * k);
            for (std::size_t s = first; s < first + group.length; ++s) sum += simd::convert<Doubles4>(row[s]);
            simd::store(sums + lanes * k, sum);
        }
    }
}

// Every reference voxel of the grid, eight of a row at a time, meets every block of steps.
struct Accumulate {
    template <typename Isa>
    static VESMARK_INLINE void run(const ReferenceGrid &grid, const ThreadPlan &plan, double *sums,
                                   Floats4 *products) {
        for (std::int64_t z = grid.zFirst; z < grid.zEnd; z += grid.step) {
            for (std::int64_t y = grid.yFirst; y < grid.yEnd; y += grid.step) {
                const std::int64_t rowStart = (z * grid.ny + y) * grid.nx;
                for (std::int64_t x0 = grid.xFirst; x0 < grid.xEnd; x0 += chunk * grid.step) {
                    const std::int64_t left = (grid.xEnd - x0 + grid.step - 1) / grid.step;
                    const int valid = static_cast<int>(std::min<std::int64_t>(chunk, left));
                    for (const Block &block : plan.blocks) {
                        if (valid == chunk && grid.step == 1) {
                            formProducts<true>(grid, rowStart, x0, valid, plan, block, products);
                        } else {
                            formProducts<false>(grid, rowStart, x0, valid, plan, block, products);
                        }
                        addProducts(plan, block, products, valid, sums);
                    }
                }
            }
        }
    }
};

// Working storage of one thread: the sums of its groups, lane by lane, and its products.
// Each array ends with a cache line that nobody writes, so that no line holds data that two
// threads write (the sums are written for every reference voxel).
constexpr std::size_t cacheLine = 64;

struct ThreadStorage {
    std::vector<double> sums;
    std::vector<Floats4> products;
};

void accumulate(const ReferenceGrid &grid, const ThreadPlan &plan, ThreadStorage &storage) {
    kernel::dispatch<Accumulate>(grid, plan, storage.sums.data(), storage.products.data());
}

// Each thread sums its own classes over every reference voxel: every class is one chain of
// additions in the stated order, so the result does not depend on the thread count.
void shareClasses(const ReferenceGrid &grid, const std::vector<ThreadPlan> &plans, std::vector<double> &sums) {
    std::vector<ThreadStorage> storage(plans.size());
    for (std::size_t t = 0; t < plans.size(); ++t) {
        storage[t].sums.assign(lanes * plans[t].groups.size() + cacheLine / sizeof(double), 0.0);
        storage[t].products.resize(chunk * plans[t].widestBlock + cacheLine / sizeof(Floats4));
    }
    threads::parallel(static_cast<int>(plans.size()), [&](std::size_t t, std::size_t) {
        accumulate(grid, plans[t], storage[t]);
    });
    for (std::size_t t = 0; t < plans.size(); ++t) {
        for (std::size_t k = 0; k < plans[t].groups.size(); ++k) {
            for (int j = 0; j < lanes; ++j) {
                const std::int64_t e = plans[t].groups[k].classes[j];
                if (e >= 0) sums[e] = storage[t].sums[lanes * k + j];
            }
        }
    }
}

// When one class would hold most of the work, threads share the reference planes instead:
// thread t sums the classes over its contiguous block of planes, and the partial sums are
// added in thread order. The result is fixed for a given thread count, and with one thread it
// is the stated order.
void sharePlanes(const ReferenceGrid &grid, const ThreadPlan &plan, int count, std::vector<double> &sums) {
    const std::int64_t planes = (grid.zEnd - grid.zFirst + grid.step - 1) / grid.step;
    std::vector<ThreadStorage> storage(static_cast<std::size_t>(count));
    for (ThreadStorage &own : storage) {
        own.sums.assign(lanes * plan.groups.size() + cacheLine / sizeof(double), 0.0);
        own.products.resize(chunk * plan.widestBlock + cacheLine / sizeof(Floats4));
    }
    threads::parallel(count, [&](std::size_t t, std::size_t) {
        const threads::Block own = threads::block(static_cast<std::size_t>(planes), t, static_cast<std::size_t>(count));
        ReferenceGrid block = grid;
        block.zFirst = grid.zFirst + static_cast<std::int64_t>(own.begin) * grid.step;
        block.zEnd = grid.zFirst + static_cast<std::int64_t>(own.end) * grid.step;
        accumulate(block, plan, storage[t]);
    });
    for (std::size_t k = 0; k < plan.groups.size(); ++k) {
        for (int j = 0; j < lanes; ++j) {
            const std::int64_t e = plan.groups[k].classes[j];
            if (e < 0) continue;
            double total = storage[0].sums[lanes * k + j];
            for (int t = 1; t < count; ++t) total += storage[static_cast<std::size_t>(t)].sums[lanes * k + j];
            sums[e] = total;
        }
    }
}

// Reference coordinates first, first + step, ... below n - r.
std::uint64_t referenceCount(std::uint64_t n, std::uint64_t r, std::uint64_t step) {
    return 2 * r < n ? (n - 2 * r + step - 1) / step : 0;
}

}  // namespace

CorrelationOutcome computeCorrelationFunction(const float *volume, const kernel::Extents &extents, std::size_t rows,
                                              std::uint64_t step, unsigned requestedThreads, double *correlation) {
    const std::size_t nz = extents.nz, ny = extents.ny, nx = extents.nx;
    CorrelationRadius radius;
    if (!correlationRadius(nz, ny, nx, rows, radius)) return {CorrelationOutcome::tooFewDistances, radius.distances.size()};
    if (radius.distances.size() > correlationMaxDistances) {
        return {CorrelationOutcome::tooManyDistances, radius.distances.size()};
    }
    if (rows == 0) return {CorrelationOutcome::done, radius.distances.size()};
    const auto offsets = classOffsets(ny, nx, radius, rows);
    const std::uint64_t references = referenceCount(nz, radius.rz, step) * referenceCount(ny, radius.ry, step) *
                                     referenceCount(nx, radius.rx, step);
    std::vector<double> sums(rows, 0.0);
    if (references > 0) {
        const int requested = threads::count(requestedThreads);
        std::vector<ThreadPlan> plans = threadPlans(offsets, requested);
        // Sharing the classes keeps the result independent of the thread count, but a long class
        // is one chain that no thread can share: then the threads share the reference planes.
        const auto balanced = [](const std::vector<ThreadPlan> &candidates, std::size_t slack) {
            std::size_t total = 0, longest = 0;
            for (const ThreadPlan &plan : candidates) total += plan.steps.size(), longest = std::max(longest, plan.steps.size());
            return 20 * longest * candidates.size() <= slack * total;
        };
        const auto planes = static_cast<std::int64_t>(referenceCount(nz, radius.rz, step));
        const bool sharePlanesInstead = plans.size() > 1 && planes > 1 && !balanced(plans, 23);
        // A thread that would leave another with most of the steps only adds its start-up.
        while (!sharePlanesInstead && plans.size() > 1 && !balanced(plans, 15 * plans.size())) {
            plans = threadPlans(offsets, static_cast<int>(plans.size()) - 1);
        }
        const ReferenceGrid grid{volume,
                                 static_cast<std::int64_t>(ny),
                                 static_cast<std::int64_t>(nx),
                                 static_cast<std::int64_t>(radius.rz),
                                 static_cast<std::int64_t>(nz - radius.rz),
                                 static_cast<std::int64_t>(radius.ry),
                                 static_cast<std::int64_t>(ny - radius.ry),
                                 static_cast<std::int64_t>(radius.rx),
                                 static_cast<std::int64_t>(nx - radius.rx),
                                 static_cast<std::int64_t>(step)};
        if (sharePlanesInstead) {
            sharePlanes(grid, threadPlans(offsets, 1).front(), static_cast<int>(std::min<std::int64_t>(requested, planes)),
                        sums);
        } else {
            shareClasses(grid, plans, sums);
        }
    }
    // Every reference voxel meets every offset of a class: its count is a 64-bit product,
    // rounded to single precision before the division.
    for (std::size_t j = 0; j < rows; ++j) {
        const std::uint64_t pairs = references * offsets[j].size();
        correlation[2 * j] = static_cast<double>(radius.distances[j]);
        correlation[2 * j + 1] = sums[j] / static_cast<double>(static_cast<float>(pairs));
    }
    return {CorrelationOutcome::done, radius.distances.size()};
}
