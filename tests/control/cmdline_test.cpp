/*
 * Checks how the command line is read, in two ways. The real binary is run to its end and its
 * whole output and exit status are compared; the parser is also called inside the test process,
 * where its settings and the globals it sets can be seen. Each test is a table of rows, and the
 * in-process parser tests reset the process state before each row, since options such as -s, -n
 * and -p land in globals. The last test reads a foreign command line for its port and requires
 * that the global port name stays as it was.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "control/cmdline.h"
#include "harness/harness.h"
#include "harness/inproc.h"

// The complete help text, which rows below expect alone or behind lines already printed. It starts
// with the path the binary is run by, hence DIAGLOG_BIN.
static const std::string usage = std::string(DIAGLOG_BIN) + " version 1.0.0\r\nUsage: " +
                                 DIAGLOG_BIN +
                                 " -c <log config file> -s <file size in MB/default 50 MB> -d "
                                 "<log path> -p <port> -[start/stop]\r\n"
                                 "       -n <max files>: keep only the newest files of a log\r\n"
                                 "       -test: as -start, and at+creg? to the AT port /dev/ttyUSB2 "
                                 "beside the capture\r\n"
                                 "       -stop [-d <log path>] [-p <port>]: with -c, stop the capture "
                                 "of that log path (or of that port) and wait for its end\r\n"
                                 "       -status [-d <log path>] [-p <port>]: how the capture of "
                                 "that log path (or of that port) is doing: state, files, bytes, "
                                 "rate, losses, configuration\r\n"
                                 "       -l <socket name>: serve the capture live on that "
                                 "abstract local socket\r\n"
                                 "       -h, --help: this text\r\n";

// The real binary: what it prints and how it ends. Start and test modes are
// pointed at a port that cannot exist, so they end at once.
TEST(CommandLine, ConsoleAndExitStatus)
{
    const std::string no_port = "/nonexistent/port";
    // What a start or test prints when the port is absent: errno 2 is ENOENT.
    const std::string start_fails = "no port found at <" + no_port + ">! errno[2]\r\nLog start error.\r\n";
    // Arguments are taken from left to right. An option that needs a value takes the next word
    // whatever it looks like, so "-c -h" names a file "-h" and shows no help. "-s 10 -h" prints
    // the size before the usage, and "-x -h" already fails at -x. Of repeated options the last
    // counts. The status is 255 for a refused command line, 1 for a failed start or a status query
    // that finds no capture, and 0 for help and for the stop, even though that stop reports an
    // error.
    struct row {
        std::vector<std::string> args;
        std::string output;
        int status;
    } rows[] = {
        {{}, usage, 255},
        {{"-start"}, usage, 255},
        {{"-stop"}, usage, 255},
        {{"-start", "-c"}, usage, 255},
        {{"start", "-c", "cfg"}, usage, 255},
        {{"-c", "cfg", "-x"}, usage, 255},
        {{"-h"}, usage, 0},
        {{"--help"}, usage, 0},
        {{"-c", "cfg", "-start", "--help"}, usage, 0},
        {{"-s", "10", "-h", "-c", "cfg"}, "Log file size 10485760\r\n" + usage, 0},
        {{"-help"}, usage, 255},
        {{"--h"}, usage, 255},
        {{"-x", "-h"}, usage, 255},
        {{"-c", "-h", "-p", no_port}, "run mode 0\r\nconfiguration file(-h)\r\n" + start_fails, 1},
        {{"-c", "cfg", "-l"}, usage, 255},
        {{"-s", "10", "-start"}, "Log file size 10485760\r\n" + usage, 255},
        {{"-d", std::string(120, 'd'), "-c", "cfg"},
         "log path too long: at most 119 characters\r\n" + usage, 255},
        {{"-c", "cfg", "-p", no_port},
         "run mode 0\r\nconfiguration file(cfg)\r\n" + start_fails, 1},
        {{"-c", "-stop", "-start", "-p", no_port},
         "run mode 0\r\nconfiguration file(-stop)\r\n" + start_fails, 1},
        {{"-c", "a", "-c", "b", "-test", "-start", "-p", no_port},
         "run mode 0\r\nconfiguration file(b)\r\n" + start_fails, 1},
        {{"-p", no_port, "-c", "cfg", "-test"},
         "run mode 2\r\nconfiguration file(cfg)\r\n" + start_fails, 1},
        {{"-status", "-d", "nothing"}, "run mode 3\r\nno capture runs in nothing/qxdmlog\r\n", 1},
        {{"-c", "cfg", "-s", "0", "-stop", "-p", no_port},
         "file size out of range, reset to default 52428800\r\nLog file size 52428800\r\n"
         "run mode 1\r\nstop qualcomm serial log\r\nno capture runs in ./qxdmlog\r\n"
         "no port found at <" + no_port + ">! errno[2]\r\n"
         "Log stop error.\r\n",
         0},
    };
    // Working directory of the runs, so that the relative names in the rows are looked up here and
    // "./qxdmlog" holds no capture.
    temp_dir dir;
    // The configurations the rows name exist: a start gets as far as the port.
    for (const char *name : {"cfg", "-h", "-stop", "b"})
        write_file(dir.file(name), "--\npkt req\n7e\npkt rsp\n");
    for (const row &r : rows) {
        // The row's arguments joined, to name the row in a failure message.
        std::string cmd;
        for (const std::string &a : r.args)
            cmd += a + " ";
        std::vector<std::string> argv = {DIAGLOG_BIN};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::string output;
        EXPECT_EQ(r.status, run_to_end(argv, output, dir.path)) << cmd;
        EXPECT_EQ(r.output, output) << cmd;
    }
}

// The size is given in MB and kept as bytes in an int32_t. 2047 * 1048576 = 2146435072 still fits;
// 2048 would be 2147483648, one above the maximum, and 4096 would wrap to 0 in 32 bits. Such
// values, zero, negatives and text without a number fall back to 50 MB, with a message but without
// failing the parse. Leading blanks, a plus sign and trailing letters are accepted: "12abc" counts
// as 12.
TEST(CommandLine, FileSizeValues)
{
    struct row {
        const char *value;
        int32_t bytes;
        bool fallback;
    } rows[] = {
        {"10", 10485760, false},   {"2047", 2146435072, false}, {"12abc", 12582912, false},
        {" +3", 3145728, false},   {"0", 52428800, true},       {"-3", 52428800, true},
        {"abc", 52428800, true},   {"2048", 52428800, true},    {"4096", 52428800, true},
        {"99999999999999999999", 52428800, true},
    };
    for (const row &r : rows) {
        reset_process_state();
        // A value that no row expects, so that a size left unset by the parser shows.
        log_file_size = 1;
        char *argv[] = {(char *)"diaglog", (char *)"-s", (char *)r.value, (char *)"-c",
                        (char *)"cfg"};
        control_settings s;
        console_capture console;
        ASSERT_EQ(0, cmdline_parse(5, argv, &s));
        EXPECT_EQ(r.bytes, log_file_size) << r.value;
        // The fallback message comes first, then the size line that is printed in either case.
        std::string expect = r.fallback ? "file size out of range, reset to default 52428800\r\n"
                                        : "";
        expect += "Log file size " + std::to_string(r.bytes) + "\r\n";
        EXPECT_EQ(expect, console.text()) << r.value;
    }
}

// Unlike the file size, the count must be a number as a whole: "3x" and the empty string are
// refused. 1 to 100000 is accepted; anything else gives 0, which means no limit, and the parse
// still succeeds. The last -n decides even when it is a bad one, so "5" followed by "0" ends
// without a limit.
TEST(CommandLine, FileCountValues)
{
    const std::string bad = "max file count out of range, no limit\r\n";
    struct row {
        std::vector<std::string> values;
        int32_t count;
        std::string console;
    } rows[] = {
        {{"3"}, 3, "Log file count 3\r\n"},
        {{"1"}, 1, "Log file count 1\r\n"},
        {{"100000"}, 100000, "Log file count 100000\r\n"},
        {{"0"}, 0, bad},
        {{"-2"}, 0, bad},
        {{"abc"}, 0, bad},
        {{"3x"}, 0, bad},
        {{""}, 0, bad},
        {{"100001"}, 0, bad},
        {{"99999999999999999999"}, 0, bad},
        {{"5", "7"}, 7, "Log file count 5\r\nLog file count 7\r\n"},
        {{"5", "0"}, 0, "Log file count 5\r\n" + bad},
        {{"0", "4"}, 4, bad + "Log file count 4\r\n"},
    };
    for (const row &r : rows) {
        reset_process_state();
        // No row ends with -1, so a count the parser did not touch is noticed.
        log_file_count = -1;
        std::vector<char *> argv = {(char *)"diaglog", (char *)"-c", (char *)"cfg"};
        // By reference: argv keeps pointers into these strings, and a copy would be gone after its
        // pass.
        for (const std::string &v : r.values) {
            argv.push_back((char *)"-n");
            argv.push_back(const_cast<char *>(v.c_str()));
        }
        control_settings s;
        console_capture console;
        ASSERT_EQ(0, cmdline_parse((int)argv.size(), argv.data(), &s));
        EXPECT_EQ(r.count, log_file_count) << r.values.back();
        EXPECT_EQ(r.console, console.text()) << r.values.back();
    }
    // Keeps the last row's count from reaching later tests in this process.
    reset_process_state();
}

// What the parser leaves in the settings. "/qxdmlog" is put behind the -d value as it stands, so
// "/data/logs/" gives a double slash and an empty value gives "/qxdmlog"; without -d the base is
// ".". The last mode word wins, but a word taken as a value does not count: in "-l -start -test"
// the socket is named "-start" and the mode is test. -status needs no -c and leaves the
// configuration null.
TEST(CommandLine, SettingsOfTheWalk)
{
    // The longest log path accepted; the row with 120 characters above is refused.
    std::string long_ok(119, 'x');
    struct row {
        std::vector<std::string> args;
        // Null stands for the long path, whose result is put together in the loop.
        const char *base_dir;
        const char *config;
        unsigned mode;
        const char *port;
        const char *live = nullptr;
    } rows[] = {
        {{"-c", "cfg"}, "./qxdmlog", "cfg", RUN_MODE_START, nullptr},
        {{"-d", "/data/logs", "-c", "cfg", "-stop"}, "/data/logs/qxdmlog", "cfg", RUN_MODE_STOP,
         nullptr},
        {{"-d", "/data/logs/", "-c", "cfg"}, "/data/logs//qxdmlog", "cfg", RUN_MODE_START, nullptr},
        {{"-d", "", "-c", "cfg", "-test"}, "/qxdmlog", "cfg", RUN_MODE_TEST, nullptr},
        {{"-d", long_ok, "-c", "cfg"}, nullptr, "cfg", RUN_MODE_START, nullptr},
        {{"-p", "/dev/a", "-p", "/dev/b", "-c", "cfg"}, "./qxdmlog", "cfg", RUN_MODE_START,
         "/dev/b"},
        {{"-test", "-start", "-c", "cfg"}, "./qxdmlog", "cfg", RUN_MODE_START, nullptr},
        {{"-status"}, "./qxdmlog", nullptr, RUN_MODE_STATUS, nullptr},
        {{"-l", "a", "-c", "cfg", "-l", "-start", "-test"}, "./qxdmlog", "cfg", RUN_MODE_TEST, nullptr,
         "-start"},
    };
    for (const row &r : rows) {
        reset_process_state();
        std::vector<char *> argv = {(char *)"diaglog"};
        for (const std::string &a : r.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        control_settings s;
        ASSERT_EQ(0, cmdline_parse((int)argv.size(), argv.data(), &s));
        std::string base = r.base_dir ? r.base_dir : long_ok + "/qxdmlog";
        EXPECT_EQ(base, s.log_base_dir);
        // EXPECT_STREQ takes null pointers: null equals null and differs from any string, the
        // empty one included.
        EXPECT_STREQ(r.config, s.config_path);
        EXPECT_EQ(r.mode, s.run_mode);
        EXPECT_STREQ(r.live, s.live_name);
        // The port is not in the settings but in a global, which must stay null when no -p was
        // given.
        if (r.port)
            EXPECT_STREQ(r.port, serial_port_name.load());
        else
            EXPECT_EQ(nullptr, serial_port_name.load());
    }
    reset_process_state();
}

// Another process's command line read for the port of the capture it
// starts: the walk of the tool's own, with nothing changed by it.
TEST(CommandLine, CapturePortOfAnotherCommandLine)
{
    // A port is returned when the line would start a capture, as start or test, and gives a port
    // that is not empty. A stop, a status, a help request, a missing -c or a line the parser
    // refuses gives null. Words taken as values are skipped here too: in "-c -p -d dir" the -p is
    // the configuration's name, while in "-d -p -p x" the second -p is the option and the port is
    // "x".
    struct row {
        std::vector<std::string> args;
        const char *port; // null: no capture start with a port
    } rows[] = {
        {{"-c", "cfg", "-p", "/dev/ttyUSB3", "-start"}, "/dev/ttyUSB3"},
        {{"-c", "cfg", "-p", "/dev/ttyUSB3"}, "/dev/ttyUSB3"},
        {{"-p", "a", "-c", "cfg", "-p", "b", "-test"}, "b"},
        {{"-c", "-p", "-d", "dir", "-start"}, nullptr},
        {{"-c", "cfg", "-d", "-p", "-p", "x", "-start"}, "x"},
        {{"-c", "cfg", "-p", "/dev/ttyUSB3", "-stop"}, nullptr},
        {{"-p", "/dev/ttyUSB3", "-status"}, nullptr},
        {{"-p", "/dev/ttyUSB3", "-start"}, nullptr},
        {{"-c", "cfg", "-p", "", "-start"}, nullptr},
        {{"-c", "cfg", "-start"}, nullptr},
        {{"-c", "cfg", "-p", "/dev/ttyUSB3", "-h"}, nullptr},
        {{"-c", "cfg", "-p", "/dev/ttyUSB3", "-start", "-x"}, nullptr},
        {{"-c", "cfg", "-start", "-p"}, nullptr},
        {{}, nullptr},
    };
    // The pointer itself is kept, not the text, so that even a replacement by an equal string
    // would be noticed.
    char *before = serial_port_name.load();
    for (const row &r : rows) {
        // A copy, since the rows are const and the function takes char pointers. It is complete
        // before argv points into it: inserting the program name later would move the strings.
        std::vector<std::string> words = r.args;
        words.insert(words.begin(), "diaglog");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        // Checked within the same pass, while the words the result may point into still exist.
        const char *port = cmdline_capture_port((int)argv.size(), argv.data());
        EXPECT_STREQ(r.port, port) << testing::PrintToString(r.args);
    }
    EXPECT_EQ(before, serial_port_name.load());
}
