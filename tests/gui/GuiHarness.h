#pragma once
// The desktop application in the test process: the real local application with
// the real GUI controller as its controller, its own settings file and log, and
// the toolkit's modal-dialog hook answering the dialogs it opens. The test thread
// plays the event loop (testenv::pumpUntil).

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/admin/ServerAdminController.h"
#include "manager/events/AppEvents.h"
#include "manager/gui/GUIController.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

// The info panel as "label=value" per row, empty rows included.
inline std::vector<wxString> infoPanelRows(const GUIController* gui) {
    std::vector<wxString> out;
    for (int i = 0; i < GUIController::kInfoRows; ++i)
        out.push_back(gui->infoLabel(i)->GetLabel() + "=" + gui->infoValue(i)->GetLabel());
    return out;
}

// The panel with no row focused: the program's name in row 0 and nothing else.
inline std::vector<wxString> infoPanelOfNoRow() {
    std::vector<wxString> rows(GUIController::kInfoRows, "=");
    rows[0] = "Velmora=";
    return rows;
}

// Calls `look` whenever the bus carries an application event of this id, ahead
// of the handlers bound before it (the newest binding runs first), so a test sees
// the state the event's poster left; the event travels on. The toolkit unbinds
// it when it goes.
class BusLook : public wxEvtHandler {
public:
    BusLook(int id, std::function<void()> look) : look(std::move(look)) {
        appevents::busTarget()->Bind(wxEVT_THREAD, &BusLook::on, this, id);
    }

private:
    void on(wxThreadEvent& event) {
        look();
        event.Skip();
    }
    std::function<void()> look;
};

class GuiComponents : public TestComponents {
public:
    GuiComponents() {
        // As the program's components do: the hub administration beside the GUI.
        GUIController::setAdminRunner([](wxWindow* parent, char* data, int size, int connectionId,
                                         const wxString& hubName) {
            wxString name = hubName;
            ServerAdminController run(parent, data, size, connectionId, name);
        });
    }
    std::unique_ptr<Controller> createController(LocalApplication& a, bool serviceInstance) override {
        if (serviceInstance) return TestComponents::createController(a, serviceInstance);
        return std::make_unique<GUIController>(wxString(), a, false);
    }
};

// Answers every modal dialog without showing it, unless `answer` returns
// wxID_NONE (then the dialog runs for real and something must end it).
class ModalAnswers : public wxModalDialogHook {
public:
    struct Seen {
        wxString title;
        wxString message;  // message boxes only
        long style = 0;    // message boxes only
    };

    ModalAnswers() { Register(); }
    ~ModalAnswers() override { Unregister(); }

    std::function<int(wxDialog*)> answer;
    std::vector<Seen> seen;

protected:
    int Enter(wxDialog* dialog) override {
        Seen s{dialog->GetTitle(), {}, 0};
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            s.message = box->GetMessage();
            s.style = box->GetMessageDialogStyle();
            s.title = box->GetTitle();
        }
        seen.push_back(s);
        return answer ? answer(dialog) : wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class GuiHarness {
public:
    // settings: the text of velm.ini; a client id and no lookup unless it says
    // otherwise.
    explicit GuiHarness(const std::string& name,
                        const std::string& settings = "[General]\nAutoFind=0\nEncryptAll=0\n"
                                                      "[Settings]\nClientId=gui-test\n",
                        std::vector<std::string> extraArgs = {}) {
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        folder = testenv::path(name);
        std::filesystem::create_directories(folder);
        ini = folder + "/velm.ini";
        std::ofstream(ini) << settings;
        args = {"-c", ini, "-l", folder + "/velm.log"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    }
    ~GuiHarness() { release(); }

    bool start() {
        app = std::make_unique<TestApplication>(components, args);
        if (!app->OnInitImpl()) return false;
        testenv::pumpEvents();
        return gui() != nullptr;
    }
    void release() {
        if (!app) return;
        // A stop sequence under way ends with its own application, and nothing
        // of this run is left queued for the next one.
        drainEvents();
        app.reset();
        drainEvents();
        // The frame's deletion was scheduled by the controller's stop.
        if (wxTheApp) wxTheApp->ProcessIdle();
    }

    GUIController* gui() const { return app ? dynamic_cast<GUIController*>(app->controller) : nullptr; }
    SortedTreeCtrl* tree() const { return gui()->tree(); }

    std::vector<wxTreeItemId> children(const wxTreeItemId& parent) const {
        std::vector<wxTreeItemId> out;
        wxTreeItemIdValue cookie;
        for (auto c = tree()->GetFirstChild(parent, cookie); c.IsOk(); c = tree()->GetNextChild(parent, cookie))
            out.push_back(c);
        return out;
    }
    std::vector<wxString> childTexts(const wxTreeItemId& parent) const {
        std::vector<wxString> out;
        for (const auto& c : children(parent)) out.push_back(tree()->GetItemText(c));
        return out;
    }
    // The first row, depth first, whose text begins with `prefix`; invalid if none.
    wxTreeItemId row(const wxString& prefix) const { return rowUnder(tree()->GetRootItem(), prefix); }
    wxTreeItemId rowUnder(const wxTreeItemId& parent, const wxString& prefix) const {
        for (const auto& c : children(parent)) {
            if (tree()->GetItemText(c).StartsWith(prefix)) return c;
            const wxTreeItemId deeper = rowUnder(c, prefix);
            if (deeper.IsOk()) return deeper;
        }
        return wxTreeItemId();
    }
    // Focuses and selects one row, as a click does.
    void select(const wxTreeItemId& item) {
        tree()->UnselectAll();
        tree()->SetFocusedItem(item);
        tree()->SelectItem(item);
        gui()->updateInfoPanel();
    }
    // The info panel as "label=value" per row, empty rows included.
    std::vector<wxString> infoRows() const { return infoPanelRows(gui()); }

    bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = testenv::kPatience) {
        return testenv::pumpUntil(cond, deadline);
    }

    // Every dialog the application opens is answered (OK) unless a test says
    // otherwise: a real modal loop would wait for a user.
    ModalAnswers modal;
    std::string folder;
    std::string ini;
    std::vector<std::string> args;
    GuiComponents components;
    std::unique_ptr<TestApplication> app;
};
