// Sampled runs: the integrators' blocks with sinks that keep only the chosen values.

#include "engine/engine.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adult/block.hpp"
#include "child/block.hpp"
#include "qel/checks.hpp"

namespace qel::engine {
namespace {

// Keeps the chosen points of a range of adults. Points arrive block by block, each
// block's in order from point 0, so one cursor into the increasing columns suffices.
class AdultKeep final : public adult_block::Sink {
public:
    explicit AdultKeep(const AdultSample& out) : out_(out) {}

    void put(std::size_t i0, std::size_t nb, std::size_t c0, std::size_t count,
             const adult_block::History& h) override {
        if (c0 == 0) next_ = 0;
        const std::size_t m = out_.n_columns;
        for (; next_ < m && out_.columns[next_] < c0 + count; ++next_) {
            const std::size_t slot = out_.columns[next_] - c0;
            const std::size_t o = i0 * m + next_;
            for (std::size_t k = 0; k < 10; ++k) {
                double* to = out_.series[k];
                if (to == nullptr) continue;
                const double* from = h.series[k][slot];
                for (std::size_t b = 0; b < nb; ++b) to[o + b * m] = from[b];
            }
            if (out_.bmi_category != nullptr)
                for (std::size_t b = 0; b < nb; ++b)
                    out_.bmi_category[o + b * m] = h.category[slot][b];
        }
    }

private:
    const AdultSample& out_;
    std::size_t next_ = 0;
};

// Lets the step write each point of a range of children to a block-sized buffer, and
// copies the chosen ones out.
class ChildKeep final : public child_block::Sink {
public:
    explicit ChildKeep(const ChildSample& out) : out_(out) {}

    child_block::BlockOutput at(std::size_t, std::size_t, std::size_t) override {
        return {{point_[0], point_[1], point_[2], point_[3]}, 1};
    }

    void written(std::size_t i0, std::size_t nb, std::size_t column) override {
        if (column == 0) next_ = 0;
        const std::size_t m = out_.n_columns;
        if (next_ == m || out_.columns[next_] != column) return;
        const std::size_t o = i0 * m + next_;
        for (std::size_t k = 0; k < 4; ++k) {
            double* to = out_.series[k];
            if (to == nullptr) continue;
            for (std::size_t b = 0; b < nb; ++b) to[o + b * m] = point_[k][b];
        }
        ++next_;
    }

private:
    const ChildSample& out_;
    std::size_t next_ = 0;
    double point_[4][child_block::block_size];
};

// Splits individuals 0 .. n - 1 into at most `threads` ranges of whole blocks and calls
// work(first, last) for each, one range on the calling thread. Where no further thread
// can be had, the calling thread runs the ranges left over. `work` must not throw.
template <class Work>
void split(std::size_t n, std::size_t block, unsigned threads, const Work& work) {
    const std::size_t blocks = (n + block - 1) / block;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, blocks));
    auto first = [&](std::size_t p) { return std::min(n, blocks * p / parts * block); };
    std::vector<std::thread> pool;
    std::size_t started = 1;
    try {
        pool.reserve(parts - 1);
        for (; started < parts; ++started)
            pool.emplace_back(work, first(started), first(started + 1));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(first(0), first(1));
    for (std::size_t p = started; p < parts; ++p) work(first(p), first(p + 1));
    for (std::thread& t : pool) t.join();
}

}  // namespace

void check_columns(const std::uint64_t* columns, std::size_t n_columns, std::int32_t S) {
    const auto points = static_cast<std::uint64_t>(S) + 1;
    for (std::size_t j = 0; j < n_columns; ++j) {
        if (columns[j] >= points)
            checks::fail("columns must be time-point indices below " + std::to_string(points) +
                         ", got " + std::to_string(columns[j]) + " at position " +
                         std::to_string(j));
        if (j > 0 && columns[j] <= columns[j - 1])
            checks::fail("columns must increase strictly, got " + std::to_string(columns[j]) +
                         " after " + std::to_string(columns[j - 1]) + " at position " +
                         std::to_string(j));
    }
}

void run_adult(const Adult& model, std::int32_t S, const AdultSample& out, unsigned threads) {
    std::vector<double> time(static_cast<std::size_t>(S) + 1);
    const std::vector<adult_block::StepRows> rows = adult_block::prepare(model, S, time.data());
    for (std::size_t j = 0; j < out.n_columns; ++j) out.time[j] = time[out.columns[j]];
    split(model.body_weight.size(), adult_block::block_size, threads,
          [&](std::size_t first, std::size_t last) {
              AdultKeep sink(out);
              adult_block::run(model, rows.data(), S, first, last, sink);
          });
}

void run_child(const Child& model, std::int32_t S, const ChildSample& out, unsigned threads) {
    std::vector<double> time(static_cast<std::size_t>(S) + 1);
    const std::vector<child_block::StepRows> rows = child_block::prepare(model, S, time.data());
    for (std::size_t j = 0; j < out.n_columns; ++j) out.time[j] = time[out.columns[j]];
    split(model.n_individuals, child_block::block_size, threads,
          [&](std::size_t first, std::size_t last) {
              ChildKeep sink(out);
              child_block::run(model, rows.data(), S, first, last, sink);
          });
}

void run_child_steps(Child model, std::int32_t S, const MatrixView& step, const ChildSample& out,
                     unsigned threads) {
    std::vector<double> time(static_cast<std::size_t>(S) + 1);
    std::vector<child_block::StepRows> rows = child_block::prepare(model, S, time.data());
    for (std::size_t j = 0; j < out.n_columns; ++j) out.time[j] = time[out.columns[j]];
    // The rows the stages eat: each row they read plus their step's own intake. The
    // stages of a step that read the same row share the sum.
    const std::size_t n = model.n_individuals;
    std::size_t count = 0;
    for (const child_block::StepRows& r : rows)
        count += 1 + (r.row[1] != r.row[0]) + (r.row[2] != r.row[0] && r.row[2] != r.row[1]);
    std::vector<double> eaten(count * n);
    const MatrixView& read = model.ei;
    std::size_t next = 0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const child_block::StepRows from = rows[j];
        for (std::size_t k = 0; k < 3; ++k) {
            std::size_t same = 0;
            while (same < k && from.row[same] != from.row[k]) ++same;
            if (same < k) {
                rows[j].row[k] = rows[j].row[same];
                continue;
            }
            double* to = eaten.data() + next * n;
            for (std::size_t i = 0; i < n; ++i)
                to[i] = MatrixView::load(from.row[k] + static_cast<std::int64_t>(i) * read.col_stride) +
                        step(j, i);
            rows[j].row[k] = reinterpret_cast<const char*>(to);
            ++next;
        }
    }
    model.ei = {reinterpret_cast<const char*>(eaten.data()), count, n,
                static_cast<std::int64_t>(n * sizeof(double)),
                static_cast<std::int64_t>(sizeof(double))};
    split(n, child_block::block_size, threads, [&](std::size_t first, std::size_t last) {
        ChildKeep sink(out);
        child_block::run(model, rows.data(), S, first, last, sink);
    });
}

void maintain_child(const Child& model, std::int32_t S, const MatrixView& target,
                    double* intake, unsigned threads) {
    split(model.n_individuals, child_block::block_size, threads,
          [&](std::size_t first, std::size_t last) {
              child_block::maintain(model, S, target, first, last, intake);
          });
}

}  // namespace qel::engine
