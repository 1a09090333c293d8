// Begin/End sections of configuration files: finding Begin lines, horizontal KEY = value bodies,
// vertical bodies of a header and rows, skipping and balance checks, and the parallel user lists
// that administrator sections fill. Every fault reported in a keyword line or a section end also
// sets QRN_CONF_WARNING=y in the environment.
#pragma once

#include <cstdio>

namespace qrn {

struct ConfCondFile;
struct ConfWalk;

// One row of a caller's keyword table; a row with a NULL name ends the table. Values are malloc
// texts owned by the table (NULL when not given); position is the keyword's column in a vertical
// section's header, -1 when absent.
struct SectionKey {
    const char *name;
    char *value;
    int position;
};

// The caller's parallel user lists filled by putInLists; the capacity is kept by the caller.
struct UserLists {
    int count;
    int *uids;
    int *gids;
    char **names;
};

// The next line that begins a section, read with comments left visible so that "#include" lines
// before the first section are returned unchanged for the caller to handle (later ones, or any in
// an included file, are refused with a logged warning and *warned set). Sets *sectionSeen when it
// returns a Begin line. Reader storage; NULL at the end of the file.
char *getBeginLineFilterInclude(FILE *fp, int *lineNum, int *sectionSeen, const char *fileName,
                                int *included, int *warned);
// The next logical line whose first word is Begin (any case), other lines skipped silently;
// getBeginLineWarning logs each skipped line. The words are still unread. NULL at the end.
char *findBeginLine(FILE *fp, int *lineNum);
char *getBeginLineWarning(FILE *fp, int *lineNum, const char *fileName);
// 1 when the line's first word is End (any case), logging a missing or wrong section name; else 0.
int checkSectionEnd(char *line, const char *fileName, int *lineNum, const char *section);
// Reads a horizontal body from `line` up to its End line into the table. 0, or -1 on a premature
// end of file, or (with `required`) when a keyword has no value; the values are then freed.
int readHvalues(SectionKey *keys, char *line, FILE *fp, const char *fileName, int *lineNum,
                int required, const char *section);
// Sets the positions from a vertical header; 1 when usable, 0 for an unknown or repeated column
// or (with `required`) a keyword without a column.
int matchSectionColumns(SectionKey *keys, char *line, int required);
// Fills the values of one row ("-" is the empty text). 0, or -1 with every value freed when the
// row has too few or too many values. The KeepLead form keeps leading blanks of the values and
// does not free the old values first.
int fillRowValues(SectionKey *keys, char *line);
int fillRowValuesKeepLead(SectionKey *keys, char *line);
// The row index of `name` (any case), or -1.
int findSectionKey(SectionKey *keys, const char *name);
// Replaces the row's value by a copy ("-" gives the empty text); 0, or -1 for an unknown name or
// no memory.
int setSectionKeyValue(SectionKey *keys, const char *name, const char *value);
// getNextEnclosedValue with "(" and ")".
char *getParenValue(char **cursor);
// Reads up to the section's End line, logging a premature end or a wrong End name.
void doSkipSection(FILE *fp, int *lineNum, const char *fileName, const char *section);
// 1 when every Begin of the file is closed by a matching End (also for a NULL argument); 0 with a
// malloc copy of the offending section's name in *name otherwise.
int findUnbalancedSection(FILE *fp, int *lineNum, char **name);
// Adds a user (uid and gid -1 when unknown) unless already listed; grows the lists by doubling
// the capacity. 0, or -1 with qnerrno 23 when memory runs out (the lists are then freed, their
// pointers NULL, the count and capacity 0).
int putInLists(const char *user, UserLists *lists, int *capacity, const char *context);
// 1 when one of the first `count` names equals `name` exactly.
int nameInArray(char **names, const char *name, int count);

// The Begin-line finder and the section skip over the conditional reader's line walk.
char *getBeginLine_conf(ConfWalk *handle, int *lineNum);
void doSkipSection_conf(ConfWalk *handle, int *lineNum, const char *fileName, const char *section);

}  // namespace qrn
