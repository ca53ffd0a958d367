// Text for the terminal: the library's code page 932 messages converted to
// UTF-8, and UTF-8 written so that a Windows console shows it.
#pragma once

#include <cstdio>
#include <string>

namespace qcli {

// A code's row of the project's list of error texts (the generated
// QuorvexMessages.h): its English text and the library's own in UTF-8
// ("" for socket errors); nullptr for a code the list does not hold.
struct ListedMessage {
  int code;
  const char* english;
  const char* original;
};
const ListedMessage* listedMessage(int code);

// The library's message for an error code, as UTF-8. Codes below 10000 have
// Japanese texts, taken from the project's list of error texts (the
// generated QuorvexMessages.h; converted from code page 932 for a code the
// list does not hold); codes from 10000 on are socket errors whose text
// comes from the system (its ANSI code page on Windows, plain ASCII on other
// systems). Trailing line ends are removed.
std::string messageToUtf8(const char* bytes, int code);

// Code page 932 bytes to UTF-8 (the library's log file, whose lines hold its
// texts among other fields). Bytes that cannot be converted appear as \xNN
// escapes.
std::string cp932ToUtf8(const std::string& bytes);

// Writes UTF-8 text. On a Windows console it goes through WriteConsoleW so
// that every character shows; elsewhere the bytes are written as they are.
void writeText(std::FILE* stream, const std::string& utf8);

// Whether the stream is an interactive terminal (a console on Windows).
bool isTerminal(std::FILE* stream);

// Whether messages are wanted in Japanese: the first of LC_ALL, LC_MESSAGES
// and LANG that is set names a Japanese locale (ja, ja_JP.UTF-8, ...); on
// Windows without those, the user's interface language is Japanese.
bool japaneseLocale();

}  // namespace qcli
