#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "control/control.h"
#include "serial/port_use.h"
#include "serial/serial.h"
#include "serial/serial_sys.h"

#ifndef B4000000
#error "the modem's line speed code B4000000 is missing on this platform"
#endif

void (*serial_port_busy_hook)(const char *path);

static std::atomic<int> port_users{0};
// The port's second descriptor, a blocking one: the capture's reads wait on
// it for the modem's bytes (serial_read_wait). Opened and closed with
// serial_fd, under the same uses.
static std::atomic<int> port_wait_fd{-1};
// Set while a release waits for the users to end: the last one wakes it.
static std::atomic<int> port_closing{0};

static long port_futex(std::atomic<int> *word, int op, int value, const struct timespec *limit)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is a plain int");
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op, value, limit, nullptr, 0);
}

void serial_port_unuse(void)
{
    if (port_users.fetch_sub(1) == 1 && port_closing.load())
        port_futex(&port_users, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

int serial_port_use(void)
{
    port_users.fetch_add(1);
    int fd = serial_fd.load();
    if (fd < 0)
        serial_port_unuse();
    return fd;
}

int serial_port_use_waiting(void)
{
    if (serial_port_use() < 0)
        return -1;
    int fd = port_wait_fd.load();
    if (fd < 0)
        serial_port_unuse();
    return fd;
}

// Sleeps until no read or write is on the port any more. The kernel looks at
// the count again before it puts us to sleep, so a use that ends meanwhile is
// never missed; the time limit only bounds a wake that went astray.
static void serial_wait_unused(void)
{
    port_closing = 1;
    const struct timespec limit = {0, 100 * 1000000};
    for (int users; (users = port_users.load()) > 0;)
        port_futex(&port_users, FUTEX_WAIT_PRIVATE, users, &limit);
    port_closing = 0;
}

void serial_close(void)
{
    // Whoever takes the descriptor out of serial_fd owns its close; a release
    // that comes second finds -1 and only clears the flag.
    int fd = serial_fd.exchange(-1);
    if (fd >= 0) {
        serial_wait_unused();
        close(fd);
        int wait_fd = port_wait_fd.exchange(-1);
        if (wait_fd >= 0)
            close(wait_fd);
        free(serial_port_name.exchange(nullptr));
    }
    serial_opened = 0;
}

int serial_allow_owner(const char *path)
{
    // Only a device node gets a mode change (a port named wrongly, or a
    // symlink to someone's file, must stay as it is). The node is held open
    // from the check to the change, so a name swapped meanwhile changes
    // nothing else.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int ret = -1;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        char node[64];
        snprintf(node, sizeof node, "/proc/self/fd/%d", fd);
        ret = chmod(node, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
    }
    close(fd);
    return ret;
}

static void serial_make_raw(struct termios *t)
{
    cfmakeraw(t);
    cfsetispeed(t, B4000000);
    cfsetospeed(t, B4000000);
    t->c_cflag &= ~(CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL);
    t->c_cflag |= CS8 | CREAD | CLOCAL;
    t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                    IXANY | IXOFF);
    t->c_iflag |= IGNBRK;
    t->c_oflag = 0;
    t->c_lflag = 0;
    // A blocking read returns as soon as bytes are there, or with none after
    // 100 ms, so that the capture's reads wait by themselves and still see
    // the stop. Non-blocking reads (log control's) never wait either way.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 1;
}

int32_t serial_flush(int fd)
{
    if (fd < 0)
        return 0;
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) < 0 || held < 0)
        held = 0;
    tcflush(fd, TCIFLUSH);
    tcflush(fd, TCOFLUSH);
    return held;
}

void serial_set_quick_reads(int fd)
{
    struct termios t;
    if (serial_sys_tcgetattr(fd, &t) == 0) {
        t.c_lflag = 0;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        serial_sys_tcsetattr(fd, TCSANOW, &t);
    }
    serial_flush(fd);
}

// A port that could not be set up is closed again, and its "-p" name
// forgotten as a release forgets it. -1.
static int32_t serial_open_failed(int fd)
{
    close(fd);
    free(serial_port_name.exchange(nullptr));
    serial_opened = 0;
    return -1;
}

// Set while the port is opened again after the modem came back: a modem that
// kept its configuration streams at once, and what it sent by then is the
// capture's.
static bool serial_keep_queued;
static uint64_t serial_discarded;

// 1 when the line passes received bytes as they came: no line editing, no
// signal or flow-control characters taken out, no translation, 8 bits.
static bool serial_input_untouched(const struct termios *t)
{
    return !(t->c_lflag & (ICANON | ISIG | IEXTEN)) &&
           !(t->c_iflag & (ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | PARMRK | INPCK)) &&
           (t->c_cflag & CSIZE) == CS8 && !(t->c_cflag & PARENB);
}

// Bytes that came before the raw set-up went through the line's settings of
// then: kept when those passed them unchanged. Else only what the line
// discipline had taken in (FIONREAD counts it) went through them: that is
// read off and counted; what waits behind it is taken in raw from now on,
// and kept.
static void serial_keep_or_count(int fd, bool untouched)
{
    tcflush(fd, TCOFLUSH);
    int queued = 0;
    if (untouched || ioctl(fd, FIONREAD, &queued) < 0)
        return;
    unsigned char buf[4096];
    while (queued > 0) {
        ssize_t n = read(fd, buf, queued < (int)sizeof buf ? (size_t)queued : sizeof buf);
        if (n <= 0)
            break;
        serial_discarded += (uint64_t)n;
        queued -= (int)n;
    }
}

int32_t serial_reopen(void)
{
    serial_keep_queued = true;
    int32_t ret = serial_find_and_open();
    serial_keep_queued = false;
    return ret;
}

uint64_t serial_take_discarded(void)
{
    uint64_t n = serial_discarded;
    serial_discarded = 0;
    return n;
}

int32_t serial_open_port(const char *path)
{
    if (!path) {
        console_log("invalid parameter!");
        return -1;
    }
    if (serial_opened == 1) {
        console_log("port[%s] opened already!", path);
        return 1;
    }
    console_log("port[%s] connecting...", path);
    // O_NOCTTY: a modem node must never become our controlling terminal, or
    // the modem's hang-up on a reset would signal the whole process.
    // O_NONBLOCK: a modem that stops reading must not hold a write for ever
    // (serial_write_all waits for room, for a bounded time).
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        console_log("port[%s] open failed! errno[%d]", path, errno);
        return -1;
    }
    // Two captures on one port would each get part of the stream.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        console_log("port <%s> is in use by another process", path);
        if (serial_port_busy_hook)
            serial_port_busy_hook(path);
        return serial_open_failed(fd);
    }
    struct termios t;
    if (serial_sys_tcgetattr(fd, &t) < 0) {
        console_log("port[%s] tcgetattr failed! errno[%d]", path, errno);
        return serial_open_failed(fd);
    }
    bool untouched = serial_input_untouched(&t);
    serial_make_raw(&t);
    if (!serial_keep_queued)
        serial_discarded += (uint64_t)serial_flush(fd);
    if (serial_sys_tcsetattr(fd, TCSANOW, &t) < 0) {
        console_log("port[%s] tcsetattr failed! errno[%d]", path, errno);
        return serial_open_failed(fd);
    }
    if (serial_keep_queued)
        serial_keep_or_count(fd, untouched);
    // Writes stay on the non-blocking descriptor: a modem that stops reading
    // must not hold a write. Opened non-blocking too, so that the open never
    // waits for a carrier; the flag is its own open file's.
    int wait_fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int flags = wait_fd < 0 ? -1 : fcntl(wait_fd, F_GETFL);
    if (flags < 0 || fcntl(wait_fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        console_log("port[%s] open for waiting reads failed! errno[%d]", path, errno);
        if (wait_fd >= 0)
            close(wait_fd);
        return serial_open_failed(fd);
    }
    port_wait_fd = wait_fd;
    // Published only now: nobody uses the port before its raw set-up.
    serial_fd = fd;
    serial_opened = 1;
    console_log("port[%s] connected!", path);
    return 0;
}

int serial_port_alive(void)
{
    int fd = serial_port_use();
    if (fd < 0)
        return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int alive = poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
    serial_port_unuse();
    return alive;
}

int serial_is_port(int fd)
{
    struct stat other;
    if (fstat(fd, &other) < 0 || !S_ISCHR(other.st_mode))
        return 0;
    int port = serial_port_use();
    if (port < 0)
        return 0;
    struct stat own;
    int same = fstat(port, &own) == 0 && own.st_rdev == other.st_rdev;
    serial_port_unuse();
    return same;
}

// Fills `path` with the first existing /dev/ttyUSB0../dev/ttyUSB49: 1 found,
// 0 none (`path` then holds the last one tried). With `say`, a console line
// for each candidate.
static int serial_scan(char *path, size_t size, bool say)
{
    for (int i = 0; i < 50; i++) {
        snprintf(path, size, "%s%d", "/dev/ttyUSB", i);
        if (access(path, F_OK) == 0) {
            if (say)
                console_log("port[%s] found!", path);
            return 1;
        }
        if (say)
            console_log("port[%s] try error! errno[%d]", path, errno);
    }
    return 0;
}

int serial_port_ready(const char *name)
{
    char path[64];
    if (!name || !name[0]) {
        if (!serial_scan(path, sizeof path, false))
            return 0;
        name = path;
    }
    const int how = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(name, how);
    // A node whose mode refuses us gets its owner's rights, as an open
    // gives them; when we are not its owner, it is there but not ours yet.
    if (fd < 0 && errno == EACCES) {
        if (serial_allow_owner(name) < 0)
            return -1;
        fd = open(name, how);
    }
    if (fd < 0)
        return errno == EACCES ? -1 : 0;
    // No tty, no port (a file that a write to the name made while the node
    // was away): opening it would fail at its set-up on every try.
    if (!isatty(fd)) {
        close(fd);
        return 0;
    }
    // The lock that serial_open_port would not get; the close lets it go.
    int held = flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    close(fd);
    return held ? -1 : 1;
}

int32_t serial_find_and_open(void)
{
    if (serial_opened == 1) {
        console_log("serial opened already!");
        return 1;
    }
    char path[1024];
    memset(path, 0, sizeof path);
    const char *name = serial_port_name.load();
    if (name && name[0]) {
        if (strlen(name) >= sizeof path) {
            console_log("port name too long (%zu characters, at most %zu)!", strlen(name),
                        sizeof path - 1);
            return -1;
        }
        strcpy(path, name);
    } else {
        serial_scan(path, sizeof path, true);
    }
    if (access(path, F_OK) < 0) {
        if (name && name[0])
            console_log("no port found at <%s>! errno[%d]", path, errno);
        else
            console_log("no port found! errno[%d]", errno);
        return -1;
    }
    int ret = serial_allow_owner(path);
    if (ret < 0)
        console_log("failed to change <%s> mode! ret_val: %d", path, ret);
    else
        console_log("change <%s> mode ok! ret_val: %d", path, ret);
    if (serial_open_port(path) >= 0)
        return 0;
    console_log("failed to open serial port <%s> !", path);
    return -1;
}

// A port that keeps failing would print a line per pass of a busy loop: after
// one line, failures are counted and reported at most every three seconds.
void serial_read_failed(ssize_t n, int err)
{
    static uint64_t reported;
    static uint32_t unreported;
    uint64_t now = control_ticks();
    if (reported && now - reported < 3) {
        unreported++;
        return;
    }
    if (unreported)
        console_log("read com port error :%d,  errno[%d], %u more failures since the last line",
                    (int)n, err, unreported);
    else
        console_log("read com port error :%d,  errno[%d]", (int)n, err);
    reported = now;
    unreported = 0;
}

int32_t serial_read(void *buf, int32_t room)
{
    int fd = serial_port_use();
    if (fd < 0) {
        console_log("please open port first!");
        return 0;
    }
    ssize_t n = 0;
    if (room > 0 && buf) {
        n = serial_sys_read(fd, buf, room);
        // The port is non-blocking: EAGAIN is a port with nothing to give.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            serial_read_failed(n, errno);
        if (n < 0)
            n = 0;
    }
    serial_port_unuse();
    return (int32_t)n;
}
