// The worker pool that opens transport messages together: every job of a batch runs exactly
// once, batches follow one another without mixing, and a pool without workers still works.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/wg/crypto_workers.h"

namespace quillmere_net::wg {
namespace {

TEST(CryptoWorkers, EveryJobOfEveryBatchRunsExactlyOnce) {
    for (unsigned threads : {0u, 1u, 2u, 5u}) {
        CryptoWorkers pool(threads);
        // Short batches come and go before most workers wake: a worker that arrives late must
        // neither run a job of a batch that ended nor be waited for.
        for (std::size_t count :
             {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(17), std::size_t(97), std::size_t(4096)}) {
            for (int batch = 0; batch < (count == 17 ? 2000 : 20); ++batch) {
                std::vector<std::atomic<int>> runs(count);
                pool.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(runs[i].load(), 1) << threads << " threads, job " << i << " of " << count;
            }
        }
    }
}

}  // namespace
}  // namespace quillmere_net::wg
