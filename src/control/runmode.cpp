#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "capture/capture.h"
#include "capture/capture_stats.h"
#include "control/cmdline.h"
#include "control/control.h"
#include "live/live.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"
#include "logctl/logdir.h"
#include "logctl/pidfile.h"
#include "logctl/port_holder.h"
#include "logctl/status.h"
#include "porttest/porttest.h"
#include "serial/serial.h"
#include "storage/storage_flush.h"
#include "storage/storage_record.h"

// The signals that end a capture cleanly. SIGINT and SIGHUP are left alone
// when we were started with them ignored (nohup, background jobs of a shell).
static void control_stop_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(set, sig);
    }
}

// Sleeps up to a second for a stop signal (on `sigfd`, or by sigtimedwait
// without one) or a status client. 1 when a stop signal came.
static int control_sleep(const sigset_t *stop, int sigfd)
{
    if (sigfd < 0) {
        const struct timespec step = {1, 0};
        return sigtimedwait(stop, nullptr, &step) > 0 ? 1 : 0;
    }
    struct pollfd p[32] = {{sigfd, POLLIN, 0}};
    int n = 1 + logctl_status_fds(p + 1, 31);
    if (poll(p, (nfds_t)n, 1000) > 0 && (p[0].revents & POLLIN)) {
        struct signalfd_siginfo info;
        return read(sigfd, &info, sizeof info) == (ssize_t)sizeof info ? 1 : 0;
    }
    return 0;
}

// Waits while the log runs and the capture goes on, answering status clients
// at once. 1 when a stop signal came, 0 when the log ended, -1 when the
// capture ended on its own.
static int control_wait(const sigset_t *stop, const char *base_dir)
{
    // The stop signals as a descriptor, so that one poll waits for them and
    // for status clients alike (they stay blocked and pending until read).
    int sigfd = signalfd(-1, stop, SFD_CLOEXEC | SFD_NONBLOCK);
    int how = 0;
    while (log_running) {
        if (!capture_active) {
            how = -1;
            break;
        }
        if (control_sleep(stop, sigfd) > 0) {
            how = 1;
            break;
        }
        logctl_status_serve();
        // A stop asked for on the status channel is taken as a stop signal.
        if (logctl_stop_asked) {
            how = 1;
            break;
        }
        logctl_answers_to_logs();
        // A modem that reset is brought back from here, about once a second,
        // and a record that went with a removed base directory is made again.
        logctl_reconnect();
        logctl_pidfile_renew(base_dir);
    }
    if (sigfd >= 0)
        close(sigfd);
    return how;
}

// Answers the status channel while `busy` holds: a question asked while the
// capture ends finds it stopping, not silent.
static void control_serve_while(bool (*busy)(void))
{
    while (busy()) {
        logctl_status_serve();
        usleep(10000);
    }
}

// Stops the log of this process and waits for the capture thread to write
// what it holds. A second stop signal meanwhile ends the process at once.
static int control_stop_here(const sigset_t *stop)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(stop, sig))
            signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, stop, nullptr);
    logctl_stopping = 1;
    // A modem that is away (or just went) cannot be told to stop; the
    // capture just ends.
    int stopped = capture_port_waiting || !serial_port_alive() ? 1 : qualcomm_serial_log_stop();
    // The capture must end even when the modem could not be told to stop.
    log_running = 0;
    // The capture writes its tail and ends; the port test ends within its
    // current command's reply wait. Leaving earlier would cut the tail off.
    control_serve_while([] { return capture_active || porttest_active; });
    // The capture has let the port go: its device number may soon be
    // another capture's, whose channel must not find the name taken while
    // this process still ends.
    logctl_status_port(-1);
    return stopped == 1 ? 0 : 1;
}

// Opens the base directory (made when missing, never through a symlink),
// sees that its disk has room for a log and takes its pid record: a start
// that cannot write there, or whose base directory another capture holds,
// leaves the modem untouched. 0 or -1.
static int control_base_take(const struct control_settings *s)
{
    if (logctl_open_base_dir(s->log_base_dir) < 0 || logctl_check_room(s->log_base_dir) < 0)
        return -1;
    // The channel before the pid record: whoever finds the record of a
    // capture that starts finds its channel too, not the record alone.
    int channel = logctl_status_open(s->log_base_dir);
    int err = errno;
    if (logctl_pidfile_take(s->log_base_dir) < 0)
        return -1;
    if (channel < 0)
        logctl_status_unavailable(s->log_base_dir, err);
    return 0;
}

static void control_base_release(void)
{
    // The last flushes can take seconds on a card: the channel answers
    // meanwhile, so that a status or a stop asked now finds the capture
    // stopping, not silent (such a stop would signal it, ending it at once).
    control_serve_while([] { return capture_active || storage_flush_running(); });
    storage_flush_end();
    storage_record_close();
    logctl_status_close();
    logctl_pidfile_release();
    for (std::atomic<int> *held : {&log_base_fd, &log_base_parent_fd}) {
        int fd = held->exchange(-1);
        if (fd >= 0)
            close(fd);
    }
}

// A capture that lost bytes never ends with 0, and its last console line
// says how many.
static int control_loss_status(int status)
{
    uint32_t losses = storage_loss_count;
    if (!losses)
        return status;
    console_log("capture lost %llu bytes in %u losses",
                (unsigned long long)capture_bytes_lost.load(), losses);
    return 1;
}

static int control_log(const struct control_settings *s)
{
    sigset_t stop;
    control_stop_signals(&stop);
    // Blocked before any thread exists, so every thread inherits it and the
    // signals wait for the main thread's sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    logctl_watch_signals(&stop);
    console_log("configuration file(%s)", s->config_path);
    // A live stream that cannot be served is said before the modem is touched.
    if (control_base_take(s) < 0 || (s->live_name && live_start(s->live_name) < 0)) {
        control_base_release();
        return 1;
    }
    // A stop asked for during the start is a clean end, not a failure.
    if (qualcomm_serial_log_start(s->config_path, s->log_base_dir) < 0) {
        live_stop();
        control_base_release();
        return logctl_stop_pending() ? 0 : 1;
    }
    if (s->run_mode == RUN_MODE_TEST)
        qualcomm_serial_log_teststart();
    int how = control_wait(&stop, s->log_base_dir);
    int status = how == 1 ? control_stop_here(&stop) : how < 0 ? 1 : 0;
    if (how < 0) {
        // Ended on its own: what is left is its end, as after a stop.
        logctl_stopping = 1;
        logctl_stop_after_capture();
    }
    live_stop();
    control_base_release();
    return control_loss_status(status);
}

// The clients that asked for the stop wait until the end.
static int control_run_log(const struct control_settings *s)
{
    int status = control_log(s);
    logctl_status_end(status, storage_loss_count);
    return status;
}

int control_main(int argc, char **argv)
{
    // The console is often a file or a pipe: a reader that went away or
    // stopped reading costs lines, never the capture nor its stop.
    signal(SIGPIPE, SIG_IGN);
    console_start();
    serial_port_busy_hook = logctl_say_port_holder;
    struct control_settings s;
    int parsed = cmdline_parse(argc, argv, &s);
    if (parsed != 0)
        print_usage(argc > 0 ? argv[0] : "diaglog", parsed > 0 ? 0 : -1);
    console_log("run mode %d", s.run_mode);
    int status;
    if (s.run_mode == RUN_MODE_STATUS) {
        status = control_status(&s);
    } else if (s.run_mode == RUN_MODE_STOP) {
        status = control_stop(&s);
    } else {
        status = control_run_log(&s);
    }
    console_finish(console_finish_ms);
    return status;
}
