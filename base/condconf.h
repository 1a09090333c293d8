// The conditional configuration reader: a file whose lines are switched on and off by "#define",
// "#if", "#elif", "#else" and "#endif" is read into a tree of blocks; the caller gives each
// condition name a value and then walks the tree, which yields only the lines of the branches
// whose conditions hold, each with its line number in the file.
#pragma once

namespace qrn {

struct ConfCondFile;

// A stack of pointers: top index (-1 when empty), capacity (5 at first, doubled when full).
struct PtrStack {
    int top;
    int capacity;
    void **items;
};

// A block of the tree: plain lines (condition NULL) or a condition with its branches.
struct ConfBlock {
    ConfBlock *thenBranch;
    ConfBlock *elseBranch;
    ConfBlock *next;
    char *condition;
    int firstLine;
    int numLines;
    char **lines;         // the stored lines, white space made blanks, trailing blanks removed
    unsigned char state;  // reading: 0 then, 1 else, 2 closed; walking: 3 entered
    // In memory only, for writing a file back byte for byte: the raw physical text of every
    // stored line (parallel to lines), of the directive that opens a condition block ("#if" or
    // "#elif"), of its "#else" and "#endif" lines (NULL when absent), and of a "#define" line,
    // which is kept as a block of its own (isDefine 1, no lines) that the walk passes over.
    char **rawLines;
    char *rawOpen;
    char *rawElse;
    char *rawEnd;
    unsigned char isDefine;
    // 1 + the index of `condition` among the file's condition names when the reader knows it
    // (0 otherwise): the walk reads the value there instead of searching the names.
    int condSlot;
};

// The walk over a tree.
struct ConfWalk {
    ConfBlock *root;
    char *fileName;
    ConfBlock *current;
    int index;
    PtrStack *stack;
    ConfCondFile *file;  // whose condition values the walk reads
};

// The result of qn_getconf. The caller sets condValues (0 = false) before walking.
struct ConfCondFile {
    ConfWalk *handle;
    int numConds;
    char **condNames;
    int *condValues;
};

// Reads `path` into a tree. NULL with a LOG_ERR message: qnerrno 80 (NULL or unopenable path),
// 107 (the file server refused the connection), 23 (memory), or 0 for a faulty directive.
// Free with qn_freeconf.
ConfCondFile *qn_getconf(const char *path);
// Frees the tree, the walk and the condition names and values.
void qn_freeconf(ConfCondFile *file);

// The next stored line of the walk with its line number in *lineNum; NULL when the walk is done.
char *walkConfTree(ConfWalk *handle, int *lineNum);
// With flag 0 the next non-empty walk line as stored; with flag 1 the next logical line built
// from the walk ('#' ends the text, a final backslash joins the next line, white space becomes
// blanks, empty lines skipped). Storage of the reader, replaced by the next call; NULL at the end.
char *getNextLine_conf(ConfWalk *handle, int flag);
char *getNextLogicalLine_conf(ConfWalk *handle, int *lineNum, int flag);

// True when `name` is a condition of the file and its value is not 0.
bool getConfCondValue(const ConfCondFile *file, const char *name);
// Adds a condition name with the value 0 unless it is there; false when memory runs out.
bool addConfCond(ConfCondFile *file, const char *name);

// A new empty block (NULL when memory runs out); freeConfBlock frees a block with its branches
// and the blocks after it.
ConfBlock *newConfBlock();
void freeConfBlock(ConfBlock *block);
// Links child below parent by the parent's kind and state; 1, or 0 when it fits nowhere.
int linkConfBlock(ConfBlock *parent, ConfBlock *child);

PtrStack *newStack();
// 1, or 0 (logged) when the stack cannot grow.
int pushStack(PtrStack *stack, void *item);
// The top item, or NULL when empty.
void *popStack(PtrStack *stack);
// Frees the stack, not the items.
void freeStack(PtrStack *stack);

}  // namespace qrn
