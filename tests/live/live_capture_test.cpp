// The live stream of a capture in the test's process: the port's reader, the
// storage thread and the serving thread as the tool runs them, with the
// capture's writes held through its seam (a disk that stalls) for longer
// than the run's stream ring can hold.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture/capture_stats.h"
#include "capture/stream.h"
#include "harness/harness.h"
#include "harness/inproc.h"
#include "harness/lines.h"
#include "harness/stream_match.h"
#include "live/live.h"
#include "live/local_socket.h"

static std::atomic<int> writes_held{0}, writes_waiting{0};

static ssize_t held_write(int fd, const void *buf, size_t len)
{
    writes_waiting++;
    while (writes_held.load())
        usleep(1000);
    writes_waiting--;
    return write(fd, buf, len);
}

// Frames numbered from `first`, of 20 to 400 bytes.
static std::string frames(uint32_t first, uint32_t count)
{
    std::string out;
    for (uint32_t i = first; i < first + count; i++) {
        std::vector<uint8_t> payload = {(uint8_t)i, (uint8_t)(i >> 8), (uint8_t)(i >> 16), (uint8_t)(i >> 24)};
        payload.resize(20 + (i * 37) % 380, (uint8_t)(i * 11));
        std::vector<uint8_t> f = framed(payload);
        out.append(f.begin(), f.end());
    }
    return out;
}

struct LiveCapture : ::testing::Test {
    pty_pair modem;
    temp_dir base;
    std::string dir, name = "diaglog.test.livecap." + std::to_string(getpid());
    console_capture *console = nullptr;
    void SetUp() override
    {
        reset_process_state();
        dir = base.path + "/log";
        mkdir(dir.c_str(), 0700);
        snprintf(log_dir, sizeof log_dir, "%s/", dir.c_str());
        snprintf(activity_log_path, sizeof activity_log_path, "%s/activity.txt", base.path.c_str());
        ASSERT_EQ(0, serial_open_port(modem.slave_path.c_str()));
        log_running = 1;
    }
    void TearDown() override
    {
        // The failures were printed into the caught console.
        if (console && HasFailure())
            fprintf(stderr, "%s\n", console->text().c_str());
        delete console;
        writes_held = 0;
        capture_stream_size = stream_size_default;
        reset_process_state();
    }
    void send(const std::string &s) { modem.send(std::vector<unsigned char>(s.begin(), s.end())); }
    std::vector<std::string> files() { return logged_capture_files(activity_log_path); }
};

// The disk stalls while three rings' worth comes: the client goes on getting
// what the ring holds meanwhile; what the ring could not hold is lost, said
// and counted, for the files and the client alike, and nothing else: the
// client loses only the frames the gap tore, resumes at the first whole one,
// is told its new place, and its skipped bytes are in its count and the
// record.
TEST_F(LiveCapture, StallLongerThanTheRingLosesOnlyWhatTheRingCouldNotHold)
{
    const uint64_t ring = 1 << 20;
    capture_stream_size = ring;
    capture_sys_write = held_write;
    console = new console_capture;
    ASSERT_EQ(0, live_start(name.c_str()));
    int fd = local_socket_connect(name.c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(wait_for([] { return live_client_count() == 1; }));
    std::atomic<size_t> have{0};
    std::string got;
    std::thread client([&] {
        while (read_some(fd, got, 120000))
            have = got.size();
    });
    std::thread capture = capture_thread_start();
    const std::string before = frames(0, 1000), during = frames(1000, 15000), after = frames(16000, 1000);
    ASSERT_GT(during.size(), 3 * ring);
    send(before);
    ASSERT_TRUE(wait_for([&] { return total_size(files()) == before.size() && have == before.size(); }));
    writes_held = 1;
    send(during);
    ASSERT_TRUE(wait_for([&] { return writes_waiting.load() == 1; }));
    const uint64_t held = total_size(files());
    // What the ring held reaches the client while the files stand still.
    EXPECT_TRUE(wait_for([&] { return have.load() >= before.size() + ring - stream_read_max - 400; }))
        << have.load();
    EXPECT_EQ(held, total_size(files()));
    writes_held = 0;
    // The modem here is faster than any disk: what comes after waits until
    // the ring's bytes are in the files, as a real modem's pace would.
    ASSERT_TRUE(wait_for([&] { return total_size(files()) >= held + ring - stream_read_max; }, 60000));
    send(after);
    const uint64_t sent = before.size() + during.size() + after.size();
    ASSERT_TRUE(wait_for([&] { return total_size(files()) + capture_bytes_lost.load() == sent; }, 60000));
    capture_thread_stop(capture);
    live_stop();
    client.join();
    close(fd);

    const std::string stream = before + during + after, files_got = concat_files(files());
    const uint64_t lost = capture_bytes_lost.load();
    ASSERT_GT(lost, 0u);
    EXPECT_LE(lost, during.size() - (ring - stream_read_max)) << "more lost than the ring could not hold";
    const std::string out = console->text();
    const std::string said = "capture lost " + std::to_string(lost) + " bytes of the stream at ";
    ASSERT_NE(std::string::npos, out.find(said)) << out;
    const uint64_t at = strtoull(out.c_str() + out.find(said) + said.size(), nullptr, 10);
    EXPECT_TRUE(files_got == stream.substr(0, at) + stream.substr(at + lost)) << "the files hold more than the gap";
    // The client: the files' bytes but the frame the gap tore, from the last
    // boundary before the gap to the first one after it.
    const uint64_t torn = files_got.rfind('\x7e', at - 1) + 1, resume = files_got.find('\x7e', at) + 1;
    EXPECT_TRUE(got == files_got.substr(0, torn) + files_got.substr(resume)) << got.size();
    const uint64_t skipped = resume - torn;
    EXPECT_EQ(skipped, live_dropped_bytes.load());
    EXPECT_EQ(skipped, live_client_skipped[0].load());
    const std::string record = read_file(dir + "/diaglog_record.txt");
    for (const std::string &line : {std::string("live client 1: from place 0"), "live client 1: from place " + std::to_string(resume + lost),
                                    "live client 1: " + std::to_string(skipped) + " bytes skipped"}) {
        EXPECT_NE(std::string::npos, out.find(line + "\r\n")) << line << "\n" << out;
        EXPECT_NE(std::string::npos, record.find("]: " + line + "\n")) << line << "\n" << record;
    }
}
