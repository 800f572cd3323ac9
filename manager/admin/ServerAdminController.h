#pragma once
// One administration run of a hub: the administrator password, the hub's
// enciphered document (an XRC dialog and its script), the dialog shown modally
// with the script bound to its controls, and the script's enciphered requests to
// the hub and the hub's answers. The whole run happens inside the constructor; the
// destructor releases what the run acquired. Everything runs on the GUI thread.

#include <wx/dialog.h>
#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class wxCommandEvent;
class wxItemContainer;
class wxThreadEvent;
class wxXmlNode;

namespace script {
class Engine;
}

class ServerAdminController : public wxObject {
public:
    ServerAdminController(wxWindow* parent, char* data, int size, int connectionId, wxString& serverName);
    ~ServerAdminController() override;
    ServerAdminController(const ServerAdminController&) = delete;
    ServerAdminController& operator=(const ServerAdminController&) = delete;

    // The key of every request of a run: the password's UTF-8 bytes, zero-filled
    // or cut to the larger of 8 and the password's length in UTF-16 code units.
    static std::vector<unsigned char> passwordKey(const wxString& password);
    // The key of a password change: the UTF-8 bytes zero-filled to at least 8
    // bytes, with the last byte zeroed.
    static std::vector<unsigned char> passwordChangeKey(const wxString& password);
    // The plaintext of a request or an answer: three little-endian 32-bit lengths,
    // then the three texts.
    static std::vector<unsigned char> requestPlaintext(const std::string& command, const std::string& callback,
                                                       const std::string& context);
    // The reverse, bounded by the buffer: false when the lengths do not fit in it.
    static bool readAnswer(const std::vector<unsigned char>& plain, std::string* answer, std::string* callback,
                           std::string* context);

    // AppendFile's hex text as bytes: character pairs, each character worth its
    // code minus 48 for a digit and minus 87 otherwise, modulo 256; an odd last
    // character is dropped.
    static std::string hexBytes(const std::string& hex);
    // GetFileData's text: each byte as two backslashes, x and two lower-case digits.
    static std::string escapedHex(const std::string& bytes);

    // What the dialog's controls are handed (a label, a value, an item). The
    // toolkit lays a text out at a cost that grows faster than its length: with
    // the length of its longest line (a line wider than the control is broken
    // where it can be), with a label's number of lines, and with a list's number
    // of items (each append measures them all again). Within these bounds a
    // control takes a text in a fraction of a second, and each character handed
    // over costs the run kHandedCharSteps steps, so that one run of script code
    // hands over no more than nine of the largest texts before its step bound.
    static constexpr size_t kControlText = 65536;  // characters of one text
    static constexpr size_t kControlLine = 1024;   // characters of one of its lines, and of an item
    static constexpr size_t kLabelLines = 64;
    static constexpr size_t kListItems = 1024;     // items of one list control
    static constexpr uint64_t kHandedCharSteps = 8;
    static constexpr uint64_t kItemSteps = 4;  // per item a list holds, for each append
    // A single-line control (a text control that is not multi-line, a combo box's
    // entry) keeps at most this many bytes of a text's UTF-8 form: a longer value
    // would be kept cut, so it is refused as any text past a bound is.
    static constexpr size_t kEntryBytes = 65534;
    // What a file dialog is handed; the chooser is built with it before anyone sees
    // it. A proposed file name is no longer than a path can be (its UTF-8 bytes);
    // each pair of a description and its patterns in a filter becomes a filter of
    // the chooser, and each pattern a rule of it.
    static constexpr size_t kFileNameBytes = 4095;
    static constexpr size_t kFilterText = 4096;    // characters of a filter
    static constexpr size_t kFilterPatterns = 64;  // patterns of a filter, an empty one counted as one
    // The patterns of a filter ("description|pattern;pattern|..." or a lone
    // pattern list), as the toolkit makes them into the chooser's rules.
    static size_t filterPatterns(const wxString& filter);

    // A line the script writes to the log (Log, LogError, print, an error it
    // raised) as it is written: at most kLogLineBytes bytes in its visible form,
    // where a control character or a byte that is no text shows as a 3-byte
    // replacement character, cut where a character starts, with a mark that says
    // how many bytes of the script's text were cut.
    static constexpr size_t kLogLineBytes = 4096;
    static wxString scriptLogLine(std::string_view text);

    // Whether a run is open now (a second start message while one is open is
    // refused: both would share the document's name and the answers).
    static bool isRunning();

private:
    bool scriptDialogSetup();
    void registerBindings();
    void bindRemoteExecResponse();
    void bindControlEvents(wxXmlNode* node);

    void handleButtonClicked(wxCommandEvent& event);
    void handleChoiceSelected(wxCommandEvent& event);
    void handleCheckBoxClicked(wxCommandEvent& event);
    void handleRadioButtonClicked(wxCommandEvent& event);
    void handleRemoteExecResponse(wxThreadEvent& event);

    // Script functions of the run.
    wxWindow* getControl(const std::string& name);
    void remoteExec(const std::string& command, const std::string& callback, const std::string& context);
    void setAdminPassword(const std::string& newPassword);
    std::string getAdminPassword();
    void log(const std::string& message);
    void logError(const std::string& message);
    // A path the user chose through a file dialog of this run, or a script error.
    std::string chosenPath(const std::string& path) const;
    // The items a script appended to a list control stay in the control, outside
    // its values: they count against its memory bound until the control is
    // cleared or the dialog ends.
    void chargeItem(wxItemContainer& control, const wxString& item);
    void releaseItems(wxItemContainer& control);
    // A text within the bounds of a control (at most `maxLength` characters in
    // at most `maxLines` lines, none longer than kControlLine), counted against
    // the step bound; else an error of the script's.
    void handOver(const wxString& text, size_t maxLength, size_t maxLines);
    // A single-line control's value: handOver's bounds, and at most kEntryBytes.
    void handOverToEntry(const wxString& text);
    // A file dialog's proposed name and filter, within their bounds and counted
    // against the step bound as handed characters; else an error of the script's.
    void handOverToFileDialog(const wxString& name, const wxString& filter);

    std::unique_ptr<script::Engine> engine;
    wxDialog dialog;
    int32_t connectionId = 0;
    wxString adminPassword;
    bool memoryFileAdded = false;
    bool xrcLoaded = false;
    wxWindow* parent = nullptr;
    bool ownsRun = false;
    std::set<std::string> chosenPaths;
    std::map<const wxItemContainer*, size_t> itemBytes;  // charged by chargeItem, per control
};
