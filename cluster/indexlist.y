/* The index-list grammar: "[items]" with an optional "%limit"; an item is n, -n, n-, n-m, each
   with an optional ":step". */
%define api.prefix {ilyy}

%code requires {
#include "cluster/calgram.h"
}

%code {
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cluster/calendar.h"
#include "cluster/callex.h"

#define YYINITDEPTH 300
#define YYMAXDEPTH 300

namespace {

int ilyylex();
void ilyyerror(qrn::indexRangeNode **, int *, const char *msg);

// Reports a failed item and ends the parse with the error flag.
#define FAIL(flag, text)                 \
    do {                                 \
        qrn::indexRangeErrFlag = (flag); \
        qrn::indexRangeError(text);      \
        YYABORT;                         \
    } while (0)

}  // namespace
}

%parse-param {qrn::indexRangeNode **result}
%parse-param {int *limit}

%union {
    int num;
    qrn::indexRangeNode *node;
}

%token <num> INT

%type <num> number
%type <node> list items item range

%%

/* The recorded nodes are kept once the whole text has parsed (indexRangeParse). */
indexSpec: list { *result = $1; }
    | list '%' number {
        *result = $1;
        *limit = $3;
    }
    ;

list: '[' items ']' { $$ = $2; }
    ;

items: item { $$ = $1; }
    | item ',' items { $$ = $1; $1->next = $3; }
    ;

item: range {
        $$ = $1;
        $$->step = 1;
        if ($$->start < 1 || $$->start > $$->end) FAIL(1, "boundary error");
    }
    | range ':' number {
        $$ = $1;
        $$->step = $3;
        if ($$->start < 1 || $$->start > $$->end || $$->step <= 0) FAIL(1, "boundary error");
    }
    ;

range: number {
        $$ = static_cast<qrn::indexRangeNode *>(
            qrn::calTrackedAlloc(&qrn::indexRangeAllocs, sizeof(qrn::indexRangeNode)));
        if (!$$) FAIL(2, "No Memory");
        $$->start = $$->end = $1;
    }
    | '-' number {
        $$ = static_cast<qrn::indexRangeNode *>(
            qrn::calTrackedAlloc(&qrn::indexRangeAllocs, sizeof(qrn::indexRangeNode)));
        if (!$$) FAIL(2, "No Memory");
        $$->start = 1;
        $$->end = $2;
    }
    | number '-' {
        $$ = static_cast<qrn::indexRangeNode *>(
            qrn::calTrackedAlloc(&qrn::indexRangeAllocs, sizeof(qrn::indexRangeNode)));
        if (!$$) FAIL(2, "No Memory");
        $$->start = $1;
        $$->end = qrn::CAL_NONE;
    }
    | number '-' number {
        $$ = static_cast<qrn::indexRangeNode *>(
            qrn::calTrackedAlloc(&qrn::indexRangeAllocs, sizeof(qrn::indexRangeNode)));
        if (!$$) FAIL(2, "No Memory");
        $$->start = $1;
        $$->end = $3;
    }
    ;

number: INT { $$ = $1; }
    ;

%%

namespace {

// The integer of a digit text when it lies below CAL_NONE, else CAL_NONE.
int digitsValue(const char *text) {
    long long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v >= qrn::CAL_NONE) return qrn::CAL_NONE;
    }
    return static_cast<int>(v);
}

int ilyylex() {
    int t = qrn::calLex();
    switch (t) {
        case qrn::CAL_T_END: return ILYYEOF;
        case qrn::CAL_T_INT: ilyylval.num = digitsValue(qrn::calTokenText); return INT;
        case qrn::CAL_T_STRING: return '%';
        case ',': case '-': case ':': case '[': case ']': return t;
        default: return ILYYUNDEF;
    }
}

void ilyyerror(qrn::indexRangeNode **, int *, const char *msg) {
    qrn::indexRangeErrFlag = 0;
    qrn::indexRangeError(std::strcmp(msg, "memory exhausted") == 0 ? "yacc stack overflow"
                                                                     : "syntax error");
}

}  // namespace

namespace qrn {

int indexRangeParse(indexRangeNode **list, int *limit) {
    indexRangeNode *result = nullptr;
    calParseErrors = 0;
    indexRangeErrFlag = 0;
    calFreeTrackedAllocs(&indexRangeAllocs);
    int parsedLimit = limit ? *limit : 0;
    int rc = ilyyparse(&result, &parsedLimit);
    if (rc != 0) {
        calFreeTrackedAllocs(&indexRangeAllocs);
        *list = nullptr;
        return 1;
    }
    calForgetAllocs(&indexRangeAllocs);
    *list = result;
    if (limit) *limit = parsedLimit;
    return 0;
}

}  // namespace qrn
