/*
 * Orders the hub tree's rows: OnCompareItems, called while one parent's children are sorted, ranks
 * two hub rows by the class of their state and otherwise compares row texts. Texts compare by the
 * UTF-16 code units that unitsOf builds one character at a time.
 */
#include "manager/gui/SortedTreeCtrl.h"

#include "manager/gui/TreeItemData.h"

wxIMPLEMENT_DYNAMIC_CLASS(SortedTreeCtrl, wxTreeCtrl);

namespace {

// The code unit sequence of one character as UTF-16 writes it: characters beyond
// the basic plane become a surrogate pair, which sorts below U+E000..U+FFFF.
int unitsOf(wxUniChar c, uint32_t out[2]) {
    // Example: U+1F600 gives x = 0xF600, so the units are 0xD83D then 0xDE00; against U+FFFD it
    // sorts first, since 0xD83D < 0xFFFD.
    const uint32_t v = c.GetValue();
    if (v < 0x10000) {
        out[0] = v;
        return 1;
    }
    const uint32_t x = v - 0x10000;
    out[0] = 0xD800 + (x >> 10);
    out[1] = 0xDC00 + (x & 0x3FF);
    return 2;
}

}  // namespace

int compareCodeUnits(const wxString& a, const wxString& b) {
    auto ia = a.begin(), ib = b.begin();
    uint32_t ua[2], ub[2];
    int na = 0, nb = 0, pa = 0, pb = 0;
    for (;;) {
        if (pa == na) {
            if (ia == a.end()) na = 0;
            else na = unitsOf(*ia++, ua);
            pa = 0;
        }
        if (pb == nb) {
            if (ib == b.end()) nb = 0;
            else nb = unitsOf(*ib++, ub);
            pb = 0;
        }
        // Once a text is used up: both at once means equal; otherwise the used-up one, a prefix of
        // the other, sorts first.
        if (na == 0 || nb == 0) return (na == 0 ? 0 : 1) - (nb == 0 ? 0 : 1);
        if (ua[pa] != ub[pb]) return ua[pa] < ub[pb] ? -1 : 1;
        ++pa;
        ++pb;
    }
}

int SortedTreeCtrl::hubSortClass(int state) {
    if (state == 1) return 1;
    if (state >= 2 && state <= 4) return 2;
    return 3;
}

int SortedTreeCtrl::OnCompareItems(const wxTreeItemId& item1, const wxTreeItemId& item2) {
    const auto* d1 = dynamic_cast<const ConnectionTreeItemData*>(GetItemData(item1));
    const auto* d2 = dynamic_cast<const ConnectionTreeItemData*>(GetItemData(item2));
    // Only two hub rows compare by class; a hub row against any other row, or two other rows,
    // compares by text alone.
    if (d1 && d2) {
        const int c1 = hubSortClass(d1->state), c2 = hubSortClass(d2->state);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return compareCodeUnits(GetItemText(item1), GetItemText(item2));
}
