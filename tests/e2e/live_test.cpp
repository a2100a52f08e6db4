// The live stream of the real binary: clients on its abstract socket while it
// records what the simulated modem sends.
#include <grp.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "e2e.h"
#include "harness/lines.h"
#include "harness/procfs.h"
#include "harness/slow_disk.h"
#include "harness/stream_match.h"
#include "live/local_socket.h"


// A socket name of this test run alone.
static std::string live_name(const char *what)
{
    return std::string("diaglog.test.e2e.") + what + "." + std::to_string(getpid());
}

// A client that reads everything until the tool ends its connection.
struct live_reader {
    int fd = -1;
    std::string got;
    std::atomic<size_t> have{0}; // got's size, for other threads to look at
    std::thread thread;
    // `pace`: a client that takes at most that many bytes a second (a
    // decoder that cannot keep up), 0 for one that reads all it can.
    explicit live_reader(const std::string &name, int64_t pace = 0)
    {
        fd = local_socket_connect(name.c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0)
            thread = std::thread([this, pace] {
                while (read_some(fd, got, 120000)) {
                    if (pace)
                        usleep((useconds_t)((int64_t)(got.size() - have) * 1000000 / pace));
                    have = got.size();
                }
            });
    }
    ~live_reader() { finish(); }
    void finish()
    {
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// What the tool said of client `number`: the places where its bytes began
// (at its join, and again after each skip), the bytes it skipped, and those
// the stop did not send it.
struct client_account {
    std::vector<uint64_t> places;
    uint64_t skipped = 0, unsent = 0;
};
static client_account client_account_of(const std::string &out, unsigned number)
{
    client_account a;
    const std::string head = "live client " + std::to_string(number) + ": ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        size_t begin = at + head.size();
        std::string line = out.substr(begin, out.find("\r\n", begin) - begin);
        uint64_t n = strtoull(line.c_str() + (line.rfind("from place ", 0) == 0 ? 11 : 0), nullptr, 10);
        if (line.rfind("from place ", 0) == 0)
            a.places.push_back(n);
        else if (line.find(" bytes skipped") != std::string::npos)
            a.skipped = n; // the lines count from the client's start
        else if (line.find(" bytes not sent at the stop") != std::string::npos)
            a.unsent = n;
    }
    return a;
}

// A client's bytes are the files' from the place it was told of, a frame
// boundary, to their end. A client that the machine let fall behind, or
// that the stop cut, is moved on by the tool, which says by how much: then
// what it got, skipped and was not sent add up to the files' whole frames
// from that place, and it begins with the files' bytes there.
static void expect_client_stream(const std::string &files, const std::string &got, const std::string &out,
                                 unsigned number)
{
    SCOPED_TRACE("live client " + std::to_string(number));
    client_account a = client_account_of(out, number);
    ASSERT_FALSE(a.places.empty()) << "not told where its bytes begin\n" << out;
    const uint64_t from = a.places[0];
    ASSERT_LE(from, files.size());
    EXPECT_TRUE(from == 0 || files[from - 1] == '\x7e') << "starts inside a frame at " << from;
    ASSERT_FALSE(got.empty());
    if (!a.skipped && !a.unsent) {
        EXPECT_EQ(1u, a.places.size()) << out;
        EXPECT_EQ(files.size() - from, got.size());
        EXPECT_TRUE(files.compare(from, std::string::npos, got) == 0) << "differs from the files";
        return;
    }
    const uint64_t whole = files.rfind('\x7e') + 1;
    EXPECT_EQ(whole - from, got.size() + a.skipped + a.unsent) << out;
    const size_t n = std::min<size_t>(got.size(), 4096);
    EXPECT_EQ(0, files.compare(from, n, got, 0, n)) << "its first bytes differ from the files";
}

static std::string diagcheck_of(const temp_dir &dir, const std::string &bytes)
{
    std::string path = dir.file("client.qmdl"), out;
    write_file(path, bytes);
    run_to_end({DIAGCHECK_BIN, path}, out);
    unlink(path.c_str());
    return out;
}

// One client from before the stream (it gets the configuration's replies
// too when it was in before the capture began), one from its middle: both
// get the files' bytes from their first frame to the last, and the stop ends
// their connections; the bytes are a clean capture to diagcheck.
TEST(Live, ClientsGetWhatTheFilesHold)
{
    e2e_run run;
    std::string name = live_name("files");
    run.start_sim({"--total", "30000000", "--rate", "3000000"});
    std::vector<std::string> args = {"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-l", name, "-start"};
    run.start_tool(args);
    ASSERT_TRUE(run.tool.wait_output("live stream on local socket <" + name + ">", 60000)) << run.tool.output();
    live_reader early(name);
    ASSERT_TRUE(run.tool.wait_output("live client 1 connected", 60000)) << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > 10000000; }, 120000));
    live_reader late(name);
    wait_stream_read(run, run.sim.diag, 30000000);
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    early.finish();
    late.finish();

    std::string files = run.captured(), out = run.tool.output();
    expect_capture_of(run.sent(), files);
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, early.got, out, 1));
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, late.got, out, 2));
    EXPECT_LT(late.got.size(), early.got.size());
    // In before the capture: from the start, the configuration's replies
    // first.
    if (out.find("live client 1 connected") < out.find("log file(")) {
        EXPECT_EQ(0u, client_account_of(out, 1).places[0]) << out;
    }
    EXPECT_NE(std::string::npos, out.find("live client 1 ended at the stop\r\n"));
    EXPECT_NE(std::string::npos, out.find("live client 2 ended at the stop\r\n"));
    if (!client_account_of(out, 2).unsent) {
        EXPECT_NE(std::string::npos, diagcheck_of(run.dir, late.got).find("CLEAN"))
            << diagcheck_of(run.dir, late.got);
    }
}

// A client that stops reading while 50 MB go through: it skips, says so, and
// the files hold exactly what the modem wrote, and the capture never left the
// port unread for long. The modem never waits for the port, as a USB one does
// not: what a busy machine's terminal layer drops is not in the files and not
// the tool's.
TEST(Live, StalledClientCostsTheFilesNothing)
{
    e2e_run run;
    std::string name = live_name("stalled");
    // Enough to fill the client's allowance and the socket's buffers,
    // at any rate.
    const int64_t total = std::max<int64_t>(50000000 / test_slowdown(), 24000000);
    run.start_sim({"--total", std::to_string(total), "--rate", std::to_string(test_rate(2000000)), "--nonblock"});
    run.start_capture({"-l", name, "-s", "8"});
    int fd = local_socket_connect(name.c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(run.tool.wait_output("live client 1 connected", 60000)) << run.tool.output();
    ASSERT_NO_FATAL_FAILURE(wait_stream_done(run, 300000));
    EXPECT_TRUE(run.tool.wait_output(" bytes skipped\r\n", 30000)) << run.tool.output();
    // What it gets once it reads again: frames from boundary to boundary,
    // damaged only where the modem's drops damaged the files' too.
    std::string got;
    std::thread reader([&] {
        while (read_some(fd, got, 120000)) {
        }
    });
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    reader.join();
    close(fd);
    std::string files = run.captured();
    expect_capture_of(run.sent(), files);
    // A capture that waited for the client would leave the port unread
    // for as long as the client stalls.
    ASSERT_NO_FATAL_FAILURE(expect_port_never_waited(run.tool.output()));
    sim_summary sum;
    ASSERT_TRUE(parse_summary(run.sim.proc.output(), sum)) << run.sim.proc.output();
    byte_source src(got), capture(files);
    frame_scan scan = scan_frames(src), in_files = scan_frames(capture);
    EXPECT_LE(scan.bad, in_files.bad) << sum.dropped << " bytes dropped by the modem";
    // Whole frames, but for one the stop cut (said, with its bytes).
    if (!client_account_of(run.tool.output(), 1).unsent) {
        EXPECT_EQ(0u, scan.rest);
    }
    EXPECT_GT(scan.good, 0u);
    EXPECT_LT(got.size(), (size_t)total);
    // What it got, skipped and was not sent adds up to the files' frames.
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, got, run.tool.output(), 1));
    EXPECT_GT(client_account_of(run.tool.output(), 1).skipped, 0u);
    // Each skip the console told of is in the log's record too.
    std::string out = run.tool.output();
    std::vector<std::string> made = logged_capture_files(run.activity());
    ASSERT_FALSE(made.empty());
    std::string record = read_file(made[0].substr(0, made[0].rfind('/') + 1) + "diaglog_record.txt");
    for (size_t at = out.find("live client 1: "); at != std::string::npos; at = out.find("live client 1: ", at + 1)) {
        std::string line = out.substr(at, out.find("\r\n", at) - at);
        EXPECT_NE(std::string::npos, record.find("]: " + line + "\n")) << line << "\n" << record;
    }
}

// A peer other than root, the tool's own user (and adb's shell on Android)
// is refused by its credentials, said once however often it tries; four
// clients at once, a fifth refused with a line; a thousand clients that come
// and go leave the descriptors as they were.
TEST(Live, WhoMayConnectAndHowMany)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    e2e_run run;
    std::string name = live_name("who");
    run.start_sim({"--total", "100000"});
    run.start_capture({"-l", name});
    for (int attempt = 0; attempt < 2; attempt++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!become_nobody())
                _exit(2);
            int fd = local_socket_connect(name.c_str());
            char c;
            // Refused: the end of the stream without a byte.
            _exit(fd < 0 ? 3 : read(fd, &c, 1) == 0 ? 0 : 4);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    const std::string refused = "live client refused: uid 65534 may not see the stream\r\n";
    ASSERT_TRUE(run.tool.wait_output(refused, 30000)) << run.tool.output();

    // Past the first few they cost a count every few seconds, not lines of
    // their own. The first hundred warm up what a client's first visit
    // allocates.
    std::string proc = "/proc/" + std::to_string(run.tool.pid());
    auto come_and_go = [&](int from, int to) {
        for (int i = from; i <= to; i++)
            close(local_socket_connect(name.c_str()));
        ASSERT_TRUE(wait_for([&] { return live_clients_in(run.tool.output()).went >= (size_t)to; }, 120000))
            << run.tool.output();
    };
    come_and_go(1, 100);
    size_t fds = list_dir(proc + "/fd").size();
    uint64_t rss = proc_status_value(proc + "/status", "VmRSS");
    come_and_go(101, 1100);
    EXPECT_TRUE(wait_for([&] { return list_dir(proc + "/fd").size() == fds; }, 30000))
        << list_dir(proc + "/fd").size() << " descriptors, " << fds << " before";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // 256 KiB in all: a leak of a quarter KiB per client shows. The sanitizers' own bookkeeping
    // grows meanwhile; there the leak check at the tool's exit stands in.
    EXPECT_LE(proc_status_value(proc + "/status", "VmRSS"), rss + 256) << "KiB, " << rss << " before";
#else
    (void)rss;
#endif

    int four[4];
    for (int i = 0; i < 4; i++)
        four[i] = local_socket_connect(name.c_str());
    ASSERT_TRUE(wait_for([&] { return live_clients_in(run.tool.output()).came >= 1104; }, 30000))
        << run.tool.output();
    int fifth = local_socket_connect(name.c_str());
    std::string line;
    while (read_some(fifth, line, 30000)) {
    }
    EXPECT_EQ("live stream busy: 4 clients already\n", line);
    close(fifth);
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    for (int fd : four)
        close(fd);
    std::string out = run.tool.output();
    EXPECT_EQ(out.find(refused), out.rfind(refused)) << "said more than once";
    EXPECT_NE(std::string::npos, out.find("live client refused: 4 clients already\r\n"));
}

// A name another process holds: the start is refused before the modem is touched.
TEST(Live, NameInUseRefusesTheStart)
{
    e2e_run run;
    std::string name = live_name("taken");
    int holder = local_socket_listen(name.c_str(), 1);
    ASSERT_GE(holder, 0);
    run.start_sim({"--total", "1000"});
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.path, "-l", name, "-start"});
    int st = run.tool.wait_exit(30000);
    close(holder);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    std::string out = run.tool.output();
    EXPECT_NE(std::string::npos, out.find("live stream socket <" + name + "> error, errno(98)\r\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("connected!")) << "the modem was touched";
}

// A client in from before the capture, through the configuration's replies
// kept in a file (a stream that runs from the start during a slow
// configuration) and two modem resets: it gets the files' bytes in the files'
// order, byte for byte, since both are fed from the one stream.
TEST(Live, ClientGetsTheFilesThroughKeptBytesAndResets)
{
    e2e_run run;
    std::string name = live_name("resets");
    const std::string link = run.dir.file("modem");
    run.start_sim({"--link", link, "--stream-now", "--rate", "3000000", "--reply-delay-ms", "150",
                   "--vanish-after-bytes", std::to_string(6 << 20), "--return-after-ms", "1500",
                   "--vanish-count", "2"});
    run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-l", name, "-start"});
    ASSERT_TRUE(run.tool.wait_output("live stream on local socket <" + name + ">", 60000)) << run.tool.output();
    live_reader client(name);
    ASSERT_TRUE(run.tool.wait_output("live client 1 connected", 60000)) << run.tool.output();
    size_t at = 0;
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000, at, &at)) << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return logged_capture_files(run.activity()).size() >= 3 &&
                                      file_size(logged_capture_files(run.activity()).back()) > (2 << 20); },
                         120000))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    client.finish();
    std::string files = run.captured(), out = run.tool.output();
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, client.got, out, 1));
    if (out.find("live client 1 connected") < out.find("log file(")) {
        EXPECT_EQ(0u, client_account_of(out, 1).places[0]) << "in before the capture, yet not from the start";
    }
    EXPECT_NE(std::string::npos, out.find("port lost, waiting for the modem to come back")) << out;
}

// A client that joins right after another left is told the stream place its
// bytes begin at, and from there it has the files' bytes to their end, from
// a frame boundary, nothing missed.
TEST(Live, ClientAfterAnotherLeftGetsTheFilesFromItsPlace)
{
    e2e_run run;
    std::string name = live_name("rejoin");
    const int64_t total = 12000000;
    run.start_sim({"--total", std::to_string(total), "--rate", std::to_string(test_rate(2000000))});
    run.start_capture({"-l", name});
    int first = local_socket_connect(name.c_str());
    ASSERT_GE(first, 0) << strerror(errno);
    std::string some;
    ASSERT_TRUE(read_size(first, some, 100000, 120000)) << run.tool.output();
    close(first);
    live_reader second(name);
    ASSERT_TRUE(run.tool.wait_output("live client 2: from place ", 120000)) << run.tool.output();
    wait_stream_read(run, run.sim.diag, total);
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    second.finish();
    std::string files = run.captured(), out = run.tool.output();
    expect_capture_of(run.sent(), files);
    const std::string told = "live client 2: from place ";
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, second.got, out, 2));
    size_t place = (size_t)client_account_of(out, 2).places[0];
    EXPECT_GT(place, 0u);
    // The console's line is in the log's record as well.
    std::vector<std::string> made = logged_capture_files(run.activity());
    ASSERT_FALSE(made.empty());
    std::string record = read_file(made[0].substr(0, made[0].rfind('/') + 1) + "diaglog_record.txt");
    EXPECT_NE(std::string::npos, record.find("]: " + told + std::to_string(place) + "\n")) << record;
}

// Writes held while a client is connected: the client goes on getting the
// stream (its count grows by megabytes while the files' sizes stand still),
// and once the disk is back the files and the client hold the same bytes
// from its place, nothing lost.
TEST(Live, ClientKeepsReceivingWhileTheDiskStalls)
{
    SKIP_WITHOUT_PRELOAD();
    e2e_run run;
    std::string name = live_name("stall");
    const std::string stall = run.dir.file("stall");
    const int64_t total = 20000000;
    run.tool_env = slow_disk_env(0, 0, stall);
    run.start_sim({"--total", std::to_string(total), "--rate", std::to_string(test_rate(2000000))});
    run.start_capture({"-l", name});
    live_reader client(name);
    ASSERT_TRUE(run.tool.wait_output("live client 1: from place ", 120000)) << run.tool.output();
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) > 0; }, 60000));
    ASSERT_TRUE(write_file(stall, "held"));
    // A write already under way when the file came may still end: the files'
    // size is taken once the client has had a good deal more.
    size_t mark = client.have.load();
    ASSERT_TRUE(wait_for([&] { return client.have.load() > mark + (2 << 20); }, 120000)) << run.tool.output();
    uint64_t held = total_size(logged_capture_files(run.activity()));
    mark = client.have.load();
    bool grew = wait_for([&] { return client.have.load() > mark + (2 << 20); }, 120000);
    uint64_t still = total_size(logged_capture_files(run.activity()));
    unlink(stall.c_str());
    ASSERT_TRUE(grew) << "the client stopped with the disk\n" << run.tool.output();
    EXPECT_EQ(held, still) << "the writes were not held";
    wait_stream_read(run, run.sim.diag, total);
    ASSERT_TRUE(wait_for([&] { return total_size(logged_capture_files(run.activity())) >= (uint64_t)file_size(run.copy()); },
                         120000))
        << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    client.finish();
    std::string files = run.captured(), out = run.tool.output();
    expect_capture_of(run.sent(), files);
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, client.got, out, 1));
    capture_summary sum;
    ASSERT_TRUE(parse_capture_summary(out, sum)) << out;
    EXPECT_EQ(0u, sum.lost);
}

// The bytes the tool said no client got ("live clients: N bytes dropped",
// each line the run's count so far), 0 when it said none.
static uint64_t live_dropped_said(const std::string &out)
{
    const std::string head = "live clients: ";
    uint64_t dropped = 0;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        std::string line = out.substr(at + head.size(), out.find("\r\n", at) - at - head.size());
        if (line.find(" bytes dropped") != std::string::npos)
            dropped = strtoull(line.c_str(), nullptr, 10);
    }
    return dropped;
}

// A decoder that reads, but slower than the modem sends, beside one that
// reads everything: the slow one falls behind and skips, alone; the one that
// keeps up is not made to miss bytes for it, and no byte of the files is
// lost for every client.
TEST(Live, SlowReaderCostsTheOtherClientNothing)
{
    e2e_run run;
    std::string name = live_name("slow");
    const int64_t rate = test_rate(8000000), total = std::max<int64_t>(64000000 / test_slowdown(), 24000000);
    run.start_sim({"--total", std::to_string(total), "--rate", std::to_string(rate)});
    run.start_capture({"-l", name});
    live_reader fast(name);
    ASSERT_TRUE(run.tool.wait_output("live client 1 connected", 60000)) << run.tool.output();
    live_reader slow(name, rate / 16);
    ASSERT_TRUE(run.tool.wait_output("live client 2 connected", 60000)) << run.tool.output();
    wait_stream_read(run, run.sim.diag, total);
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    fast.finish();
    slow.finish();
    std::string files = run.captured(), out = run.tool.output();
    expect_capture_of(run.sent(), files);
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, fast.got, out, 1));
    client_account a = client_account_of(out, 1), b = client_account_of(out, 2);
    EXPECT_GT(b.skipped + b.unsent, 0u) << "the slow client kept up after all\n" << out;
    EXPECT_LT(a.skipped, b.skipped + b.unsent) << "the client that kept up missed as much as the slow one\n" << out;
    EXPECT_EQ(0u, live_dropped_said(out)) << "bytes of the files no client got\n" << out;
}

// One client that reads slower than the modem sends, in when the capture
// stops: what it got, skipped and was not sent still adds up to the files'
// frames from its place, however far behind the stop found it.
TEST(Live, SlowReaderAccountAddsUpAtTheStop)
{
    e2e_run run;
    std::string name = live_name("slowstop");
    const int64_t rate = test_rate(4000000);
    run.start_sim({"--rate", std::to_string(rate)});
    run.start_capture({"-l", name});
    live_reader slow(name, rate / 8);
    ASSERT_TRUE(run.tool.wait_output("live client 1: from place ", 60000)) << run.tool.output();
    // Far enough for the client to lag megabytes behind the port.
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > 24 * rate / 4; }, 120000)) << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    slow.finish();
    std::string files = run.captured(), out = run.tool.output();
    expect_capture_of(run.sent(), files);
    ASSERT_NO_FATAL_FAILURE(expect_client_stream(files, slow.got, out, 1));
}
