#include "base/base58.h"

#include <gtest/gtest.h>

#include <random>

namespace oxel {
namespace {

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
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"00000000000000000000", "1111111111"},
      {"0001", "12"},
      {"61", "2g"},
      {"ff", "5Q"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},  // "Hello World!"
      {"0000287fb4cd", "11233QC4"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      // Every character of the alphabet, in order.
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = fromHex(c.hex);
    EXPECT_EQ(base58Encode(bytes), c.text) << c.hex;
    Result<std::vector<std::uint8_t>> decoded = base58Decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

TEST(Base58, RoundTripKeepsLeadingZerosAndLength) {
  std::mt19937 random(58);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t zeros = 0; zeros < 4; ++zeros) {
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
  const Case cases[] = {
      // The four look-alikes the alphabet leaves out.
      {"0", "invalid base58 character at offset 0"},         {"2NEpo7TZO", "invalid base58 character at offset 8"},
      {"1I", "invalid base58 character at offset 1"},        {"11l", "invalid base58 character at offset 2"},
      {"2g ", "invalid base58 character at offset 2"},       {" 2g", "invalid base58 character at offset 0"},
      {"2g+", "invalid base58 character at offset 2"},       {"2\0g"sv, "invalid base58 character at offset 1"},
      {"2\xc3\xa9", "invalid base58 character at offset 1"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> decoded = base58Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace oxel
