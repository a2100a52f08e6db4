#include "porttest/porttest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "serial/serial.h"

static const char at_port[] = "/dev/ttyUSB2";
static const char at_command[] = "at+creg?";
static const int reply_size = 2048;

std::atomic<int> porttest_active{0};

int32_t qualcomm_serial_log_teststart(void)
{
    console_log("qualcomm_serial_log_teststart called");
    porttest_active = 1;
    int ret = control_thread_start(&test_thread_id, log_test_thread, 80);
    if (ret != 0) {
        porttest_active = 0;
        console_log("pthread_create log test thread create failed! errno[%d]", ret);
    }
    return 0;
}

// After a failed write: 1 when the AT node went (a modem that resets drops
// its nodes and brings them back, maybe as other devices), which a tty that
// merely refuses does not show.
static int porttest_port_gone(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
}

// The command itself: repeated, a second apart, until all of it is written
// or the log stops (a port that keeps refusing must not hold the stop). 0
// when written, -1 when the log stopped first, -2 when the port went.
static int porttest_send_command(int fd)
{
    size_t len = strlen(at_command), done = 0;
    while (done < len) {
        if (!log_running)
            return -1;
        done += serial_write_all(fd, at_command + done, len - done);
        if (done < len && errno != 0) {
            console_log("failed to send at command <%s>!  errno[%d]", at_command, errno);
            if (porttest_port_gone(fd))
                return -2;
            sleep(1);
        }
    }
    return 0;
}

// The closing CR. 0 when sent, -1 when the write failed, -2 when the port went.
static int porttest_send_cr(int fd)
{
    if (serial_write_all(fd, "\r", 1) == 1)
        return 0;
    console_log("failed to send at command <%s>! errno[%d]", at_command, errno);
    if (porttest_port_gone(fd))
        return -2;
    sleep(1);
    return -1;
}

// Up to 100 polls 10 ms apart, gathering the reply until it holds "OK".
static void porttest_wait_reply(int fd, char *reply)
{
    int len = 0;
    reply[0] = 0;
    for (int poll = 0; poll < 100; poll++) {
        usleep(10000);
        // Never a read of the capture's bytes (the loop says why it ends).
        if (serial_is_port(fd))
            return;
        if (len < reply_size - 1) {
            // Non-blocking: nothing there yet reads as EAGAIN (or 0).
            ssize_t n = read(fd, reply + len, (size_t)(reply_size - 1 - len));
            if (n > 0)
                len += (int)n;
            reply[len] = 0;
        }
        if (strstr(reply, "OK"))
            return;
    }
    console_log("failed to get response of at command <%s>, recved<%s>!", at_command, reply);
}

// The test never reads the capture's bytes nor writes into its stream: an
// AT port that is the diagnostic port (its only node, or "-p" naming it) is
// left alone. 1 when `fd` is that port, said in one line.
static int porttest_is_capture_port(int fd)
{
    if (!serial_is_port(fd))
        return 0;
    console_log("<%s> is the capture's diagnostic port: no AT test on it", at_port);
    return 1;
}

// Opens and sets up the AT port. The descriptor; -1 when it cannot be opened
// or is no tty (said when `say`), -2 when it is the capture's port (always
// said).
static int porttest_open(bool say)
{
    if (serial_allow_owner(at_port) < 0 && say)
        console_log("failed to change <%s> mode! errno: %d", at_port, errno);
    // Non-blocking, so that a modem that stops reading cannot hold a write
    // (and with it the stop) for ever.
    int fd = open(at_port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // No tty, no AT port (a file that a write to the name made while the
    // node was away): its commands would go into that file.
    if (fd >= 0 && !isatty(fd)) {
        close(fd);
        fd = -1;
        errno = ENOTTY;
    }
    if (fd < 0) {
        if (say)
            console_log("failed to open log test port. errno[%d]", errno);
        return -1;
    }
    if (porttest_is_capture_port(fd)) {
        close(fd);
        return -2;
    }
    serial_set_quick_reads(fd);
    return fd;
}

// After the AT port went: looks for it once a second while the log runs.
// The new descriptor, or -1 when the log stopped or the node that came back
// is the capture's port.
static int porttest_reopen(void)
{
    console_log("AT port <%s> lost: the test goes on when it is back", at_port);
    while (log_running) {
        sleep(1);
        if (access(at_port, F_OK) != 0)
            continue;
        int fd = porttest_open(false);
        if (fd >= 0) {
            console_log("AT port <%s> back", at_port);
            return fd;
        }
        if (fd == -2)
            return -1;
    }
    return -1;
}

static void porttest_run(void)
{
    int fd = porttest_open(true);
    if (fd < 0)
        return;
    char *reply = static_cast<char *>(malloc(reply_size));
    if (!reply) {
        console_log("malloc (%d) bytes buffer for read at command response failed! errno[%d]",
                    reply_size, errno);
        close(fd);
        console_log("test stopped!");
        return;
    }
    sleep(1);
    console_log("test started!");
    for (int count = 0; log_running && count < 3000; count++) {
        // The diagnostic port may have come back under this node's name.
        if (porttest_is_capture_port(fd))
            break;
        int sent = porttest_send_command(fd);
        if (sent == 0)
            sent = porttest_send_cr(fd);
        if (sent == 0)
            porttest_wait_reply(fd, reply);
        if (sent == -2) {
            close(fd);
            fd = porttest_reopen();
            if (fd < 0)
                break;
        }
    }
    if (fd >= 0)
        close(fd);
    free(reply);
    console_log("test stopped!");
}

void *log_test_thread(void *)
{
    porttest_run();
    porttest_active = 0;
    return nullptr;
}
