#include "base/condconf.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "plat/core.h"
#include "plat/fs.h"

namespace qrn {

namespace {

constexpr char kFn[] = "qn_getconf";

char *copyText(const char *s) {
    return putstr_(s);
}

bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The rest of a directive line after its word: blanks skipped, cut at '#', trailing white
// space removed.
std::string directiveArgument(const char *rest) {
    while (*rest && isWhite(static_cast<unsigned char>(*rest))) ++rest;
    std::string s = rest;
    size_t hash = s.find('#');
    if (hash != std::string::npos) s.erase(hash);
    while (!s.empty() && isWhite(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Everything a read builds, owned until the result is handed out: a failed or abandoned read
// (an exception included) frees it all and closes the file.
struct Reader {
    ConfCondFile *file = nullptr;
    ConfBlock *root = nullptr;
    ConfBlock *current = nullptr;
    PtrStack *ifStack = nullptr;
    PtrStack *blockStack = nullptr;
    FILE *fp = nullptr;
    // Names looked up by hash: macro -> condition, condition -> index in the file's names.
    std::unordered_map<std::string, std::string> macros;
    std::unordered_map<std::string, int> conds;
    size_t condCapacity = 0;
    std::vector<char *> plain, plainRaw;
    int plainFirst = 0;
    const char *path = nullptr;
    int lineNum = 0;  // of the line being read
    bool memoryLogged = false;

    void memoryFailure(const char *routine, size_t size) {
        qn_log(LOG_ERR, "%s: %s(%d) failed.", kFn, routine, static_cast<int>(size));
        memoryLogged = true;
        qnerrno = QNE_NO_MEM;
    }
    // A memory failure found by a routine that did not name it: logged once, as the reader's.
    void memoryFailureUnnamed() {
        if (!memoryLogged) qn_log(LOG_ERR, "%s: %s() failed.", kFn, "malloc");
        memoryLogged = true;
        qnerrno = QNE_NO_MEM;
    }

    // The index of condition `name` among the file's names, added with the value 0 when new;
    // -1 when memory runs out.
    int condIndex(const std::string &name) {
        auto it = conds.find(name);
        if (it != conds.end()) return it->second;
        size_t n = static_cast<size_t>(file->numConds);
        if (n >= static_cast<size_t>(INT32_MAX)) return -1;
        if (n + 1 > condCapacity) {
            size_t want = condCapacity ? condCapacity * 2 : 16;
            char **names =
                static_cast<char **>(std::realloc(file->condNames, want * sizeof(char *)));
            if (names == nullptr) return -1;
            file->condNames = names;
            int *values = static_cast<int *>(std::realloc(file->condValues, want * sizeof(int)));
            if (values == nullptr) return -1;
            file->condValues = values;
            condCapacity = want;
        }
        conds.emplace(name, static_cast<int>(n));  // may throw; a failed read drops the map
        char *copy = copyText(name.c_str());
        if (copy == nullptr) return -1;
        file->condNames[n] = copy;
        file->condValues[n] = 0;
        file->numConds += 1;
        return static_cast<int>(n);
    }

    bool attach(ConfBlock *b) {
        if (root == nullptr) {
            root = b;
        } else if (!linkConfBlock(current, b)) {
            freeConfBlock(b);
            qnerrno = QNE_NO_ERR;
            return false;
        }
        current = b;
        return true;
    }

    bool flushPlain() {
        if (plain.empty()) return true;
        ConfBlock *b = newConfBlock();
        size_t n = plain.size();
        char **lines = b ? static_cast<char **>(std::malloc(n * sizeof(char *))) : nullptr;
        char **raw = lines ? static_cast<char **>(std::malloc(n * sizeof(char *))) : nullptr;
        if (raw == nullptr) {
            std::free(lines);
            freeConfBlock(b);
            memoryFailure("malloc", n * sizeof(char *));
            return false;
        }
        std::memcpy(lines, plain.data(), n * sizeof(char *));
        std::memcpy(raw, plainRaw.data(), n * sizeof(char *));
        plain.clear();
        plainRaw.clear();
        b->lines = lines;
        b->rawLines = raw;
        b->numLines = static_cast<int>(n);
        b->firstLine = plainFirst;
        if (attach(b)) return true;
        // Never silent: a file refused here names where.
        qn_log(LOG_ERR, "qn_getconf: %s(%d): %s.", path, plainFirst, "Misplaced line");
        return false;
    }

    std::string resolve(const std::string &name) {
        auto it = macros.find(name);
        return it == macros.end() ? name : it->second;
    }

    void closeFile() {
        if (fp != nullptr) std::fclose(fp);
        fp = nullptr;
    }

    ~Reader() {
        for (char *p : plain) std::free(p);
        for (char *p : plainRaw) std::free(p);
        freeStack(ifStack);
        freeStack(blockStack);
        closeFile();
        freeConfBlock(root);
        qn_freeconf(file);
    }
};

// The condition block whose branch is being read: the open #if or its last #elif. Its state is
// 1 once its #else has been read.
ConfBlock *topCondition(const Reader &r) {
    return static_cast<ConfBlock *>(r.blockStack->items[r.blockStack->top]);
}

ConfCondFile *newCondFile() {
    return static_cast<ConfCondFile *>(std::calloc(1, sizeof(ConfCondFile)));
}

}  // namespace

PtrStack *newStack() {
    PtrStack *s = static_cast<PtrStack *>(std::malloc(sizeof(PtrStack)));
    if (s == nullptr) return nullptr;
    s->items = static_cast<void **>(std::malloc(5 * sizeof(void *)));
    if (s->items == nullptr) {
        std::free(s);
        return nullptr;
    }
    s->top = -1;
    s->capacity = 5;
    return s;
}

int pushStack(PtrStack *stack, void *item) {
    if (stack == nullptr) return 0;
    if (stack->top + 1 >= stack->capacity) {
        void **items =
            stack->capacity <= (1 << 28)
                ? static_cast<void **>(std::realloc(
                      stack->items, 2 * static_cast<size_t>(stack->capacity) * sizeof(void *)))
                : nullptr;
        if (items == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed.", "pushStack", "malloc");
            qnerrno = QNE_NO_MEM;
            return 0;
        }
        stack->items = items;
        stack->capacity *= 2;
    }
    stack->items[++stack->top] = item;
    return 1;
}

void *popStack(PtrStack *stack) {
    if (stack == nullptr || stack->top < 0) return nullptr;
    return stack->items[stack->top--];
}

void freeStack(PtrStack *stack) {
    if (stack == nullptr) return;
    std::free(stack->items);
    std::free(stack);
}

ConfBlock *newConfBlock() {
    return static_cast<ConfBlock *>(std::calloc(1, sizeof(ConfBlock)));
}

void freeConfBlock(ConfBlock *block) {
    // Iterative and without allocating (it runs while a failed read is undone, memory short):
    // the pending blocks are chained through their own `next`, each branch's chain spliced in
    // front of them.
    ConfBlock *pending = block;
    while (pending != nullptr) {
        ConfBlock *b = pending;
        pending = b->next;
        for (ConfBlock *branch : {b->thenBranch, b->elseBranch}) {
            if (branch == nullptr) continue;
            ConfBlock *tail = branch;
            while (tail->next != nullptr) tail = tail->next;
            tail->next = pending;
            pending = branch;
        }
        for (int i = 0; i < b->numLines; ++i) {
            if (b->lines) std::free(b->lines[i]);
            if (b->rawLines) std::free(b->rawLines[i]);
        }
        std::free(b->lines);
        std::free(b->rawLines);
        std::free(b->condition);
        std::free(b->rawOpen);
        std::free(b->rawElse);
        std::free(b->rawEnd);
        std::free(b);
    }
}

int linkConfBlock(ConfBlock *parent, ConfBlock *child) {
    if (parent == nullptr || child == nullptr) return 0;
    auto take = [](ConfBlock *&slot, ConfBlock *c) {
        if (slot != nullptr) return 0;
        slot = c;
        return 1;
    };
    if (parent->condition == nullptr || parent->state == 2) return take(parent->next, child);
    if (parent->state == 1) {
        if (parent->elseBranch == nullptr) return take(parent->elseBranch, child);
        return take(parent->next, child);
    }
    if (parent->thenBranch == nullptr) return take(parent->thenBranch, child);
    if (parent->elseBranch == nullptr) return take(parent->elseBranch, child);
    return take(parent->next, child);
}

bool getConfCondValue(const ConfCondFile *file, const char *name) {
    if (file == nullptr || name == nullptr) return false;
    for (int i = 0; i < file->numConds; ++i)
        if (std::strcmp(file->condNames[i], name) == 0) return file->condValues[i] != 0;
    return false;
}

bool addConfCond(ConfCondFile *file, const char *name) {
    if (file == nullptr || name == nullptr) return false;
    for (int i = 0; i < file->numConds; ++i)
        if (std::strcmp(file->condNames[i], name) == 0) return true;
    size_t n = static_cast<size_t>(file->numConds) + 1;
    char *copy = copyText(name);
    char **names =
        copy ? static_cast<char **>(std::realloc(file->condNames, n * sizeof(char *))) : nullptr;
    if (names) file->condNames = names;
    int *values =
        names ? static_cast<int *>(std::realloc(file->condValues, n * sizeof(int))) : nullptr;
    if (values == nullptr) {
        std::free(copy);
        return false;
    }
    file->condValues = values;
    file->condNames[file->numConds] = copy;
    file->condValues[file->numConds] = 0;
    file->numConds += 1;
    return true;
}

void qn_freeconf(ConfCondFile *file) {
    if (file == nullptr) return;
    if (ConfWalk *h = file->handle) {
        freeConfBlock(h->root);
        std::free(h->fileName);
        freeStack(h->stack);
        std::free(h);
    }
    for (int i = 0; i < file->numConds; ++i) std::free(file->condNames[i]);
    std::free(file->condNames);
    std::free(file->condValues);
    std::free(file);
}

namespace {

// What a line of the file is: a plain line or one of the five directives.
enum class LineKind { Plain, Define, If, Elif, Else, Endif };

// A directive is a first word of '#' and a directive word (any case) standing alone: the line
// ends or a blank follows it.
LineKind lineKindOf(const char *first, bool wordEnds) {
    if (first == nullptr || first[0] != '#' || !wordEnds) return LineKind::Plain;
    static constexpr struct {
        const char *word;
        LineKind kind;
    } kDirectives[] = {{"#define", LineKind::Define},
                       {"#if", LineKind::If},
                       {"#elif", LineKind::Elif},
                       {"#else", LineKind::Else},
                       {"#endif", LineKind::Endif}};
    for (const auto &d : kDirectives)
        if (::strcasecmp(first, d.word) == 0) return d.kind;
    return LineKind::Plain;
}

struct FreeText {
    void operator()(char *p) const { std::free(p); }
};
// A directive's raw text, freed unless a block takes it.
using RawText = std::unique_ptr<char, FreeText>;

// A faulty directive at the current line: logged, qnerrno 0; always false.
bool directiveError(Reader &r, const char *text) {
    qn_log(LOG_ERR, "qn_getconf: %s(%d): %s.", r.path, r.lineNum, text);
    qnerrno = QNE_NO_ERR;
    return false;
}

// Makes the result and the two reading stacks and opens the file; false (logged) on failure.
bool startReading(Reader &r) {
    r.file = newCondFile();
    r.ifStack = newStack();
    r.blockStack = newStack();
    if (r.file == nullptr || r.ifStack == nullptr || r.blockStack == nullptr) {
        r.memoryFailure("malloc", sizeof(ConfCondFile));
        return false;
    }
    r.fp = plat::fsFopen(r.path, "r");
    if (r.fp != nullptr) return true;
    if (plat::GetLastError() == 71) {
        qn_log(LOG_ERR, "%s: %s <%s>.", kFn,
               "QRN file server cannnot accept any new connections. No more CALs.", r.path);
        qnerrno = QNE_NO_CALS;
    } else {
        qn_log(LOG_ERR, "%s: %s <%s>.", kFn, "Can't open configuration file", r.path);
        qnerrno = QNE_OPEN_FILE;
    }
    return false;
}

// Adds a plain line (with its raw text) to the run that the next directive or the end of the
// file makes a block of.
bool keepPlainLine(Reader &r, const char *line, const char *raw) {
    if (r.plain.empty()) r.plainFirst = r.lineNum;
    // Room first, so that no copy is ever left outside the lists.
    if (r.plain.size() == r.plain.capacity()) r.plain.reserve(2 * r.plain.size() + 16);
    if (r.plainRaw.size() == r.plainRaw.capacity()) r.plainRaw.reserve(2 * r.plainRaw.size() + 16);
    char *copy = copyText(line);
    char *rawCopy = copy ? copyText(raw ? raw : line) : nullptr;
    if (rawCopy == nullptr) {
        std::free(copy);
        r.memoryFailure("malloc", std::strlen(line) + 1);
        return false;
    }
    r.plain.push_back(copy);
    r.plainRaw.push_back(rawCopy);
    return true;
}

// "#define macro condition": a macro naming a macro takes that macro's condition. The line is
// kept as a block of its own that the walk passes over.
bool readDefine(Reader &r, char *cur, RawText &rawText) {
    char *macro = getNextToken(&cur);
    if (macro == nullptr) {
        qn_log(LOG_ERR, "%s: %s(%d): %s.", kFn, r.path, r.lineNum,
               "Both macro and condition name expected after #define");
        qnerrno = QNE_NO_ERR;
        return false;
    }
    std::string macroName = macro;
    std::string cond = directiveArgument(cur);
    if (cond.empty()) {
        qn_log(LOG_ERR, "qn_getconf: %s(%d): %s", r.path, r.lineNum,
               "Both macro and condition name expected after #define.");
        qnerrno = QNE_NO_ERR;
        return false;
    }
    r.macros.insert_or_assign(macroName, r.resolve(cond));
    ConfBlock *b = newConfBlock();
    if (b == nullptr) {
        r.memoryFailure("malloc", sizeof(ConfBlock));
        return false;
    }
    b->isDefine = 1;
    b->firstLine = r.lineNum;
    b->rawOpen = rawText.release();
    if (!r.attach(b)) return directiveError(r, "Misplaced #define");
    return true;
}

// A block for condition `cond` of the current line, the name added to the file's conditions;
// NULL (logged) when memory runs out.
ConfBlock *newConditionBlock(Reader &r, const std::string &cond, RawText &rawText) {
    int slot = r.condIndex(cond);  // first: nothing of this directive is held yet
    ConfBlock *b = slot >= 0 ? newConfBlock() : nullptr;
    char *c = b ? copyText(cond.c_str()) : nullptr;
    if (c == nullptr) {
        std::free(b);
        r.memoryFailure("malloc", cond.size() + 1);
        return nullptr;
    }
    b->condition = c;
    b->condSlot = slot + 1;
    b->firstLine = r.lineNum;
    b->rawOpen = rawText.release();
    return b;
}

// "#if": the block links to the current block, becomes current and opens on both stacks.
bool openIf(Reader &r, ConfBlock *b) {
    if (!r.attach(b)) return directiveError(r, "Misplaced #if");
    return pushStack(r.ifStack, b) && pushStack(r.blockStack, b);
}

// "#elif": the block becomes the else branch of the condition block it follows, which it
// replaces on the block stack.
bool openElif(Reader &r, ConfBlock *b) {
    ConfBlock *prev = static_cast<ConfBlock *>(popStack(r.blockStack));
    prev->state = 1;
    if (!linkConfBlock(prev, b)) {
        freeConfBlock(b);
        return directiveError(r, "Misplaced elif");
    }
    r.current = b;
    return pushStack(r.blockStack, b);
}

bool readCondition(Reader &r, LineKind kind, const char *cur, RawText &rawText) {
    bool elif = kind == LineKind::Elif;
    if (elif && r.ifStack->top < 0) return directiveError(r, "If-less elif");
    // After its #else an #if takes no further branch.
    if (elif && topCondition(r)->state == 1) return directiveError(r, "Elif after else");
    std::string cond = directiveArgument(cur);
    if (cond.empty()) {
        // The text keeps its own full stop before the format's.
        return directiveError(r, elif ? "Condition name expected after #elif."
                                      : "Condition name expected after #if.");
    }
    cond = r.resolve(cond);
    ConfBlock *b = newConditionBlock(r, cond, rawText);
    if (b == nullptr) return false;
    return elif ? openElif(r, b) : openIf(r, b);
}

// "#else": the branch being read switches to the else branch.
bool readElse(Reader &r, RawText &rawText) {
    if (r.ifStack->top < 0) return directiveError(r, "If-less else");
    ConfBlock *top = topCondition(r);
    if (top->state == 1) return directiveError(r, "Duplicate else");
    top->state = 1;
    std::free(top->rawElse);
    top->rawElse = rawText.release();
    r.current = top;
    return true;
}

// "#endif": the open #if closes; the next block follows it.
bool readEndif(Reader &r, RawText &rawText) {
    if (r.ifStack->top < 0) return directiveError(r, "If-less endif");
    ConfBlock *ifBlock = static_cast<ConfBlock *>(popStack(r.ifStack));
    popStack(r.blockStack);
    ifBlock->state = 2;
    ifBlock->rawEnd = rawText.release();
    r.current = ifBlock;
    return true;
}

// A directive line: the run of plain lines before it becomes a block, then the directive acts.
bool readDirective(Reader &r, LineKind kind, char *cur, const char *line, const char *raw) {
    if (!r.flushPlain()) return false;
    RawText rawText(copyText(raw ? raw : line));
    if (rawText == nullptr) {
        r.memoryFailure("malloc", std::strlen(line) + 1);
        return false;
    }
    switch (kind) {
        case LineKind::Define:
            return readDefine(r, cur, rawText);
        case LineKind::If:
        case LineKind::Elif:
            return readCondition(r, kind, cur, rawText);
        case LineKind::Else:
            return readElse(r, rawText);
        case LineKind::Endif:
            return readEndif(r, rawText);
        case LineKind::Plain:
            break;
    }
    return true;
}

// Reads the file's lines into the tree; false (logged) on a faulty directive or memory failure,
// true at the end of the file.
bool readLines(Reader &r) {
    for (;;) {
        char *raw = nullptr;
        char *line = scanLogicalLine(r.fp, &r.lineNum, 0, &raw, 1);
        if (line == nullptr) return qnerrno != 23;
        char *cur = line;
        char word[16];
        char *first = getNextTokenInto(&cur, word, sizeof word);
        LineKind kind = lineKindOf(first, *cur == '\0' || *cur == ' ');
        bool ok = kind == LineKind::Plain ? keepPlainLine(r, line, raw)
                                          : readDirective(r, kind, cur, line, raw);
        if (!ok) return false;
    }
}

// At the end of the file: the last run of plain lines becomes a block; no #if may be open.
bool closeTree(Reader &r) {
    if (!r.flushPlain()) return false;
    if (r.ifStack->top >= 0) {
        qn_log(LOG_ERR, "qn_getconf: %s(%d): %s endif.", r.path, r.lineNum, "Missing");
        qnerrno = QNE_NO_ERR;
        return false;
    }
    return true;
}

// Closes the file, makes the walk over the tree and hands the result out; NULL (logged) when
// memory runs out.
ConfCondFile *handOut(Reader &r) {
    r.closeFile();
    ConfWalk *h = static_cast<ConfWalk *>(std::calloc(1, sizeof(ConfWalk)));
    char *name = h ? copyText(r.path) : nullptr;
    PtrStack *walkStack = name ? newStack() : nullptr;
    if (walkStack == nullptr) {
        std::free(name);
        std::free(h);
        r.memoryFailure("malloc", sizeof(ConfWalk));
        return nullptr;
    }
    h->root = r.root;
    r.root = nullptr;
    h->fileName = name;
    h->current = h->root;
    h->index = 0;
    h->stack = walkStack;
    h->file = r.file;
    r.file->handle = h;
    ConfCondFile *done = r.file;
    r.file = nullptr;
    return done;
}

ConfCondFile *readCondFile(Reader &r, const char *path) {
    r.path = path;
    ConfCondFile *done = nullptr;
    if (startReading(r) && readLines(r) && closeTree(r)) done = handOut(r);
    if (done == nullptr && qnerrno == 23) r.memoryFailureUnnamed();
    return done;
}

}  // namespace

ConfCondFile *qn_getconf(const char *path) {
    if (path == nullptr) {
        qn_log(LOG_ERR, "%s: %s.", kFn, "Null filename");
        qnerrno = QNE_OPEN_FILE;
        return nullptr;
    }
    bool logged = false;
    return noThrow(
        [&] {
            Reader r;
            ConfCondFile *f = readCondFile(r, path);
            logged = r.memoryLogged;
            return f;
        },
        [&] {
            if (!logged) qn_log(LOG_ERR, "%s: %s() failed.", kFn, "malloc");
            qnerrno = QNE_NO_MEM;
            return static_cast<ConfCondFile *>(nullptr);
        });
}

namespace {

bool condHolds(const ConfCondFile *file, const ConfBlock *b) {
    int i = b->condSlot - 1;
    if (file != nullptr && i >= 0 && i < file->numConds &&
        std::strcmp(file->condNames[i], b->condition) == 0)
        return file->condValues[i] != 0;
    return getConfCondValue(file, b->condition);
}

}  // namespace

char *walkConfTree(ConfWalk *handle, int *lineNum) {
    if (handle == nullptr) return nullptr;
    for (;;) {
        ConfBlock *b = handle->current;
        if (b == nullptr) {
            ConfBlock *done = static_cast<ConfBlock *>(popStack(handle->stack));
            if (done == nullptr) return nullptr;
            done->state = 0;
            handle->current = done->next;
            handle->index = 0;
            continue;
        }
        if (b->condition == nullptr) {
            if (handle->index < b->numLines) {
                int i = handle->index++;
                if (lineNum) *lineNum = b->firstLine + i;
                return b->lines[i];
            }
            handle->current = b->next;
            handle->index = 0;
            continue;
        }
        b->state = 3;
        if (!pushStack(handle->stack, b)) return nullptr;
        handle->current = condHolds(handle->file, b) ? b->thenBranch : b->elseBranch;
        handle->index = 0;
    }
}

namespace {

char *g_confLine = nullptr;
size_t g_confLineSize = 0;

bool confLinePut(size_t at, char c) {
    if (at + 1 >= g_confLineSize) {
        size_t want = g_confLineSize ? g_confLineSize * 2 : 4096;
        char *p = static_cast<char *>(std::realloc(g_confLine, want));
        if (p == nullptr) return false;
        g_confLine = p;
        g_confLineSize = want;
    }
    g_confLine[at] = c;
    g_confLine[at + 1] = '\0';
    return true;
}

}  // namespace

char *getNextLogicalLine_conf(ConfWalk *handle, int *lineNum, int flag) {
    if (flag == 0) {
        for (;;) {
            char *line = walkConfTree(handle, lineNum);
            if (line == nullptr || *line != '\0') return line;
        }
    }
    for (;;) {
        int first = 0;
        char *line = walkConfTree(handle, &first);
        if (line == nullptr) return nullptr;
        if (lineNum) *lineNum = first;
        size_t n = 0;
        bool failed = false;
        for (;;) {
            bool joinNext = false;
            for (const char *p = line; *p && !failed; ++p) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (isSjisChar(p)) {  // a two-byte character: its second byte stays as it is
                    failed = !confLinePut(n++, *p) || !confLinePut(n++, p[1]);
                    ++p;
                    continue;
                }
                if (c == '#') break;
                if (c == '\\') {
                    if (p[1] == '\0') {
                        joinNext = true;
                        break;
                    }
                    if (isWhite(static_cast<unsigned char>(p[1]))) {
                        ++p;
                        continue;
                    }
                }
                failed = !confLinePut(n++, isWhite(c) ? ' ' : static_cast<char>(c));
            }
            if (failed || !joinNext) break;
            int ln = 0;
            line = walkConfTree(handle, &ln);
            if (line == nullptr) break;
            failed = !confLinePut(n++, ' ');
        }
        if (failed) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        while (n > 0 && g_confLine[n - 1] == ' ') --n;
        if (n == 0) continue;
        g_confLine[n] = '\0';
        return g_confLine;
    }
}

char *getNextLine_conf(ConfWalk *handle, int flag) {
    int lineNum = 0;
    return getNextLogicalLine_conf(handle, &lineNum, flag);
}

}  // namespace qrn
