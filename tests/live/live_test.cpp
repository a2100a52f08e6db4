// The live stream in the test's own process: this thread plays the port's
// reader, putting bytes into a stream ring the serving thread feeds from, and
// a storage thread exactly as slow as that feed; clients on the abstract
// socket see what the serving thread makes of them.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness/harness.h"
#include "harness/inproc.h"
#include "harness/lines.h"
#include "harness/stream_match.h"
#include "capture/stream.h"
#include "live/live.h"
#include "live/live_state.h"
#include "live/local_socket.h"
#include "logctl/status.h"

// Frames numbered from `first`, of 20 to 400 bytes; some payloads hold 0x7E
// and 0x7D, so that escapes are in the stream.
static std::string frames(uint32_t first, uint32_t count)
{
    std::string out;
    for (uint32_t i = first; i < first + count; i++) {
        std::vector<uint8_t> payload = {(uint8_t)i, (uint8_t)(i >> 8), (uint8_t)(i >> 16), (uint8_t)(i >> 24)};
        payload.resize(20 + (i * 37) % 380, (uint8_t)(i % 7 == 0 ? 0x7e : i));
        std::vector<uint8_t> f = framed(payload);
        out.append(f.begin(), f.end());
    }
    return out;
}

// The numbers of the frames of `s`, in order; false when a frame is bad or
// bytes follow the last flag.
static bool frame_numbers(const std::string &s, std::vector<uint32_t> &out)
{
    byte_source src(s);
    std::vector<std::vector<uint8_t>> payloads;
    frame_scan scan = scan_frames(src, 0, &payloads);
    for (const std::vector<uint8_t> &p : payloads)
        if (p.size() >= 4)
            out.push_back(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    return scan.bad == 0 && scan.rest == 0;
}

// Everything a client gets until the serving thread ends its connection.
static std::string read_to_end(int fd, int ms = 60000)
{
    std::string got;
    while (read_some(fd, got, ms)) {
    }
    return got;
}

// What the stop said it did not send client `number`, from the console; 0
// when it sent it everything.
static unsigned long long unsent_at_stop(const std::string &out, uint32_t number = 1)
{
    std::string line = "live client " + std::to_string(number) + ": ";
    size_t cut = out.find(" bytes not sent at the stop\r\n");
    unsigned long long unsent = 0;
    if (cut != std::string::npos && out.rfind(line, cut) != std::string::npos)
        unsent = strtoull(out.c_str() + out.rfind(line, cut) + line.size(), nullptr, 10);
    return unsent;
}

struct Live : ::testing::Test {
    std::string name = "diaglog.test.live." + std::to_string(getpid());
    console_capture *console = nullptr;
    std::vector<int> fds;
    struct stream_buf stream = {};
    bool stopped = false;

    void SetUp() override
    {
        reset_process_state();
        console = new console_capture;
        ASSERT_EQ(0, stream_open(&stream, 1 << 20));
        ASSERT_EQ(0, live_start(name.c_str()));
        live_offer(&stream, 0, 0);
    }
    void TearDown() override
    {
        stop();
        stream_close(&stream);
        for (int fd : fds)
            close(fd);
        // The failures were printed into the caught console.
        if (HasFailure())
            fprintf(stderr, "%s\n", text().c_str());
        delete console;
    }
    // As the storage thread ends a capture: the reader has ended, the feed
    // takes the last bytes and lets the stream go.
    void stop()
    {
        if (stopped)
            return;
        stream.ended = 1;
        live_offer_end(&stream);
        live_stop();
        stopped = true;
    }
    std::string text() { return console->text(); }
    // As the storage thread ends a capture on a stream of the test's own,
    // then the stop: what the client on `fd` got; `s` is closed.
    std::string end_and_read(struct stream_buf *s, int fd)
    {
        s->ended = 1;
        live_offer_end(s);
        std::thread stopper([&] { stop(); });
        std::string got = read_to_end(fd);
        stopper.join();
        stream_close(s);
        return got;
    }
    // A client, there once the serving thread counts `clients`.
    int join(int clients)
    {
        int fd = local_socket_connect(name.c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
        EXPECT_TRUE(wait_for([&] { return live_client_count() == clients; }));
        return fd;
    }
    // The stream place of the next byte put.
    uint64_t place = 0;
    // Until the feed has taken everything put; what it took is let go.
    void fed()
    {
        live_wake();
        ASSERT_TRUE(wait_for([&] { return live_fed.load() == stream.head.load(); }, 60000));
        stream_take(&stream, (size_t)(stream.head.load() - stream.tail.load()));
    }
    // The bytes put in reads of changing size, frames cut anywhere, each
    // once the feed has made room; all fed on return.
    void hand(const std::string &s)
    {
        for (size_t at = 0, piece = 1; at < s.size(); piece = piece * 7 % 5003 + 1) {
            size_t room;
            unsigned char *to = stream_room(&stream, &room);
            if (room == 0) {
                fed();
                continue;
            }
            size_t n = std::min({piece, room, s.size() - at});
            memcpy(to, s.data() + at, n);
            stream_put(&stream, n);
            at += n;
            place += n;
        }
        fed();
    }
    // `len` bytes of the stream that never came (lost before the ring), at
    // the place of the next byte; the storage thread takes the gap's mark.
    void lose(size_t len)
    {
        fed();
        stream_lose(&stream, len);
        ASSERT_EQ(1, stream_mark_gap(&stream));
        place += len;
        struct stream_mark m;
        ASSERT_EQ(1, stream_next_mark(&stream, &m));
    }
};

// A client there before the first byte gets the stream from its start; one
// that comes later gets it from the newest frame boundary; the stop ends
// both after the last complete frame, without the unfinished one.
TEST_F(Live, ClientsGetWholeFramesFromABoundaryToTheStop)
{
    int early = join(1);
    std::string first = frames(0, 3000), second = frames(3000, 3000);
    size_t cut = first.size() - 5; // the next one comes mid-frame
    hand(first.substr(0, cut));
    int late = join(2);
    hand(first.substr(cut) + second + "\x11\x22");
    std::string whole = first + second;
    std::thread stopper([&] { stop(); });
    std::string got_early = read_to_end(early), got_late = read_to_end(late);
    stopper.join();
    EXPECT_TRUE(got_early == whole) << got_early.size() << " of " << whole.size();
    ASSERT_LE(got_late.size(), whole.size());
    size_t from = whole.size() - got_late.size();
    EXPECT_TRUE(whole.compare(from, std::string::npos, got_late) == 0);
    EXPECT_EQ(0x7e, (unsigned char)whole[from - 1]);
    EXPECT_LE(from, first.rfind('\x7e', cut - 1) + 1) << "starts after its connection's boundary";
    std::string out = text();
    EXPECT_NE(std::string::npos, out.find("live client 1 connected, uid " + std::to_string(geteuid())));
    EXPECT_NE(std::string::npos, out.find("live client 2 ended at the stop\r\n"));
    EXPECT_EQ(0u, live_dropped_bytes.load());
}

// With nobody there the capture looks once and then hands nothing over; a
// client that comes meanwhile starts after the first flag it can be sure of.
TEST_F(Live, NoClientNoWorkThenTheNextBoundary)
{
    std::string first = frames(0, 100), second = frames(100, 100);
    hand(first.substr(0, 60));
    EXPECT_EQ(0, live_wanted.load()) << "the feed would go on handing over";
    int fd = join(1);
    EXPECT_NE(0, live_wanted.load());
    // What went by unseen ends mid-frame: the client starts after its end.
    std::string rest = first.substr(60) + second;
    hand(rest);
    std::thread stopper([&] { stop(); });
    std::string got = read_to_end(fd);
    stopper.join();
    EXPECT_TRUE(got == rest.substr(rest.find('\x7e') + 1)) << got.size();
    EXPECT_EQ(0, live_wanted.load());
}

// The place a client was told its bytes begin at, from the console; -1 when
// it was not told (yet).
static long long told_place(const std::string &out, uint32_t number)
{
    std::string line = "live client " + std::to_string(number) + ": from place ";
    size_t at = out.find(line);
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + line.size());
}

// Each client is told the stream place of its first byte, and from there it
// gets the stream's bytes without a gap, whole frames: one that joins right
// after the one before left (the capture has not seen that yet), one after
// bytes went by unseen ending mid-frame, one across a stretch of places that
// never came (lost on the way: the frame they tore never reaches it).
TEST_F(Live, ClientIsToldWhereItsBytesBegin)
{
    const std::string stream = frames(0, 4000);
    const size_t n = stream.size();
    // Where each client joins and leaves, in stream offsets; what goes by
    // between one leaving and the next joining is handed over unseen.
    struct turn {
        size_t join_at, leave_at;
    } turns[] = {{0, n / 5}, {n / 5, 2 * n / 5}, {2 * n / 5 + 777, 3 * n / 5}, {3 * n / 5 + 5, n}};
    size_t handed = 0;
    auto hand_to = [&](size_t to) {
        hand(stream.substr(handed, to - handed));
        handed = to;
    };
    const size_t lost_from = 4 * n / 5 - 3, lost_len = 4000;
    for (uint32_t i = 0; i < sizeof turns / sizeof turns[0]; i++) {
        SCOPED_TRACE(i);
        hand_to(turns[i].join_at);
        int fd = local_socket_connect(name.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(wait_for([&] { return live_client_count() == 1; }));
        bool last = turns[i].leave_at == n;
        if (last) {
            // A stretch of the stream that never came (the ring overflowed).
            hand_to(lost_from);
            handed += lost_len;
            lose(lost_len);
        }
        hand_to(turns[i].leave_at);
        ASSERT_TRUE(wait_for([&] { return told_place(text(), i + 1) >= 0; })) << text();
        long long from = told_place(text(), i + 1);
        // Only whole frames, from a boundary on: up to the last flag handed
        // over (the stop gives the last client its rest).
        std::string want;
        if (last) {
            std::thread stopper([&] { stop(); });
            std::string got = read_to_end(fd);
            stopper.join();
            close(fd);
            // The frame the lost stretch cut, before it and after it, never
            // reaches the client, and is counted as lost for the clients.
            size_t torn_from = stream.rfind('\x7e', lost_from - 1) + 1;
            size_t resume = stream.find('\x7e', lost_from + lost_len) + 1;
            ASSERT_LT((size_t)from, torn_from);
            want = stream.substr(from, torn_from - from) + stream.substr(resume);
            EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
            EXPECT_EQ(0x7e, (unsigned char)stream[from - 1]);
            EXPECT_LE((size_t)from, stream.find('\x7e', turns[i].join_at) + 1) << "a whole frame missed";
            uint64_t dropped = lost_from - torn_from + resume - (lost_from + lost_len);
            EXPECT_EQ(dropped, live_dropped_bytes.load());
            // Told where it goes on, and what it skipped of the files.
            EXPECT_NE(std::string::npos, text().find("live client " + std::to_string(i + 1) + ": from place " +
                                                     std::to_string(resume) + "\r\n"))
                << text();
            EXPECT_NE(std::string::npos, text().find("live client " + std::to_string(i + 1) + ": " +
                                                     std::to_string(dropped) + " bytes skipped\r\n"))
                << text();
            EXPECT_EQ(dropped, live_client_skipped[0].load());
            break;
        }
        size_t end = stream.rfind('\x7e', turns[i].leave_at - 1) + 1;
        ASSERT_LT((size_t)from, end);
        want = stream.substr(from, end - from);
        std::string got;
        EXPECT_TRUE(read_size(fd, got, want.size(), 60000)) << got.size() << " of " << want.size();
        close(fd);
        EXPECT_TRUE(got == want) << "from " << from << ": " << got.size() << " of " << want.size();
        EXPECT_TRUE(from == 0 || stream[from - 1] == '\x7e') << from;
        EXPECT_LE((size_t)from, stream.find('\x7e', turns[i].join_at) + 1) << "a whole frame missed";
        ASSERT_TRUE(wait_for([&] { return live_client_count() == 0; }));
    }
    EXPECT_EQ(1u, count_in(text(), " bytes skipped")) << "only the break skipped bytes\n" << text();
}

// The places each client was told, in order, from the console.
static std::vector<uint64_t> told_places(const std::string &out, uint32_t number)
{
    std::vector<uint64_t> places;
    std::string line = "live client " + std::to_string(number) + ": from place ";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        places.push_back(strtoull(out.c_str() + at + line.size(), nullptr, 10));
    return places;
}

// More breaks of the stream than the server remembers come while a client
// lags within its backlog: the end of its run is forgotten with the next
// run's start, so it goes on at a run the server still knows, after the
// frame it was in, and is told the place of each run it gets from there;
// what it missed, in the ring and dropped, is its skipped count.
TEST_F(Live, ClientPastMoreBreaksThanRememberedIsToldWhereItGoesOn)
{
    int fd = join(1);
    std::vector<std::string> runs = {frames(0, 20000)}; // far more than its socket holds
    std::vector<uint64_t> places = {0};
    hand(runs[0]);
    const int breaks = 70, lost = 1000;
    for (int i = 1; i <= breaks; i++) {
        lose(lost);
        places.push_back(place);
        runs.push_back(frames(20000 + 100 * i, 100));
        hand(runs.back());
    }
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    stop();
    reader.join();
    // After each break the frame it tore is dropped: a run's bytes begin
    // after its first flag.
    uint64_t files = 0, dropped = 0;
    std::vector<size_t> torn = {0};
    for (size_t i = 0; i < runs.size(); i++) {
        files += runs[i].size();
        if (i > 0)
            torn.push_back(runs[i].find('\x7e') + 1);
        dropped += torn[i];
    }
    const std::string out = text();
    const unsigned long long unsent = unsent_at_stop(out);
    EXPECT_EQ(files, got.size() + live_client_skipped[0].load() + unsent);
    EXPECT_EQ(dropped, live_dropped_bytes.load());
    std::vector<uint64_t> said = told_places(out, 1);
    ASSERT_GE(said.size(), 2u) << "never told where it went on\n" << out;
    EXPECT_EQ(0u, said[0]);
    size_t from = 1;
    while (from < runs.size() && places[from] + torn[from] != said[1])
        from++;
    ASSERT_LT(from, runs.size()) << said[1];
    EXPECT_GE(from, 2u) << "its run's end was still known";
    EXPECT_LE(runs.size() - from, 64u) << "more runs than the server remembers";
    std::string rest;
    for (size_t i = from; i < runs.size(); i++) {
        rest += runs[i].substr(torn[i]);
        if (1 + i - from < said.size()) {
            EXPECT_EQ(places[i] + torn[i], said[1 + i - from]) << i;
        }
    }
    if (!unsent) {
        EXPECT_EQ(1 + runs.size() - from, said.size());
        // The start of its first run up to a frame's end, then every run
        // from there.
        ASSERT_GE(got.size(), rest.size());
        size_t head = got.size() - rest.size();
        EXPECT_TRUE(got.compare(head, std::string::npos, rest) == 0);
        EXPECT_TRUE(got.compare(0, head, runs[0], 0, head) == 0);
        EXPECT_TRUE(head > 0 && got[head - 1] == '\x7e') << head;
    }
}

// A client that reads nothing while 40 MiB go through falls behind, skips,
// and what it gets is still whole frames in order, with what it skipped
// counted to the byte; the capture never waits for it.
TEST_F(Live, StalledClientSkipsToFrameBoundariesAndCounts)
{
    int fd = join(1);
    std::string chunk = frames(0, 6000);
    uint32_t per = 6000, rounds = (uint32_t)((40u << 20) / chunk.size());
    uint64_t total = 0;
    for (uint32_t r = 0; r < rounds; r++) {
        std::string s = frames(r * per, per);
        // The serving thread has run since: a slow test machine is no
        // reason for the ring to be full.
        ASSERT_TRUE(wait_for([&] { return live_head.load() - live_tail.load() <= live_backlog; }));
        hand(s);
        total += s.size();
    }
    EXPECT_EQ(1u, live_client_number[0].load());
    EXPECT_GT(live_client_skipped[0].load(), 20ull << 20);
    std::thread stopper([&] { stop(); });
    std::string got = read_to_end(fd);
    stopper.join();
    // The stop gives a client a few seconds for the rest; a loaded machine
    // (or a sanitizer) may read slower than that, and the stop says what it
    // did not send: the connection then ends where the sending stopped,
    // maybe inside a frame.
    unsigned long long unsent = unsent_at_stop(text());
    EXPECT_EQ(total, got.size() + live_client_skipped[0].load() + unsent);
    if (unsent)
        got.resize(got.rfind('\x7e') + 1);
    std::vector<uint32_t> numbers;
    EXPECT_TRUE(frame_numbers(got, numbers));
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 1; i < numbers.size(); i++)
        ASSERT_LT(numbers[i - 1], numbers[i]) << i;
    EXPECT_EQ(0u, numbers.front());
    if (!unsent) {
        EXPECT_EQ(rounds * per - 1, numbers.back()) << "the last frame reached it";
    }
    EXPECT_EQ(0u, live_dropped_bytes.load());
    // The client has gone; -status still says what it skipped.
    EXPECT_EQ(0u, live_client_number[0].load());
    char status[4096];
    status[logctl_status_text(status, sizeof status)] = 0;
    EXPECT_NE(nullptr, strstr(status, ("\nlive bytes skipped: " + std::to_string(live_client_skipped[0]) + "\n").c_str()))
        << status;
    std::string line = "live client 1: " + std::to_string(live_client_skipped[0].load()) + " bytes skipped\r\n";
    EXPECT_NE(std::string::npos, text().find(line)) << text();
}

// A frame bigger than the ring cannot be handed over: it is lost for the
// clients, counted, and the frames around it arrive whole.
TEST_F(Live, FrameBiggerThanTheRingIsDroppedForTheClientsOnly)
{
    int fd = join(1);
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    std::string before = frames(0, 500), after = frames(500, 500);
    hand(before);
    ASSERT_TRUE(wait_for([&] { return live_tail.load() == live_head.load(); }));
    std::string giant(20u << 20, '\x11');
    giant += '\x7e';
    hand(giant);
    hand(after);
    EXPECT_TRUE(wait_for([&] { return text().find("live clients: ") != std::string::npos; }, 30000));
    stop();
    reader.join();
    EXPECT_TRUE(got == before + after) << got.size();
    EXPECT_EQ(giant.size(), live_dropped_bytes.load());
    EXPECT_NE(std::string::npos,
              text().find("live clients: " + std::to_string(giant.size()) + " bytes dropped\r\n"));
}

static double cpu_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// A stop with a client that reads nothing waits its few seconds for it
// asleep: the serving thread polls the client's socket, it does not spin.
// (A loaded machine only gives the process less of a processor.)
TEST_F(Live, StopWaitForAClientThatNeverReadsSleeps)
{
    join(1);
    hand(frames(0, 8000)); // far more than its socket holds
    double cpu = cpu_seconds();
    stop();
    cpu = cpu_seconds() - cpu;
    EXPECT_GT(unsent_at_stop(text()), 0u) << "the stop waited its whole time\n" << text();
    EXPECT_LT(cpu, 1.0) << "the wait of about 3 s took that much processor time";
}

// Four clients at once; a fifth is told so and let go, and so is each that
// tries again within the same few seconds (the clock stands still), counted
// in one line rather than said one by one; a place that comes free is taken
// again.
TEST_F(Live, FourClientsAndTheFifthRefused)
{
    control_ticks = test_ticks_clock;
    test_ticks = 1000;
    for (int i = 1; i <= 4; i++)
        join(i);
    for (int i = 0; i < 30; i++) {
        int fifth = local_socket_connect(name.c_str());
        ASSERT_GE(fifth, 0);
        EXPECT_EQ("live stream busy: 4 clients already\n", read_to_end(fifth, 30000));
        close(fifth);
    }
    EXPECT_EQ(4, live_client_count());
    // The counts of the reports (one, or two when a report fell among them).
    auto refused_later = [&] {
        unsigned sum = 0, n = 0;
        const std::string out = text(), line = "live clients: ";
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            int end = 0;
            if (sscanf(out.c_str() + at, "live clients: %u more refused, 4 clients already, not said one by one%n",
                       &n, &end) == 1 && end > 0)
                sum += n;
        }
        return sum;
    };
    EXPECT_TRUE(wait_for([&] { return refused_later() == 29; })) << text();
    EXPECT_EQ(1u, count_in(text(), "live client refused: 4 clients already\r\n")) << text();
    for (int slot = 0; slot < live_max_clients; slot++) {
        EXPECT_EQ((uint32_t)slot + 1, live_client_number[slot].load());
        EXPECT_EQ(0u, live_client_skipped[slot].load());
    }
    close(fds[1]);
    fds.erase(fds.begin() + 1);
    ASSERT_TRUE(wait_for([] { return live_client_count() == 3; }));
    EXPECT_TRUE(wait_for([&] { return text().find("live client 2 left\r\n") != std::string::npos; }));
    EXPECT_EQ(0u, live_client_number[1].load());
    join(4);
    EXPECT_EQ(5u, live_client_number[1].load());
}

// A name someone holds already: the start says so and leaves nothing behind.
TEST(LiveStart, NameTakenIsRefused)
{
    reset_process_state();
    std::string name = "diaglog.test.taken." + std::to_string(getpid());
    int holder = local_socket_listen(name.c_str(), 1);
    ASSERT_GE(holder, 0);
    console_capture console;
    EXPECT_EQ(-1, live_start(name.c_str()));
    EXPECT_EQ("live stream socket <" + name + "> error, errno(98)\r\n", console.text());
    EXPECT_EQ(0, live_wanted.load());
    live_stop();
    close(holder);
}

// Clients that connect and leave in a loop: within one few seconds (the
// clock stands still) the first eight get their lines, the others are
// counted, and every one of them is accounted for.
TEST_F(Live, ClientsInALoopAreCounted)
{
    control_ticks = test_ticks_clock;
    test_ticks = 1000;
    const size_t loops = 100;
    for (size_t i = 0; i < loops; i++) {
        int fd = local_socket_connect(name.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    EXPECT_TRUE(wait_for([&] { return live_clients_in(text()).came == loops && live_client_count() == 0; },
                         60000))
        << text();
    stop();
    std::string out = text();
    live_clients_said said = live_clients_in(out);
    EXPECT_EQ(8u, count_in(out, " connected, uid ")) << out;
    EXPECT_EQ(8u, count_in(out, " left\r\n") + count_in(out, " ended at the stop\r\n")) << out;
    EXPECT_EQ(loops, said.came) << out;
    EXPECT_EQ(loops, said.went) << out;
}

// Clients of a loop one after another, each let go before the next comes:
// those past the first eight are counted, and the counts are said with the
// serving thread's report (every few seconds) and at the stop, not in a
// line for each of them.
TEST_F(Live, ClientsOfALoopOneByOneAreSaidInAFewCounts)
{
    control_ticks = test_ticks_clock;
    test_ticks = 1000;
    const size_t loops = 40;
    struct timespec begun, ended;
    clock_gettime(CLOCK_MONOTONIC, &begun);
    for (size_t i = 0; i < loops; i++) {
        int fd = local_socket_connect(name.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(wait_for([&] { return live_client_count() == 1; }));
        close(fd);
        ASSERT_TRUE(wait_for([&] { return live_client_count() == 0; }));
    }
    clock_gettime(CLOCK_MONOTONIC, &ended);
    stop();
    const std::string out = text();
    EXPECT_EQ(loops, live_clients_in(out).came) << out;
    EXPECT_EQ(loops, live_clients_in(out).went) << out;
    // A report while they came, and the stop's.
    const size_t reports = 2 + (size_t)(ended.tv_sec - begun.tv_sec) / 3;
    EXPECT_LE(count_in(out, "not said one by one"), reports) << out;
}

// Clients that stay, after eight that came and went within the same few
// seconds (the clock stands still): their coming is not said at once, yet
// each is told where its bytes begin, and where they go on after a break
// (client 9) or at the stop (client 10, which had no break), and their bytes
// are the stream's from those places.
TEST_F(Live, ClientsAfterALoopAreStillToldTheirPlaces)
{
    control_ticks = test_ticks_clock;
    test_ticks = 1000;
    for (int i = 1; i <= 8; i++) {
        close(local_socket_connect(name.c_str()));
        ASSERT_TRUE(wait_for([&] { return live_clients_in(text()).went == (size_t)i; })) << text();
    }
    int nine = join(1);
    const std::string first = frames(0, 300), second = frames(300, 150), third = frames(450, 150);
    hand(first);
    lose(1000);
    hand(second);
    int ten = join(2);
    hand(third);
    std::thread stopper([&] { stop(); });
    std::string got_nine = read_to_end(nine), got_ten = read_to_end(ten);
    stopper.join();
    const std::string out = text();
    const uint64_t resume = first.size() + 1000 + second.find('\x7e') + 1;
    std::vector<uint64_t> places = told_places(out, 9);
    ASSERT_EQ(2u, places.size()) << out;
    ASSERT_LT(places[0], first.size());
    EXPECT_EQ(resume, places[1]);
    EXPECT_TRUE(got_nine == first.substr(places[0]) + (second + third).substr(second.find('\x7e') + 1))
        << got_nine.size();
    EXPECT_EQ(std::vector<uint64_t>{first.size() + 1000 + second.size()}, told_places(out, 10)) << out;
    EXPECT_TRUE(got_ten == third) << got_ten.size();
    EXPECT_EQ(10u, live_clients_in(out).came) << out;
    EXPECT_EQ(10u, live_clients_in(out).went) << out;
}

// Puts `bytes` into `s` as its reader, each read taken at once by a storage
// thread that keeps up when `taken`.
static void put_into(struct stream_buf *s, const std::string &bytes, bool taken)
{
    for (size_t at = 0; at < bytes.size();) {
        size_t room;
        unsigned char *to = stream_room(s, &room);
        size_t n = std::min(room, bytes.size() - at);
        memcpy(to, bytes.data() + at, n);
        stream_put(s, n);
        if (taken)
            stream_take(s, n);
        at += n;
    }
}

// A feed that finds its place overwritten (here: offered a stream whose
// reader went round its ring three times with a storage thread that kept up)
// goes on at the reader's head: the bytes the files have but the clients
// lost are counted, and the client resumes at a frame boundary, told its new
// place, with what it skipped in its count and in the record's queue.
TEST_F(Live, FeedThatFellBehindGoesOnAtAFrameBoundaryAndSaysWhere)
{
    int fd = join(1);
    const std::string before = frames(0, 300);
    hand(before);
    struct stream_buf behind = {};
    ASSERT_EQ(0, stream_open(&behind, 1 << 20));
    const std::string lost = frames(300, 20000), after = frames(20300, 300);
    ASSERT_GT(lost.size(), 3u << 20);
    const uint64_t base = place;
    put_into(&behind, lost, true);
    live_offer(&behind, 0, base);
    live_wake();
    ASSERT_TRUE(wait_for([&] { return live_fed.load() == behind.head.load(); }, 60000));
    put_into(&behind, after, false);
    std::string got = end_and_read(&behind, fd);
    // Its first frame after the break: the first whole one of `after`.
    const uint64_t resume = base + lost.size() + after.find('\x7e') + 1;
    const std::string want = before + after.substr(after.find('\x7e') + 1);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
    const uint64_t skipped = resume - base;
    EXPECT_EQ(skipped, live_dropped_bytes.load());
    EXPECT_EQ(skipped, live_client_skipped[0].load());
    const std::string out = text();
    EXPECT_NE(std::string::npos, out.find("live client 1: from place 0\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("live client 1: from place " + std::to_string(resume) + "\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("live client 1: " + std::to_string(skipped) + " bytes skipped\r\n"))
        << out;
}

// Three rings' worth go by while nobody is connected and nothing wakes the
// serving thread: a client that comes then starts at the next frame boundary
// of what follows, and nothing counts as dropped, since nobody was there.
TEST_F(Live, BytesThatWentByUnseenAreNoLoss)
{
    put_into(&stream, frames(0, 20000), true);
    int fd = join(1);
    const std::string after = frames(20000, 300);
    hand(after);
    std::thread stopper([&] { stop(); });
    std::string got = read_to_end(fd);
    stopper.join();
    EXPECT_TRUE(got == after.substr(after.find('\x7e') + 1)) << got.size();
    EXPECT_EQ(0u, live_dropped_bytes.load());
    EXPECT_EQ(0u, live_client_skipped[0].load());
}

// More than the clients' ring holds waits in the stream ring for a pull
// (here: offered a stream 40 MiB ahead): the feed takes what the ring has
// room for, pass by pass as the client reads, and nothing is dropped. A
// machine that holds the reading thread for a second makes the tool skip
// it, and then its account says so; a feed that put the burst at once
// skipped it nearly whole.
TEST_F(Live, AFeedFarBehindTakesWhatTheClientsRingHasRoomFor)
{
    int fd = join(1);
    struct stream_buf big = {};
    ASSERT_EQ(0, stream_open(&big, 64 << 20));
    std::string ahead;
    for (uint32_t first = 0; ahead.size() < 2 * live_ring_size + (8 << 20); first += 10000)
        ahead += frames(first, 10000);
    put_into(&big, ahead, true);
    // The client reads from the offer on: its reads' time-out must not run
    // while a slow machine is still making the 40 MiB.
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    live_offer(&big, 0, 0);
    live_wake();
    EXPECT_TRUE(wait_for([&] { return live_fed.load() == big.head.load(); }, 120000));
    big.ended = 1;
    live_offer_end(&big);
    stop();
    reader.join();
    stream_close(&big);
    EXPECT_EQ(0u, live_dropped_bytes.load());
    const uint64_t skipped = live_client_skipped[0].load();
    EXPECT_LT(skipped, ahead.size() / 2) << text();
    // The stop gives it a few seconds for the rest, and says what it did
    // not send.
    const std::string out = text();
    unsigned long long unsent = unsent_at_stop(out);
    if (!skipped && !unsent) {
        EXPECT_TRUE(got == ahead) << got.size() << " of " << ahead.size();
    } else {
        EXPECT_EQ(ahead.size(), got.size() + skipped + unsent) << out;
        got.resize(got.rfind('\x7e') + 1);
        std::vector<uint32_t> numbers;
        EXPECT_TRUE(frame_numbers(got, numbers));
    }
}

// Kept bytes bigger than the room the clients' ring has when their offer
// comes (a client that reads nothing holds most of it) wait there for room:
// the client gets the files' bytes in the files' order, the kept ones
// included, and what it missed is its skipped count; nothing is let go
// unsaid.
TEST_F(Live, KeptBytesThatDoNotFitYetWaitForRoom)
{
    int fd = join(1);
    const std::string before = frames(0, 8000); // about 2 MB, most left in the ring
    hand(before);
    std::string first, second;
    for (uint32_t n = 100000; first.size() < (7u << 20); n += 1000)
        first += frames(n, 1000);
    for (uint32_t n = 200000; second.size() < (8u << 20) + (1u << 19); n += 1000)
        second += frames(n, 1000);
    ASSERT_GT(before.size() + first.size() + second.size(), live_ring_size);
    live_keep((const unsigned char *)first.data(), first.size(), place);
    live_keep((const unsigned char *)second.data(), second.size(), place + first.size());
    struct stream_buf next = {};
    ASSERT_EQ(0, stream_open(&next, 1 << 20));
    live_offer(&next, 0, place + first.size() + second.size());
    // The client skips what does not fit; once it reads again the stream
    // follows, and it goes on with that (a skip to the very end would leave
    // it nothing to go on with).
    ASSERT_TRUE(wait_for([&] { return live_client_skipped[0].load() > 0; }, 60000));
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    const std::string after = frames(300000, 2000);
    put_into(&next, after, false);
    live_wake();
    ASSERT_TRUE(wait_for([&] { return live_fed.load() == next.head.load(); }, 60000));
    next.ended = 1;
    live_offer_end(&next);
    stop();
    reader.join();
    stream_close(&next);
    const std::string out = text();
    const std::string files = before + first + second + after;
    const unsigned long long unsent = unsent_at_stop(out);
    EXPECT_EQ(files.size(), got.size() + live_client_skipped[0].load() + unsent) << out;
    EXPECT_EQ(0u, live_dropped_bytes.load());
    if (unsent)
        got.resize(got.rfind('\x7e') + 1);
    std::vector<uint32_t> numbers;
    EXPECT_TRUE(frame_numbers(got, numbers));
    for (size_t i = 1; i < numbers.size(); i++)
        ASSERT_LT(numbers[i - 1], numbers[i]) << i;
    // It skipped where it fell behind, and was told where it went on: from
    // there it has every byte of the files.
    long long from = -1;
    for (size_t at = 0; (at = out.find("live client 1: from place ", at)) != std::string::npos; at++)
        from = atoll(out.c_str() + at + strlen("live client 1: from place "));
    ASSERT_GT(from, 0) << out;
    if (!unsent) {
        ASSERT_GE(got.size(), files.size() - (size_t)from);
        EXPECT_TRUE(got.compare(got.size() - (files.size() - from), std::string::npos, files, from) == 0);
    }
}

// Kept bytes past a client's backlog, all handed over before their offer (a
// configuration that took seconds at full speed), in the storage thread's
// pieces: a client that reads gets them at its pace, as it gets a burst of
// the stream, not put past its backlog at once to skip them nearly whole.
TEST_F(Live, KeptBytesPastTheBacklogReachAReadingClient)
{
    int fd = join(1);
    std::string kept;
    for (uint32_t n = 0; kept.size() < live_backlog + (4u << 20); n += 1000)
        kept += frames(n, 1000);
    for (size_t at = 0; at < kept.size(); at += 262144)
        live_keep((const unsigned char *)kept.data() + at, std::min<size_t>(262144, kept.size() - at), place + at);
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    struct stream_buf next = {};
    ASSERT_EQ(0, stream_open(&next, 1 << 20));
    live_offer(&next, 0, place + kept.size());
    const std::string after = frames(900000, 200);
    put_into(&next, after, false);
    live_wake();
    ASSERT_TRUE(wait_for([&] { return live_fed.load() == next.head.load(); }, 120000));
    next.ended = 1;
    live_offer_end(&next);
    stop();
    reader.join();
    stream_close(&next);
    EXPECT_EQ(0u, live_dropped_bytes.load());
    // A machine that holds the reading thread for a second makes the tool
    // skip it: its account says so, and then the bytes add up.
    const uint64_t skipped = live_client_skipped[0].load();
    EXPECT_LT(skipped, kept.size() / 2) << text();
    EXPECT_EQ(kept.size() + after.size(), got.size() + skipped + unsent_at_stop(text())) << text();
    if (!skipped && !unsent_at_stop(text())) {
        EXPECT_TRUE(got == kept + after) << got.size();
    }
}

// `lost` through a stream whose storage thread kept up, then a modem that
// went and came back, both marks taken: the ring position of the return.
static uint64_t lost_then_back(struct stream_buf *s, const std::string &lost)
{
    put_into(s, lost, true);
    EXPECT_EQ(0, stream_mark(s, stream_port_lost));
    EXPECT_EQ(0, stream_mark(s, stream_port_back));
    struct stream_mark m;
    while (stream_next_mark(s, &m) == 1) {
    }
    return s->head.load();
}

// As the storage thread: the capture's offer at place `base`, then the
// return's kept bytes (after `lost` bytes of stream) and its offer.
static void offer_with_return(struct stream_buf *s, uint64_t base, uint64_t lost, const std::string &kept,
                              uint64_t returned)
{
    live_offer(s, 0, base);
    live_keep((const unsigned char *)kept.data(), kept.size(), base + lost);
    live_offer(s, returned, base + lost + kept.size());
    live_wake();
}


// A client joined, `before` handed over at place `base`, then `lost` (more
// than the stream's ring) through a stream of its own and a modem that went
// and came back at ring position `returned`, with `kept` bytes to come.
struct LiveBehindAReturn : Live {
    const std::string before = frames(0, 300), lost = frames(300, 20000), kept = frames(900000, 50);
    struct stream_buf behind = {};
    int fd = -1;
    uint64_t base = 0, returned = 0;
    void begin()
    {
        ASSERT_GT(lost.size(), 3u << 20);
        ASSERT_EQ(0, stream_open(&behind, 1 << 20));
        fd = join(1);
        hand(before);
        base = place;
        returned = lost_then_back(&behind, lost);
    }
};

// A feed that lost its place past a modem's return and a gap after it goes
// on at the reader's head: the kept bytes of that return are let go with
// the stream's, counted as dropped, and the client is told the place where
// its bytes go on, the kept bytes' and the gap's places included.
TEST_F(LiveBehindAReturn, KeptBytesOfAReturnTheFeedWentPastAreCounted)
{
    ASSERT_NO_FATAL_FAILURE(begin());
    const std::string back = frames(20300, 300), past = frames(20600, 300), after = frames(20900, 300);
    const size_t gap = 12345;
    put_into(&behind, back, true);
    // A gap whose mark the storage thread has yet to reach when it offers.
    stream_lose(&behind, gap);
    ASSERT_EQ(1, stream_mark_gap(&behind));
    put_into(&behind, past, true);
    offer_with_return(&behind, base, lost.size(), kept, returned);
    ASSERT_TRUE(wait_for([&] { return live_fed.load() == behind.head.load(); }, 60000));
    put_into(&behind, after, false);
    std::string got = end_and_read(&behind, fd);
    // It goes on at the first whole frame of `after`.
    const size_t torn = after.find('\x7e') + 1;
    EXPECT_TRUE(got == before + after.substr(torn)) << got.size();
    const uint64_t dropped = lost.size() + kept.size() + back.size() + past.size() + torn;
    EXPECT_EQ(dropped, live_dropped_bytes.load());
    EXPECT_EQ(dropped, live_client_skipped[0].load());
    const uint64_t resume = base + lost.size() + kept.size() + back.size() + gap + past.size() + torn;
    const std::string out = text();
    EXPECT_NE(std::string::npos, out.find("live client 1: from place " + std::to_string(resume) + "\r\n")) << out;
}

// A feed that loses its place and goes on at the reader's head, right at a
// modem's return (nothing came since): it still waits there for the return's
// kept bytes, so the client gets them before the stream of the return, at
// their places.
TEST_F(LiveBehindAReturn, FeedThatGoesOnRightAtAReturnWaitsForItsKeptBytes)
{
    ASSERT_NO_FATAL_FAILURE(begin());
    const std::string after = frames(20300, 300);
    offer_with_return(&behind, base, lost.size(), kept, returned);
    ASSERT_TRUE(wait_for([&] { return live_fed.load() == returned; }, 60000));
    put_into(&behind, after, false);
    std::string got = end_and_read(&behind, fd);
    // After the break it goes on at the first whole frame of the kept bytes.
    const size_t torn = kept.find('\x7e') + 1;
    EXPECT_TRUE(got == before + kept.substr(torn) + after) << got.size();
    EXPECT_EQ(lost.size() + torn, live_dropped_bytes.load());
    EXPECT_EQ(lost.size() + torn, live_client_skipped[0].load());
    const std::string out = text();
    const uint64_t resume = base + lost.size() + torn;
    EXPECT_NE(std::string::npos, out.find("live client 1: from place " + std::to_string(resume) + "\r\n")) << out;
}
