#pragma once
// The known-hubs and hidden-hubs dialogs: a list of "host:port" entries read
// from the settings once, with Add and Remove. Every Add and Remove posts its
// request at once; the services behind the requests store the change, so the
// dialogs write no setting and Close has nothing to confirm. Each dialog runs in
// its constructor: create it as a local object, it returns when the user closes
// it.

#include <wx/dialog.h>
#include <wx/string.h>

class Application;
class wxButton;
class wxKeyEvent;
class wxListBox;
class wxStaticText;
class wxTextCtrl;

class HubListDialogController {
public:
    virtual ~HubListDialogController();

    HubListDialogController(const HubListDialogController&) = delete;
    HubListDialogController& operator=(const HubListDialogController&) = delete;

    // Why the typed host and port text cannot become an entry, or empty when they
    // can. An IPv6 address (pasted: a colon cannot be typed) is taken in brackets
    // or bare; *host gets the address without brackets, *port the port (the
    // default port for an empty text or one above 65535; port 0 is refused, as
    // the lists behind the dialogs refuse it), *entry the row ("host:port",
    // "[IPv6]:port").
    static wxString checkEntry(const wxString& typedHost, const wxString& portText, long defaultPort,
                               wxString* host, long* port, wxString* entry);
    // Host and port of a row, as Remove sends them: the text after the last colon
    // is the port (its leading figures; 0 for none), brackets around the host go.
    static void parseRow(const wxString& row, wxString* host, long* port);
    // A hub identifier rather than an address: 22 characters, neither ":" nor ".".
    static bool isHubId(const wxString& row);

protected:
    struct Kind {
        const char* xrcName;
        const char* settingKey;
        const char* addTitle;
        const char* addName;
        int firstId;  // add dialog; host, port and mode button follow
    };

    HubListDialogController(wxWindow* parent, Application& application, const Kind& kind);
    // Loads, fills and runs the list dialog; the derived constructor calls it.
    void run();

    long defaultPort() const { return encryptAll ? 18574 : 18575; }

    // What one confirmed Add or one removed row does beyond the list itself.
    // addConfirmed returns whether the row is to be appended.
    virtual bool addConfirmed(const wxString& host, long port, const wxString& entry, bool listed) = 0;
    virtual void rowRemoved(const wxString& row) = 0;
    // Whether the add dialog's fields keep their text after a cancelled Add.
    virtual bool keepFieldsOnCancel() const = 0;

    wxDialog dialog;
    wxWindow* parent;
    Application& application;
    const Kind kind;
    wxListBox* list = nullptr;
    wxDialog* addDialog = nullptr;
    wxTextCtrl* hostField = nullptr;
    wxTextCtrl* portField = nullptr;
    wxStaticText* portLabel = nullptr;
    wxButton* okButton = nullptr;
    wxButton* modeButton = nullptr;
    bool encryptAll = true;
    bool advanced = false;

private:
    void createAddDialog();
    void resetFields();
    void handleAddButtonClick();
    void handleAddDialogOk();
    void handleRemoveButtonClick();
    void handleCharHook(wxKeyEvent& event);
    void handleAdvancedButtonClick();
    void handleAddDialogCharHook(wxKeyEvent& event);
    void showModal();
};

class SpecifyHubsDialogController : public HubListDialogController {
public:
    SpecifyHubsDialogController(wxWindow* parent, Application& application);

protected:
    bool addConfirmed(const wxString& host, long port, const wxString& entry, bool listed) override;
    void rowRemoved(const wxString& row) override;
    bool keepFieldsOnCancel() const override { return false; }
};

class HideHubsDialogController : public HubListDialogController {
public:
    HideHubsDialogController(wxWindow* parent, Application& application);

protected:
    bool addConfirmed(const wxString& host, long port, const wxString& entry, bool listed) override;
    void rowRemoved(const wxString& row) override;
    bool keepFieldsOnCancel() const override { return true; }
};
