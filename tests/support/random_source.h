// Seeded random inputs for property tests: the same seed gives the same
// sequence on every platform (mt19937_64 is fully specified; the helpers use
// only its raw output).
#ifndef KEZPY_TESTS_RANDOM_SOURCE_H
#define KEZPY_TESTS_RANDOM_SOURCE_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kezpy_test {

// KEZPY_TEST_SEED when it is set (decimal or 0x hex), else `fallback`.
inline std::uint64_t test_seed(std::uint64_t fallback) {
    const char *text = std::getenv("KEZPY_TEST_SEED");
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The seed a property test runs with, test_seed(fallback) + offset, printed
// with what the test generates so that a failure's log holds it.
inline std::uint64_t announced_seed(const char *what, int cases, std::uint64_t fallback,
                                    std::uint64_t offset = 0) {
    const std::uint64_t seed = test_seed(fallback) + offset;
    std::printf("%s: %d cases, seed %" PRIu64 " (KEZPY_TEST_SEED to change)\n", what, cases, seed);
    return seed;
}

class random_source {
public:
    explicit random_source(std::uint64_t seed) : engine_(seed) {}

    std::uint64_t bits() { return engine_(); }
    // In [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound) { return bits() % bound; }
    // In [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Any double: small exact values, special values, or any bit pattern
    // (NaNs, infinities, subnormals and -0.0 included).
    double any_double() {
        static const double special[] = {0.0,
                                         -0.0,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::denorm_min(),
                                         std::numeric_limits<double>::max(),
                                         -std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::min()};
        switch (below(4)) {
            case 0:
                return static_cast<double>(between(-1000, 1000)) / 8;
            case 1:
                return special[below(sizeof special / sizeof special[0])];
            default: {
                std::uint64_t pattern = bits();
                double value;
                std::memcpy(&value, &pattern, sizeof value);
                return value;
            }
        }
    }

    // A text length: mostly short, sometimes empty, now and then long.
    std::size_t text_length() {
        if (chance(5)) return static_cast<std::size_t>(between(100, 400));
        return static_cast<std::size_t>(below(10));
    }

    // A code point of any kind: ASCII, Latin-1, other BMP, outside the BMP,
    // a lone surrogate (high or low), U+0000.
    char32_t code_point() {
        switch (below(10)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return static_cast<char32_t>(between(0x20, 0x7e));
            case 4:
                return static_cast<char32_t>(between(0x80, 0xff));
            case 5: {
                char32_t c = static_cast<char32_t>(between(0x100, 0xfffd));
                return c >= 0xd800 && c <= 0xdfff ? c + 0x800 : c;
            }
            case 6:
            case 7:
                return static_cast<char32_t>(between(0x10000, 0x10ffff));
            case 8:
                return static_cast<char32_t>(between(0xd800, 0xdfff));
            default:
                return chance(50) ? U'\0' : static_cast<char32_t>(between(1, 0x1f));
        }
    }

    std::u32string code_points() {
        std::u32string text;
        for (std::size_t i = 0, n = text_length(); i < n; ++i) text += code_point();
        return text;
    }

    // UTF-16 units made of random code points (pairs for those outside the
    // BMP), so lone high and low surrogates, reversed pairs and U+0000 occur.
    std::u16string utf16_units() {
        std::u16string units;
        for (std::size_t i = 0, n = text_length(); i < n; ++i) {
            char32_t c = code_point();
            if (c >= 0x10000) {
                units += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
                units += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
            } else {
                units += static_cast<char16_t>(c);
            }
        }
        return units;
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace kezpy_test

#endif
