// The storage under a capture: a base directory that cannot be made, and
// the log directory, the base directory or the capture file removed while
// the capture runs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <filesystem>
#include <memory>

#include "e2e.h"
#include "harness/procfs.h"

// The output lines that hold `text`, in order.
static std::vector<std::string> lines_with(const std::string &out, const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos;) {
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = out.find('\r', at);
        lines.push_back(out.substr(begin, end - begin));
        at = end;
    }
    return lines;
}

// A capture file held open by the test across its removal, so that what it
// held at the end can still be read.
struct held_file {
    int fd;
    explicit held_file(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~held_file()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string bytes() const { return read_file("/proc/self/fd/" + std::to_string(fd)); }
};

// The removed first file and the files after it: the removed one holds the
// modem's output from its start, the others go on from a byte it holds, so
// that nothing is missing between them. The offset they go on from.
static size_t expect_rescued(const std::string &sent, const std::string &removed, const std::string &after)
{
    EXPECT_EQ(0, sent.compare(0, removed.size(), removed)) << "the removed file is not the stream's start";
    size_t from = expect_capture_from(sent, after);
    EXPECT_LE(from, removed.size()) << "bytes between the removed file and the next are missing";
    return from;
}

// A capture of a fast stream under way; `file` is its one file so far.
static void start_streaming(e2e_run &run, std::string *file)
{
    run.start_sim({"--stream-delay-ms", "0", "--rate", "2000000"});
    run.start_capture();
    std::vector<std::string> files = logged_capture_files(run.activity());
    ASSERT_EQ(1u, files.size());
    *file = files[0];
}

// A capture of a fast stream into 1 MB files, `n` of them at least so far.
static void start_small_files(e2e_run &run, size_t n)
{
    run.start_sim({"--stream-delay-ms", "0", "--rate", "2000000"});
    run.start_capture({"-s", "1"});
    ASSERT_TRUE(wait_for([&] { return logged_capture_files(run.activity()).size() >= n; }, 60000))
        << run.tool.output();
}

// Every thread of `pid` is stopped.
static bool all_stopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> ids = list_dir(tasks);
    for (const std::string &id : ids) {
        proc_stat st;
        if (read_proc_stat(tasks + "/" + id + "/stat", st) && st.state != 'T' && st.state != 't')
            return false;
    }
    return !ids.empty();
}

// The base directory's name given to a plain file in one step, so that the
// capture never finds the name free, and the old one removed. The capture
// is held stopped meanwhile (its modem waits for the port): a capture that
// found its file gone while its directory was still there would make its
// next file in it, for the removal to take too.
static void take_base_name(e2e_run &run)
{
    const std::string swapped = run.dir.file("swapped");
    ASSERT_TRUE(write_file(swapped, "x"));
    run.tool.signal(SIGSTOP);
    bool stopped = wait_for([&] { return all_stopped(run.tool.pid()); }, 30000);
    int swap = renameat2(AT_FDCWD, run.base().c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    int err = errno;
    std::error_code error;
    std::filesystem::remove_all(swapped, error);
    run.tool.signal(SIGCONT);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(0, swap) << err;
    ASSERT_FALSE(error) << error.message();
}

// Once the capture has said `text`: a MiB more of stream, a clean stop, and
// `rest`, what follows `text` on the one line that says it.
static void stream_on_and_stop(e2e_run &run, const std::string &text, std::string *rest)
{
    int64_t said_at = file_size(run.copy());
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > said_at + (1 << 20); }, 60000));
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string out = run.tool.output();
    std::vector<std::string> said = lines_with(out, text);
    ASSERT_EQ(1u, said.size()) << out;
    *rest = said[0].substr(said[0].find(text) + text.size());
}

// The log directory, the whole base directory or the capture file removed
// while the capture runs: one line says so, the directories are made again,
// and the new files hold the stream from where the capture last found the
// removed file linked: its last bytes first, nothing missing. (One file from
// the start: the removed one held the whole capture so far.)
TEST(Edges, LogDirectoryRemovedMidCapture)
{
    enum { FILE_ONLY, LOG_DIR, BASE_DIR };
    for (int what : {FILE_ONLY, LOG_DIR, BASE_DIR}) {
        SCOPED_TRACE(what == FILE_ONLY ? "capture file" : what == LOG_DIR ? "log dir" : "base dir");
        e2e_run run;
        std::vector<std::string> files(1);
        ASSERT_NO_FATAL_FAILURE(start_streaming(run, &files[0]));
        const std::string log_dir = files[0].substr(0, files[0].rfind('/') + 1);
        ASSERT_TRUE(wait_for([&] { return file_size(files[0]) > (1 << 20); }, 60000));
        const std::string removed_name = files[0];
        held_file removed(removed_name);
        ASSERT_LE(0, removed.fd) << errno;
        // A directory is moved away first and removed there: a removal in
        // place could meet the capture making its next file in the
        // directory it still found there.
        std::error_code error;
        std::string gone_path = what == FILE_ONLY ? files[0] : what == LOG_DIR ? log_dir : run.base();
        if (what != FILE_ONLY) {
            const std::string moved = run.dir.file("moved");
            std::filesystem::rename(gone_path, moved, error);
            ASSERT_FALSE(error) << error.message();
            gone_path = moved;
        }
        std::filesystem::remove_all(gone_path, error);
        ASSERT_FALSE(error) << error.message();
        const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
        size_t at = 0;
        ASSERT_TRUE(run.tool.wait_output(gone, 30000, 0, &at)) << run.tool.output();
        // The pid record went with a removed base directory and is made
        // again, so that a stop from another shell still finds the capture.
        EXPECT_TRUE(wait_for([&] { return file_size(run.base() + "/diaglog.pid") > 0; }, 30000));
        std::string next;
        ASSERT_NO_FATAL_FAILURE(stream_on_and_stop(run, gone, &next));
        std::string out = run.tool.output();
        EXPECT_NE(std::string::npos, out.find("log file(" + next + ")\r\n", at)) << out;
        std::string activity = read_file(run.activity());
        EXPECT_NE(std::string::npos, activity.find("]: " + gone + next + "\n")) << activity;
        EXPECT_EQ(activity.size() - 13, activity.rfind("log stopped!\n"));
        // With the base directory its activity log went too: the new one
        // begins at the removal. Otherwise it names the lost file first.
        files = logged_capture_files(run.activity());
        size_t first_new = what == BASE_DIR ? 0 : 1;
        ASSERT_GT(files.size(), first_new);
        EXPECT_EQ(next, files[first_new]);
        if (first_new) {
            EXPECT_EQ(-1, file_size(files[0]));
        }
        std::string sent = run.sent();
        size_t from = expect_rescued(sent, removed.bytes(), run.captured());
        std::vector<std::string> present(files.begin() + (long)first_new, files.end());
        expect_account_after_removal(out, removed_name, from, present);
    }
}

// The log directory removed with closed files in it (1 MB files): one line
// says what went with them, the current file's last bytes are copied as
// ever, and the account holds: every byte read is in the files still there
// or went with the removed ones.
TEST(Edges, LogDirectoryWithClosedFilesRemoved)
{
    e2e_run run;
    ASSERT_NO_FATAL_FAILURE(start_small_files(run, 4));
    // Held still while the test opens every file and moves the directory
    // away, so that what it holds is all the directory had.
    run.tool.signal(SIGSTOP);
    bool stopped = wait_for([&] { return all_stopped(run.tool.pid()); }, 30000);
    std::vector<std::string> files = logged_capture_files(run.activity());
    std::vector<std::unique_ptr<held_file>> held;
    for (const std::string &f : files)
        held.push_back(std::make_unique<held_file>(f));
    const std::string log_dir = files.back().substr(0, files.back().rfind('/') + 1);
    const std::string moved = run.dir.file("moved");
    std::error_code error;
    std::filesystem::rename(log_dir, moved, error);
    run.tool.signal(SIGCONT);
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(error) << error.message();
    std::filesystem::remove_all(moved, error);
    ASSERT_FALSE(error) << error.message();
    const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
    ASSERT_TRUE(run.tool.wait_output(gone, 30000)) << run.tool.output();
    std::string next;
    ASSERT_NO_FATAL_FAILURE(stream_on_and_stop(run, gone, &next));
    std::string out = run.tool.output();

    std::string removed;
    uint64_t closed = 0;
    for (size_t i = 0; i < held.size(); i++) {
        ASSERT_LE(0, held[i]->fd) << files[i] << ": errno " << errno;
        std::string bytes = held[i]->bytes();
        closed += i + 1 < held.size() ? bytes.size() : 0;
        removed += bytes;
    }
    EXPECT_NE(std::string::npos, out.find(std::to_string(closed) + " bytes went with the removed log dir <" +
                                          log_dir + ">, in " + std::to_string(held.size() - 1) +
                                          " closed log files\r\n"))
        << out;
    std::string sent = run.sent();
    size_t from = expect_rescued(sent, removed, run.captured());
    ASSERT_GE(from, closed) << "the current file's last bytes are not after the closed files";
    EXPECT_NE(std::string::npos, out.find(std::to_string(from - closed) + " bytes went with the removed log file " +
                                          files.back() + "\r\n"))
        << out;
    std::vector<std::string> present;
    for (const std::string &f : logged_capture_files(run.activity()))
        if (access(f.c_str(), F_OK) == 0)
            present.push_back(f);
    capture_summary acc;
    ASSERT_TRUE(parse_capture_summary(out, acc)) << out;
    EXPECT_EQ(0u, acc.lost) << out;
    EXPECT_EQ(total_size(present), acc.in_files) << out;
    EXPECT_EQ(from, acc.with_removed) << out;
    EXPECT_EQ(acc.read, acc.in_files + acc.ring + acc.with_removed) << out;
}

// The log directory removed while its base directory cannot be made again (a
// plain file took its place): one line says why, with its errno, however
// often the capture tries; once the way is clear it goes on and loses nothing.
TEST(Edges, LogDirectoryCannotBeMadeAgain)
{
    e2e_run run;
    std::string file;
    ASSERT_NO_FATAL_FAILURE(start_streaming(run, &file));
    const std::string log_dir = file.substr(0, file.rfind('/') + 1);
    held_file removed(file);
    ASSERT_LE(0, removed.fd) << errno;
    ASSERT_NO_FATAL_FAILURE(take_base_name(run));
    const std::string failed = "log dir <" + log_dir + "> gone, making it again failed, errno(20)\r\n";
    ASSERT_TRUE(run.tool.wait_output(failed, 30000)) << run.tool.output();
    // Two seconds of stream at least: the capture has tried again meanwhile.
    int64_t failed_at = file_size(run.copy());
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > failed_at + (4 << 20); }, 60000));
    ASSERT_EQ(0, unlink(run.base().c_str()));
    const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
    ASSERT_TRUE(run.tool.wait_output(gone, 30000)) << run.tool.output();
    ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
    std::string out = run.tool.output();
    EXPECT_EQ(1u, lines_with(out, "making it again failed").size()) << out;
    EXPECT_EQ(std::string::npos, out.find("create log dir")) << out;
    std::string sent = run.sent();
    expect_rescued(sent, removed.bytes(), run.captured());
}

// A base directory below a plain file can never be made: the start says so
// and ends before the modem is touched.
TEST(Capture, UncreatableDirectoryEndsTheProcess)
{
    e2e_run run;
    run.start_sim({"--total", "1000"});
    // A base directory below a plain file can never be created.
    write_file(run.dir.file("plain"), "x");
    run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", run.dir.file("plain"), "-start"});
    int st = run.tool.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_NE(std::string::npos,
              run.tool.output().find("create base dir <" + run.dir.file("plain") +
                                     "/qxdmlog> failed, errno(20)\r\n"))
        << run.tool.output();
    // Found before the modem was touched: it was never configured.
    run.stop_sim();
    EXPECT_TRUE(read_record(run.record()).empty());
}

// The log directory removed while the modem is away: the first file after
// the return is made in a directory made again, and the capture goes on to a
// clean stop. With the base directory's place taken by a plain file no file
// can be made after the return: the capture ends on its own, and the modem,
// configured again at the return, is told to stop before the process ends.
TEST(Storage, RemovedWhileTheModemIsAway)
{
    const int64_t stay = 1 << 20, total = 3 << 20;
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "base directory's name taken by a file" : "log directory removed");
        e2e_run run;
        const std::string link = run.dir.file("modem");
        run.start_sim({"--link", link, "--vanish-after-bytes", std::to_string(stay), "--return-after-ms",
                       "2000", "--stream-delay-ms", "0", "--total", std::to_string(total)});
        run.start_tool({"-c", sample_cfg, "-p", link, "-d", run.dir.path, "-start"});
        ASSERT_TRUE(run.tool.wait_output("port lost, waiting for the modem to come back\r\n", 120000))
            << run.tool.output();
        std::vector<std::string> before = logged_capture_files(run.activity());
        ASSERT_FALSE(before.empty());
        const std::string log_dir = before[0].substr(0, before[0].rfind('/') + 1);
        std::error_code error;
        std::filesystem::remove_all(blocked ? run.base() : log_dir, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(!blocked || write_file(run.base(), "x"));
        if (blocked) {
            int st = run.tool.wait_exit(120000);
            ASSERT_TRUE(WIFEXITED(st)) << run.tool.output();
            EXPECT_EQ(1, WEXITSTATUS(st)) << run.tool.output();
            std::string out = run.tool.output();
            size_t back = out.find("port back, capture goes on\r\n");
            size_t failed = out.find("create log file failed, errno(", back);
            size_t told = out.find("capture ended, telling the modem to stop logging\r\n", failed);
            EXPECT_TRUE(back != std::string::npos && failed != std::string::npos && told != std::string::npos)
                << out;
            run.stop_sim();
            // The configuration at the start and at the return, then the
            // five stop packets.
            std::vector<record_frame> frames = read_record(run.record());
            ASSERT_EQ(15u, frames.size());
            const std::vector<uint8_t> last = hex_bytes("4b 04 0e 00 0d d3 7e");
            EXPECT_EQ(last, frames[14].raw);
            EXPECT_EQ(last, frames[13].raw);
            continue;
        }
        ASSERT_TRUE(run.tool.wait_output("port back, capture goes on\r\n", 120000)) << run.tool.output();
        wait_stream_read(run, link, total);
        ASSERT_EQ(0, run.stop_tool()) << run.tool.output();
        // The new directory has its own record; its files hold the stream
        // from the return on.
        std::vector<std::string> after = logged_capture_files(log_dir + "diaglog_record.txt");
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(log_dir, after[0].substr(0, after[0].rfind('/') + 1));
        // All the modem wrote from the return on (its replies included),
        // but for replies to the stop requests at the very end.
        std::string sent = run.sent(), captured = concat_files(after);
        ASSERT_GE((int64_t)captured.size(), total - stay);
        // Found by their start: a search for all of it would compare
        // megabytes at every candidate place under the sanitizers.
        size_t at = sent.find(captured.substr(0, 4096));
        ASSERT_NE(std::string::npos, at) << "the new files' start is not in what the modem wrote";
        ASSERT_EQ(0, sent.compare(at, captured.size(), captured)) << "the new files are not a piece of what the modem wrote";
        EXPECT_LE(sent.size() - at - captured.size(), 64u);
    }
}

// The log directory removed and a directory of its name made at once by
// someone else (a sync app): that one is never written into; the capture
// goes on in a log directory of a new name, says so once, and the files of
// both hold the whole stream.
TEST(Storage, LogDirectoryNameTakenBySomeoneElse)
{
    e2e_run run;
    std::string file;
    ASSERT_NO_FATAL_FAILURE(start_streaming(run, &file));
    const std::string log_dir = file.substr(0, file.rfind('/') + 1);
    ASSERT_TRUE(wait_for([&] { return file_size(file) > (1 << 20); }, 60000));
    held_file removed(file);
    ASSERT_LE(0, removed.fd) << errno;
    // Moved away and the name taken in one step, then removed: a removal
    // in place could meet the capture making its next file in the
    // directory it still found there.
    const std::string moved = run.dir.file("moved");
    std::error_code error;
    std::filesystem::rename(log_dir, moved, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(std::filesystem::create_directory(log_dir, error)) << error.message();
    ASSERT_TRUE(wait_for([&] { std::filesystem::remove_all(moved, error); return !error; }, 10000))
        << error.message();
    const std::string taken = "log dir <" + log_dir + "> taken by another, capture goes on in log dir <";
    size_t at = 0;
    ASSERT_TRUE(run.tool.wait_output(taken, 30000, 0, &at)) << run.tool.output();
    std::string said;
    ASSERT_NO_FATAL_FAILURE(stream_on_and_stop(run, taken, &said));
    std::string out = run.tool.output();
    std::string next = said.substr(0, said.find('>'));
    EXPECT_NE(log_dir, next);
    EXPECT_EQ(1u, lines_with(out, "log dir <" + log_dir + "> gone, capture goes on in " + next).size()) << out;
    // The directory someone else made holds nothing of ours.
    EXPECT_TRUE(std::filesystem::is_empty(log_dir));
    std::vector<std::string> after = logged_capture_files(next + "diaglog_record.txt");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(next, after[0].substr(0, after[0].rfind('/') + 1));
    std::string record = read_file(next + "diaglog_record.txt");
    EXPECT_NE(std::string::npos, record.find("]: " + taken + said + "\n")) << record;
    std::string sent = run.sent();
    expect_rescued(sent, removed.bytes(), run.captured());
}

// The base directory's name taken by a file for good: nothing can be made,
// the removed file never grows past "-s", and at the stop every byte read is
// counted lost: exit 1, the last line says how many.
TEST(Storage, BaseDirectoryNameTakenForGood)
{
    e2e_run run;
    ASSERT_NO_FATAL_FAILURE(start_small_files(run, 2));
    ASSERT_NO_FATAL_FAILURE(take_base_name(run));
    ASSERT_TRUE(run.tool.wait_output("making it again failed, errno(20)\r\n", 30000)) << run.tool.output();
    // Several files' worth of stream after the swap: more than the removed
    // file may take.
    int64_t failed_at = file_size(run.copy());
    ASSERT_TRUE(wait_for([&] { return file_size(run.copy()) > failed_at + (4 << 20); }, 60000));
    // What the removed file cannot take is lost as it comes, said while the
    // capture runs.
    ASSERT_TRUE(run.tool.wait_output("write to capture file failed ", 30000)) << run.tool.output();
    int st = run.stop_tool();
    EXPECT_EQ(1, st) << run.tool.output();
    std::string out = run.tool.output();
    std::vector<std::string> summary = lines_with(out, "capture lost ");
    ASSERT_FALSE(summary.empty()) << out;
    const std::string &last = summary.back();
    unsigned long long lost = std::stoull(last.substr(last.find("capture lost ") + 13));
    // At least what came after the swap beyond one file; no more than the
    // whole stream.
    EXPECT_GE(lost, (unsigned long long)(4 << 20) - (1 << 20)) << out;
    std::string sent = run.sent();
    EXPECT_LE(lost, (unsigned long long)sent.size());
    EXPECT_NE(std::string::npos, out.find("capture lost " + std::to_string(lost) + " bytes in ")) << out;
    EXPECT_EQ(out.size(), out.rfind("\r\n") + 2);
    EXPECT_EQ(out.rfind('\n', out.size() - 3) + 1, out.rfind(last)) << out;
}

// The base directory removed after a directory on its path was moved away
// and something else put in its place (a symlink to another directory, or a
// directory of the same name): the base is made again where the capture
// found it, inside the directory it still holds, and nothing is ever made
// under what now stands on the path. The capture goes on and misses nothing
// after what the removed file held.
TEST(Storage, BaseMadeAgainWhereTheCaptureFoundIt)
{
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "a symlink in the path's place" : "a directory in the path's place");
        e2e_run run;
        const std::string path = run.dir.file("a"), moved = run.dir.file("moved"), other = run.dir.file("other");
        std::error_code error;
        ASSERT_TRUE(std::filesystem::create_directories(path + "/b", error)) << error.message();
        run.start_sim({"--stream-delay-ms", "0", "--rate", "2000000"});
        run.start_tool({"-c", sample_cfg, "-p", run.sim.diag, "-d", path + "/b", "-start"});
        ASSERT_TRUE(run.tool.wait_output("log file(", 60000)) << run.tool.output();
        const std::string base = moved + "/b/qxdmlog";
        std::vector<std::string> files = logged_capture_files(path + "/b/qxdmlog/trevalon_log.txt");
        ASSERT_EQ(1u, files.size());
        const std::string log_dir = files[0].substr(0, files[0].rfind('/') + 1);
        ASSERT_TRUE(wait_for([&] { return file_size(files[0]) > (1 << 20); }, 60000));
        const std::string removed_name = files[0];
        held_file removed(removed_name);
        ASSERT_LE(0, removed.fd) << errno;
        // The way swapped first, then the base removed: the capture can
        // only make it again after the swap.
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str())) << errno;
        ASSERT_TRUE(std::filesystem::create_directories(other + "/b", error)) << error.message();
        ASSERT_EQ(0, link ? symlink(other.c_str(), path.c_str()) : mkdir(path.c_str(), 0755)) << errno;
        ASSERT_TRUE(link || mkdir((path + "/b").c_str(), 0755) == 0) << errno;
        // The capture may see its file go and make its log directory again
        // before the removal is through: the base is then not empty at its
        // end, as with a user's rm -r racing the capture.
        std::filesystem::remove_all(base, error);
        ASSERT_TRUE(!error || error == std::errc::directory_not_empty) << error.message();
        const std::string gone = "log dir <" + log_dir + "> gone, capture goes on in ";
        ASSERT_TRUE(run.tool.wait_output(gone, 30000)) << run.tool.output();
        EXPECT_TRUE(wait_for([&] { return file_size(base + "/diaglog.pid") > 0; }, 30000));
        std::string next;
        ASSERT_NO_FATAL_FAILURE(stream_on_and_stop(run, gone, &next));
        EXPECT_EQ(0u, next.find(base + "/qxdmlog_")) << next;
        EXPECT_TRUE(list_dir(other + "/b").empty());
        EXPECT_TRUE(list_dir(moved + "/b/qxdmlog").size() >= 2u);
        if (!link) {
            EXPECT_TRUE(list_dir(path + "/b").empty());
        }
        std::string sent = run.sent();
        files = logged_capture_files(base + "/trevalon_log.txt");
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(next, files[0]);
        expect_rescued(sent, removed.bytes(), concat_files(files));
    }
}
