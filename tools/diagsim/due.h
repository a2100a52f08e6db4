// Items that wait for a time: responses after their delay, AT reply parts.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

// Hands the items of `list` that are due by `now` to `take`, in order, and
// removes them.
template <typename T, typename Take>
void take_due(std::vector<T> &list, uint64_t now, Take take)
{
    auto split = std::stable_partition(list.begin(), list.end(),
                                       [now](const T &t) { return t.due_ms <= now; });
    for (auto it = list.begin(); it != split; ++it)
        take(*it);
    list.erase(list.begin(), split);
}

// Milliseconds from `now` until the first item is due, at most `limit`.
template <typename T>
uint64_t wait_due(const std::vector<T> &list, uint64_t now, uint64_t limit)
{
    for (const T &t : list)
        limit = std::min(limit, t.due_ms > now ? t.due_ms - now : 0);
    return limit;
}
