#include "manager/core/FileCustomLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/defs.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <cerrno>
#include <filesystem>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/MessageBoxEvent.h"

namespace {

// Creates the folder and its missing parents. The folder is the settings folder
// too (settings, client key, pinned certificates), so it is private to the user.
int makeFolders(const wxString& folder) {
    if (folder.empty() || wxDirExists(folder)) return 0;
    std::filesystem::path prefix;
    for (const auto& part : std::filesystem::path(folder.fn_str().data())) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace

FileCustomLog::FileCustomLog(const wxString& configured, const wxString& def)
    : configuredPath(configured), defaultPath(def), currentPath(configured) {
    {
        NestableLock lock(targetLock);
        openLogFile();
    }
    enlist();
}

FileCustomLog::~FileCustomLog() {
    detach();
    NestableLock lock(targetLock);
    disabled = true;
    closeLogFile();
}

wxString FileCustomLog::currentLogPath() {
    NestableLock lock(targetLock);
    return wxString(currentPath.wc_str());
}

bool FileCustomLog::isDisabled() {
    NestableLock lock(targetLock);
    return disabled;
}

void FileCustomLog::closeLogFile() {
    if (logFile >= 0) ::close(logFile);
    logFile = -1;
}

bool FileCustomLog::writeUtf8(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* p = utf8.data();
    size_t left = utf8.length();
    // O_APPEND and one write per line: a line is never interleaved or half there
    // for a reader, and it is in the file (the kernel's) once write returns.
    while (left > 0) {
        ssize_t n = ::write(logFile, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void FileCustomLog::openLogFile() {
    while (true) {
        int error = makeFolders(wxFileName(currentPath).GetPath());
        if (!error) {
            logFile = ::open(currentPath.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (logFile < 0) error = errno;
        }
        if (!error) {
            disabled = false;
            wxFileName absolute(currentPath);
            absolute.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
            writeUtf8(utcTimestamp() + " " + "INFO  :" + "Logging to " + absolute.GetFullPath() + lineEnd);
            return;
        }
        appevents::post(ID_SINGLE_MESSAGE_BOX,
                        MessageBoxEvent(wxString::Format(Globals::translate("LOGFILE_OPEN_ERROR_MSG"), currentPath,
                                                         error),
                                        wxOK | wxICON_ERROR));
        closeLogFile();
        if (currentPath == defaultPath) {
            disabled = true;
            return;
        }
        currentPath = defaultPath;  // a configured path that fails falls back once
    }
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    NestableLock lock(targetLock);
    postLogItem(level, msg, info);
    if (disabled) return;

    struct stat st {};
    if (::fstat(logFile, &st) == 0 && st.st_size > kRotateAbove) {
        disabled = true;
        closeLogFile();
        // A failed rename is reported by the toolkit through this target (the nested
        // record only reaches the viewer); the old file is then opened again and the
        // next record tries once more.
        wxRenameFile(currentPath, currentPath + ".0", true);
        openLogFile();
        if (disabled) return;
    }
    writeUtf8(utcTimestamp() + " " + levelPrefix(level) + msg + lineEnd);
}

wxString FileCustomLog::getLogText() {
    NestableLock lock(targetLock);
    if (disabled)
        return wxString::Format("%s %sUnable to log to file %s!%s", utcTimestamp(), "ERROR :", configuredPath, lineEnd);
    return Globals::readTextFile(currentPath + ".0") + Globals::readTextFile(currentPath);
}

void FileCustomLog::clearLog() {
    NestableLock lock(targetLock);
    if (disabled) return;
    disabled = true;
    closeLogFile();
    wxRemoveFile(currentPath);
    if (wxFileExists(currentPath + ".0")) wxRemoveFile(currentPath + ".0");
    openLogFile();
}
