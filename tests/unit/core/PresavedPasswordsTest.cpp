#include <gtest/gtest.h>

#include "manager/core/PresavedPasswords.h"

using P = PresavedPasswords;

TEST(PresavedPasswords, CommasAndBackslashesCannotBreakTheList) {
    wxString list;
    list = P::append(list, P::keyText("SN1", 1201), "pa,ss");
    list = P::append(list, P::keyText("Hub,A|eth0", 7), "back\\slash,");
    list = P::append(list, P::keyText("SN1", 5), "");
    EXPECT_EQ(list, "SN1.1201,pa\\,ss,Hub\\,A|eth0.7,back\\\\slash\\,,SN1.5,");
    EXPECT_EQ(P::find(list, "SN1.1201"), "pa,ss");
    EXPECT_EQ(P::find(list, "Hub,A|eth0.7"), "back\\slash,");
    EXPECT_EQ(P::find(list, "SN1.5"), "");
    EXPECT_TRUE(P::contains(list, "SN1.1201", "pa,ss"));
    EXPECT_FALSE(P::contains(list, "SN1.1201", "pa"));
}

TEST(PresavedPasswords, MatchingIsExact) {
    const wxString list = "SN1.12,first,XSN1.1,second,SN1.1,third,SN1.1,fourth";
    EXPECT_EQ(P::find(list, "SN1.1"), "third");  // not a substring of SN1.12 or XSN1.1; the first pair wins
    EXPECT_EQ(P::find(list, "SN1"), "");
    EXPECT_EQ(P::find(list, "first"), "");  // a password is never taken for a key
    EXPECT_FALSE(P::contains(list, "SN1.1", "thir"));
}

TEST(PresavedPasswords, RemovingKeepsTheOtherPairsJoined) {
    EXPECT_EQ(P::remove("A.1,a,B.2,b,C.3,c", "B.2"), "A.1,a,C.3,c");
    EXPECT_EQ(P::remove("A.1,a", "A.1"), "");
    EXPECT_EQ(P::remove("A.1,a,B.2,b", "Z.9"), "A.1,a,B.2,b");
    EXPECT_EQ(P::remove("A.1,a\\,x,B.2,b", "A.1"), "B.2,b");
}

TEST(PresavedPasswords, SplitFollowsTheListRule) {
    EXPECT_EQ(P::split(""), std::vector<wxString>{});
    EXPECT_EQ(P::split("a,,b,"), (std::vector<wxString>{"a", "", "b"}));
    EXPECT_EQ(P::split("a\\"), (std::vector<wxString>{"a"}));  // a dangling escape is dropped
    // an odd number of items (a damaged list) still answers the complete pairs
    EXPECT_EQ(P::find("A.1,a,B.2", "B.2"), "");
}
