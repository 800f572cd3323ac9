#pragma once
// Makes a target the toolkit's active one for the object's life; the previous one
// comes back afterwards. The target stays the caller's.

#include <wx/log.h>

class ActiveLogTarget {
public:
    explicit ActiveLogTarget(wxLog* log) : previous_(wxLog::SetActiveTarget(log)) {}
    ~ActiveLogTarget() { wxLog::SetActiveTarget(previous_); }
    ActiveLogTarget(const ActiveLogTarget&) = delete;
    ActiveLogTarget& operator=(const ActiveLogTarget&) = delete;

private:
    wxLog* previous_;
};
