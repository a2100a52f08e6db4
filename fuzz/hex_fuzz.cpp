// The hex scan of the packet sender: whatever the text, the one write carries
// exactly the bytes of its pairs of hex digits, and the result counts them.
#include "fuzz_util.h"

static fuzz_frames writes;
static ssize_t record_write(int, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    writes.emplace_back(p, p + len);
    return (ssize_t)len;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_silence_console();
    fuzz_open_port();
    serial_sys_write = record_write;
    writes.clear();
    // A heap copy of exactly the input and its zero, so that a read past the
    // end of the text is caught.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    std::vector<unsigned char> bytes = hex_bytes(text);
    int64_t sent = serial_send_hex(text);
    free(text);
    fuzz_frames want;
    if (!bytes.empty())
        want.push_back(bytes);
    fuzz_expect_frames(want, writes);
    if (sent != (int64_t)bytes.size()) {
        fprintf(stderr, "fuzz: %lld returned for %zu bytes\n", (long long)sent, bytes.size());
        abort();
    }
    return 0;
}
