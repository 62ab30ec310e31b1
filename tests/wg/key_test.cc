/*
 * Checks what a Key and parse_key do with real values: public key derivation, hex and base64 text,
 * clamping of generated keys, wiping on destruction, and which texts are taken or refused. The
 * tests stand alone and share just from_hex and the one expected refusal text. The hex key
 * beginning 77076d and the base64 text beginning dwdt are the same 32 bytes, which is how the two
 * text forms are checked against each other.
 */
#include "wg/key.h"

#include <gtest/gtest.h>

namespace harbrix::wg {
namespace {

Key from_hex(std::string_view h) {
  std::array<uint8_t, 32> b{};
  // Takes two hex digits for each byte, so "77" at offset 0 becomes 0x77. The input must have 64
  // digits: with 62, the last step hands std::stoi an empty string and it throws.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return Key(b);
}

const char kBad[] = "a key is 32 bytes in base64 (44 characters)";

TEST(Key, PublicMatchesRfc7748) {
  struct Case {
    const char *priv, *pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  // The first private key is not clamped: its first byte 0x77 has the low three bits set.
  // TextForms shows Key keeping such bytes as given, so the clamping that this answer needs has to
  // happen during the derivation.
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.priv).public_key().hex(), c.pub);
  EXPECT_FALSE(Key().public_key().is_zero());  // any key gives a public key
}

TEST(Key, TextForms) {
  Key k = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(k.string(), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  EXPECT_EQ(Key().string(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(Key().hex(), std::string(64, '0'));
  EXPECT_TRUE(Key().is_zero());
  EXPECT_FALSE(k.is_zero());
}

TEST(Key, GeneratedKeysAreClampedAndDistinct) {
  auto a = generate_key(), b = generate_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const Key& k : {*a, *b}) {
    // The X25519 clamp: clearing the low three bits makes the scalar a multiple of 8, and in the
    // last byte the top bit is cleared and the next one set.
    EXPECT_EQ(k.bytes()[0] & 7, 0);
    EXPECT_EQ(k.bytes()[31] & 128, 0);
    EXPECT_EQ(k.bytes()[31] & 64, 64);
    EXPECT_FALSE(k.public_key().is_zero());
  }
}

TEST(Key, DestructorWipesTheBytes) {
  alignas(Key) unsigned char storage[sizeof(Key)];
  auto made = generate_key();
  ASSERT_TRUE(made.has_value());
  // Placement new keeps the object's memory readable after the explicit destructor call. The
  // is_zero check before it matters, since an all-zero key would pass the loop below without any
  // wiping.
  Key* k = new (storage) Key(*made);
  ASSERT_FALSE(k->is_zero());
  k->~Key();
  // The storage is still the test's own: nothing of the key may be left in it.
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(ParseKey, AcceptsItsTextFormsAndWhiteSpace) {
  const std::string s = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  Key want = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Besides ASCII white space at the ends, the inputs carry UTF-8 encoded spaces and separators,
  // and two have a line break in the middle of the text.
  for (const std::string& in : {s, " \t" + s + "\n", "\r\n" + s + "\xc2\xa0", s.substr(0, 20) + "\n" + s.substr(20),
                                s.substr(0, 10) + "\r\n" + s.substr(10), "\xe3\x80\x80" + s + "\xe2\x80\xa9"}) {
    auto k = parse_key(in);
    ASSERT_TRUE(k) << in;
    EXPECT_EQ(*k, want);
    EXPECT_EQ(k->string(), s);
  }
  // The two spare low bits of the 43rd character may be set.
  auto spare = parse_key("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCr=");
  ASSERT_TRUE(spare);
  // 43 characters carry 258 bits and a key uses 256. "o" is 40 and "r" is 43, which differ in just
  // those two spare bits, so both texts give the same key.
  EXPECT_EQ(*spare, want);
  auto zero = parse_key(Key().string());
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->is_zero());
}

TEST(ParseKey, Rejections) {
  const std::string s = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  for (const std::string& in : {
           std::string(), std::string("   \n"),
           s.substr(0, 43),                                       // padding missing
           std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),  // 31 bytes
           std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),  // 33 bytes
           std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
           std::string("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC-="),  // URL-safe alphabet
           std::string("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC_="),
           std::string("dwdtCnMYpX08FsFy UbJmRd9ML4frwJkqsXf7pR25LCo="),  // space inside
           s + "=", s + "x",
       }) {
    auto k = parse_key(in);
    ASSERT_FALSE(k) << in;
    // Empty, short, long and misspelt inputs all give this one message. A space inside the text is
    // refused although a line break there is accepted.
    EXPECT_EQ(k.error().message(), kBad) << in;
  }
}

}  // namespace
}  // namespace harbrix::wg
