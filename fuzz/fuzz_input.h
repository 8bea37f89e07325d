// Reading a fuzzer's byte string as a stream of choices: small integers,
// frame counts, sample rates and floats of every kind. When the bytes run
// out every read gives zeros, so each input decodes to one definite
// sequence however it is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace torvu::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }

    // 0 .. n - 1 (n > 0).
    uint32_t below(uint32_t n) { return n <= 256 ? u8() % n : u32() % n; }

    // An index: mostly a valid one (below `count`), sometimes the next one,
    // the last uint32_t or any.
    uint32_t index(uint32_t count) {
        const uint8_t k = u8();
        if (k < 224 && count > 0) return k % count;
        if (k < 236) return count;
        if (k < 244) return std::numeric_limits<uint32_t>::max();
        return u32();
    }

    // A frame count 0 .. 8192, weighted towards short blocks so that one
    // input holds many of them.
    uint32_t frames() {
        const uint8_t k = u8();
        if (k < 160) return k % 33;                       // 0 .. 32
        if (k < 224) return u8() % 128 + 1u;               // 1 .. 128
        if (k < 248) return u16() % 1025u;                 // 0 .. 1024
        const uint32_t big[] = {0, 1, 8191, 8192, 4096, 4095, 2049};
        if (k < 252) return big[u8() % 7];
        return u16() % 8193u;
    }

    // Any float: the values that break arithmetic (zeros, NaNs of several
    // payloads, infinities, the extremes, subnormals, huge and whole
    // numbers), ordinary parameter values in [-2, 2], or any bit pattern.
    float any_float() {
        static const uint32_t special[] = {
            0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x3F000000u, 0x3F7FFFFFu,
            0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0x7F812345u, 0x7F800000u, 0xFF800000u,
            0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x80000001u,
            0x4F000000u, 0xCF000000u, 0x4B800000u, 0x4F800000u, 0x43DC0000u, 0x473B8000u,
            0x42800000u, 0x42FE0000u, 0x501502F9u, 0xD01502F9u, 0x3C23D70Au, 0x40800000u,
        };
        const uint8_t k = u8();
        uint32_t b;
        if (k < 64) b = special[k % (sizeof special / sizeof special[0])];
        else if (k < 192) {
            const float f = float(int32_t(u16()) - 32768) * (2.0f / 32768.0f);
            std::memcpy(&b, &f, 4);
        } else b = u32();
        return from_bits(b);
    }

    // A value meant for [0, 1] (parameters at their working range), or any.
    float unit_or_any() {
        if (u8() < 192) return float(u16()) * (1.0f / 65535.0f);
        return any_float();
    }

    // A positive sample rate, as the interface requires: the usual rates,
    // the extremes of the positive floats, or any positive finite float.
    float sample_rate() {
        static const float usual[] = {48000.0f, 44100.0f, 96000.0f, 192000.0f, 8000.0f,
                                      22050.0f, 768000.0f, 1000.0f, 1.0f,      0x1p-149f,
                                      0x1p-126f, 3.4028235e38f, 1e-30f,   1e30f};
        const uint8_t k = u8();
        if (k < 160) return usual[k % (sizeof usual / sizeof usual[0])];
        uint32_t b = u32() & 0x7FFFFFFFu;
        if (b == 0 || b >= 0x7F800000u) b = 0x473B8000u;  // 0, inf, NaN -> 48000
        return from_bits(b);
    }

    // Frequencies a host gives prepare_block: notes across the keyboard,
    // the Nyquist limit and beyond, negative, or any float.
    float frequency() {
        const uint8_t k = u8();
        if (k < 128) return 8.0f + float(u16()) * (20000.0f / 65535.0f);
        return any_float();
    }

private:
    static float from_bits(uint32_t b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }

    const uint8_t *p_;
    size_t left_;
};

}  // namespace torvu::fuzz
