/* The calendar expression grammar. "&&" and "||" have equal rank and group to the right, '!'
   applies to everything that follows it; both come from shifting in the six shift/reduce
   conflicts below (four of the operators, one of "yy(*)", one of ',' after a year list). */
%define api.prefix {calyy}
%expect 6

%code requires {
#include "cluster/calendar.h"
}

%code {
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster/callex.h"

#define YYINITDEPTH 300
#define YYMAXDEPTH 300

namespace {

int parseMode = 0;

int calyylex();
void calyyerror(qrn::calExprNode **, const char *msg);

// A tracked heap copy of a text.
char *trackedText(const char *text) {
    std::size_t n = std::strlen(text) + 1;
    char *s = static_cast<char *>(qrn::calTrackedAlloc(&qrn::calExprAllocs, n));
    if (!s) {
        qrn::calErrClass = 7;
        std::snprintf(qrn::calErrMsg, qrn::CAL_ERRMSG_SIZE, "No Memory");
        return nullptr;
    }
    std::memcpy(s, text, n);
    return s;
}

// Releases of recorded nodes that own more than their own memory.
void releaseDateHolder(void *node) {
    qrn::dateListFree(*static_cast<qrn::dateListNode **>(node));
    std::free(node);
}
void releaseDatesNode(void *node) {
    qrn::dateListFree(static_cast<qrn::dateListNode *>(static_cast<qrn::calExprNode *>(node)->left));
    std::free(node);
}
void releaseRefItem(void *node) {
    qrn::calDropRef(static_cast<qrn::calDayItem *>(node)->calendar);
    std::free(node);
}

void setError(int cls, const char *format, int a, int b = 0) {
    qrn::calErrClass = cls;
    std::snprintf(qrn::calErrMsg, qrn::CAL_ERRMSG_SIZE, format, a, b);
}

template <typename T>
T *chainEnd(T *head) {
    while (head->next) head = head->next;
    return head;
}

qrn::calExprNode *exprNode(int kind, void *left, void *right) {
    qrn::calExprNode *n = qrn::calNewExprNode();
    if (n) *n = {kind, left, right};
    return n;
}

qrn::calNumPair *numPair(int from, int to) {
    auto *p = static_cast<qrn::calNumPair *>(
        qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calNumPair)));
    if (!p) {
        setError(7, "No Memory", 0);
        return nullptr;
    }
    *p = {from, to, nullptr};
    return p;
}

// The day item of a calendar reference: the name as written, the record found by the host's
// lookup hook under the name, "name@user" or "name@SYS".
qrn::calDayItem *refItem(char *name) {
    qrn::calDayItem *item = qrn::calNewDaySpec(11, nullptr, nullptr);
    if (!item) return nullptr;
    item->name = name;
    qrn::calRecord *rec = nullptr;
    if (qrn::calLookupFn lookup = qrn::calGetLookupHook()) {
        rec = lookup(name);
        std::string key;
        if (!rec && qrn::calCurrentUser) {
            key = std::string(name) + "@" + qrn::calCurrentUser;
            rec = lookup(key.c_str());
        }
        if (!rec) {
            key = std::string(name) + "@SYS";
            rec = lookup(key.c_str());
        }
    }
    if (!rec || rec->state == -1) {
        qrn::calErrClass = 4;
        std::snprintf(qrn::calErrMsg, qrn::CAL_ERRMSG_SIZE, "calendar invalid/non-exist <%s>",
                      name);
        return item;
    }
    if (parseMode == 2) {
        item->calendar = qrn::calAddRef(rec);
        qrn::calExprAllocs->release = releaseRefItem;  // the item is the latest record
    }
    return item;
}

}  // namespace

// A step that yields nothing has run out of memory unless it said otherwise.
#define NEED(x)                                                                  \
    do {                                                                         \
        if (!(x)) {                                                              \
            if (qrn::calErrClass == 0) {                                         \
                qrn::calErrClass = 7;                                            \
                std::snprintf(qrn::calErrMsg, qrn::CAL_ERRMSG_SIZE, "No Memory"); \
            }                                                                    \
            qrn::calFreeTrackedAllocs(&qrn::calExprAllocs);                      \
            YYABORT;                                                             \
        }                                                                        \
    } while (0)
}

%parse-param {qrn::calExprNode **result}

%union {
    int num;
    char *str;
    qrn::calExprNode *node;
    qrn::calTerm *term;
    qrn::calIndexRange *range;
    qrn::calYearItem *year;
    qrn::calMonthItem *month;
    qrn::calDayItem *day;
    qrn::calNumPair *pairs;
    qrn::calDatePair *datePair;
    qrn::dateListNode **dates;
}

%token <num> INT
%token <str> NAME
%token ANDAND OROR YY FY WEEK MONTH QUARTER DAY RANGE
%token SUN MON TUE WED THU FRI SAT
%token JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC

%type <node> expr
%type <num> op value number month weekday date
%type <range> index
%type <term> term
%type <year> years yearItem yearSel
%type <datePair> dateRange
%type <dates> dateList
%type <month> monthPart monthSel monthNames monthRange weeks months quarters periodSel
%type <day> dayPart daySel daySources daySource dayBase weekdayList weekdayItem
%type <pairs> numberList numRange
%type <str> calRef refName

%%

/* The recorded nodes are kept or dropped once the whole text has parsed (calExprParse): a
   default reduction may run this action before the end of the input is seen. */
calendar: expr { *result = $1; }
    ;

expr: term { NEED($$ = exprNode(qrn::CAL_TERM, $1, nullptr)); }
    | '(' dateList ')' {
        NEED($$ = exprNode(qrn::CAL_DATES, *$2, nullptr));
        qrn::calExprAllocs->release = releaseDatesNode;
        qrn::calUntrackAlloc(&qrn::calExprAllocs, $2);
    }
    | '(' expr ')' { $$ = $2; }
    | '!' expr { NEED($$ = exprNode(qrn::CAL_NOT, $2, nullptr)); }
    | expr op expr { NEED($$ = exprNode($2, $1, $3)); }
    ;

op: ANDAND { $$ = qrn::CAL_AND; }
    | OROR { $$ = qrn::CAL_OR; }
    ;

index: %empty { $$ = nullptr; }
    | '(' value ')' { NEED($$ = qrn::calNewRange($2, $2, 1)); }
    | '(' value ',' value ',' value ')' { NEED($$ = qrn::calNewRange($2, $4, $6)); }
    ;

value: '*' { $$ = qrn::CAL_NONE; }
    | number { $$ = $1; }
    | '-' number { $$ = -$2; }
    ;

term: dayPart {
        NEED($$ = static_cast<qrn::calTerm *>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calTerm))));
        *$$ = {nullptr, nullptr, $1};
    }
    | years ':' dayPart {
        NEED($$ = static_cast<qrn::calTerm *>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calTerm))));
        *$$ = {$1, nullptr, $3};
    }
    | years ':' monthPart ':' dayPart {
        NEED($$ = static_cast<qrn::calTerm *>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calTerm))));
        *$$ = {$1, $3, $5};
    }
    ;

years: yearItem { $$ = $1; }
    | yearItem ',' years { $$ = $1; chainEnd($1)->next = $3; }
    | RANGE dateRange { NEED($$ = qrn::calNewYearSpec(5, $2, nullptr)); }
    ;

yearItem: '*' { NEED($$ = qrn::calNewYearSpec(3, nullptr, nullptr)); }
    | numberList { NEED($$ = qrn::calYearRanges($1)); }
    | YY yearSel { $$ = $2; }
    | FY yearSel { $$ = $2; $$->kind = $$->kind == 3 ? 4 : 1; }
    ;

dateRange: '(' date ')' {
        NEED($$ = static_cast<qrn::calDatePair *>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calDatePair))));
        *$$ = {$2, qrn::CAL_NONE};
    }
    | '(' date ',' date ')' {
        NEED($$ = static_cast<qrn::calDatePair *>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::calDatePair))));
        *$$ = {$2, $4};
    }
    ;

dateList: date {
        NEED($$ = static_cast<qrn::dateListNode **>(
                  qrn::calTrackedAlloc(&qrn::calExprAllocs, sizeof(qrn::dateListNode *))));
        qrn::calExprAllocs->release = releaseDateHolder;
        qrn::dateListNode *l = qrn::dateListInsert($1, nullptr);
        if (!l) setError(7, "No Memory", 0);
        NEED(l);
        *$$ = l;
    }
    | dateList ',' date {
        $$ = $1;
        qrn::dateListNode *l = qrn::dateListInsert($3, *$$);
        if (!l) setError(7, "No Memory", 0);
        NEED(l);
        *$$ = l;
    }
    ;

date: value '/' value '/' value {
        long long year = $1 < 100 ? static_cast<long long>($1) + 1900 : $1;
        $$ = 0;
        if ($5 < 1 || $5 > 31)
            setError(3, " day error <%d>", $5);
        else if ($3 < 1 || $3 > 12)
            setError(2, " month error <%d>", $3);
        else if (year < 0 || year > qrn::CAL_MAX_YEAR)
            setError(1, "Invalid Year spec %d ", static_cast<int>(year));
        else
            $$ = qrn::calMakeDate(static_cast<int>(year), $3 - 1, $5);
    }
    ;

yearSel: '(' '*' ')' { NEED($$ = qrn::calNewYearSpec(3, nullptr, nullptr)); }
    | index {
        if (!$1) {
            NEED($$ = qrn::calNewYearSpec(3, nullptr, nullptr));
        } else {
            if ($1->start < 1900)
                setError(1, "Invalid Year spec %d ", $1->start);
            else if ($1->end < 1900)
                setError(1, "Invalid Year spec %d ", $1->end);
            NEED($$ = qrn::calNewYearSpec(2, $1, nullptr));
        }
    }
    ;

monthPart: monthSel { $$ = $1; }
    | periodSel { $$ = $1; }
    ;

monthSel: '*' { NEED($$ = qrn::calNewMonthSpec(15, nullptr, nullptr)); }
    | numberList { NEED($$ = qrn::calMonthRanges($1)); }
    | monthNames { $$ = $1; }
    ;

monthNames: monthRange { $$ = $1; }
    | monthRange ',' monthNames { $$ = $1; chainEnd($1)->next = $3; }
    ;

monthRange: month {
        qrn::calIndexRange *r;
        NEED(r = qrn::calNewRange($1 + 1, $1 + 1, 1));
        NEED($$ = qrn::calNewMonthSpec($1, r, nullptr));
    }
    | month '-' {
        qrn::calIndexRange *r;
        NEED(r = qrn::calNewRange($1 + 1, 12, 1));
        NEED($$ = qrn::calNewMonthSpec(14, r, nullptr));
    }
    | month '-' month {
        if ($3 < $1) setError(2, " month error <%d-%d>", $1, $3);
        qrn::calIndexRange *r;
        NEED(r = qrn::calNewRange($1 + 1, $3 + 1, 1));
        NEED($$ = qrn::calNewMonthSpec(14, r, nullptr));
    }
    ;

month: JAN { $$ = 0; } | FEB { $$ = 1; } | MAR { $$ = 2; } | APR { $$ = 3; }
    | MAY { $$ = 4; } | JUN { $$ = 5; } | JUL { $$ = 6; } | AUG { $$ = 7; }
    | SEP { $$ = 8; } | OCT { $$ = 9; } | NOV { $$ = 10; } | DEC { $$ = 11; }
    ;

weeks: WEEK index { NEED($$ = qrn::calNewMonthSpec(12, $2, nullptr)); }
    | WEEK index ',' weeks { NEED($$ = qrn::calNewMonthSpec(12, $2, $4)); }
    ;

months: MONTH index { NEED($$ = qrn::calNewMonthSpec(13, $2, nullptr)); }
    | MONTH index ',' months { NEED($$ = qrn::calNewMonthSpec(13, $2, $4)); }
    ;

quarters: QUARTER index { NEED($$ = qrn::calNewMonthSpec(16, $2, nullptr)); }
    | QUARTER index ',' quarters { NEED($$ = qrn::calNewMonthSpec(16, $2, $4)); }
    ;

periodSel: weeks { $$ = $1; }
    | months { $$ = $1; }
    | quarters { $$ = $1; }
    ;

dayPart: daySel { $$ = $1; }
    | daySources { $$ = $1; }
    ;

daySel: '*' { NEED($$ = qrn::calNewDaySpec(10, nullptr, nullptr)); }
    | numberList { NEED($$ = qrn::calDayRanges($1)); }
    | weekdayList { $$ = $1; }
    ;

daySources: daySource { $$ = $1; }
    | daySource ',' daySources { $$ = $1; $1->next = $3; }
    ;

daySource: dayBase index { $$ = $1; $$->range = $2; }
    ;

dayBase: DAY { NEED($$ = qrn::calNewDaySpec(9, nullptr, nullptr)); }
    | calRef { NEED($$ = refItem($1)); }
    ;

numberList: numRange { $$ = $1; }
    | numRange ',' numberList { $$ = $1; $1->next = $3; }
    ;

numRange: number { NEED($$ = numPair($1, $1)); }
    | number '-' { NEED($$ = numPair($1, qrn::CAL_NONE)); }
    | number '-' number {
        if ($3 < $1) setError(5, " range error <%d-%d>", $1, $3);
        NEED($$ = numPair($1, $3));
    }
    ;

number: INT { $$ = $1; }
    ;

weekdayList: weekdayItem { $$ = $1; }
    | weekdayItem ',' weekdayList { $$ = $1; $1->next = $3; }
    ;

weekdayItem: weekday index { NEED($$ = qrn::calNewDaySpec($1, $2, nullptr)); }
    | weekday '-' {
        qrn::calIndexRange *r;
        NEED(r = qrn::calNewRange($1 + 1, 7, 1));
        NEED($$ = qrn::calNewDaySpec(8, r, nullptr));
    }
    | weekday '-' weekday {
        if ($3 < $1) setError(3, " week day error <%d-%d>", $1, $3);
        qrn::calIndexRange *r;
        NEED(r = qrn::calNewRange($1 + 1, $3 + 1, 1));
        NEED($$ = qrn::calNewDaySpec(8, r, nullptr));
    }
    ;

weekday: SUN { $$ = 0; } | MON { $$ = 1; } | TUE { $$ = 2; } | WED { $$ = 3; }
    | THU { $$ = 4; } | FRI { $$ = 5; } | SAT { $$ = 6; }
    ;

calRef: refName { $$ = $1; }
    ;

refName: NAME { $$ = $1; }
    | refName '@' NAME {
        std::string joined = std::string($1) + "@" + $3;
        NEED($$ = trackedText(joined.c_str()));
        qrn::calUntrackAlloc(&qrn::calExprAllocs, $1);
        qrn::calUntrackAlloc(&qrn::calExprAllocs, $3);
    }
    ;

%%

namespace {

// The integer of a digit text; long texts saturate.
int digitsValue(const char *text) {
    long long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

int calyylex() {
    int t = qrn::calLex();
    switch (t) {
        case qrn::CAL_T_END: return CALYYEOF;
        case qrn::CAL_T_INT: calyylval.num = digitsValue(qrn::calTokenText); return INT;
        case qrn::CAL_T_NAME:
            // A copy: the look-ahead overwrites the token text before the rule is reduced.
            calyylval.str = trackedText(qrn::calTokenText);
            return calyylval.str ? NAME : CALYYUNDEF;
        case 4: return MON;
        case 5: return TUE;
        case 6: return WED;
        case 7: return THU;
        case 8: return FRI;
        case 9: return SAT;
        case 10: return SUN;
        case 11: return JAN;
        case 12: return FEB;
        case 13: return MAR;
        case 14: return APR;
        case 15: return MAY;
        case 16: return JUN;
        case 17: return JUL;
        case 18: return AUG;
        case 19: return SEP;
        case 20: return OCT;
        case 21: return NOV;
        case 22: return DEC;
        case qrn::CAL_T_YY: return YY;
        case qrn::CAL_T_FY: return FY;
        case qrn::CAL_T_WEEK: return WEEK;
        case qrn::CAL_T_MONTH: return MONTH;
        case qrn::CAL_T_QUARTER: return QUARTER;
        case qrn::CAL_T_DAY: return DAY;
        case qrn::CAL_T_OR: return OROR;
        case qrn::CAL_T_AND: return ANDAND;
        case qrn::CAL_T_EQ: return '!';
        case qrn::CAL_T_RANGE: return RANGE;
        case qrn::CAL_T_DATES: return '(';
        case qrn::CAL_T_ZZZZ: return ')';
        case '*': case ',': case '-': case '/': case ':': case '@': return t;
        default: return CALYYUNDEF;
    }
}

void calyyerror(qrn::calExprNode **, const char *msg) {
    // A token the lexer could not copy is a memory failure, not a syntax error.
    if (qrn::calErrClass == 7) {
        qrn::calFreeTrackedAllocs(&qrn::calExprAllocs);
        return;
    }
    qrn::calExprError(std::strcmp(msg, "memory exhausted") == 0 ? "yacc stack overflow"
                                                                  : "syntax error");
}

}  // namespace

namespace qrn {

int calExprParse(calExprNode **tree, int mode) {
    calExprNode *result = nullptr;
    parseMode = mode;
    calParseErrors = 0;
    calFreeTrackedAllocs(&calExprAllocs);
    int rc = calyyparse(&result);
    if (tree) *tree = nullptr;
    if (rc != 0 || mode != 2 || !tree) {
        calFreeTrackedAllocs(&calExprAllocs);
        return rc != 0 ? 1 : 0;
    }
    calForgetAllocs(&calExprAllocs);
    *tree = result;
    return 0;
}

}  // namespace qrn
