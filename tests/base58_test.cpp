/*
 * Tests base58 encoding and decoding in three ways: fixed pairs checked in both directions,
 * generated bytes sent through the encoder and back, and bad text that must be refused with an
 * exact message. The fixed pairs pin the alphabet and digit order, which a round trip alone would
 * miss if both directions shared the same mistake. Byte strings are written as hex in the table
 * and unpacked by a local helper.
 */
#include "base/base58.h"

#include <gtest/gtest.h>

#include <random>

namespace oxel {
namespace {

// Reads two digits per byte, so "0001" gives the bytes 0 and 1. An odd last digit is dropped
// without notice, and std::stoi throws when a pair does not start with a hex digit, so table
// entries need whole pairs.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(Base58, KnownVectorsBothWays) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  // Each leading zero byte becomes one '1', and the rest is a big-endian number in base 58. For
  // example, hex 61 is 97 = 1 * 58 + 39, and digits 1 and 39 are '2' and 'g'.
  const Case cases[] = {
      {.hex = "", .text = ""},
      {.hex = "00", .text = "1"},
      {.hex = "0000", .text = "11"},
      {.hex = "00000000000000000000", .text = "1111111111"},
      {.hex = "0001", .text = "12"},
      {.hex = "61", .text = "2g"},
      {.hex = "ff", .text = "5Q"},
      {.hex = "626262", .text = "a3gV"},
      {.hex = "636363", .text = "aPEr"},
      {.hex = "48656c6c6f20576f726c6421", .text = "2NEpo7TZRRrLZSi2U"},  // "Hello World!"
      {.hex = "0000287fb4cd", .text = "11233QC4"},
      {.hex = "73696d706c792061206c6f6e6720737472696e67", .text = "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {.hex = "00eb15231dfceb60925886b67d065299925915aeb172c06647", .text = "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {.hex = "516b6fcd0f", .text = "ABnLTmg"},
      {.hex = "bf4f89001e670274dd", .text = "3SEo3LWLoPntC"},
      {.hex = "572e4794", .text = "3EFU7m"},
      {.hex = "ecac89cad93923c02321", .text = "EJDM8drfXA6uyA"},
      {.hex = "10c8511e", .text = "Rt5zm"},
      // Every character of the alphabet, in order.
      {.hex = "000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       .text = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = fromHex(c.hex);
    EXPECT_EQ(base58Encode(bytes), c.text) << c.hex;
    Result<std::vector<std::uint8_t>> decoded = base58Decode(c.text);
    // Ends the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

TEST(Base58, RoundTripKeepsLeadingZerosAndLength) {
  // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(58);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t zeros = 0; zeros < 4; ++zeros) {
    // The first length equals the zero count, which covers the empty input and inputs made of
    // zeros alone.
    for (std::size_t length = zeros; length < 80; length += 7) {
      std::vector<std::uint8_t> bytes(length, 0);
      for (std::size_t i = zeros; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(byte(random));
      Result<std::vector<std::uint8_t>> decoded = base58Decode(base58Encode(bytes));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, bytes) << "zeros " << zeros << ", length " << length;
    }
  }
}

TEST(Base58, DecodeRejectsCharactersOutsideTheAlphabet) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  using namespace std::string_view_literals;
  // Offsets count bytes from 0: the two-byte character after '2' is reported at 1, its first byte.
  // The sv suffix keeps the text after the embedded NUL, which a plain literal would cut off,
  // leaving the valid "2".
  const Case cases[] = {
      // The four look-alikes the alphabet leaves out.
      {.text = "0", .error = "invalid base58 character at offset 0"},
      {.text = "2NEpo7TZO", .error = "invalid base58 character at offset 8"},
      {.text = "1I", .error = "invalid base58 character at offset 1"},
      {.text = "11l", .error = "invalid base58 character at offset 2"},
      {.text = "2g ", .error = "invalid base58 character at offset 2"},
      {.text = " 2g", .error = "invalid base58 character at offset 0"},
      {.text = "2g+", .error = "invalid base58 character at offset 2"},
      {.text = "2\0g"sv, .error = "invalid base58 character at offset 1"},
      {.text = "2\xc3\xa9", .error = "invalid base58 character at offset 1"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> decoded = base58Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace oxel
