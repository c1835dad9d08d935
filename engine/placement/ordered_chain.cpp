#include "ordered_chain.h"

#include <algorithm>

namespace ori {

std::vector<Link> longest_ordered_chain(const std::vector<Link>& found) {
    // tails[k] ends the best chain of k + 1 links found so far, with the lowest TARGET address.
    std::vector<std::size_t> tails, before(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto it = std::lower_bound(tails.begin(), tails.end(), found[i].tgt,
                                         [&](std::size_t j, std::uint64_t t) { return found[j].tgt < t; });
        before[i] = it == tails.begin() ? found.size() : *(it - 1);
        if (it == tails.end()) {
            tails.push_back(i);
        } else {
            *it = i;
        }
    }
    std::vector<Link> chain(tails.size());
    for (std::size_t k = tails.size(), i = tails.empty() ? 0 : tails.back(); k-- > 0; i = before[i]) chain[k] = found[i];
    return chain;
}

}  // namespace ori
