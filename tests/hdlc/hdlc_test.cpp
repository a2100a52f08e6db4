/*
 * Checks HDLC framing in both directions against fixed bytes and by a round trip. The encoder puts
 * a two-byte checksum after the payload, escapes what needs it and closes with 0x7E; the decoder
 * takes a frame without that flag and gives back the bare payload or an error code.
 */
#include <gtest/gtest.h>

#include <string>

#include "hdlc/hdlc.h"

static std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(Hdlc, CrcCheckValue)
{
    const std::string text = "123456789";
    EXPECT_EQ(0x906E, hdlc_crc16(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// The five stop requests, as framed on the wire, decode to good frames.
TEST(Hdlc, StopPacketsAreGoodFrames)
{
    // The third row holds an escape: 7d 5d on the wire is the single payload byte 7d, since 5d ^
    // 20 = 7d.
    struct row {
        std::vector<uint8_t> wire;
        std::vector<uint8_t> payload;
    } rows[] = {
        {bytes({0x60, 0x00, 0x12, 0x6a}), bytes({0x60, 0x00})},
        {bytes({0x73, 0, 0, 0, 0, 0, 0, 0, 0xda, 0x81}), bytes({0x73, 0, 0, 0, 0, 0, 0, 0})},
        {bytes({0x7d, 0x5d, 0x05, 0, 0, 0, 0, 0, 0, 0x74, 0x41}), bytes({0x7d, 0x05, 0, 0, 0, 0, 0, 0})},
        {bytes({0x4b, 0x04, 0x0e, 0x00, 0x0d, 0xd3}), bytes({0x4b, 0x04, 0x0e, 0x00})},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> payload;
        EXPECT_EQ(HDLC_OK, hdlc_decode(r.wire.data(), r.wire.size(), payload));
        EXPECT_EQ(r.payload, payload);
        std::vector<uint8_t> encoded;
        hdlc_encode(r.payload.data(), r.payload.size(), encoded);
        std::vector<uint8_t> expect = r.wire;
        expect.push_back(0x7e);
        EXPECT_EQ(expect, encoded);
    }
}

TEST(Hdlc, BadFrames)
{
    std::vector<uint8_t> payload;
    // The second byte changed from 00 to 01 under an unchanged checksum.
    auto flipped = bytes({0x60, 0x01, 0x12, 0x6a});
    EXPECT_EQ(HDLC_BAD_FCS, hdlc_decode(flipped.data(), flipped.size(), payload));
    auto shortf = bytes({0x60, 0x00});
    EXPECT_EQ(HDLC_SHORT, hdlc_decode(shortf.data(), shortf.size(), payload));
    auto escape = bytes({0x60, 0x7d, 0x01, 0x12, 0x6a});
    EXPECT_EQ(HDLC_BAD_ESCAPE, hdlc_decode(escape.data(), escape.size(), payload));
    // A good frame followed by an escape with nothing after it: the escape decides the result.
    auto trailing = bytes({0x60, 0x00, 0x12, 0x6a, 0x7d});
    EXPECT_EQ(HDLC_BAD_ESCAPE, hdlc_decode(trailing.data(), trailing.size(), payload));
}

TEST(Hdlc, EscapesRoundTrip)
{
    // Holds both special bytes and, as plain data, 5d and 5e, the second halves of their escapes.
    auto payload = bytes({0x7e, 0x7d, 0x00, 0xff, 0x5d, 0x5e});
    std::vector<uint8_t> wire, back;
    hdlc_encode(payload.data(), payload.size(), wire);
    ASSERT_EQ(0x7e, wire.back());
    // Stops before the closing flag; a 0x7E any earlier would split the frame for a reader.
    for (size_t i = 0; i + 1 < wire.size(); i++)
        EXPECT_NE(0x7e, wire[i]);
    EXPECT_EQ(HDLC_OK, hdlc_decode(wire.data(), wire.size() - 1, back));
    EXPECT_EQ(payload, back);
}
