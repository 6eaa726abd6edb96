// Shrinking a failing sequence of steps to a short one that still fails:
// chunks of steps are removed, from half the sequence down to single steps,
// and each candidate is replayed from scratch; a candidate is kept when it
// still fails. Steps marked fixed (a set-up the rest depends on) stay.
//
// The replay decides what "still fails" means; it may also reject a
// candidate as outside what the test can judge (it then counts as passing),
// so the shrinking never drifts from a fault into a sequence the model does
// not cover.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace xptest {

template <class Step>
std::vector<Step> shrink(std::vector<Step> seq, const std::function<bool(const std::vector<Step>&)>& still_fails,
                         const std::function<bool(const Step&)>& fixed = nullptr, int max_replays = 4000)
{
    int replays = 0;
    for (size_t chunk = seq.size() / 2; chunk >= 1 && replays < max_replays;) {
        bool removed = false;
        // From the end: later steps are more often the ones a failure does
        // not need, and removing them first keeps the replays short.
        for (size_t end = seq.size(); end >= chunk && replays < max_replays;) {
            size_t begin = end - chunk;
            bool movable = true;
            if (fixed)
                for (size_t i = begin; i < end && movable; i++)
                    movable = !fixed(seq[i]);
            if (movable) {
                std::vector<Step> candidate(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(begin));
                candidate.insert(candidate.end(), seq.begin() + static_cast<std::ptrdiff_t>(end), seq.end());
                replays++;
                if (still_fails(candidate)) {
                    seq = std::move(candidate);
                    removed = true;
                    end = begin <= seq.size() ? begin : seq.size();
                    continue;
                }
            }
            if (end == chunk)
                break;
            end--;
        }
        if (!removed)
            chunk /= 2;
        else if (chunk > seq.size() / 2)
            chunk = seq.size() / 2 ? seq.size() / 2 : 1;
        if (seq.empty())
            break;
    }
    return seq;
}

}  // namespace xptest
