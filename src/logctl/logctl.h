// Log control: starting a log (configuration playback, log directory, capture
// thread) and stopping it.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// Starts a log: sets log_running, opens the port, plays `config_path`, creates
// the log directory below `base_dir` and launches the capture thread.
// 0 when the capture thread runs, -1 on failure (port released again;
// log_running stays set).
int32_t qualcomm_serial_log_start(const char *config_path, const char *base_dir);

// Run by the main thread's wait: when the capture waits for a port that hung
// up, closes the dead descriptor and, when a port is there again, opens it as
// log start did (the same "-p" path, or the scan), plays the configuration
// read at the start again, and lets the capture go on. 0 reconnected, 1
// nothing to do, -1 no port yet or it failed.
int32_t logctl_reconnect(void);

// Run by the main thread when the capture ended on its own (it never calls
// log control itself): a modem that was configured and is there is told to
// stop, the port opened again as at the start. 1 sent or nothing to do, 0
// the stop failed.
int32_t logctl_stop_after_capture(void);

// The five stop packets, 100 ms apart. 1 all sent, 0 one could not be sent.
int32_t logctl_send_stop_packets(void);

// Sends the stop packets when a log runs in this process, then clears
// log_running; releases the port in every case. 1 success, 0 failure.
int32_t qualcomm_serial_log_stop(void);

// Plays a configuration file to the open port. 0 played, 1 cut short by a
// stop signal, -1 unreadable file, no memory or a modem that took no request
// (after one console line).
int32_t play_config_script(const char *config_path);

// Reads a configuration file into a heap buffer for `play_config_data`.
// 0, or -1 after one console line (nothing to free then).
int32_t logctl_config_load(const char *config_path, unsigned char **data, int32_t *len);

// Plays configuration bytes already in memory; `name` is what the console
// calls them. A write that gives up ends the sending. 0 played (some requests
// may have been lost to a modem that stopped taking them, said in one line),
// 1 cut short by a stop signal (nothing more sent), -1 no memory for the work
// buffers or a modem that took no request at all (after one console line).
int32_t play_config_data(const char *name, const unsigned char *data, int32_t len);

// Requests the last playback sent; -1 when the modem stopped taking them.
int32_t logctl_playback_sent(void);

// The signals that stop a log; a playback looks for them between requests.
void logctl_watch_signals(const sigset_t *set);
// True when one of them is pending.
bool logctl_stop_pending(void);

// The bytes the reply waits read, for the head of the capture. Past
// logctl_kept_memory bytes they go into an unnamed file made in `dir_fd`
// (the caller's, used until the take; -1: memory only).
extern const size_t logctl_kept_memory_default;
extern size_t logctl_kept_memory;
void logctl_keep_in(int dir_fd);
void logctl_keep(const unsigned char *buf, size_t n);
// `n` bytes of that time that will never be kept (`why` ends the console
// line), counted with the lost ones; 0 says nothing.
void logctl_kept_lose(uint64_t n, const char *why);
// Hands them over, in order: first the file's (`*fd`, read from its start to
// its end; -1 when none was made), then `*data` (heap); the receiver closes
// and frees them. `*lost`: the bytes that could not be kept (said on the
// console as they went), for the receiver to count. Keeping starts anew, in
// memory only.
void logctl_kept_take(int *fd, unsigned char **data, size_t *len, uint64_t *lost);
// Takes them and lets them go.
void logctl_kept_drop(void);

// Polls the port up to 501 times for a reply holding the flag byte 0x7E;
// what it reads is kept for the capture. `buf` has room for 524288 bytes.
void wait_diag_response(unsigned char *buf);
