// The source prompt in both of its encodings, and the range-checked read of its answer.
#include "app/source_prompt.h"

#include <langinfo.h>

#include <cctype>
#include <climits>
#include <clocale>

// "请选择视频输入源：\n  1：默认摄像头\n  2:当前文件下的Test.avi\n" in GBK.
const char kSourcePromptGbk[] =
    "\xc7\xeb\xd1\xa1\xd4\xf1\xca\xd3\xc6\xb5\xca\xe4\xc8\xeb\xd4\xb4\xa3\xba\n"
    "  1\xa3\xba\xc4\xac\xc8\xcf\xc9\xe3\xcf\xf1\xcd\xb7\n"
    "  2:\xb5\xb1\xc7\xb0\xce\xc4\xbc\xfe\xcf\xc2\xb5\xc4"
    "Test.avi\n";

const char kSourcePromptUtf8[] =
    "请选择视频输入源：\n"
    "  1：默认摄像头\n"
    "  2:当前文件下的Test.avi\n";

const char* sourcePromptFor(const std::string& codeset) {
  return codeset == "UTF-8" ? kSourcePromptUtf8 : kSourcePromptGbk;
}

void writeSourcePrompt(std::FILE* out) {
  std::setlocale(LC_CTYPE, "");
  std::fputs(sourcePromptFor(nl_langinfo(CODESET)), out);
  // The answer is read next; a piped stdout would otherwise hold the prompt back.
  std::fflush(out);
}

int readSourceAnswer(std::FILE* in) {
  int ch;
  do {
    ch = std::getc(in);
  } while (ch != EOF && std::isspace(ch));

  bool negative = false;
  if (ch == '+' || ch == '-') {
    negative = (ch == '-');
    ch = std::getc(in);
  }
  // Accumulate as a negative number so that INT_MIN itself fits.
  long long value = 0;
  bool digits = false, inRange = true;
  while (ch != EOF && std::isdigit(ch)) {
    digits = true;
    if (inRange) {
      value = value * 10 - (ch - '0');
      inRange = value >= static_cast<long long>(INT_MIN);
    }
    ch = std::getc(in);
  }
  if (ch != EOF) std::ungetc(ch, in);

  if (!digits) return 0;
  if (!negative) value = -value;
  if (!inRange || value > INT_MAX) return 0;
  return static_cast<int>(value);
}
