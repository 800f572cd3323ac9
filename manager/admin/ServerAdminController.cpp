#include "manager/admin/ServerAdminController.h"

#include <openssl/crypto.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/fs_mem.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "manager/admin/AdminText.h"
#include "manager/admin/ScriptTokenizer.h"
#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EncryptedRequest.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/RemoteExecResponse.h"
#include "manager/events/Utf8Text.h"
#include "script/Engine.h"

namespace {

const char* const kMemoryFile = "ServerAdmin.xrc";
const char* const kMemoryUrl = "memory:ServerAdmin.xrc";
const char* const kEvalName = "__EVAL__";

bool runOpen = false;

// Every text from the hub or the script goes through the lenient decoders.
wxString fromText(std::string_view s) { return AdminText::fromText(s); }
wxString fromUtf8(std::string_view s) { return AdminText::fromUtf8(s); }
std::string toText(const wxString& s) { return AdminText::toText(s); }
// The hub wrote the script, its controls' names and its answers: what of them goes
// into the log cannot start a line of its own there nor reach a terminal raw.
wxString logged(const wxString& s) { return VisibleText::of(s); }
wxString loggedUtf8(std::string_view s) { return VisibleText::of(fromUtf8(s)); }
// A name the script gave, in a line of the run's own: its first bytes, so that a
// long one costs the line no more.
wxString loggedHead(std::string_view s) {
    constexpr size_t kHead = 200;
    return s.size() <= kHead ? loggedUtf8(s) : loggedUtf8(s.substr(0, kHead)) + "...";
}

// The bytes a text takes as UTF-8, as the log file and the toolkit's entries hold it.
size_t utf8Bytes(const wxString& s) {
    size_t n = 0;
    for (wxUniChar c : s) {
        const auto v = c.GetValue();
        n += v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    }
    return n;
}

size_t utf16Units(const wxString& s) {
    size_t n = 0;
    for (wxUniChar c : s) n += c.GetValue() > 0xFFFF ? 2 : 1;
    return n;
}

std::string utf8Of(const wxString& s) { return Utf8Text::encode(s); }

void putLength(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int32_t signedLengthAt(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void wipe(std::vector<unsigned char>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

// The first window of the dialog, depth first, passing `match`.
template <class F>
wxWindow* findWindow(wxWindow* w, const F& match) {
    if (match(w)) return w;
    for (wxWindow* child : w->GetChildren())
        if (wxWindow* found = findWindow(child, match)) return found;
    return nullptr;
}

}  // namespace

std::string ServerAdminController::hexBytes(const std::string& hex) {
    auto value = [](unsigned char c) { return c >= '0' && c <= '9' ? c - 48 : c - 87; };
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>((16 * value(hex[i]) + value(hex[i + 1])) & 0xFF));
    return bytes;
}

std::string ServerAdminController::escapedHex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 5);
    char piece[8];
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, "\\\\x%02x", c);
        out += piece;
    }
    return out;
}

bool ServerAdminController::isRunning() { return runOpen; }

wxString ServerAdminController::scriptLogLine(std::string_view s) {
    // Every byte of the text is at least one byte written, so no more than its
    // first kLogLineBytes bytes can be written. A cut goes where a character
    // starts: at most three bytes back, as a character has at most four.
    const auto startAtOrBefore = [s](size_t at) {
        for (int back = 0; back < 3 && at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
             ++back)
            --at;
        return at;
    };
    const auto written = [s](size_t n) { return loggedUtf8(s.substr(0, n)); };
    size_t keep = startAtOrBefore(std::min(s.size(), kLogLineBytes));
    wxString shown = written(keep);
    if (utf8Bytes(shown) > kLogLineBytes) {
        // Characters shown wider than they are (a control character, a byte that
        // is no text): the longest head whose visible form fits.
        size_t fits = 0, over = keep;
        while (over - fits > 1) {
            const size_t mid = fits + (over - fits) / 2;
            if (utf8Bytes(written(startAtOrBefore(mid))) <= kLogLineBytes)
                fits = mid;
            else
                over = mid;
        }
        keep = startAtOrBefore(fits);
        shown = written(keep);
    }
    const size_t cut = s.size() - keep;
    if (cut == 0) return shown;
    return shown + wxString::Format(cut == 1 ? " [line cut: %zu more byte]" : " [line cut: %zu more bytes]", cut);
}

size_t ServerAdminController::filterPatterns(const wxString& filter) {
    // "description|patterns|description|patterns...", or a lone list of patterns;
    // the patterns of a pair are parted by semicolons.
    size_t patterns = 0, field = 0, inField = 1;
    const auto endField = [&](bool lone) {
        if (lone || field % 2 == 1) patterns += inField;
        ++field;
        inField = 1;
    };
    for (wxUniChar c : filter) {
        if (c == '|')
            endField(false);
        else if (c == ';')
            ++inField;
    }
    endField(field == 0);
    return patterns;
}

std::vector<unsigned char> ServerAdminController::passwordKey(const wxString& password) {
    const std::string utf8 = utf8Of(password);
    std::vector<unsigned char> key(std::max<size_t>(8, utf16Units(password)), 0);
    std::copy_n(utf8.begin(), std::min(key.size(), utf8.size()), key.begin());
    return key;
}

std::vector<unsigned char> ServerAdminController::passwordChangeKey(const wxString& password) {
    const std::string utf8 = utf8Of(password);
    std::vector<unsigned char> key(std::max<size_t>(8, utf8.size()), 0);
    std::copy(utf8.begin(), utf8.end(), key.begin());
    key.back() = 0;
    return key;
}

std::vector<unsigned char> ServerAdminController::requestPlaintext(const std::string& command,
                                                                   const std::string& callback,
                                                                   const std::string& context) {
    std::vector<unsigned char> out;
    out.reserve(12 + command.size() + callback.size() + context.size());
    putLength(out, static_cast<uint32_t>(command.size()));
    putLength(out, static_cast<uint32_t>(callback.size()));
    putLength(out, static_cast<uint32_t>(context.size()));
    for (const std::string* s : {&command, &callback, &context}) out.insert(out.end(), s->begin(), s->end());
    return out;
}

bool ServerAdminController::readAnswer(const std::vector<unsigned char>& plain, std::string* answer,
                                       std::string* callback, std::string* context) {
    if (plain.size() < 12) return false;
    const int32_t a = signedLengthAt(plain.data()), b = signedLengthAt(plain.data() + 4),
                  c = signedLengthAt(plain.data() + 8);
    if (a < 0 || b < 0 || c < 0) return false;
    if (12 + uint64_t(a) + uint64_t(b) + uint64_t(c) > plain.size()) return false;
    const char* p = reinterpret_cast<const char*>(plain.data()) + 12;
    answer->assign(p, a);
    callback->assign(p + a, b);
    context->assign(p + a + b, c);
    return true;
}

ServerAdminController::ServerAdminController(wxWindow* parent_, char* data, int size, int connectionId_,
                                             wxString& serverName)
    : parent(parent_) {
    if (runOpen) {
        wxLogError("A hub administration is already open; the new one is not started");
        return;
    }
    ownsRun = runOpen = true;

    wxPasswordEntryDialog prompt(parent, "Please enter the administrator password", "Enter Password", wxEmptyString,
                                 wxOK | wxCANCEL | wxCENTRE);
    if (prompt.ShowModal() != wxID_OK) return;
    adminPassword = prompt.GetValue();

    std::vector<unsigned char> plain(data && size > 0 ? static_cast<size_t>(size) : 0);
    {
        std::vector<unsigned char> key = passwordKey(adminPassword);
        Globals::blowfishDecrypt(key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(data),
                                 plain.data(), static_cast<long>(plain.size()));
        wipe(key);
    }
    // A wrong password deciphers to noise; the document's declaration names "xml".
    const auto end = std::find(plain.begin(), plain.end(), 0);
    if (std::string_view(reinterpret_cast<const char*>(plain.data()), end - plain.begin()).find("xml") ==
        std::string_view::npos) {
        wipe(plain);
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent("That password is not correct", wxOK | wxICON_ERROR));
        return;
    }
    connectionId = connectionId_;

    wxMemoryFSHandler::AddFile(kMemoryFile, plain.data(), plain.size());
    memoryFileAdded = true;
    wipe(plain);
    if (!wxXmlResource::Get()->Load(kMemoryUrl)) {
        wxLogError("serverAdmin failed to load, did you enter the correct password?");
        return;
    }
    xrcLoaded = true;
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "mainDialog")) {
        wxLogError("No serverAdminDialog found in admin script!");
        return;
    }
    if (!scriptDialogSetup()) return;
    bindRemoteExecResponse();
    if (const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode("mainDialog"))
        bindControlEvents(const_cast<wxXmlNode*>(node));

    dialog.SetTitle("Nimbrel Configuration for " + serverName);
    dialog.Centre(wxBOTH);
    dialog.Iconize(false);
    dialog.Raise();
    dialog.ShowModal();
}

ServerAdminController::~ServerAdminController() {
    if (wxEvtHandler* bus = appevents::busTarget())
        bus->Unbind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this, ID_REMOTE_EXEC_RESPONSE);
    engine.reset();
    if (xrcLoaded) wxXmlResource::Get()->Unload(kMemoryUrl);
    if (memoryFileAdded) wxMemoryFSHandler::RemoveFile(kMemoryFile);
    if (ownsRun) runOpen = false;
}

bool ServerAdminController::scriptDialogSetup() {
    const wxXmlNode* scriptNode = wxXmlResource::Get()->GetResourceNode("script");
    if (!scriptNode) {
        wxLogError("There is no script associated with this admin gui!");
        return false;
    }
    try {
        engine = std::make_unique<script::Engine>();
        // print and puts: the engine counts the text written; its conversion for
        // the log counts as the dialog's Log counts it
        engine->setOutput([this](std::string_view text) {
            engine->countRead(text.size() * script::Engine::kParseWeight);
            // print ends its text with a line feed: it ends the log line, and is
            // no part of it
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            wxLogInfo("%s", scriptLogLine(text));
        });
        registerBindings();
        wxString source;
        for (const wxXmlNode* child = scriptNode->GetChildren(); child; child = child->GetNext()) {
            if (child->GetType() == wxXML_TEXT_NODE || child->GetType() == wxXML_CDATA_SECTION_NODE) {
                source = child->GetContent();
                break;
            }
        }
        engine->eval(toText(source), kEvalName);
    } catch (const std::exception& e) {
        wxLogError("scriptDialogSetup caught script exception %s", scriptLogLine(e.what()));
        return false;
    } catch (...) {
        wxLogError("scriptDialogSetup caught script exception %s", "of an unknown kind");
        return false;
    }
    return true;
}

namespace {

size_t textBytes(const wxString& s) { return s.length() * sizeof(wxChar); }

}  // namespace

wxWindow* ServerAdminController::getControl(const std::string& name) {
    // The name is converted, and each window's name, then each label, is copied
    // out of the toolkit and compared with it (when their lengths agree): all of
    // it counts against the run's step bound, as a label may be a long text the
    // script set.
    engine->countRead(name.size() * script::Engine::kParseWeight);
    const wxString wanted = fromUtf8(name);
    const auto is = [&](const wxString& text) {
        engine->countRead(textBytes(text) * (text.length() == wanted.length() ? 2 : 1));
        return text == wanted;
    };
    if (wxWindow* w = findWindow(&dialog, [&](wxWindow* x) { return is(x->GetName()); })) return w;
    return findWindow(&dialog, [&](wxWindow* x) { return is(x->GetLabel()); });
}

std::string ServerAdminController::chosenPath(const std::string& path) const {
    // The path, however long, goes into the error whole: the engine counts an
    // error's text against the run's step bound where it passes the error on.
    if (!chosenPaths.count(path))
        throw std::runtime_error("the file " + path + " was not chosen through a file dialog of this run");
    return path;
}

void ServerAdminController::log(const std::string& message) { wxLogInfo("%s", scriptLogLine(message)); }

void ServerAdminController::logError(const std::string& message) { wxLogError("%s", scriptLogLine(message)); }

void ServerAdminController::registerBindings() {
    script::Engine& e = *engine;
    // What a function reads of a text counts against the run's step bound as the
    // engine's own library counts it: a loop over a long text ends at the bound
    // within seconds. What leaves the run (a log line, a request to the hub, a
    // file's data) counts as the engine's print counts what it writes, a step per
    // KiB, and the script's text costs on its way out what is done to it: a log
    // line is converted, a request copied and enciphered, a file's hex text
    // decoded. A loop that sends a long text then ends within seconds, while one
    // run still moves a file of tens of MiB to or from the hub.
    const auto reads = [&e](size_t bytes) { e.countRead(bytes); };
    // Converting a text between encodings is work of the kind of parsing.
    const auto converts = [&e](size_t bytes) { e.countRead(bytes * script::Engine::kParseWeight); };
    const auto writes = [&e](size_t bytes) { e.countText(1, bytes); };

    e.addBaseClass<wxWindowBase, wxWindow>();
    e.addBaseClass<wxWindow, wxBookCtrlBase>();
    e.addBaseClass<wxBookCtrlBase, wxSimplebook>();
    e.addBaseClass<wxWindow, wxControl>();
    e.addBaseClass<wxWindow, wxChoice>();
    e.addBaseClass<wxControl, wxTextCtrl>();
    e.addBaseClass<wxTextEntry, wxComboBox>();
    e.addBaseClass<wxControl, wxComboBox>();
    e.addBaseClass<wxWindow, wxComboBox>();
    e.addBaseClass<wxItemContainer, wxComboBox>();
    e.addBaseClass<wxItemContainerImmutable, wxComboBox>();
    e.addBaseClass<wxItemContainer, wxChoice>();
    e.addBaseClass<wxItemContainerImmutable, wxChoice>();
    e.addBaseClass<wxWindow, wxCheckBoxBase>();
    e.addBaseClass<wxCheckBoxBase, wxCheckBox>();
    e.addBaseClass<wxTextCtrlBase, wxTextCtrl>();

    e.addType<wxWindow>("wxWindow");
    e.addType<wxChoice>("wxChoice");
    e.addType<wxString>("wxString");
    e.addType<wxBookCtrlBase>("wxBookCtrlBase");
    e.addType<wxSimplebook>("wxSimplebook");
    e.addType<wxTextEntry>("wxTextEntry");
    e.addType<wxTextCtrlBase>("wxTextCtrlBase");
    e.addType<wxTextCtrl>("wxTextCtrl");
    e.addType<wxStaticText>("wxStaticText");
    e.addType<wxComboBox>("wxComboBox");
    e.addType<wxButton>("wxButton");
    e.addType<wxControl>("wxControl");
    e.addType<wxCheckBoxBase>("wxCheckBoxBase");
    e.addType<wxCheckBox>("wxCheckBox");
    e.addType<wxItemContainer>("wxItemContainer");
    e.addType<wxItemContainerImmutable>("wxItemContainerImmutable");
    // The scripts know their tokenizer by the toolkit's name; it is our own (see
    // ScriptTokenizer.h for why).
    e.addType<ScriptTokenizer>("wxStringTokenizer");
    e.addType<wxRadioButton>("wxRadioButton");
    e.addText<wxString>([](const wxString& s) { return toText(s); });

    // Table A, with the methods of the toolkit classes in their places.
    e.addFunction("GetControl", [this](const std::string& name) { return getControl(name); });
    e.addFunction("SizeT", [](int v) { return static_cast<size_t>(static_cast<int64_t>(v)); });
    e.addFunction("wxString", [converts](const std::string& s) {
        converts(s.size());
        return fromUtf8(s);
    });
    e.addFunction("CheckBox", [this](const std::string& n) { return dynamic_cast<wxCheckBox*>(getControl(n)); });
    e.addFunction("ComboBox", [this](const std::string& n) { return dynamic_cast<wxComboBox*>(getControl(n)); });
    e.addFunction("RadioButton",
                  [this](const std::string& n) { return dynamic_cast<wxRadioButton*>(getControl(n)); });
    e.addFunction("Button", [this](const std::string& n) { return dynamic_cast<wxButton*>(getControl(n)); });
    e.addFunction("Choice", [this](const std::string& n) { return dynamic_cast<wxChoice*>(getControl(n)); });
    e.addFunction("TextCtrl", [this](const std::string& n) { return dynamic_cast<wxTextCtrl*>(getControl(n)); });
    e.addFunction("Book", [this](const std::string& n) { return dynamic_cast<wxBookCtrlBase*>(getControl(n)); });
    e.addFunction("StdString", [converts](const wxString& s) {
        converts(textBytes(s));
        return toText(s);
    });
    e.addFunction("wxStringLen", [reads](const wxString& s) {
        reads(textBytes(s));
        return static_cast<int>(utf16Units(s));
    });
    e.addFunction("SubStr", [](const std::string& s, int position, int length) {
        const size_t pos = static_cast<size_t>(static_cast<int64_t>(position));
        if (pos > s.size()) throw std::out_of_range("position " + std::to_string(position) + " is out of range");
        return s.substr(pos, static_cast<size_t>(static_cast<int64_t>(length)));
    });
    e.addFunction("Log", [this, converts, writes](const std::string& m) {
        converts(m.size());
        writes(m.size());
        log(m);
    });
    e.addFunction("LogError", [this, converts, writes](const std::string& m) {
        converts(m.size());
        writes(m.size());
        logError(m);
    });
    // A request's key is made from the password (converted) each time.
    const auto requests = [this, reads, converts, writes](size_t bytes) {
        converts(textBytes(adminPassword));
        reads(bytes);
        writes(bytes);
    };
    e.addFunction("RemoteExec", [this, requests](const std::string& command, const std::string& callback,
                                                 const std::string& context) {
        requests(command.size() + callback.size() + context.size());
        remoteExec(command, callback, context);
    });
    e.addFunction("RemoteExec", [this, requests](const std::string& command, const std::string& callback) {
        requests(command.size() + callback.size());
        remoteExec(command, callback, std::string());
    });
    e.addFunction("RemoteExec", [this, requests](const std::string& command) {
        requests(command.size());
        remoteExec(command, std::string(), std::string());
    });
    // Tokenizers are handles of the run: one the script deleted cannot be used.
    // Each one's copy of the text counts against the run's memory bound until it
    // is deleted or no value refers to it, across callbacks too: one past the
    // bound is refused where it is made.
    e.addFunction("StringTokenizer", [this, converts](const std::string& text, const std::string& delimiters) {
        converts(text.size() + delimiters.size());
        return engine->newHandle(std::make_unique<ScriptTokenizer>(fromUtf8(text), fromUtf8(delimiters)));
    });
    // Asking and taking read each character of the text once, whichever looks at
    // it first: each counts what it looked at.
    const auto tokenizes = [reads](ScriptTokenizer& t, auto step) {
        const uint64_t from = t.examined();
        auto result = step();
        reads((t.examined() - from) * sizeof(wxChar));
        return result;
    };
    e.addFunction("HasMoreTokens",
                  [tokenizes](ScriptTokenizer& t) { return tokenizes(t, [&t] { return t.hasMoreTokens(); }); });
    e.addFunction("GetNextToken",
                  [tokenizes](ScriptTokenizer& t) { return tokenizes(t, [&t] { return t.nextToken(); }); });
    e.addFunction("DeleteStringTokenizer", [this](const script::Value& t) { engine->deleteHandle(t); });
    // A message box lays its text out as a label does, and a text entry's value as
    // a line of a text control: the same bounds hold.
    e.addFunction("ErrorMsgBox", [this, converts](const std::string& m) {
        converts(m.size());
        handOver(fromText(m), kControlText, kLabelLines);
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent(fromText(m), wxOK | wxICON_ERROR, true));
    });
    e.addFunction("InfoMsgBox", [this, converts](const std::string& m) {
        converts(m.size());
        handOver(fromText(m), kControlText, kLabelLines);
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent(fromText(m), wxOK | wxICON_INFORMATION, true));
    });
    e.addFunction("YesNoMsgBox", [this, converts](const std::string& q) {
        converts(q.size());
        handOver(fromText(q), kControlText, kLabelLines);
        wxMessageDialog box(nullptr, fromText(q), kProductName, wxYES_NO | wxICON_QUESTION);
        return box.ShowModal() == wxID_YES;
    });
    e.addFunction("GetTextInput", [this, converts](const std::string& message, const std::string& initial) {
        converts(message.size() + initial.size());
        handOver(fromUtf8(message), kControlText, kLabelLines);
        handOver(fromUtf8(initial), kControlLine, 1);
        wxTextEntryDialog input(&dialog, fromUtf8(message), kProductName, fromUtf8(initial),
                                wxOK | wxCANCEL | wxCENTRE);
        input.ShowModal();
        return toText(input.GetValue());
    });
    e.addFunction("RemoveCRLFAndTrim", [converts](const std::string& v) {
        converts(v.size());
        wxString s = fromText(v);
        s.Trim(true).Trim(false);
        s.Replace("\r", "");
        s.Replace("\n", "");
        return toText(s);
    });
    e.addFunction("AppendFile", [this, reads, writes](const std::string& path, const std::string& hex) {
        reads(hex.size());
        writes(hex.size());
        std::ofstream out(chosenPath(path), std::ios::binary | std::ios::app);
        if (!out) return false;
        const std::string bytes = hexBytes(hex);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    });
    e.addFunction("DeleteFile", [this](const std::string& path) {
        std::error_code ec;
        std::filesystem::remove(chosenPath(path), ec);
        return !std::filesystem::exists(path, ec);
    });
    e.addFunction("SelectFileForSave", [this, converts](const std::string& defaultFile, const std::string& wildcard) {
        converts(defaultFile.size() + wildcard.size());
        const wxString name = fromText(defaultFile), filter = fromText(wildcard);
        handOverToFileDialog(name, filter);
        wxFileDialog files(parent, "Save File", wxEmptyString, name, filter, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (files.ShowModal() == wxID_CANCEL) return std::string();
        const std::string path = toText(files.GetPath());
        if (!path.empty()) chosenPaths.insert(path);
        return path;
    });
    e.addFunction("SelectFileForOpen", [this, converts](const std::string& wildcard) {
        converts(wildcard.size());
        const wxString filter = fromText(wildcard);
        handOverToFileDialog(wxString(), filter);
        wxFileDialog files(parent, "Select File", wxEmptyString, wxEmptyString, filter,
                           wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (files.ShowModal() == wxID_CANCEL) return std::string();
        const std::string path = toText(files.GetPath());
        if (!path.empty()) chosenPaths.insert(path);
        return path;
    });
    e.addFunction("GetFileSize", [this](const std::string& path) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(chosenPath(path), ec);
        return ec ? uint32_t(0) : static_cast<uint32_t>(size);
    });
    // The text of a file the user chose is no growth of the script's own: it has the
    // engine's allowance for file data, so that files past the run's memory limit work.
    e.addFunction("GetFileData", [this, writes](const std::string& path) -> script::Value {
        std::ifstream in(chosenPath(path), std::ios::binary);
        if (!in) return engine->string(std::string());
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return engine->string(std::string());
        writes(bytes.size());
        return engine->externalString(escapedHex(bytes));
    });
    e.addFunction("ShowPopupMenu", [this, converts](const std::string& menuName) {
        converts(menuName.size());
        std::unique_ptr<wxMenu> menu;
        {
            // The toolkit's own line for a menu it lacks would carry the name raw
            // and whole: the run writes its own.
            wxLogNull quiet;
            menu.reset(wxXmlResource::Get()->LoadMenu(fromUtf8(menuName)));
        }
        if (!menu) {
            wxLogError("ShowPopupMenu: the dialog has no menu %s", loggedHead(menuName));
            return std::string();
        }
        const int id = dialog.GetPopupMenuSelectionFromUser(*menu);
        if (id == wxID_NONE) return std::string();
        return toText(wxXmlResource::FindXRCIDById(id));
    });
    // The password is converted when it is set and when it is read, and again for
    // the key of each request (RemoteExec); the new one is sent to the hub.
    e.addFunction("GetAdminPassword", [this, converts]() {
        converts(textBytes(adminPassword));
        return getAdminPassword();
    });
    e.addFunction("SetAdminPassword", [this, converts, writes](const std::string& p) {
        converts(p.size());
        writes(p.size());
        setAdminPassword(p);
    });
    e.addFunction("SetSelection", [](wxChoice& c, int index) { c.SetSelection(index); });
    e.addFunction("GetSelection", [](const wxChoice& c) { return c.GetSelection(); });
    e.addFunction("SetSelection", [](wxBookCtrlBase& b, size_t page) { return b.SetSelection(page); });
    e.addFunction("IsChecked", [](const wxCheckBoxBase& c) { return c.IsChecked(); });
    e.addFunction("SetValue", [](wxCheckBox& c, bool state) { c.SetValue(state); });
    e.addFunction("Enable", [](wxWindowBase& w, bool enable) { return w.Enable(enable); });
    e.addFunction("Close", [](wxWindowBase& w, bool force) { return w.Close(force); });
    e.addFunction("Clear", [this](wxComboBox& c) {
        c.Clear();
        releaseItems(c);
    });
    e.addFunction("Append", [this](wxItemContainer& c, const wxString& item) {
        if (c.GetCount() >= kListItems)
            throw std::length_error("the list holds " + std::to_string(kListItems) +
                                    " items, as many as a list of the dialog takes");
        // each append measures the items already there again
        engine->countRead(uint64_t(c.GetCount()) * kItemSteps * script::Engine::kReadBytesPerStep);
        handOver(item, kControlLine, 1);
        chargeItem(c, item);
        c.Append(item);
    });
    // The item is looked for among all of them.
    e.addFunction("SetStringSelection", [reads](wxItemContainerImmutable& c, const wxString& item) {
        reads((size_t(c.GetCount()) + 1) * textBytes(item));
        const int at = c.FindString(item, false);
        if (at != wxNOT_FOUND) c.SetSelection(at);
    });
    e.addFunction("GetClientVersion", []() { return std::string(kProductVersion); });
    e.addFunction("SetValue", [this](wxComboBox& c, const wxString& v) {
        handOverToEntry(v);
        c.SetValue(v);
    });
    e.addFunction("GetValue", [reads](const wxComboBox& c) {
        wxString v = c.GetValue();
        reads(textBytes(v));
        return v;
    });
    e.addFunction("SetValue", [](wxRadioButton& r, bool state) { r.SetValue(state); });
    e.addFunction("GetValue", [](const wxRadioButton& r) { return r.GetValue(); });
    e.addFunction("GetValue", [reads](const wxTextCtrl& t) {
        wxString v = t.GetValue();
        reads(textBytes(v));
        return v;
    });
    e.addFunction("SetValue", [this](wxTextCtrlBase& t, const wxString& v) {
        if (t.IsMultiLine())
            handOver(v, kControlText, kControlText);
        else
            handOverToEntry(v);
        t.SetValue(v);
    });
    e.addFunction("SetLabel", [this, converts](wxButton& b, const std::string& label) {
        converts(label.size());
        const wxString text = fromUtf8(label);
        handOver(text, kControlText, kLabelLines);
        b.SetLabel(text);
    });
}

void ServerAdminController::remoteExec(const std::string& command, const std::string& callback,
                                       const std::string& context) {
    std::vector<unsigned char> plain = requestPlaintext(command, callback, context);
    std::vector<unsigned char> cipher(plain.size());
    std::vector<unsigned char> key = passwordKey(adminPassword);
    Globals::blowfishEncrypt(key.data(), static_cast<int>(key.size()), plain.data(), cipher.data(),
                             static_cast<long>(plain.size()));
    wipe(key);
    wipe(plain);
    appevents::post(ID_REMOTE_EXEC,
                    EncryptedRequest(cipher.data(), cipher.size(), static_cast<uint32_t>(connectionId)));
}

void ServerAdminController::handOver(const wxString& text, size_t maxLength, size_t maxLines) {
    const auto refuse = [](const std::string& what, size_t most) {
        throw std::length_error(what + " is more than a control of the dialog takes (at most " +
                                std::to_string(most) + ")");
    };
    if (text.length() > maxLength) refuse("a text of " + std::to_string(text.length()) + " characters", maxLength);
    engine->countRead(uint64_t(text.length()) * kHandedCharSteps * script::Engine::kReadBytesPerStep);
    size_t lines = 1, line = 0;
    for (wxUniChar c : text) {
        if (c == '\n') {
            ++lines;
            line = 0;
        } else if (++line > kControlLine) {
            refuse("a line of more than " + std::to_string(kControlLine) + " characters", kControlLine);
        }
    }
    if (lines > maxLines) refuse("a text of " + std::to_string(lines) + " lines", maxLines);
}

void ServerAdminController::handOverToEntry(const wxString& text) {
    handOver(text, kControlText, kControlText);
    const size_t bytes = utf8Bytes(text);
    if (bytes > kEntryBytes)
        throw std::length_error("a text of " + std::to_string(bytes) +
                                " bytes is more than a control of the dialog takes (at most " +
                                std::to_string(kEntryBytes) + " bytes in a single line control)");
}

void ServerAdminController::handOverToFileDialog(const wxString& name, const wxString& filter) {
    const auto refuse = [](const std::string& what, size_t most) {
        throw std::length_error(what + " is more than a file dialog takes (at most " + std::to_string(most) + ")");
    };
    if (const size_t bytes = utf8Bytes(name); bytes > kFileNameBytes)
        refuse("a file name of " + std::to_string(bytes) + " bytes", kFileNameBytes);
    if (filter.length() > kFilterText)
        refuse("a filter of " + std::to_string(filter.length()) + " characters", kFilterText);
    if (const size_t patterns = filterPatterns(filter); patterns > kFilterPatterns)
        refuse("a filter of " + std::to_string(patterns) + " patterns", kFilterPatterns);
    engine->countRead(uint64_t(name.length() + filter.length()) * kHandedCharSteps *
                      script::Engine::kReadBytesPerStep);
}

// What an item costs beyond its text: the control's own record of it. A loop of
// empty items is bounded as a loop of long ones is.
constexpr size_t kItemCost = 128;

void ServerAdminController::chargeItem(wxItemContainer& control, const wxString& item) {
    const size_t bytes = textBytes(item) + kItemCost;
    script::Meter& meter = engine->meter();
    script::charge(&meter, bytes);  // past the bound: the memory-limit error, and nothing appended
    meter.release();                // no hold of its own: the controls and the engine end with the dialog
    itemBytes[&control] += bytes;
}

void ServerAdminController::releaseItems(wxItemContainer& control) {
    const auto it = itemBytes.find(&control);
    if (it == itemBytes.end()) return;
    engine->meter().sub(it->second);
    itemBytes.erase(it);
}

void ServerAdminController::setAdminPassword(const std::string& newPassword) {
    // The new password and a zero byte; a zero inside the password ends it there.
    std::vector<unsigned char> plain(newPassword.size() + 1, 0);
    std::copy(newPassword.begin(), std::find(newPassword.begin(), newPassword.end(), '\0'), plain.begin());
    std::vector<unsigned char> cipher(plain.size());
    std::vector<unsigned char> key = passwordChangeKey(adminPassword);
    Globals::blowfishEncrypt(key.data(), static_cast<int>(key.size()), plain.data(), cipher.data(),
                             static_cast<long>(plain.size()));
    wipe(key);
    wipe(plain);
    appevents::post(ID_SET_ADMIN_PASSWORD,
                    EncryptedRequest(cipher.data(), cipher.size(), static_cast<uint32_t>(connectionId)));
    adminPassword = fromUtf8(newPassword);
}

std::string ServerAdminController::getAdminPassword() { return toText(adminPassword); }

void ServerAdminController::bindRemoteExecResponse() {
    if (wxEvtHandler* bus = appevents::busTarget())
        bus->Bind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this, ID_REMOTE_EXEC_RESPONSE);
}

void ServerAdminController::bindControlEvents(wxXmlNode* node) {
    if (!node) return;
    if (node->GetName() == "object" && node->HasAttribute("class") && node->HasAttribute("name")) {
        const wxString cls = node->GetAttribute("class");
        const int id = wxXmlResource::GetXRCID(node->GetAttribute("name"));
        if (cls == "wxChoice")
            dialog.Bind(wxEVT_CHOICE, &ServerAdminController::handleChoiceSelected, this, id);
        else if (cls == "wxButton")
            dialog.Bind(wxEVT_BUTTON, &ServerAdminController::handleButtonClicked, this, id);
        else if (cls == "wxCheckBox")
            dialog.Bind(wxEVT_CHECKBOX, &ServerAdminController::handleCheckBoxClicked, this, id);
        else if (cls == "wxRadioButton")
            dialog.Bind(wxEVT_RADIOBUTTON, &ServerAdminController::handleRadioButtonClicked, this, id);
    }
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) bindControlEvents(child);
}

namespace {

wxString senderName(const wxCommandEvent& event) {
    auto* w = dynamic_cast<wxWindow*>(event.GetEventObject());
    return w ? w->GetName() : wxString();
}

wxString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return ServerAdminController::scriptLogLine(e.what());
    } catch (...) {
        return "an error of an unknown kind";
    }
}

}  // namespace

void ServerAdminController::handleButtonClicked(wxCommandEvent& event) {
    const wxString name = senderName(event);
    try {
        engine->call(engine->eval("buttonClicked", kEvalName), {engine->string(toText(name))});
    } catch (...) {
        wxLogError("buttonClicked (%s) script failed, %s", logged(name), errorText(std::current_exception()));
    }
}

void ServerAdminController::handleChoiceSelected(wxCommandEvent& event) {
    const wxString name = senderName(event);
    const wxString item = event.GetString();
    try {
        engine->call(engine->eval("choiceSelected", kEvalName),
                     {engine->string(toText(name)), engine->string(toText(item))});
    } catch (...) {
        wxLogError("choiceSelected(%s, %s) script failed, %s", logged(name), logged(item),
                   errorText(std::current_exception()));
    }
}

void ServerAdminController::handleCheckBoxClicked(wxCommandEvent& event) {
    const wxString name = senderName(event);
    const bool state = event.GetInt() != 0;
    try {
        engine->call(engine->eval("checkClicked", kEvalName), {engine->string(toText(name)), script::Value(state)});
    } catch (...) {
        wxLogError("checkClicked(%s, %d) script failed, %s", logged(name), state ? 1 : 0,
                   errorText(std::current_exception()));
    }
}

void ServerAdminController::handleRadioButtonClicked(wxCommandEvent& event) {
    const wxString name = senderName(event);
    try {
        engine->call(engine->eval("radioButtonClicked", kEvalName), {engine->string(toText(name))});
    } catch (...) {
        wxLogError("radioButtonClicked(%s) script failed, %s", logged(name), errorText(std::current_exception()));
    }
}

void ServerAdminController::handleRemoteExecResponse(wxThreadEvent& event) {
    const auto response = appevents::payload<RemoteExecResponse>(event);
    // Another hub's answer is not this run's to read.
    if (!response || response->connectionId != static_cast<uint32_t>(connectionId) || !engine) return;
    std::vector<unsigned char> plain(response->data.size());
    {
        std::vector<unsigned char> key = passwordKey(adminPassword);
        Globals::blowfishDecrypt(key.data(), static_cast<int>(key.size()), response->data.data(), plain.data(),
                                 static_cast<long>(plain.size()));
        wipe(key);
    }
    std::string answerRaw, callbackRaw, contextRaw;
    const bool whole = readAnswer(plain, &answerRaw, &callbackRaw, &contextRaw);
    wipe(plain);
    if (!whole) {
        wxLogError("handleRemoteExecResponse dropped an answer whose lengths exceed its %d bytes",
                   static_cast<int>(plain.size()));
        return;
    }
    const wxString answer = fromText(answerRaw), callback = fromText(callbackRaw), context = fromText(contextRaw);
    if (callback.empty()) return;
    try {
        const script::Value f = engine->eval(toText(callback), kEvalName);
        if (context.empty())
            engine->call(f, {engine->string(toText(answer))});
        else
            engine->call(f, {engine->string(toText(answer)), engine->string(toText(context))});
    } catch (...) {
        wxLogError("handleRemoteExecResponse script failed, %s", errorText(std::current_exception()));
    }
}
