// The console dialogue that picks the video source.
#ifndef TARGET_TRACKER_APP_SOURCE_PROMPT_H_
#define TARGET_TRACKER_APP_SOURCE_PROMPT_H_

#include <cstdio>
#include <string>

// The prompt as GBK (code page 936) bytes: 60 bytes, three lines ended by '\n'.
extern const char kSourcePromptGbk[];
// The same three lines as UTF-8.
extern const char kSourcePromptUtf8[];

// The prompt in the encoding of the given codeset name (as nl_langinfo(CODESET) gives it):
// UTF-8 for "UTF-8", the original GBK bytes for anything else.
const char* sourcePromptFor(const std::string& codeset);

// Writes the prompt in the encoding of the user's locale (LC_CTYPE from the environment).
void writeSourcePrompt(std::FILE* out);

// Answers of the prompt.
constexpr int kAnswerCamera = 1;
constexpr int kAnswerFile = 2;

// Reads one integer as scanf("%d") would: leading white space skipped, an optional sign, then
// digits. Input that is not a number, or a number outside the int range, leaves the preset 0,
// which selects no source.
int readSourceAnswer(std::FILE* in);

#endif  // TARGET_TRACKER_APP_SOURCE_PROMPT_H_
