/* The time-event grammar: "[owner:]hours:minutes[%number[m|h]]". */
%define api.prefix {teyy}

%code requires {
#include "cluster/calgram.h"
}

%code {
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster/calendar.h"
#include "cluster/callex.h"

#define YYINITDEPTH 300
#define YYMAXDEPTH 300

namespace {

int teyylex();
void teyyerror(qrn::timeEventRec **, const char *msg);

void *tracked(std::size_t size) {
    void *p = qrn::calTrackedAlloc(&qrn::timeEventAllocs, size);
    if (!p) {
        qrn::calErrClass = 7;
        std::snprintf(qrn::calErrMsg, qrn::CAL_ERRMSG_SIZE, "No Memory");
    }
    return p;
}

char *trackedText(const char *text) {
    std::size_t n = std::strlen(text) + 1;
    char *s = static_cast<char *>(tracked(n));
    if (s) std::memcpy(s, text, n);
    return s;
}

qrn::timeEventList *newList() {
    return static_cast<qrn::timeEventList *>(tracked(sizeof(qrn::timeEventList)));
}

}  // namespace

#define NEED(x)                                                \
    do {                                                       \
        if (!(x)) {                                            \
            qrn::calFreeTrackedAllocs(&qrn::timeEventAllocs);  \
            YYABORT;                                           \
        }                                                      \
    } while (0)
}

%parse-param {qrn::timeEventRec **result}

%union {
    int num;
    char *str;
    qrn::timeEventList *list;
    qrn::timeEventRec *rec;
}

%token <num> INT
%token <str> NAME
%token H M

%type <rec> event
%type <num> unit number
%type <str> owner ownerName
%type <list> values valueItem

%%

/* The recorded nodes are kept once the whole text has parsed (timeEventParse). */
timeEvent: event { *result = $1; }
    | event '%' number unit {
        if ($4 == H && $3 > INT_MAX / 60) {
            qrn::timeEventError("syntax error");
            YYABORT;
        }
        $1->number = $4 == H ? $3 * 60 : $3;
        *result = $1;
    }
    ;

event: owner ':' values ':' values {
        NEED($$ = static_cast<qrn::timeEventRec *>(tracked(sizeof(qrn::timeEventRec))));
        $$->name = $1;
        $$->hours = *$3;
        $$->minutes = *$5;
        $$->number = 1;
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $3);
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $5);
    }
    | values ':' values {
        NEED($$ = static_cast<qrn::timeEventRec *>(tracked(sizeof(qrn::timeEventRec))));
        $$->name = nullptr;
        $$->hours = *$1;
        $$->minutes = *$3;
        $$->number = 1;
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $1);
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $3);
    }
    ;

unit: %empty { $$ = M; }
    | M { $$ = M; }
    | H { $$ = H; }
    ;

owner: ownerName { $$ = $1; }
    ;

ownerName: NAME { $$ = $1; }
    | ownerName '@' NAME {
        std::string joined = std::string($1) + "@" + $3;
        NEED($$ = trackedText(joined.c_str()));
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $1);
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $3);
    }
    ;

values: valueItem { $$ = $1; }
    | valueItem ',' values {
        $$ = $1;
        if ($1->count == qrn::CAL_NONE || $3->count == qrn::CAL_NONE) {
            $$->count = qrn::CAL_NONE;
        } else if ($1->count + $3->count > qrn::TIME_EVENT_MAX) {
            /* A longer list would lose values that the range checks must see. */
            qrn::timeEventError("syntax error");
            YYABORT;
        } else {
            std::memcpy($$->values + $$->count, $3->values, $3->count * sizeof(int));
            $$->count += $3->count;
        }
        qrn::calUntrackAlloc(&qrn::timeEventAllocs, $3);
    }
    ;

valueItem: '*' { NEED($$ = newList()); $$->count = qrn::CAL_NONE; }
    | number { NEED($$ = newList()); $$->count = 1; $$->values[0] = $1; }
    | number '-' number {
        NEED($$ = newList());
        long long n = static_cast<long long>($3) - $1 + 1;
        if (n < 0) n = 0;
        if (n > qrn::TIME_EVENT_MAX) n = qrn::TIME_EVENT_MAX;
        for (int i = 0; i < n; ++i) $$->values[i] = $1 + i;
        $$->count = static_cast<int>(n);
    }
    ;

number: INT { $$ = $1; }
    ;

%%

namespace {

int digitsValue(const char *text) {
    long long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(v);
}

int teyylex() {
    int t = qrn::calLex();
    switch (t) {
        case qrn::CAL_T_END: return TEYYEOF;
        case qrn::CAL_T_INT: teyylval.num = digitsValue(qrn::calTokenText); return INT;
        case qrn::CAL_T_NAME:
            // A copy: the look-ahead overwrites the token text before the rule is reduced.
            teyylval.str = trackedText(qrn::calTokenText);
            return teyylval.str ? NAME : TEYYUNDEF;
        case qrn::CAL_T_H: return H;
        case qrn::CAL_T_M: return M;
        case qrn::CAL_T_STRING: return '%';
        case '*': case ',': case '-': case ':': case '@': return t;
        default: return TEYYUNDEF;
    }
}

void teyyerror(qrn::timeEventRec **, const char *msg) {
    qrn::timeEventError(std::strcmp(msg, "memory exhausted") == 0 ? "yacc stack overflow"
                                                                    : "syntax error");
}

}  // namespace

namespace qrn {

int timeEventParse(timeEventRec **record) {
    timeEventRec *result = nullptr;
    calParseErrors = 0;
    calFreeTrackedAllocs(&timeEventAllocs);
    int rc = teyyparse(&result);
    if (rc != 0) {
        calFreeTrackedAllocs(&timeEventAllocs);
        *record = nullptr;
        return 1;
    }
    calForgetAllocs(&timeEventAllocs);
    *record = result;
    return 0;
}

}  // namespace qrn
