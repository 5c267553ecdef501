// The live view's rules on their own: which Host headers it answers, which addresses need a
// token, how the token file is read and compared.
#include "tools/live_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "scratch_dir.h"

namespace {

// Each case is judged against port 8080. A Host without a port passes, while 8081, an empty port
// and 08080 are refused, so the port has to match as plain digits.
TEST(LiveServerRulesTest, AnswersOnlyHostsThatNameWhatIsServed) {
  // Strings only: nothing listens or connects here. The other addresses are documentation
  // ones (192.0.2.0/24, 2001:db8::/32) and names that the rule must refuse.
  const struct {
    // The Host value as a client would send it, with its port if it has one; an IPv6 address
    // passes only in brackets.
    const char* host;
    const char* address;
    bool served;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"LocalHost:8080", "127.0.0.1", true},
      {"localhost.:8080", "127.0.0.1", true},
      {"[::1]:8080", "::1", true},
      {"[::1]", "127.0.0.1", true},
      {"192.0.2.7:8080", "192.0.2.7", true},
      {"[2001:db8::1]:8080", "2001:db8::1", true},
      {"192.0.2.8:8080", "0.0.0.0", true},
      {"[2001:db8::1]:8080", "::", true},
      {"127.0.0.1:8081", "127.0.0.1", false},
      {"127.0.0.1:", "127.0.0.1", false},
      {"127.0.0.1:08080", "127.0.0.1", false},
      {"attacker.example", "127.0.0.1", false},
      {"attacker.example:8080", "0.0.0.0", false},
      {"localhost.attacker.example", "127.0.0.1", false},
      {"127.0.0.1.nip.io:8080", "127.0.0.1", false},
      {"192.0.2.8:8080", "192.0.2.7", false},
      {"::1", "::1", false},
      {"", "127.0.0.1", false},
      {":8080", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " on " + c.address);
    EXPECT_EQ(hostIsServed(c.host, c.address, 8080), c.served);
  }
}

TEST(LiveServerRulesTest, OnlyTheLocalAddressesGoWithoutAToken) {
  for (const char* local : {"127.0.0.1", "::1"}) EXPECT_TRUE(isLocalOnlyAddress(local)) << local;
  for (const char* other :
       {"127.0.0.2", "0.0.0.0", "::", "192.0.2.7", "::ffff:127.0.0.1", "localhost", "127.1"}) {
    EXPECT_FALSE(isLocalOnlyAddress(other)) << other;
  }
}

TEST(LiveServerRulesTest, SecretsMatchOnlyWhole) {
  EXPECT_TRUE(sameSecret("abcdefghijklmnop", "abcdefghijklmnop"));
  EXPECT_FALSE(sameSecret("abcdefghijklmnop", "abcdefghijklmnoq"));
  EXPECT_FALSE(sameSecret("abcdefghijklmnop", "abcdefghijklmno"));
  // A trailing newline counts as a difference, so the line end has to be gone before the
  // comparison; the first two token file cases below expect readServeToken to strip it.
  EXPECT_FALSE(sameSecret("abcdefghijklmnop", "abcdefghijklmnop\n"));
  EXPECT_FALSE(sameSecret("", "a"));
}

// Sixteen characters pass and fifteen fail; a space, a semicolon, a second line or 5000 characters
// fail too.
TEST(LiveServerRulesTest, TheTokenFileHoldsOneLineAndErrorsNeverShowIt) {
  ScratchDir dir;
  const struct {
    std::string content;
    bool good;
    std::string token;
  } cases[] = {
      {"0123456789abcdef\n", true, "0123456789abcdef"},
      {"0123456789abcdef\r\n", true, "0123456789abcdef"},
      {"0123456789abcdef", true, "0123456789abcdef"},
      {"0123456789abcde\n", false, ""},
      {"0123456789 abcdef\n", false, ""},
      {"0123456789;abcdef\n", false, ""},
      {"0123456789abcdef\nsecond line\n", false, ""},
      {std::string(5000, 'x'), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    writeFile(dir / "token", c.content);
    // Both strings are new for each case, so a refused file must leave the token empty.
    std::string token, error;
    EXPECT_EQ(readServeToken(dir / "token", &token, &error), c.good) << error;
    EXPECT_EQ(token, c.token);
    if (!c.good) {
      EXPECT_NE(error.find(dir / "token"), std::string::npos) << error;
      // An empty content would give an empty search text, which find reports at position 0 in any
      // error.
      if (c.content.size() > 4) {
        EXPECT_EQ(error.find(c.content.substr(0, 10)), std::string::npos) << error;
      }
    }
  }
  std::string token, error;
  EXPECT_FALSE(readServeToken(dir / "missing", &token, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
