// diagcheck --follow: a stream of known frames piped in pieces, a second
// apart; each second's line tells what came in that second, and the closing
// verdict is that of a check of a file with the same bytes. A log directory
// whose capture rotates to a second file and then stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "diagcheck_gen.h"
#include "harness/files.h"
#include "harness/harness.h"

typedef std::vector<uint8_t> bytes;

static const int LIMIT_MS = 60000;

struct second_line {
    uint64_t second, bytes, frames, bad, errors;
    std::string codes;
};

// "N s: B bytes/s, F frames/s, X bad frames, E error answers; top log codes ..."
static std::vector<second_line> seconds_of(const std::string &out)
{
    std::vector<second_line> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        second_line l;
        int used = 0;
        unsigned long long v[5];
        if (sscanf(line.c_str(), "%llu s: %llu bytes/s, %llu frames/s, %llu bad frames, %llu error answers; "
                                 "top log codes %n",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &used) == 5 && used > 0) {
            l = {v[0], v[1], v[2], v[3], v[4], line.substr(used)};
            lines.push_back(l);
        }
    }
    return lines;
}

// The five busiest log codes of frames [from, to), as --follow lists them.
static std::string expected_codes(const std::vector<gen_frame> &frames, size_t from, size_t to, size_t skip)
{
    std::map<uint16_t, uint64_t> count;
    for (size_t i = from; i < to; i++)
        if (frames[i].command == 0x10 && i != skip)
            count[frames[i].log_code]++;
    std::vector<std::pair<uint16_t, uint64_t>> seen(count.begin(), count.end());
    std::stable_sort(seen.begin(), seen.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string text;
    for (size_t i = 0; i < seen.size() && i < 5; i++) {
        char buf[48];
        snprintf(buf, sizeof buf, "%s0x%04X %llu", i ? ", " : "", seen[i].first,
                 static_cast<unsigned long long>(seen[i].second));
        text += buf;
    }
    return text;
}

static std::string without_files_line(const std::string &report)
{
    std::string out;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? report.size() : end + 1;
        if (line.compare(0, 5, "files") != 0)
            out += line;
    }
    return out;
}

// The report after the seconds' lines: what follows the first empty line.
static std::string closing_report(const std::string &out)
{
    size_t at = out.find("\n\n");
    return at == std::string::npos ? "" : out.substr(at + 2);
}

TEST(DiagcheckFollow, EachSecondTellsWhatCameAndTheVerdictIsTheFileCheck)
{
    temp_dir tmp;
    std::vector<gen_frame> frames;
    bytes capture = gen_capture(11, 3000, frames);
    const size_t cut[4] = {0, 1000, 2000, 3000};
    const size_t damaged_frame = 1500;
    capture[gen_plain_byte(capture, frames[damaged_frame])] ^= 1;
    std::vector<uint64_t> piece_errors(3, 0);
    for (size_t p = 0; p < 3; p++)
        for (size_t i = cut[p]; i < cut[p + 1]; i++)
            if ((frames[i].command == 0x13 || frames[i].command == 0x14) && i != damaged_frame)
                piece_errors[p]++;

    int in[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    // The pipe's end as /dev/fd/3 (the harness gives children /dev/null for
    // standard input); its output on a pipe: a line a second.
    child_proc follow;
    spawn_options opt;
    opt.argv = {DIAGCHECK_BIN, "--follow", "/dev/fd/3"};
    opt.use_pty = false;
    opt.fds = {{in[0], 3}};
    ASSERT_TRUE(follow.start(opt));
    close(in[0]);
    // Each piece in the middle of a second of diagcheck's own, in two writes
    // with a pause: after its line for second N, the piece for second N + 1.
    size_t seen = 0;
    ASSERT_TRUE(follow.wait_output("1 s: ", LIMIT_MS, 0, &seen)) << follow.output();
    for (size_t p = 0; p < 3; p++) {
        if (p) {
            ASSERT_TRUE(follow.wait_output(std::to_string(p + 1) + " s: ", LIMIT_MS, seen, &seen)) << follow.output();
        }
        usleep(250000);
        size_t from = frames[cut[p]].start, to = frames[cut[p + 1] - 1].end;
        size_t half = frames[(cut[p] + cut[p + 1]) / 2].start + 3;
        ASSERT_EQ((ssize_t)(half - from), write(in[1], capture.data() + from, half - from));
        usleep(100000);
        ASSERT_EQ((ssize_t)(to - half), write(in[1], capture.data() + half, to - half));
    }
    ASSERT_TRUE(follow.wait_output("4 s: ", LIMIT_MS, seen, &seen)) << follow.output();
    usleep(300000);
    close(in[1]);
    int st = follow.wait_exit(LIMIT_MS);
    ASSERT_TRUE(WIFEXITED(st));
    std::string out = follow.output();

    std::vector<second_line> lines = seconds_of(out);
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_EQ(0u, lines[0].bytes) << out;
    EXPECT_EQ("none", lines[0].codes) << out;
    uint64_t bad = 0, errors = 0;
    for (size_t p = 0; p < 3; p++) {
        SCOPED_TRACE("second " + std::to_string(p + 2) + "\n" + out);
        const second_line &l = lines[p + 1];
        EXPECT_EQ(p + 2, l.second);
        EXPECT_EQ(frames[cut[p + 1] - 1].end - frames[cut[p]].start, l.bytes);
        EXPECT_EQ(cut[p + 1] - cut[p], l.frames);
        bad += p == 1;
        errors += piece_errors[p];
        EXPECT_EQ(bad, l.bad);
        EXPECT_EQ(errors, l.errors);
        EXPECT_EQ(expected_codes(frames, cut[p], cut[p + 1], damaged_frame), l.codes);
    }
    for (size_t i = 4; i < lines.size(); i++)
        EXPECT_EQ(0u, lines[i].bytes) << out;
    EXPECT_NE(std::string::npos, out.find(" (end)\n\n")) << out;

    // The same bytes as a file: the same verdict, figures and status.
    std::string file = tmp.file("1261219120001.qmdl");
    write_file(file, std::string(capture.begin(), capture.end()));
    std::string checked;
    int status = run_to_end({DIAGCHECK_BIN, file}, checked, "", LIMIT_MS);
    EXPECT_EQ(1, status) << checked;
    EXPECT_EQ(status, WEXITSTATUS(st));
    std::string followed = closing_report(out);
    EXPECT_EQ(checked.substr(0, checked.find('\n')), followed.substr(0, followed.find('\n')));
    // Bad frames are placed in /dev/fd/3 rather than the file: compare up to there.
    std::string a = without_files_line(checked), b = without_files_line(followed);
    EXPECT_EQ(a.substr(0, a.find("bad frames (")), b.substr(0, b.find("bad frames ("))) << followed;
    EXPECT_NE(std::string::npos, followed.find("  /dev/fd/3 offset ")) << followed;
}

// A log directory for a capture of 2000 frames in two files, the second
// beginning inside frame 1000.
struct two_file_log {
    temp_dir tmp;
    std::string dir = tmp.file("qxdmlog_1261219120000");
    std::string first = dir + "/1261219120001.qmdl", second = dir + "/1261219120005.qmdl";
    std::vector<gen_frame> frames;
    bytes capture;
    size_t cut;
    int made;  // mkdir's result
    explicit two_file_log(uint64_t seed)
        : capture(gen_capture(seed, 2000, frames)), cut(frames[1000].start + 7), made(mkdir(dir.c_str(), 0700))
    {
    }
};

// A log directory being written: the capture goes on in a second file, then
// its record says it stopped; --follow reads both and ends by itself.
TEST(DiagcheckFollow, LogDirectoryThatRotatesAndStops)
{
    two_file_log log(12);
    ASSERT_EQ(0, log.made);
    auto &[tmp, dir, first, second, frames, capture, cut, made] = log;
    write_file(first, std::string(capture.begin(), capture.begin() + cut / 2));
    std::string record = "[2026/12/19 12:00:00]: log started!\n"
                         "[2026/12/19 12:00:01]: log file: " + first + " (device 1, inode 2)\n";
    write_file(dir + "/diaglog_record.txt", record);

    child_proc follow;
    ASSERT_TRUE(follow.start({DIAGCHECK_BIN, "--follow", dir}));
    usleep(700000);
    {
        FILE *f = fopen(first.c_str(), "ae");
        ASSERT_TRUE(f);
        fwrite(capture.data() + cut / 2, 1, cut - cut / 2, f);
        fclose(f);
    }
    usleep(700000);
    write_file(second, std::string(capture.begin() + cut, capture.end()));
    record += "[2026/12/19 12:00:05]: log file: " + second + " (device 1, inode 3)\n";
    write_file(dir + "/diaglog_record.txt", record);
    usleep(700000);
    write_file(dir + "/diaglog_record.txt", record + "[2026/12/19 12:00:09]: log stopped!\n");
    int st = follow.wait_exit(LIMIT_MS);
    ASSERT_TRUE(WIFEXITED(st)) << follow.output();
    EXPECT_EQ(0, WEXITSTATUS(st)) << follow.output();
    std::string out = follow.output();
    std::string checked;
    EXPECT_EQ(0, run_to_end({DIAGCHECK_BIN, dir}, checked, "", LIMIT_MS));
    std::string verdict = checked.substr(0, checked.find('\n'));
    EXPECT_EQ("CLEAN: all 2000 frames are good in 2 files, " + std::to_string(capture.size()) + " bytes", verdict);
    EXPECT_NE(std::string::npos, out.find("\n" + verdict + "\n")) << out;
    // On a terminal (the harness's pty) one block, redrawn in place.
    EXPECT_NE(std::string::npos, out.find("\033[5A")) << out;
    EXPECT_NE(std::string::npos, out.find("diagcheck --follow " + dir + ": ")) << out;
    EXPECT_NE(std::string::npos, out.find(" s, ended\n")) << out;
}

// The bytes of the seconds' lines so far.
static uint64_t followed_bytes(const std::string &out)
{
    uint64_t sum = 0;
    for (const second_line &l : seconds_of(out))
        sum += l.bytes;
    return sum;
}

// --follow of `dir`, its output read without a terminal.
static bool start_follow(child_proc &follow, const std::string &dir)
{
    spawn_options opt;
    opt.argv = {DIAGCHECK_BIN, "--follow", dir};
    opt.use_pty = false;
    return follow.start(opt);
}

// A ring of one file turns: the second file appears whole, the record names
// the first one's close (with the bytes it got), the second and the first
// one's removal, and the first one goes, emptied as the ring empties it.
static void ring_turns(two_file_log &log, std::string &record)
{
    std::string staged = log.dir + "/next.part";
    write_file(staged, std::string(log.capture.begin() + log.cut, log.capture.end()));
    record += "[2026/12/19 12:00:05]: log file closed: " + log.first + ", " + std::to_string(log.cut) + " bytes\n"
              "[2026/12/19 12:00:05]: log file: " + log.second + " (device 1, inode 3)\n"
              "[2026/12/19 12:00:05]: log file removed: " + log.first + "\n";
    write_file(log.dir + "/diaglog_record.txt", record);
    ASSERT_EQ(0, truncate(log.first.c_str(), 0));
    ASSERT_EQ(0, unlink(log.first.c_str()));
    ASSERT_EQ(0, rename(staged.c_str(), log.second.c_str()));
}

// A ring of one file (-n 1): the capture makes its next file and deletes the
// one before at once, so the follower never sees both names together. It
// goes on in the next file all the same, and its closing report holds every
// byte of both files; of the files the ring removed, only the one it never
// read counts as removed. The ring emptied the first file after the follower
// had read all the record says it got: nothing went unread.
TEST(DiagcheckFollow, RingOfOneFileIsFollowedIntoTheNextFile)
{
    two_file_log log(13);
    ASSERT_EQ(0, log.made);
    auto &[tmp, dir, first, second, frames, capture, cut, made] = log;
    write_file(first, std::string(capture.begin(), capture.begin() + cut));
    std::string record = "[2026/12/19 12:00:00]: log started!\n"
                         "[2026/12/19 12:00:00]: log file: " + dir + "/1261219120000.qmdl (device 1, inode 1)\n"
                         "[2026/12/19 12:00:01]: log file: " + first + " (device 1, inode 2)\n"
                         "[2026/12/19 12:00:01]: log file removed: " + dir + "/1261219120000.qmdl\n";
    write_file(dir + "/diaglog_record.txt", record);

    child_proc follow;
    ASSERT_TRUE(start_follow(follow, dir));
    // Every byte of the first file read before the ring turns.
    ASSERT_TRUE(wait_for([&] { return followed_bytes(follow.output()) == cut; }, LIMIT_MS)) << follow.output();
    ASSERT_NO_FATAL_FAILURE(ring_turns(log, record));
    // The follower has the second file's bytes, or has given up on them.
    wait_for([&] { return followed_bytes(follow.output()) == capture.size(); }, 10000);
    write_file(dir + "/diaglog_record.txt", record + "[2026/12/19 12:00:09]: log stopped!\n");
    int st = follow.wait_exit(LIMIT_MS);
    ASSERT_TRUE(WIFEXITED(st)) << follow.output();
    std::string out = follow.output();
    EXPECT_EQ(capture.size(), followed_bytes(out)) << out;
    EXPECT_NE(std::string::npos, out.find("\nbytes                       " + std::to_string(capture.size()) + "\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("\nframes                      2000\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nCLEAN: all 2000 frames are good in 2 files (1 more removed by the ring), " +
                                          std::to_string(capture.size()) + " bytes\n"))
        << out;
    EXPECT_EQ(0, WEXITSTATUS(st)) << out;
}

// A ring of one file empties the file it turns from (so that its blocks are
// free at once) and deletes it; a follower behind it by a moment never reads
// that file's last bytes. The frame they cut is let go, the next file's
// first bytes are the tail of another: no frame is bad, and the verdict says
// what the ring took.
TEST(DiagcheckFollow, FileTheRingEmptiedBeforeItWasReadIsNoBadFrame)
{
    two_file_log log(14);
    ASSERT_EQ(0, log.made);
    auto &[tmp, dir, first, second, frames, capture, cut, made] = log;
    const size_t read_part = frames[400].start + 5;  // inside frame 400
    write_file(first, std::string(capture.begin(), capture.begin() + read_part));
    std::string record = "[2026/12/19 12:00:00]: log started!\n"
                         "[2026/12/19 12:00:01]: log file: " + first + " (device 1, inode 2)\n";
    write_file(dir + "/diaglog_record.txt", record);

    child_proc follow;
    ASSERT_TRUE(start_follow(follow, dir));
    ASSERT_TRUE(wait_for([&] { return followed_bytes(follow.output()) == read_part; }, LIMIT_MS))
        << follow.output();
    // The rest of the first file, up to the second, came and went unread.
    ASSERT_EQ(0, truncate(first.c_str(), 0));
    ASSERT_NO_FATAL_FAILURE(ring_turns(log, record));
    const size_t followed = read_part + capture.size() - cut;
    wait_for([&] { return followed_bytes(follow.output()) == followed; }, 10000);
    write_file(dir + "/diaglog_record.txt", record + "[2026/12/19 12:00:09]: log stopped!\n");
    int st = follow.wait_exit(LIMIT_MS);
    ASSERT_TRUE(WIFEXITED(st)) << follow.output();
    std::string out = follow.output();
    // Frames 0 to 399 whole in what was read, 1001 to 1999 in the second
    // file (which begins inside frame 1000).
    EXPECT_NE(std::string::npos, out.find("\nCLEAN: all 1399 frames are good in 2 files, " + std::to_string(followed) +
                                          " bytes; the ring emptied 1 file before it was read to its end\n"))
        << out;
    EXPECT_EQ(0, WEXITSTATUS(st)) << out;
}

