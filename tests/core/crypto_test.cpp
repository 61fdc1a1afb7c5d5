/*
 * Checks hashing, hex output and random values against known digests, a UUID pattern and requested
 * lengths; the two tests share no state.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace corvane;

TEST(Crypto, DigestsMatchTheStandardVectorsWhetherFedAtOnceOrInPieces) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // The empty piece in the middle must leave the digest unchanged.
  Digest pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
  // The explicit length 3 keeps the leading NUL, which would otherwise end the view at zero bytes.
  EXPECT_EQ(to_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, UuidsAreVersionFourAndDistinct) {
  // The fixed 4 is the version digit; [89ab] is the variant, top bits 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_bytes(24).size(), 24u);
}
