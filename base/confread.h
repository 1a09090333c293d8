// Line and word readers.
#pragma once
#include <cstdio>
namespace qrn {
char *getNextLogicalLine(FILE *fp, int *lineNum, int confFormat);
char *getNextToken(char **cursor);
char *getNextEnclosedValue(char **cursor, char open, char close);
}  // namespace qrn
