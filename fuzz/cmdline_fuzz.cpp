// The command-line walk: any argument vector (the input cut at its zero
// bytes) leaves settings that hold together, and never a crash or overflow.
#include "control/cmdline.h"
#include "fuzz_util.h"

static bool is_one_of(const std::vector<char *> &args, const char *text, bool same_pointer)
{
    for (const char *a : args)
        if (a && (same_pointer ? a == text : strcmp(a, text) == 0))
            return true;
    return false;
}

static void fail(const char *what)
{
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_console();
    // Each argument a heap block of its own, so that reading past one is caught.
    std::vector<char *> args;
    const char *p = reinterpret_cast<const char *>(data);
    for (size_t start = 0, i = 0; i <= size; i++) {
        if (i < size && p[i])
            continue;
        char *arg = static_cast<char *>(malloc(i - start + 1));
        memcpy(arg, p + start, i - start);
        arg[i - start] = 0;
        args.push_back(arg);
        start = i + 1;
    }
    int argc = (int)args.size();
    args.push_back(nullptr);

    control_settings s;
    memset(&s, 0x5a, sizeof s);
    int result = cmdline_parse(argc, args.data(), &s);
    if (result < -1 || result > 1)
        fail("result not -1, 0 or 1");
    if (result == 1 && !is_one_of(args, "-h", false) && !is_one_of(args, "--help", false))
        fail("help without -h or --help");
    if (!memchr(s.log_base_dir, 0, sizeof s.log_base_dir))
        fail("log_base_dir not terminated");
    if (result == 0) {
        // Status mode alone needs no configuration.
        if (s.config_path ? !is_one_of(args, s.config_path, true) : s.run_mode != RUN_MODE_STATUS)
            fail("configuration path is not one of the arguments");
        if (s.run_mode > RUN_MODE_STATUS)
            fail("run mode out of range");
        size_t base_len = strlen(s.log_base_dir);
        if (base_len < 8 || strcmp(s.log_base_dir + base_len - 8, "/qxdmlog") != 0)
            fail("log_base_dir does not end with /qxdmlog");
    }
    if (log_file_size <= 0 || log_file_size % 1048576 != 0)
        fail("log_file_size is not a positive count of MiB");
    char *port = serial_port_name.exchange(nullptr);
    if (port && !is_one_of(args, port, false))
        fail("port name is not one of the arguments");
    free(port);
    log_file_size = 52428800;
    for (char *a : args)
        free(a);
    return 0;
}
