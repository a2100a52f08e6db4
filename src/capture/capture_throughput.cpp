// The throughput line: the reader's count of what it read, said about every
// three ticks.
#include <stdint.h>

#include "capture/capture_stats.h"
#include "control/control.h"

std::atomic<uint32_t> capture_throughput_lines{0};

void capture_throughput(int32_t count, uint64_t now)
{
    rate_bytes += (uint64_t)count;
    capture_stats_count((uint64_t)count, now);
    if (rate_last_tick == 0) {
        rate_last_tick = now;
        return;
    }
    rate_now = now;
    uint64_t elapsed = rate_now - rate_last_tick;
    if (elapsed <= 2)
        return;
    console_log("recvd(%u), tick(%u), %uB/S", (uint32_t)rate_bytes, (uint32_t)elapsed,
                (uint32_t)(rate_bytes / elapsed));
    capture_throughput_lines++;
    rate_bytes = 0;
    rate_last_tick = rate_now;
}
