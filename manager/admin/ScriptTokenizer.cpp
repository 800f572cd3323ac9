#include "manager/admin/ScriptTokenizer.h"

#include <wx/wxcrt.h>

#include <algorithm>

ScriptTokenizer::ScriptTokenizer(const wxString& text, const wxString& delimiters) : text_(text.ToStdWstring()) {
    bool allSpace = true;
    for (wxUniChar c : delimiters) {
        const uint32_t v = c.GetValue();
        if (v < low_.size())
            low_.set(v);
        else
            high_.push_back(v);
        allSpace = allSpace && wxIsspace(c);
    }
    std::sort(high_.begin(), high_.end());
    high_.erase(std::unique(high_.begin(), high_.end()), high_.end());
    high_.shrink_to_fit();
    strtok_ = allSpace;
}

bool ScriptTokenizer::isDelimiter(wchar_t c) {
    ++examined_;
    const auto v = static_cast<uint32_t>(c);
    return v < low_.size() ? low_.test(v) : std::binary_search(high_.begin(), high_.end(), v);
}

bool ScriptTokenizer::hasMoreTokens() {
    if (skipped_ < pos_) {
        skipped_ = pos_;
        found_ = false;
    }
    if (!found_) {
        while (skipped_ < text_.size() && isDelimiter(text_[skipped_])) ++skipped_;
        found_ = skipped_ < text_.size();
    }
    // A text of delimiters alone still gives one empty token, but not in strtok's way.
    return found_ || (!strtok_ && !text_.empty() && pos_ == 0);
}

wxString ScriptTokenizer::nextToken() {
    if (!hasMoreTokens()) return wxString();
    // strtok's way drops the empty tokens between the delimiters ahead.
    if (strtok_) pos_ = skipped_;
    size_t end = pos_;
    // Otherwise the delimiter at pos_ ends an empty token; at skipped_ starts text.
    if (pos_ == skipped_) {
        end = pos_ + 1;
        while (end < text_.size() && !isDelimiter(text_[end])) ++end;
    }
    wxString token(text_.data() + pos_, end - pos_);
    pos_ = std::min(end + 1, text_.size());
    return token;
}
