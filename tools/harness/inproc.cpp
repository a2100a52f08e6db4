/*
 * Supports tests that run the tool's code in their own process: it redirects descriptor 1 to a
 * temporary file, plays the modem on a pty, supplies clocks the test moves, runs log_thread and
 * resets the globals. Nearly all of this is process-wide, so tests that use it must not overlap.
 * reset_process_state puts the real clocks back, so a test installs test_clock and
 * test_ticks_clock after calling it.
 */
#include "harness/inproc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture/capture_stats.h"
#include "harness/harness.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"
#include "storage/storage_flush.h"
#include "storage/storage_record.h"

console_capture::console_capture()
{
    // Text still buffered from before must go to the old output, not into the capture.
    fflush(stdout);
    file = tmpfile();
    // Lines written by other threads while text() reads must land at the
    // end, never at the offset a read has moved (the two share it).
    fcntl(fileno(file), F_SETFL, fcntl(fileno(file), F_GETFL) | O_APPEND);
    saved = dup(1);
    dup2(fileno(file), 1);
}

std::string console_capture::text()
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    // Reading starts at offset 0 on each call and pread leaves the shared offset alone, so a
    // second call returns the earlier text again plus what is new.
    for (ssize_t n; (n = pread(fileno(file), buf, sizeof buf, (off_t)out.size())) > 0;)
        out.append(buf, (size_t)n);
    return out;
}

console_capture::~console_capture()
{
    // Flushing comes before descriptor 1 is restored, or the last buffered lines would appear on
    // the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(file);
}

pty_pair::pty_pair()
{
    open_pty_pair(master, slave, &slave_path);
}

pty_pair::~pty_pair()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
}

void pty_pair::send(const std::vector<unsigned char> &bytes) const
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        // A short write goes on at the first byte not taken. Returning means the master accepted
        // everything, not that the reader has it; unread() tells that.
        if (n > 0)
            done += (size_t)n;
    }
}

int pty_pair::unread() const
{
    return tty_unread(slave);
}

std::vector<unsigned char> pty_pair::receive(int ms) const
{
    std::vector<unsigned char> out;
    struct pollfd p = {master, POLLIN, 0};
    unsigned char buf[65536];
    // The 50 ms start afresh after each piece, so steady output can keep this going well beyond
    // ms.
    while (poll(&p, 1, out.empty() ? ms : 50) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::atomic<time_t> test_now{1000000000};

time_t test_clock(time_t *out)
{
    time_t now = test_now.load();
    if (out)
        *out = now;
    return now;
}

std::atomic<uint64_t> test_ticks{1000};

uint64_t test_ticks_clock(void) { return test_ticks.load(); }

static void close_taken(std::atomic<int> &fd)
{
    // Taking the descriptor and leaving -1 is one atomic step, so a repeated call does not close
    // the same number twice.
    int old = fd.exchange(-1);
    if (old >= 0)
        close(old);
}

std::thread capture_thread_start(bool running)
{
    // Both flags are set before the thread exists, so it cannot start on values left by an earlier
    // test.
    log_running = running;
    capture_active = 1;
    return std::thread(log_thread, nullptr);
}

void capture_thread_stop(std::thread &thread)
{
    log_running = 0;
    // A thread already joined is skipped, so stopping twice does no harm.
    if (thread.joinable())
        thread.join();
}

void reset_process_state()
{
    serial_close();
    // The exchange clears the shared pointer before the memory goes, and free accepts null when no
    // name was set.
    free(serial_port_name.exchange(nullptr));
    log_running = 0;
    // A capture a test left running ends here, and its flusher with it,
    // before the seams they call are put back.
    storage_flush_end();
    serial_sys_reset();
    logctl_sys_reset();
    capture_sys_reset();
    control_clock = time;
    control_ticks = control_monotonic;
    log_file_size = 52428800;
    log_file_count = 0;
    close_taken(log_base_fd);
    close_taken(capture_dir_fd);
    storage_record_close();
    capture_bytes_lost = 0;
    capture_started = 0;
    storage_loss_count = 0;
    log_dir[0] = 0;
    snprintf(activity_log_path, sizeof activity_log_path, "trevalon_log.txt");
    rate_last_tick = rate_now = rate_bytes = 0;
    logctl_answer_wait_ms = 1000;
    logctl_kept_drop();
    logctl_kept_memory = logctl_kept_memory_default;
}

void *test_no_memory(size_t)
{
    errno = ENOMEM;
    return nullptr;
}

std::vector<unsigned char> bytes_of(std::initializer_list<int> list)
{
    // Ints spare callers a cast for each byte; only the low 8 bits are kept, so 0x17E becomes
    // 0x7E.
    return std::vector<unsigned char>(list.begin(), list.end());
}
