// The configuration scan of both forms: the writes made for any input are
// exactly the frames that the rules of the two forms give, one write each.
#include "fuzz_util.h"
#include "logctl/answers.h"
#include "logctl/logctl.h"

static const size_t work_size = 524288;

static fuzz_frames writes;
// The first frame of an input is taken, so that the reply wait runs (501
// reads of an idle port); every later one is refused, which costs no wait
// and runs the write-error path, so that an input of many frames stays fast.
static ssize_t record_write(int, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    writes.emplace_back(p, p + len);
    return writes.size() == 1 ? (ssize_t)len : 0;
}

// Raw form: frames end with 0x7E; shorter than 4 bytes, longer than the
// frame text's buffer allows (3 characters a byte), or unfinished: not sent.
static fuzz_frames raw_frames(const uint8_t *data, size_t size)
{
    fuzz_frames out;
    std::vector<unsigned char> frame;
    for (size_t i = 0; i < size; i++) {
        frame.push_back(data[i]);
        if (data[i] != 0x7e)
            continue;
        if (frame.size() >= 4 && frame.size() * 3 + 1 <= work_size)
            out.push_back(frame);
        frame.clear();
    }
    return out;
}

struct script_model {
    fuzz_frames out;
    std::string request;
    bool in_request = false, too_long = false;

    void line(const std::string &text)
    {
        if (text.find("pkt req") != std::string::npos) {
            request.clear();
            in_request = true;
            too_long = false;
        } else if (text.find("pkt rsp") != std::string::npos) {
            std::vector<unsigned char> bytes = hex_bytes(request.c_str());
            if (!bytes.empty())
                out.push_back(bytes);
            in_request = false;
        } else if (text.find("pkt end") != std::string::npos) {
            in_request = false;
        } else if (in_request && !too_long) {
            // A request that would not fit is dropped whole.
            if (request.size() + text.size() >= work_size) {
                too_long = true;
                request.clear();
            } else {
                request += text;
            }
        }
    }
};

// Script form: lines end at LF, CR is dropped anywhere, the last byte ends
// the last line and belongs to it, a zero hides the rest of its line, and a
// line that fills the line buffer ends the scan unhandled.
static fuzz_frames script_frames(const uint8_t *data, size_t size)
{
    script_model m;
    std::string line;
    for (size_t i = 0; i < size; i++) {
        char c = (char)data[i];
        if (c == '\r')
            continue;
        bool last = i + 1 == size;
        if (c != '\n' || last)
            line += c;
        if (line.size() == work_size)
            break;
        if (c == '\n' || last) {
            m.line(std::string(line.c_str()));
            line.clear();
        }
    }
    return m.out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > INT32_MAX)
        return 0; // the file loader never plays an empty file
    fuzz_silence_console();
    fuzz_open_port();
    serial_sys_write = record_write;
    // The wait for answers still missing after the last request would make
    // every input a second long; the rules checked here are the sending's.
    logctl_answer_wait_ms = 0;
    writes.clear();
    // An exact heap copy, so that a read past the end of the data is caught.
    unsigned char *copy = static_cast<unsigned char *>(malloc(size));
    memcpy(copy, data, size);
    int32_t result = play_config_data("fuzz", copy, (int32_t)size);
    free(copy);
    if (result != 0) {
        fprintf(stderr, "fuzz: playback returned %d\n", result);
        abort();
    }
    bool script = size >= 2 && data[0] == '-' && data[1] == '-';
    fuzz_expect_frames(script ? script_frames(data, size) : raw_frames(data, size), writes);
    return 0;
}
