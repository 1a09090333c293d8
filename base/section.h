// Section reader.
#pragma once
#include <cstdio>
namespace qrn {
struct SectionKey {
    char *name;
    char *value;
    int position;
};
char *findBeginLine(FILE *fp, int *lineNum);
int checkSectionEnd(char *line, const char *fname, int *lineNum, const char *section);
int readHvalues(SectionKey *keys, char *line, FILE *fp, const char *fname, int *lineNum,
                int required, const char *section);
}  // namespace qrn
