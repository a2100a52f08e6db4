// Log control: starting a log (configuration playback, log directory, capture
// thread) and stopping it.
#pragma once

#include <stdint.h>

// Starts a log: sets log_running, opens the port, plays `config_path`, creates
// the log directory below `base_dir` and launches the capture thread.
// 0 when the capture thread runs, -1 on failure (port released again;
// log_running stays set).
int32_t qualcomm_serial_log_start(const char *config_path, const char *base_dir);

// After the port vanished: when a port is there again, opens it as log start
// did (the same "-p" path, or the scan) and plays the configuration again.
// 0 when the port is open again, -1 when none is there yet or it failed.
int32_t logctl_reconnect(void);

// Sends the stop packets when a log runs in this process, then clears
// log_running; releases the port in every case. 1 success, 0 failure.
int32_t qualcomm_serial_log_stop(void);

// Plays a configuration file to the open port. 0 played, -1 unreadable file
// or no memory (after one console line).
int32_t play_config_script(const char *config_path);

// Plays configuration bytes already in memory; `name` is what the console
// calls them. 0 played, -1 no memory for the work buffers.
int32_t play_config_data(const char *name, const unsigned char *data, int32_t len);

// Polls the port up to 501 times for a reply holding the flag byte 0x7E.
// `buf` has room for 524288 bytes.
void wait_diag_response(unsigned char *buf);
