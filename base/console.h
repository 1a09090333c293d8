// Console and command-line utilities of the base layer: a local port probe, texts of debug levels
// and of the log class mask, name and wildcard matching, a console read without echo, a
// command-line splitter, a close that reports through qnerrno, the executable-suffix search, the
// clearing of the dynamic-debug environment and a character stripper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qrn {

// 1 when no loopback address of this host refused a connection to the port (it is in use, or
// connecting failed otherwise), 0 when one refused it, -1 when the addresses cannot be had.
int portInUse_(std::uint16_t port);
// For n 0 to 3 frees *text and sets it to a malloc copy of LOG_DEBUG .. LOG_DEBUG3; else
// nothing.
void logLevelName(int n, char **text);
// For n 1 to 5 frees *text and sets it to a malloc copy of n's decimal text; else nothing.
void timingLevelText(int n, char **text);
// For a mask that is not negative frees *text and sets it to a malloc text of the names of the
// set class bits, each followed by a blank.
void logClassMaskText(int mask, char **text);
// 1 when the name matches the pattern up to the pattern's first '[' ('*' matching the rest at
// once) and the name then ends or goes on with '[' or '/'; else 0 (also for NULL).
int matchNamePrefix(const char *pattern, const char *name);
// 1 when the whole text matches the pattern, where a run of '*' stands for any run of
// characters; else 0 (also for NULL).
int matchWildcard(const char *pattern, const char *text);
// 1 when pattern and text, both cut at their first '[', are non-empty and match by
// matchWildcard; else 0.
int matchBracketName(const char *pattern, const char *text);
// Reads one blank-separated word from the console with echo off into buf (size bytes), then
// restores the console mode. 0; -1 with buf emptied when the word does not fit. Ends the program
// with exit code 1 when the console cannot be had or echo cannot be switched off.
int readNoEcho(char *buf, std::size_t size);
// Turns local modes of a terminal off (as a rule its echo) for the life of the object, so that
// a password typed there is never shown: the modes stay off for as long as the object lives,
// whatever the signal dispositions are (an ignored or a caught signal leaves them off), and they
// are put back when the object ends or the process is about to end (a signal whose default
// action ends the process, or exit). One object at a time in a process.
class QuietTerminal {
public:
    // fd: the terminal; modes: the c_lflag bits to clear; when: TCSANOW or TCSAFLUSH. A fd that
    // is not a terminal is left alone.
    QuietTerminal(int fd, unsigned modes, int when);
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;
    // True when fd is a terminal whose modes could not be read or changed.
    bool failed() const { return failed_; }
    // Puts the modes back now; false when the terminal refused them.
    bool restore();

private:
    bool active_ = false;
    bool failed_ = false;
};
// Splits line in place into words (blanks and tabs; '"' and '\'' quoting; '\' escaping outside
// single quotes) and returns a malloc vector of argv0 (when given) and the words, ended by NULL.
// The words live in line; the caller frees the vector. NULL when memory runs out.
char **splitCommandLine(const char *argv0, char *line);
// Closes *file and clears it: the close result, qnerrno 69 when it failed. For a NULL *file
// qnerrno becomes 100 and the result is 0.
int closeFileRef(std::FILE **file);
// Tries path + ".exe", ".bat", ".cmd" and ".sh" (path has room for 4 more characters): 0 with
// path naming the first that exists; non-zero with path as given when none does.
int getExeFileName(char *path);
// Sets each DYN_DBG_* variable that is set to the empty value.
void clearDynDebugEnv();
// A malloc copy of text without any of the characters in chars; NULL when nothing is left or
// memory runs out.
char *stripChars(const char *text, const char *chars);

}  // namespace qrn
