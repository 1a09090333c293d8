// Operations that the host calls directly: references to a group, the group-order check, the
// member compare registry, and values that cannot stand in a file.
#include <strings.h>

#include <set>
#include <tuple>

#include "../live/harness.h"

namespace {

using namespace livetest;

class Ops : public Live {
protected:
    // LiC_keyValue wants non-const pointers, and the casts let string literals through. With two
    // nulls it gives the row that ends a list.
    static LiC_keyValue kv(const char *k, const char *v) {
        return {const_cast<char *>(k), const_cast<char *>(v), 0};
    }
    // Takes the list by value, so the end row is added to a copy and callers pass only real rows.
    int request(int action, int type, const char *identity, std::vector<LiC_keyValue> keys) {
        keys.push_back(kv(nullptr, nullptr));
        LiveConfReq r = {action,
                         type,
                         const_cast<char *>(identity),
                         const_cast<char *>(""),
                         const_cast<char *>(""),
                         0};
        // State -1 applies the request without history, so no record has to be opened first as the
        // golden cases do. Kind 0 names no section kind.
        return LiC_confMappingReq(keys.data(), &r, 0, -1);
    }
};

// Each entry is an object type, its section name and the id of the file that holds it; both types
// here share file 1.
const std::vector<ObjSpec> kUserObjs = {{0, "User", 1}, {1, "UserGroup", 1}};
const std::vector<ObjSpec> kHostObjs = {{2, "Host", 1}, {3, "HostGroup", 1}};

// The padding between columns matters, since the tests compare the model and the written file with
// this text byte for byte.
const char kGroups[] =
    "Begin UserGroup\nGROUP_NAME   GROUP_MEMBER\ng1           (alice bob)\ng2           (carol)\n"
    "g3           (dave)\nEnd UserGroup\n";

// Places g1 in each form that counts as a reference: bare, with '@' or '!' behind it, with '~'
// before it, and inside share lists. The names g10, g10x and g1x only begin with it and must not
// be reported.
TEST_F(Ops, ReferencesToAGroup) {
    std::string users =
        "Begin User\n"
        "USER_NAME    MAX_JOBS\n"
        "g1           3\n"
        "g1@          4\n"
        "alice        5\n"
        "End User\n"
        "Begin UserGroup\n"
        "GROUP_NAME   GROUP_MEMBER   USER_SHARES\n"
        "g1           (alice)        ()\n"
        "g2           (g1 dave)      ([g1,2] [bob,1])\n"
        "g10          (g10x g1x)     ()\n"
        "End UserGroup\n";
    std::string queues =
        "Begin Queue\n"
        "QUEUE_NAME = g1\n"
        "USERS = g1@ alice\n"
        "FAIRSHARE = USER_SHARES[[g1+2,3] [bob,1]]\n"
        "End Queue\n"
        "Begin Limit\n"
        "NAME = lim1\n"
        "USERS = g1! ~g1 carol\n"
        "End Limit\n";
    ASSERT_EQ(setUp({{1, "users.conf", users}, {2, "queues.conf", queues}},
                    {{0, "User", 1}, {1, "UserGroup", 1}, {5, "Queue", 2}, {6, "Limit", 2}}),
              0);
    // The blanks and the '@' are not part of the name: the answer is the one for plain g1, with
    // all its variants.
    List *refs = LiC_getReferenceInfo(" g1@ ");
    ASSERT_NE(refs, nullptr);
    // The walk follows the item table, so the order is not part of the answer.
    using Ref = std::tuple<int, std::string, std::string, std::string, std::string>;
    std::set<Ref> got;
    // Counted apart from the set, which would hide an entry reported twice.
    int n = 0;
    // The list is a ring whose head carries no data, so the walk ends when it is back at refs.
    for (ListEntry *p = refs->forw; p != refs; p = p->forw, ++n) {
        auto *r = reinterpret_cast<LiC_refInfo *>(p);
        got.insert({r->objectType, r->itemName, r->key, r->text, r->value});
    }
    // The list can go now because the set holds its own string copies.
    LiC_freeRefInfoList(refs);
    // Only g1's own definition row names it without referring to it: the User rows for the
    // group and a queue of its name are references.
    std::set<Ref> want = {
        {0, "g1", "USER_NAME", "g1", "g1"},
        {0, "g1@", "USER_NAME", "g1@", "g1@"},
        {5, "g1", "QUEUE_NAME", "g1", "g1"},
        {1, "g2", "GROUP_MEMBER", "g1", "g1 dave"},
        {1, "g2", "USER_SHARES", "([g1,2] [bob,1])", "[g1,2] [bob,1]"},
        {5, "g1", "USERS", "g1@", "g1@ alice"},
        {5, "g1", "FAIRSHARE", "[[g1+2,3] [bob,1]]", "[[g1+2,3] [bob,1]]"},
        {6, "lim1", "USERS", "g1!", "g1! ~g1 carol"},
        {6, "lim1", "USERS", "~g1", "g1! ~g1 carol"},
    };
    EXPECT_EQ(got, want);
    // lim1 stands for two entries, one for each matching word of a single value.
    EXPECT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(LiC_getReferenceInfo(nullptr), nullptr);
    // An empty name is no group: its variants would match "!" and "@" values.
    EXPECT_EQ(LiC_getReferenceInfo(""), nullptr);
    // Nothing is left of this name once blanks, '~' and '@' are taken off, so it counts as empty
    // too.
    EXPECT_EQ(LiC_getReferenceInfo(" ~@ "), nullptr);
    List *none = LiC_getReferenceInfo("nobody");
    ASSERT_NE(none, nullptr);
    // An unknown name gives an empty list, not a null pointer, and that list must be freed as
    // well.
    EXPECT_EQ(none->numEnts, 0);
    LiC_freeRefInfoList(none);
}

TEST_F(Ops, GroupOrderCheckChangesNothing) {
    ASSERT_EQ(setUp({{1, "users.conf", kGroups}}, kUserObjs), 0);
    // g3 is defined below g1, so taking it as a member would need a move. The check says that the
    // move is possible, but the model keeps its text.
    EXPECT_EQ(LiC_checkGroupOrder("g1", "g3", 'U'), 0);
    EXPECT_EQ(modelText(1), kGroups);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // A ring, a missing group: refused silently, no flag.
    std::string ring =
        "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (alice)\ng2 (g1)\nEnd UserGroup\n";
    // The first model and its records must be released before the same test sets up another one.
    LiC_cleanup();
    LiC_freeHistRecords();
    ASSERT_EQ(setUp({{1, "ring.conf", ring}}, kUserObjs), 0);
    // g2 already contains g1, so g1 can't take g2 without closing a ring.
    EXPECT_EQ(LiC_checkGroupOrder("g1", "g2", 'U'), -1);
    EXPECT_EQ(LiC_checkGroupOrder("nosuch", "g2", 'U'), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    EXPECT_EQ(modelText(1), ring);
}

// The condition need not touch a group row to count. In the first row it stands in the User
// section of the file, in the second it encloses nothing but a comment.
TEST_F(Ops, GroupOrderCheckRefusesTimeBasedFiles) {
    struct Row {
        const char *text;
        std::vector<ObjSpec> objs;
        const char *group;
        const char *member;
        int kind;
        // The expected fail flag, 11 for the user row and 12 for the host row. The latter also
        // shows that "~hg2" is found as hg2.
        int flag;
    } rows[] = {
        {"Begin User\nUSER_NAME MAX_JOBS\n#if night\nalice 1\n#endif\nEnd User\n"
         "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (alice)\ng3 (bob)\nEnd UserGroup\n",
         kUserObjs, "g1", "g3", 'U', 11},
        {"Begin HostGroup\nGROUP_NAME GROUP_MEMBER\n#if night\n# off\n#endif\nhg1 (hosta)\nhg2 "
         "(hostb)\n"
         "End HostGroup\n",
         kHostObjs, "hg1", "~hg2", 'H', 12},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(setUp({{1, "f.conf", r.text}}, r.objs), 0);
        EXPECT_EQ(LiC_checkGroupOrder(r.group, r.member, r.kind), -1) << r.group;
        EXPECT_EQ(LiC_getPersistFailFlag(), r.flag);
        EXPECT_EQ(modelText(1), r.text);
        // A member that needs no move is no reorder.
        LiC_setPersistFailFlag(0, nullptr);
        // The flag was cleared just before, so the 0 below belongs to this call and not to the
        // refusal above.
        EXPECT_EQ(LiC_checkGroupOrder(r.group, "nobody", r.kind), 0);
        EXPECT_EQ(LiC_getPersistFailFlag(), 0);
        LiC_cleanup();
        LiC_freeHistRecords();
        // Each row needs its own model, so the trees are freed here, and the list is emptied so
        // that no freed tree stays in it for the next row.
        for (ConfCondFile *t : trees) qn_freeconf(t);
        trees.clear();
    }
}

// Gives 1 for a match, the reverse of strcmp, and 0 when either side is null.
int sameNoCase(const char *a, const char *b) {
    return a && b && ::strcasecmp(a, b) == 0 ? 1 : 0;
}

TEST_F(Ops, RegisteredCompareMatchesMembers) {
    ASSERT_EQ(setUp({{1, "users.conf", kGroups}}, kUserObjs), 0);
    EXPECT_STREQ(LiC_getAttrCmpKey(1, "GROUP_MEMBER"), "GROUP_MEMBER@UserGroup");
    // Type 15 was not set up, so nothing follows the '@'.
    EXPECT_STREQ(LiC_getAttrCmpKey(15, "X"), "X@");
    EXPECT_EQ(LiC_findAttrCmpFunc("GROUP_MEMBER@UserGroup"), &LiC_defaultAttrCmp);
    ASSERT_EQ(LiC_registerAttrCmpFunc(1, "GROUP_MEMBER", sameNoCase), 0);
    EXPECT_EQ(LiC_findAttrCmpFunc("GROUP_MEMBER@UserGroup"), &sameNoCase);
    EXPECT_EQ(LiC_cmpMemberValue("GROUP_MEMBER@UserGroup", "Bob", "bob"), 0);
    // Only GROUP_MEMBER was registered. Another attribute of the same type keeps the default
    // compare, for which Bob and bob differ.
    EXPECT_EQ(LiC_cmpMemberValue("GROUP_ADMIN@UserGroup", "Bob", "bob"), -1);
    // A member the function matches is rewritten in place, nothing is added; removing uses the
    // same match.
    ASSERT_EQ(request(LIC_ADDMEMBER, 1, "g1", {kv("GROUP_MEMBER", "ALICE")}), 0);
    ASSERT_EQ(request(LIC_RMMEMBER, 1, "g2", {kv("GROUP_MEMBER", "CAROL")}), 0);
    std::string want = kGroups;
    // The 11 is the length of "(alice bob)" and the 7 below that of "(carol)". All other spacing
    // must stay, and a group that loses its last member shows "-".
    want.replace(want.find("(alice bob)"), 11, "(ALICE bob)");
    want.replace(want.find("(carol)"), 7, "-");
    EXPECT_EQ(readFile(work(1)), want);
}

// In "x # y" the '#' would start a comment and cut off the rest of the row.
TEST_F(Ops, ValuesThatWouldChangeTheRowAreRefused) {
    ASSERT_EQ(setUp({{1, "users.conf", kGroups}}, kUserObjs), 0);
    // Closing the brackets around a value and opening new ones would add columns to the row.
    for (const char *v : {"a) (b", "(a", "a)", "x # y"})
        EXPECT_EQ(request(LIC_UPDATE, 1, "g2", {kv("GROUP_MEMBER", v)}), -1) << v;
    // The refusal comes before any change, so neither a working copy nor an altered model may be
    // left after the four attempts.
    EXPECT_FALSE(exists(work(1)));
    EXPECT_EQ(modelText(1), kGroups);
}

}  // namespace
