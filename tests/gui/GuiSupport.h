#pragma once
// Helpers of the in-process GUI tests: the user-interface document loaded as the
// program loads it, the event loop played by the test, and answers to modal
// dialogs given through the toolkit's modal-dialog hook.

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/xrc/xmlres.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "manager/gui/UserInterfaceDocument.h"
#include "manager/core/Globals.h"
#include "tests/support/TestEnv.h"

namespace guitest {

// The built-in document in the program's first language, loaded as the GUI
// controller loads it.
inline void loadUserInterface() {
    if (Globals::currentLanguage().empty()) Globals::setLanguage("EN-US");
    UserInterfaceDocument::load();
}

// Handles what is pending: the toolkit's native events and the queued events of
// every handler (the bus included).
inline void yield() { wxTheApp->Yield(true); }

inline bool pumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds deadline = testenv::kPatience) {
    return testenv::waitFor(
        [&] {
            yield();
            return cond();
        },
        deadline);
}

// While it exists, every modal dialog is answered by `answer` instead of being
// shown; the dialogs it saw are counted.
class ModalAnswers : public wxModalDialogHook {
public:
    explicit ModalAnswers(std::function<int(wxDialog*)> answer_) : answer(std::move(answer_)) { Register(); }
    ~ModalAnswers() override { Unregister(); }
    int shown = 0;

protected:
    int Enter(wxDialog* dialog) override {
        ++shown;
        return answer(dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::function<int(wxDialog*)> answer;
};

}  // namespace guitest
