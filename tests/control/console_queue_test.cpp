// The console's own writer: threads that log while nobody reads the console
// never wait, what did not fit is counted and said where it is missing, and
// every line that comes out is whole and in its thread's order, a text of
// several slots' length (a status answer) as much as a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "harness/harness.h"
#include "harness/inproc.h"

TEST(ConsoleQueue, FullConsoleDropsCountsAndKeepsOrder)
{
    const int threads = 4, lines = 3000;
    int console[2];
    ASSERT_EQ(0, pipe2(console, O_CLOEXEC));
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    int saved = dup(1);
    dup2(console[1], 1);
    close(console[1]);
    ASSERT_EQ(0, console_start());

    // Nobody reads yet: every producer must still get through all its lines.
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; t++)
        producers.emplace_back([t, &done] {
            for (int i = 0; i < lines; i++)
                console_log("t%d %d %s", t, i, std::string(40, 'x').c_str());
            done++;
        });
    const int texts = 300;
    const std::string text = "long " + std::string(700, 'y') + "\r\n";
    producers.emplace_back([&] {
        for (int i = 0; i < texts; i++)
            console_text(text.data(), text.size());
        done++;
    });
    bool finished = wait_for([&] { return done == threads + 1; }, 120000);

    std::string out;
    std::thread reader([&] {
        while (read_some(console[0], out, 3000)) {
        }
    });
    console_finish(120000);
    // Once the queue has room again, a text of several slots has it too.
    console_text(text.data(), text.size());
    console_finish(120000);
    dup2(saved, 1); // the writer's descriptor: the end of the pipe goes with it
    close(saved);
    for (std::thread &p : producers)
        p.join();
    reader.join();
    close(console[0]);
    ASSERT_TRUE(finished) << "a producer waited on the console";

    std::map<int, int> last;
    uint64_t got = 0, reported = 0, long_got = 0;
    const std::string tail = " " + std::string(40, 'x');
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = out.substr(at, end - at);
        int t, i;
        unsigned long long n;
        char rest[64];
        if (sscanf(line.c_str(), "console: %llu lines dropped%1s", &n, rest) == 1) {
            reported += n;
        } else if (line.rfind("long ", 0) == 0) {
            ASSERT_EQ(text.size() - 2, line.size()) << line;
            long_got++;
        } else {
            ASSERT_EQ(2, sscanf(line.c_str(), "t%d %d", &t, &i)) << line;
            ASSERT_EQ(line.size() - tail.size(), line.rfind(tail)) << line;
            if (last.count(t)) {
                EXPECT_LT(last[t], i) << "thread " << t << " out of order";
            }
            last[t] = i;
            got++;
        }
    }
    EXPECT_GT(reported, 0u) << "the console never filled";
    EXPECT_GT(long_got, 0u);
    EXPECT_EQ(uint64_t(threads) * lines + texts + 1, got + long_got + reported);
    EXPECT_EQ(reported, console_lines_dropped());
    EXPECT_EQ(out.size(), out.rfind("\r\n") + 2) << "a line came out cut";
}
