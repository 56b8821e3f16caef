#pragma once
// Work on many files shared out over a few threads, for listings that read large ones.
#include <cstddef>
#include <functional>

namespace engine::parallel {

// How many threads a listing shares its files out to: the kernel's copy and the scan of each file
// gain little from more, and the rest of the machine keeps its cores.
inline constexpr unsigned k_listing_threads = 4;

// Calls `work(i, worker)` once for every i below `count`, indices handed out in order to the
// calling thread and up to `threads` - 1 more (fewer when the machine has fewer cores, or there
// are fewer items); returns when all are done. `worker` numbers the thread, from 0 to `threads`
// - 1, so that each can keep scratch memory of its own. A thread that cannot be started leaves
// its share to the others. The first exception `work` throws stops the handing out and is thrown
// again here.
void for_each_index(size_t count, unsigned threads, const std::function<void(size_t index, unsigned worker)>& work);

}  // namespace engine::parallel
