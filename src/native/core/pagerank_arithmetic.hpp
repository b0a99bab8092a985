// The per-slot arithmetic of the PageRank iteration, shared by the one-call
// kernel (compute_pagerank) and the prepared engine. Both must produce the same
// bits, so every operation, its operands and their grouping live here once.
// The build disables FMA contraction; nothing here may be reassociated.
#ifndef NORVANE_PAGERANK_ARITHMETIC_HPP
#define NORVANE_PAGERANK_ARITHMETIC_HPP

#include <cmath>
#include <cstdint>

namespace norvane {

// One more out-edge weight into a slot's out-weight sum. The sum starts from
// 0.0 and takes the out-list in order.
inline double add_out_weight(double out_sum, double weight) {
    return out_sum + weight;
}

// A slot whose out-weights sum to less than 0.0 is refused; a NaN sum compares
// false and passes.
inline bool out_weight_negative(double out_sum) {
    return out_sum < 0.0;
}

// A live slot whose out-weights sum to exactly 0.0 is dangling (NaN is not).
inline bool out_weight_dangling(double out_sum) {
    return out_sum == 0.0;
}

// An in-link's share of its source's out-weight. A dangling source's score
// leaves through the dangling weights, so its edges carry nothing.
inline double weight_share(double weight, double source_out_sum) {
    return source_out_sum == 0.0 ? 0.0 : weight / source_out_sum;
}

// One more in-link into a row sum; a row starts from 0.0 and takes its entries
// in in-list order.
inline double add_row_term(double row_sum, double source_score, double share) {
    return row_sum + source_score * share;
}

// One more term of a sum over slots in ascending order (dangling mass, change).
inline double add_slot_term(double sum, double value) {
    return sum + value;
}

inline double change_term(double new_score, double old_score) {
    return std::fabs(new_score - old_score);
}

// The constants of one iteration: formed once, not per slot.
struct IterationShares {
    double alpha;
    double teleport_share;  // 1 - alpha
    double dangling_share;  // dangling mass * alpha
};

inline IterationShares iteration_shares(double alpha, double dangling_sum) {
    return IterationShares{alpha, 1.0 - alpha, dangling_sum * alpha};
}

// A live slot's new score from its row sum. The new vector's zero fill comes
// first: 0.0 + x turns a -0.0 product into +0.0.
inline double update_slot(const IterationShares& shares, double row_sum, double personalization,
                          double dangling_weight) {
    double t = 0.0 + shares.dangling_share * dangling_weight;
    t = shares.teleport_share * personalization + t;
    return row_sum * shares.alpha + t;
}

// The stopping rule: the summed change is strictly below node_count * tol. A
// NaN change never converges.
inline double convergence_threshold(int64_t node_count, double tol) {
    return static_cast<double>(node_count) * tol;
}

inline bool converged(double threshold, double change) {
    return threshold > change;
}

}  // namespace norvane

#endif  // NORVANE_PAGERANK_ARITHMETIC_HPP
