/*
 * Compares a byte stream with a capture of it, allowing for whole extra frames in the capture. A
 * byte_source presents a string or several mapped files as one range of offsets. source_span hands
 * out the contiguous piece at an offset, and the other functions step from piece to piece with it,
 * so a frame may straddle two files. match_stream walks both sources together and, where they
 * differ, tries to step over one good frame in the capture.
 */
#include "harness/stream_match.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "hdlc/hdlc.h"

byte_source::byte_source(const std::string &text)
{
    // The part points into the caller's string, which must stay alive and unchanged as long as
    // this object is used.
    if (!text.empty())
        parts.emplace_back(text.data(), 0);
    size = text.size();
}

byte_source::byte_source(const std::vector<std::string> &files)
{
    for (const std::string &f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        void *m = MAP_FAILED;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0)
            m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        // An empty file leaves `ok` as it is and just adds no part, since mmap refuses a length of
        // 0.
        ok &= fd >= 0;
        if (fd >= 0)
            close(fd);
        if (m == MAP_FAILED)
            continue;
        maps.emplace_back(m, (size_t)st.st_size);
        // `size` is still the total of the files before this one, which is where it starts: files
        // of 100 and 50 bytes start at 0 and 100.
        parts.emplace_back(static_cast<const char *>(m), size);
        size += (uint64_t)st.st_size;
    }
}

byte_source::~byte_source()
{
    for (const auto &m : maps)
        munmap(m.first, m.second);
}

size_t source_span(const byte_source &s, uint64_t at, const char **p)
{
    *p = nullptr;
    if (at >= s.size)
        return 0;
    // The last part that starts at or before `at`.
    auto part = std::upper_bound(s.parts.begin(), s.parts.end(), at,
                                 [](uint64_t a, const std::pair<const char *, uint64_t> &x) {
                                     return a < x.second;
                                 }) - 1;
    // With parts at 0 and 100 and a size of 150, offset 120 falls in the second: `p` points 20
    // bytes into it and 30 bytes are left.
    uint64_t end = part + 1 == s.parts.end() ? s.size : std::min(s.size, (part + 1)->second);
    *p = part->first + (at - part->second);
    return (size_t)(end - at);
}

int source_byte(const byte_source &s, uint64_t at)
{
    const char *p;
    return source_span(s, at, &p) ? (uint8_t)*p : -1;
}

std::vector<uint8_t> framed(const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    hdlc_encode(payload.data(), payload.size(), out);
    return out;
}

// The offset of the first flag at or after `at` (at most `limit` bytes on),
// or UINT64_MAX.
static uint64_t next_flag(const byte_source &s, uint64_t at, uint64_t limit = UINT64_MAX)
{
    const char *p;
    for (size_t n; at < s.size && limit > 0 && (n = source_span(s, at, &p)) > 0;) {
        n = (size_t)std::min<uint64_t>(n, limit);
        if (const void *flag = memchr(p, 0x7e, n))
            return at + (uint64_t)(static_cast<const char *>(flag) - p);
        at += n;
        limit -= n;
    }
    return UINT64_MAX;
}

// Decodes the frame [begin, flag) of `s`; its payload in `payload`.
static bool good_frame(const byte_source &s, uint64_t begin, uint64_t flag, std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> raw;
    raw.reserve((size_t)(flag - begin));
    const char *p;
    for (uint64_t at = begin; at < flag;) {
        size_t n = (size_t)std::min<uint64_t>(source_span(s, at, &p), flag - at);
        raw.insert(raw.end(), p, p + n);
        at += n;
    }
    return hdlc_decode(raw.data(), raw.size(), payload) == HDLC_OK;
}

frame_scan scan_frames(const byte_source &s, uint64_t from, std::vector<std::vector<uint8_t>> *payloads)
{
    frame_scan out;
    std::vector<uint8_t> payload;
    uint64_t begin = from;
    for (uint64_t flag; (flag = next_flag(s, begin)) != UINT64_MAX; begin = flag + 1) {
        if (flag == begin)
            continue;  // fill
        bool good = good_frame(s, begin, flag, payload);
        (good ? out.good : out.bad)++;
        // A bad frame leaves an empty entry, so that the indexes keep to the order of the frames.
        if (payloads)
            payloads->push_back(good ? payload : std::vector<uint8_t>());
    }
    // The rest is what follows the last flag; the min keeps a `from` past the end from wrapping
    // the subtraction.
    out.rest = s.size - std::min(begin, s.size);
    return out;
}

// How many bytes from `i` in `a` and from `j` in `b` are the same.
static uint64_t same_run(const byte_source &a, uint64_t i, const byte_source &b, uint64_t j)
{
    uint64_t same = 0;
    const char *pa, *pb;
    for (;;) {
        // Each round compares up to the nearer end of the two pieces; n is 0 once either source
        // has run out.
        size_t n = std::min(source_span(a, i + same, &pa), source_span(b, j + same, &pb));
        if (n == 0)
            return same;
        if (memcmp(pa, pb, n) == 0) {
            same += n;
            continue;
        }
        size_t k = 0;
        // This needs no bound, as memcmp has just found a difference within the n bytes.
        while (pa[k] == pb[k])
            k++;
        return same + k;
    }
}

// Where the frame that holds byte `j` of `s` begins: just past the flag
// before it (looking back at most a frame's worth), or 0.
static uint64_t frame_start(const byte_source &s, uint64_t j)
{
    const uint64_t longest = 1 << 20;
    for (uint64_t at = j; at > 0 && j - at < longest; at--)
        if (source_byte(s, at - 1) == 0x7e)
            return at;
    // The loop ended either at offset 0, where a frame may begin without a flag before it, or
    // after 1 MiB without a flag, where no start is known.
    return j < longest ? 0 : UINT64_MAX;
}

stream_match match_stream(const byte_source &stream, const byte_source &capture, int max_replies)
{
    stream_match m;
    std::vector<uint8_t> payload;
    for (;;) {
        uint64_t same = same_run(stream, m.stream, capture, m.capture);
        m.stream += same, m.capture += same;
        if (m.stream == stream.size || m.capture == capture.size)
            break;
        // A difference: a late reply must begin right here, after a flag.
        uint64_t start = frame_start(capture, m.capture);
        uint64_t flag = start == UINT64_MAX ? UINT64_MAX : next_flag(capture, start, 1 << 20);
        if (m.replies >= max_replies || flag == UINT64_MAX || !good_frame(capture, start, flag, payload)) {
            m.differs = true;
            return m;
        }
        // If the reply begins at 500 and its first 3 bytes equalled the stream's, m.capture is 503
        // and m.stream goes back by 3. No flag lies between `start` and m.capture, so the next
        // line still moves the capture forward.
        m.stream -= m.capture - start;  // what of the reply matched by chance
        m.capture = flag + 1;
        m.replies++;
    }
    frame_scan tail = scan_frames(capture, m.capture);
    // -1 means that a bad or unfinished frame follows the match. When the capture ran out first
    // this is 0, and m.stream tells how far it got.
    m.after = tail.bad || tail.rest ? -1 : (int64_t)tail.good;
    return m;
}
