/*
 * Runs the verifier over real signatures and parse_public_key over broken key files, comparing
 * exact error texts. The first test signs one package in both forms, then feeds verify a table in
 * which each row but the first two spoils one thing. Since the expected strings are compared
 * whole, rewording an error in the verifier means changing it here too.
 */
#include "app/shell/minisign.h"

#include <gtest/gtest.h>

#include "app/shell/testing/update_testing.h"
#include "base/crypto.h"

namespace zorv_cli_lib::minisign {
namespace {

using zorv_cli_lib::testing::MinisignKeys;

// Dereferences without a check, so the input must be valid Base64; here it is given only what sign
// returns.
std::string decoded(const std::string& base64) { return *base::base64_decode(base64); }

// Folds success and failure into one string so that a single table column can hold either
// expectation.
std::string outcome(const base::Result<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// Keys and signatures come from Debian's minisign tool, so the verifier is checked against an
// implementation other than itself.
TEST(Minisign, VerifiesWhatTheToolSignedAndNothingElse) {
  MinisignKeys keys;
  MinisignKeys other;
  // 152 characters, a few fewer when the tool prints a key id with leading zeros.
  ASSERT_LE(keys.public_key().size(), 152u);
  ASSERT_GE(keys.public_key().size(), 140u);
  auto key = parse_public_key(keys.public_key());
  ASSERT_TRUE(key) << key.error();
  const std::string package = "the package bytes\n";
  const std::string hashed = decoded(keys.sign(package));
  const std::string legacy = decoded(keys.sign(package, /*legacy=*/true));

  std::string tampered_comment = hashed;
  // Swaps four characters for four, so the layout stays intact and the package signature still
  // holds; only the global signature can catch the change.
  tampered_comment.replace(tampered_comment.find("zorv-cli update"), 4, "evil");

  struct Case {
    const char* name;
    std::string signature;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"prehashed", hashed, package, "ok"},
      {"legacy", legacy, package, "ok"},
      {"other bytes", hashed, package + "x", "the update package does not match its signature"},
      {"legacy, other bytes", legacy, "x", "the update package does not match its signature"},
      {"other key", decoded(other.sign(package)), package,
       "the update was signed with a different key"},
      {"trusted comment changed", tampered_comment, package,
       "the trusted comment of the update signature does not verify"},
      {"not a signature", "hello", package, "the update signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(verify(*key, c.signature, c.message)), c.expected) << c.name;
  }
}

// Each input gets one stage further: undecodable text, decodable text without a key line, then a
// key line that decodes to just three bytes.
TEST(Minisign, RefusesPublicKeysThatAreNotOne) {
  EXPECT_EQ(parse_public_key("not base64!").error(), "the update public key is not valid Base64");
  EXPECT_EQ(parse_public_key(base::base64_encode("just text\n")).error(),
            "the update public key is not a minisign public key");
  EXPECT_EQ(parse_public_key(base::base64_encode("untrusted comment: x\nAAAA\n")).error(),
            "the update public key is not an Ed25519 minisign key");
}

}  // namespace
}  // namespace zorv_cli_lib::minisign
