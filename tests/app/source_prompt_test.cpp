// The source prompt's bytes in both encodings, the choice between them, and reading the answer.
#include "app/source_prompt.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string convert(const std::string& text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
    return "";
  }
  std::string in = text;
  std::vector<char> out(text.size() * 4 + 16);
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<size_t>(-1)) << "text not convertible from " << from;
  EXPECT_EQ(inLeft, 0u);
  return std::string(out.data(), outPtr);
}

// Decodes UTF-8 into code points; enough for well-formed text.
std::u32string codePoints(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// The three lines, spelled by code point so that no editor or compiler setting can alter them.
const std::u32string kPromptCodePoints =
    U"\u8bf7\u9009\u62e9\u89c6\u9891\u8f93\u5165\u6e90\uff1a\n"
    U"  1\uff1a\u9ed8\u8ba4\u6444\u50cf\u5934\n"
    U"  2:\u5f53\u524d\u6587\u4ef6\u4e0b\u7684Test.avi\n";

TEST(SourcePrompt, Utf8FormIsTheThreeLines) {
  EXPECT_EQ(codePoints(kSourcePromptUtf8), kPromptCodePoints);
}

TEST(SourcePrompt, GbkFormIsSixtyBytesAndTheIconvConversionOfTheUtf8Text) {
  const std::string gbk = kSourcePromptGbk;
  EXPECT_EQ(gbk.size(), 60u);
  EXPECT_EQ(gbk, convert(kSourcePromptUtf8, "UTF-8", "GBK"));
  EXPECT_EQ(convert(gbk, "GBK", "UTF-8"), std::string(kSourcePromptUtf8));
}

TEST(SourcePrompt, LinesEndInABareLineFeedAndColonsAreMixed) {
  const std::string gbk = kSourcePromptGbk;
  EXPECT_EQ(gbk.find('\r'), std::string::npos);
  EXPECT_EQ(gbk.back(), '\n');
  // Line 2 has a full-width colon (A3 BA in GBK) after "  1", line 3 an ASCII one after "  2".
  EXPECT_NE(gbk.find("\n  1\xa3\xba"), std::string::npos);
  EXPECT_NE(gbk.find("\n  2:"), std::string::npos);
  EXPECT_NE(gbk.find("Test.avi\n"), std::string::npos);
  // It is printed as a format string: no conversion may hide in it.
  EXPECT_EQ(gbk.find('%'), std::string::npos);
}

TEST(SourcePrompt, EncodingFollowsTheCodesetName) {
  struct Case {
    const char* codeset;
    bool utf8;
  };
  const Case cases[] = {{"UTF-8", true},    {"ANSI_X3.4-1968", false}, {"GBK", false},
                        {"GB18030", false}, {"ISO-8859-1", false},     {"", false},
                        {"EUC-JP", false}};
  for (const Case& c : cases) {
    EXPECT_STREQ(sourcePromptFor(c.codeset), c.utf8 ? kSourcePromptUtf8 : kSourcePromptGbk)
        << c.codeset;
  }
}

// writeSourcePrompt takes the encoding from the environment's locale.
class WrittenPrompt : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("LC_ALL");
    std::setlocale(LC_CTYPE, "C");
  }

  std::string writtenUnder(const char* lcAll) {
    setenv("LC_ALL", lcAll, 1);
    std::FILE* out = std::tmpfile();
    writeSourcePrompt(out);
    std::string bytes(256, '\0');
    std::rewind(out);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), out));
    std::fclose(out);
    return bytes;
  }
};

TEST_F(WrittenPrompt, Utf8LocaleGetsUtf8) {
  EXPECT_EQ(writtenUnder("C.UTF-8"), std::string(kSourcePromptUtf8));
}

TEST_F(WrittenPrompt, OtherLocalesGetTheGbkBytes) {
  for (const char* locale : {"C", "POSIX"}) {
    EXPECT_EQ(writtenUnder(locale), std::string(kSourcePromptGbk)) << locale;
  }
}

struct Answer {
  const char* name;
  std::string input;
  int value;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const Answer& c, std::ostream* os) {
  *os << c.name;
}

const Answer kAnswers[] = {
    {"camera", "1\n", 1},
    {"file", "2\n", 2},
    {"file_without_newline", "2", 2},
    {"leading_white_space_and_empty_lines", " \t\n\n  2\n", 2},
    {"plus_sign", "+2\n", 2},
    {"zero", "0\n", 0},
    {"three", "3\n", 3},
    {"minus_one", "-1\n", -1},
    {"trailing_text_ignored", "2abc\n", 2},
    {"decimal_stops_at_point", "2.9\n", 2},
    {"int_max", "2147483647\n", INT_MAX},
    {"int_min", "-2147483648\n", INT_MIN},
    {"leading_zeros", "0002\n", 2},
    // Not a number: the preset 0 stays.
    {"word", "camera\n", 0},
    {"empty_line_then_end", "\n", 0},
    {"nothing", "", 0},
    {"sign_alone", "-\n", 0},
    {"sign_then_space", "- 2\n", 0},
    // Out of range: never wrapped into a valid answer.
    {"just_past_int_max", "2147483648\n", 0},
    {"just_past_int_min", "-2147483649\n", 0},
    {"wraps_to_two_as_32_bits", "4294967298\n", 0},
    {"wraps_to_one_as_32_bits", "4294967297\n", 0},
    {"eleven_nines", "99999999999\n", 0},
    {"far_too_long", std::string(400, '9') + "\n", 0},
    {"far_too_long_negative", "-" + std::string(400, '9') + "\n", 0},
};

class SourceAnswer : public ::testing::TestWithParam<Answer> {};

TEST_P(SourceAnswer, ReadsOneIntegerWithRangeCheck) {
  const Answer& a = GetParam();
  std::string buffer = a.input;
  // fmemopen refuses a zero-length buffer; an empty stream is a closed pipe.
  std::FILE* in = buffer.empty() ? std::tmpfile() : fmemopen(buffer.data(), buffer.size(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readSourceAnswer(in), a.value);
  std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(Answers, SourceAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SourceAnswerStream, LeavesWhatFollowsTheNumberUnread) {
  char buffer[] = "2xyz";
  std::FILE* in = fmemopen(buffer, 4, "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readSourceAnswer(in), 2);
  EXPECT_EQ(std::fgetc(in), 'x');
  std::fclose(in);
}

}  // namespace
