/*
 * Converts the load daemon's request and reply records to and from XDR, one codec per record, with
 * the stream's x_op choosing encode, decode or free. The array codecs read a count first, compare
 * it with the bytes left in the stream, and then allocate zeroed pointer arrays and fill them text
 * by text. Zeroed slots let the same free helpers clean up a finished record and one that was
 * partly decoded. Several records share textColumns for their parallel text arrays. Memory handed
 * out by a decode belongs to the record until a free-mode call or the matching free function
 * releases it.
 */
#include "cluster/kodxdr.h"

#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "net/header.h"
#include "net/xdr.h"

namespace qrn {

// The buffer must hold max + 1 bytes, because decoding writes the terminator after up to max
// characters. Free mode returns early: xdr_string would otherwise try to free buf, which is an
// array inside the caller's record.
int kodFixedText_(XDR *xdrs, char *buf, unsigned max) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE && std::strlen(buf) > max) return FALSE;
    return xdr_string(xdrs, &buf, max);
}

int xdr_masterInfo(XDR *xdrs, void *record, QRNHeader *) {
    auto *m = static_cast<masterInfo *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Clearing first leaves no stale bytes behind the decoded name and zeroes the address and port
    // if decoding stops early.
    if (xdrs->x_op == XDR_DECODE) std::memset(m, 0, sizeof *m);
    return kodFixedText_(xdrs, m->hostName, 64) && xdr_ipv4Addr(xdrs, &m->addr) &&
           xdr_portNumber(xdrs, &m->port);
}

namespace {

int codeConfFileReq(XDR *xdrs, confFileReq *c, QRNHeader *header) {
    if (!kodFixedText_(xdrs, c->fileName, 256) || !xdr_int(xdrs, &c->length)) return FALSE;
    // Content is on the wire only when length is positive, so both sides decide from the length
    // just coded. A length of 0 or less decodes to a null content.
    if (c->length > 0) {
        if (xdrs->x_op == XDR_ENCODE && c->content == nullptr) return FALSE;
        if (!xdr_var_string(xdrs, &c->content)) return FALSE;
    } else if (xdrs->x_op == XDR_DECODE) {
        c->content = nullptr;
    }
    // Without a header the current protocol version is assumed, so the values are coded.
    int version = header != nullptr ? header->version : QRN_XDR_VERSION;
    // Below version 18 the message ends after the content. Decoding stores -1, which tells a peer
    // that cannot send values apart from one that sent none (0).
    if (version < 18) {
        if (xdrs->x_op == XDR_DECODE) c->count = -1;
        return TRUE;
    }
    // A negative count, such as the -1 left by an older peer's request, goes out as 0.
    int count = c->count < 0 ? 0 : c->count;
    if (!xdr_int(xdrs, &count)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (int i = 0; i < count; ++i)
            if (c->values == nullptr || !xdr_var_string(xdrs, &c->values[i])) return FALSE;
        return TRUE;
    }
    // Each text takes at least one word: a count beyond the bytes left cannot be valid.
    unsigned left = xdrs->x_handy;
    // With 40 bytes left, a count of 10 passes and 11 is refused before anything is allocated.
    if (count < 0 || static_cast<unsigned>(count) > left / 4) return FALSE;
    if (count == 0) return TRUE;
    c->values = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
    if (c->values == nullptr) {
        qnerrno = QNE_NO_MEM;
        return FALSE;
    }
    c->count = count;
    for (int i = 0; i < count; ++i) {
        if (!xdr_var_string(xdrs, &c->values[i])) {
            c->count = i + 1;  // a text that failed part-way is freed or left in its slot
            return FALSE;
        }
    }
    return TRUE;
}

void freeConfFileReq(confFileReq *c) {
    std::free(c->content);
    c->content = nullptr;
    // A count of -1 skips the loop, so a record from an older peer is freed correctly too.
    for (int i = 0; c->values != nullptr && i < c->count; ++i) std::free(c->values[i]);
    std::free(c->values);
    c->values = nullptr;
    c->count = 0;
}

}  // namespace

int xdr_confFileReq(XDR *xdrs, void *record, QRNHeader *header) {
    auto *c = static_cast<confFileReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeConfFileReq(c);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The caller's record may be uninitialised, and the failure path below frees these
        // pointers, so they must be null before decoding starts.
        c->content = nullptr;
        c->values = nullptr;
        c->count = 0;
    }
    if (codeConfFileReq(xdrs, c, header)) return TRUE;
    // A decode that fails part-way keeps nothing of what it read.
    if (xdrs->x_op == XDR_DECODE) freeConfFileReq(c);
    return FALSE;
}

int xdr_kodVarString(XDR *xdrs, void *record, QRNHeader *) {
    return xdr_var_string(xdrs, static_cast<char **>(record));
}

int xdr_kodBoundedString(XDR *xdrs, void *record, QRNHeader *) {
    return xdr_boundedString(xdrs, static_cast<boundedString *>(record));
}

}  // namespace qrn

namespace qrn {

namespace {

// Takes the array's address so that the caller's pointer becomes null and a second call does no
// harm. A count of 0 releases just the array, for when no text has been read yet.
void freeTexts(char ***arr, int count) {
    for (int i = 0; *arr != nullptr && i < count; ++i) std::free((*arr)[i]);
    std::free(*arr);
    *arr = nullptr;
}

// `count` parallel arrays of texts, element by element (a, then b when given). Decoding checks
// the count against the bytes left (each text takes a word at least) before allocating.
bool_t textColumns(XDR *xdrs, int *count, char ***a, char ***b) {
    if (xdrs->x_op == XDR_FREE) {
        freeTexts(a, *count);
        if (b) freeTexts(b, *count);
        *count = 0;
        return TRUE;
    }
    if (!xdr_int(xdrs, count)) return FALSE;
    int n = *count;
    if (n < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        *a = nullptr;
        if (b) *b = nullptr;
        // An element needs one length word per column. With 40 bytes left, one column allows 10
        // elements and two columns allow 5.
        unsigned per = b ? 8u : 4u;
        if (static_cast<unsigned>(n) > xdrs->x_handy / per) return FALSE;
        if (n == 0) return TRUE;
        *a = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
        if (b) *b = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
        if (*a == nullptr || (b && *b == nullptr)) {
            qnerrno = QNE_NO_MEM;
            freeTexts(a, 0);
            if (b) freeTexts(b, 0);
            return FALSE;
        }
    } else if (n > 0 && (*a == nullptr || (b && *b == nullptr))) {
        // Encoding accepts missing arrays when the count is 0, but otherwise each column in use
        // must be present.
        return FALSE;
    }
    for (int i = 0; i < n; ++i) {
        // The columns are interleaved on the wire: a[0], b[0], a[1], b[1] and so on. Coding one
        // whole column before the other would change the format.
        if (!xdr_var_string(xdrs, &(*a)[i]) || (b && !xdr_var_string(xdrs, &(*b)[i]))) {
            if (xdrs->x_op == XDR_DECODE) {
                // Passing the full n is fine although later elements were not read: calloc left
                // their slots null, and free ignores null.
                freeTexts(a, n);
                if (b) freeTexts(b, n);
                *count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

int xdr_nameValueList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<nameValueList *>(record);
    return textColumns(xdrs, &r->count, &r->names, &r->values);
}

int xdr_nameList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<nameList *>(record);
    return textColumns(xdrs, &r->count, &r->names, nullptr);
}

// The name goes first on the wire, followed by the count and the pairs.
int xdr_namedPairList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<namedPairList *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->name);
        r->name = nullptr;
        return textColumns(xdrs, &r->count, &r->first, &r->second);
    }
    if (xdrs->x_op == XDR_DECODE) r->name = nullptr;
    if (!xdr_var_string(xdrs, &r->name)) return FALSE;
    if (!textColumns(xdrs, &r->count, &r->first, &r->second)) {
        // textColumns has already released its own arrays on a failed decode, so the name is what
        // remains to free. A failed encode leaves the caller's record alone.
        if (xdrs->x_op == XDR_DECODE) {
            std::free(r->name);
            r->name = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

// The wire order is operation, target, name, then the count and the name/value pairs.
int xdr_QrnLiveConf(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<QrnLiveConf *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->name);
        r->name = nullptr;
        return textColumns(xdrs, &r->count, &r->names, &r->values);
    }
    if (xdrs->x_op == XDR_DECODE) r->name = nullptr;
    if (!xdr_int(xdrs, &r->operation) || !xdr_int(xdrs, &r->target) ||
        !xdr_var_string(xdrs, &r->name))
        return FALSE;
    if (textColumns(xdrs, &r->count, &r->names, &r->values)) return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        std::free(r->name);
        r->name = nullptr;
    }
    return FALSE;
}

// Releases what the record holds but not the record itself, which stays with the caller. Pointers
// and count are reset, so calling it again is harmless.
void freeupQrnLiveConf(QrnLiveConf *conf) {
    if (conf == nullptr) return;
    std::free(conf->name);
    conf->name = nullptr;
    // A count without both arrays is logged, yet freeing goes on: freeTexts skips the missing
    // array and still releases the other.
    if (conf->count != 0 && (conf->names == nullptr || conf->values == nullptr))
        qn_log(LOG_ERR, "%s: %s %s", "invalid", "Parameter", "freeupQrnLiveConf");
    freeTexts(&conf->names, conf->count);
    freeTexts(&conf->values, conf->count);
    conf->count = 0;
}

int xdr_strRec(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<strRec *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->text);
        // Nulling the pointer makes a repeated free-mode call harmless.
        r->text = nullptr;
        return TRUE;
    }
    return xdr_var_string(xdrs, &r->text);
}

}  // namespace qrn

namespace qrn {

int xdr_clusterList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<clusterList *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeTexts(&r->names, r->count);
        r->count = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) r->names = nullptr;
    // The count is coded through a local, so a decoded value reaches the record after it has been
    // checked and the names are in.
    int count = r->count;
    if (!xdr_int(xdrs, &count) || count < 0) return FALSE;
    // An empty list is complete after its count, and names may then be null. The 40 is the longest
    // name allowed.
    if (xdrs->x_op == XDR_ENCODE) return count == 0 || xdr_stringArray(xdrs, r->names, 40, count);
    r->count = 0;
    if (static_cast<unsigned>(count) > xdrs->x_handy / 4) return FALSE;
    if (count == 0) return TRUE;
    r->names = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
    if (r->names == nullptr) {
        qnerrno = QNE_NO_MEM;
        return FALSE;
    }
    if (!xdr_stringArray(xdrs, r->names, 40, count)) {
        std::free(r->names);
        r->names = nullptr;
        return FALSE;
    }
    r->count = count;
    return TRUE;
}

}  // namespace qrn

namespace qrn {

int xdr_varStrList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<varStrList *>(record);
    return textColumns(xdrs, &r->count, &r->texts, nullptr);
}

int xdr_strListInt(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<strListInt *>(record);
    // Free mode touches no stream, so the different wire order does not matter and textColumns can
    // release the texts.
    if (xdrs->x_op == XDR_FREE) return textColumns(xdrs, &r->count, &r->texts, nullptr);
    // The count goes first, then the int, then the texts.
    int count = r->count;
    if (!xdr_int(xdrs, &count) || !xdr_int(xdrs, &r->value) || count < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        r->count = 0;
        r->texts = nullptr;
        if (static_cast<unsigned>(count) > xdrs->x_handy / 4) return FALSE;
        if (count == 0) return TRUE;
        r->texts = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
        if (r->texts == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        // Set before the texts are read; the failure path below resets it to 0 together with the
        // array.
        r->count = count;
    }
    for (int i = 0; i < count; ++i) {
        if (r->texts == nullptr || !xdr_var_string(xdrs, &r->texts[i])) {
            if (xdrs->x_op == XDR_DECODE) {
                freeTexts(&r->texts, count);
                r->count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

// Frees the texts before the array that holds their pointers. The list struct itself stays with
// the caller, emptied.
void freeStrIntRecList(strIntRecList *list) {
    if (list == nullptr) return;
    for (int i = 0; list->records != nullptr && i < list->count; ++i) {
        std::free(list->records[i].text1);
        std::free(list->records[i].text2);
        std::free(list->records[i].text3);
    }
    std::free(list->records);
    list->records = nullptr;
    list->count = 0;
}

int xdr_strIntRecList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<strIntRecList *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeStrIntRecList(r);
        return TRUE;
    }
    int count = r->count;
    // Here the int precedes the count, the reverse of xdr_strListInt.
    if (!xdr_int(xdrs, &r->value) || !xdr_int(xdrs, &count) || count < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        r->count = 0;
        r->records = nullptr;
        // A record takes five words at least.
        if (static_cast<unsigned>(count) > xdrs->x_handy / 20) return FALSE;
        if (count == 0) return TRUE;
        // Zeroed records let freeStrIntRecList run over the whole array even when decoding stops
        // inside a record.
        r->records =
            static_cast<strIntRec *>(std::calloc(static_cast<size_t>(count), sizeof(strIntRec)));
        if (r->records == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        r->count = count;
    } else if (count > 0 && r->records == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < count; ++i) {
        strIntRec &e = r->records[i];
        if (!xdr_var_string(xdrs, &e.text1) || !xdr_var_string(xdrs, &e.text2) ||
            !xdr_int(xdrs, &e.int1) || !xdr_int(xdrs, &e.int2) || !xdr_var_string(xdrs, &e.text3)) {
            if (xdrs->x_op == XDR_DECODE) freeStrIntRecList(r);
            return FALSE;
        }
    }
    return TRUE;
}

// Starts from 8 bytes and adds 8 plus the rounded text length for each entry. A five-character
// text adds 8 + (6 & ~3) = 12, so a list of just that text gives 20. A null text counts like an
// empty one, 8. The sum is kept in a long long and capped at the largest int.
int xdrsize_strList(void *record) {
    auto *r = static_cast<varStrList *>(record);
    long long size = 8;
    for (int i = 0; r != nullptr && r->texts != nullptr && i < r->count; ++i) {
        if (r->texts[i] == nullptr) {
            size += 8;
            continue;
        }
        size +=
            8 + static_cast<long long>((std::strlen(r->texts[i]) + 1) & ~static_cast<size_t>(3));
        if (size > 0x7fffffff) return 0x7fffffff;
    }
    return static_cast<int>(size);
}

}  // namespace qrn
