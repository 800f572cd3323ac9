// Files of LocalApplication that users and support move around: the certificate
// files under the settings folder and the support bundle.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filefn.h>
#include <wx/log.h>

#include <cerrno>
#include <string>
#include <vector>

#include "manager/application/LocalApplication.h"
#include "manager/core/CertificateNames.h"
#include "manager/core/Globals.h"
#include "manager/core/NestableMutex.h"
#include "manager/core/SecretSettings.h"
#include "manager/core/ZipWriter.h"
#include "manager/events/Utf8Text.h"
#include "platform/CommandRunner.h"
#include "platform/UserFolders.h"

namespace {

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One entry of the bundle: its texts as UTF-8, one write each.
bool addEntry(ZipArchive* zip, const char* name, std::initializer_list<wxString> texts) {
    if (!zip || zipEntryOpen(zip, name) != 0) return false;
    bool ok = true;
    for (const wxString& text : texts) {
        const wxScopedCharBuffer bytes = text.utf8_str();
        ok = zipEntryWrite(zip, bytes.data(), bytes.length()) == 0 && ok;
    }
    return zipEntryClose(zip) == 0 && ok;
}

// The diagnostic programs of the bundle, each run as an argument vector. The bits
// of "/General/SupportFileSkip" leave them out one by one; the two user programs
// share one entry.
struct Diagnostic {
    int bit;
    std::vector<std::string> argv;
    const char* file;  // temporary file in the bundle folder and entry name
};
const Diagnostic kSystemInfo{1, {"uname", "-a"}, "systeminfo.txt"};
const Diagnostic kUserAccounts{2, {"getent", "passwd"}, "userinfo.txt"};
const Diagnostic kLogins{4, {"who", "-a"}, "userinfo.txt"};
const Diagnostic kUserId{8, {"id"}, "whoami.txt"};
const Diagnostic kInterfaces{16, {"ip", "address", "show"}, "ipconfig.txt"};

}  // namespace

wxString LocalApplication::certList(const wxString& folder) {
    const wxString settingsFolder = getConfigFolder();
    if (folder != kCertificateFolder || settingsFolder.empty()) return wxString();
    const std::string path = (settingsFolder + wxFILE_SEP_PATH + folder).utf8_string();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return wxString();
    wxString names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // One name per line: a name with a line break would read as two.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pem") != 0 ||
            name.find_first_of("\r\n") != std::string::npos)
            continue;
        struct stat st{};
        if (::stat((path + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names += Utf8Text::decode(name) + "\n";
    }
    ::closedir(dir);
    return names;
}

bool LocalApplication::certAdd(const wxString& name, const wxString& text) {
    const wxString settingsFolder = getConfigFolder();
    if (!isCertificateName(name) || settingsFolder.empty()) return false;
    const wxString path = settingsFolder + wxFILE_SEP_PATH + name;
    // The client certificate carries its private key: the file is the user's alone.
    const int fd = ::open(path.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        wxLogSysError("can't open file '%s'", path);
        return false;
    }
    const wxScopedCharBuffer bytes = text.utf8_str();
    bool ok = writeAll(fd, bytes.data(), bytes.length());
    if (!ok) wxLogSysError("can't write to file '%s'", path);
    if (::close(fd) != 0 && ok) {
        wxLogSysError("can't write to file '%s'", path);
        ok = false;
    }
    return ok;
}

bool LocalApplication::certRemove(const wxString& name) {
    const wxString settingsFolder = getConfigFolder();
    if (!isCertificateName(name) || settingsFolder.empty()) return false;
    const wxString path = settingsFolder + wxFILE_SEP_PATH + name;
    if (::unlink(path.utf8_str()) != 0) {
        // A file that is not there is no fault of the store: the caller learns it
        // from the result and says what it means (a reset of the settings removes
        // a client certificate that may never have been made).
        if (errno != ENOENT) wxLogSysError("can't remove file '%s'", path);
        return false;
    }
    return true;
}

wxString LocalApplication::CreateSupportZip(const wxString& versionText) {
    const int skip = configReadInt("/General/SupportFileSkip", 31);
    wxString folder = wxString::FromUTF8(platform::userDocumentsFolder());
    if (folder.length() <= 3) folder = wxString::FromUTF8(platform::temporaryFolder());
    const wxString archivePath = folder + wxFILE_SEP_PATH + "velmmanager_support.bin";

    ZipArchivePtr zip(zipOpen(archivePath.utf8_str(), 6, 'w'));
    if (!zip) {
        // Nothing to gather the rest into: the diagnostic programs are not run either.
        wxLogError("Unable to write support file %s", archivePath);
        return "ERROR: " + archivePath;
    }
    bool complete = true;

    complete = addEntry(zip.get(), "velmmanager_log.txt", {getLogText()}) && complete;
    wxString settingsText;
    {
        NestableLock lock(settingsLock());
        if (!configPath.empty()) settingsText = Globals::readTextFile(configPath);
    }
    // The bundle is sent to other people: saved passwords stay here.
    complete = addEntry(zip.get(), "velm.ini", {SecretSettings::masked(settingsText)}) && complete;
    if (serviceInstance) {
        const wxString service = wxString::Format("\r\nCurrently installed as a service.\r\nService Version: %s "
                                                  "(Compiled: %s %s)\r\n",
                                                  kProductVersion, __DATE__, __TIME__);
        complete = addEntry(zip.get(), "versions.txt", {versionText, service}) && complete;
    } else {
        complete = addEntry(zip.get(), "versions.txt", {versionText}) && complete;
    }
    complete = addEntry(zip.get(), "list_full.txt", {getDeviceListText(true)}) && complete;
    complete = addEntry(zip.get(), "full_state.txt", {getFullState()}) && complete;

    auto run = [&](const Diagnostic& d) {
        return platform::runWithOutputToFile(d.argv, (folder + wxFILE_SEP_PATH + d.file).utf8_string());
    };
    auto output = [&](const Diagnostic& d) { return Globals::readTextFile(folder + wxFILE_SEP_PATH + d.file); };

    // The messages are logged here rather than in a helper so that their records
    // name this function.
    if (!(skip & kSystemInfo.bit)) {
        const int status = run(kSystemInfo);
        if (status == 0)
            complete = addEntry(zip.get(), kSystemInfo.file, {output(kSystemInfo)}) && complete;
        else
            wxLogMessage("Unable to run systeminfo! %d", status);
    }
    if (!(skip & kUserAccounts.bit) || !(skip & kLogins.bit)) {
        wxString users;
        int status = 0;
        if (!(skip & kUserAccounts.bit)) {
            status = run(kUserAccounts);
            if (status == 0) users += output(kUserAccounts);
        }
        if (!(skip & kLogins.bit)) {
            status = run(kLogins);
            if (status == 0) users += output(kLogins);
        }
        if (!users.empty())
            complete = addEntry(zip.get(), kUserAccounts.file, {users}) && complete;
        else
            wxLogMessage("Unable to run userinfo cmds! %d", status);
    }
    if (!(skip & kUserId.bit)) {
        const int status = run(kUserId);
        if (status == 0)
            complete = addEntry(zip.get(), kUserId.file, {output(kUserId)}) && complete;
        else
            wxLogMessage("Unable to run whoami! %d", status);
    }
    if (!(skip & kInterfaces.bit)) {
        const int status = run(kInterfaces);
        if (status == 0)
            complete = addEntry(zip.get(), kInterfaces.file, {output(kInterfaces)}) && complete;
        else
            wxLogMessage("Unable to run ipconfig! %d", status);
    }

    complete = zipClose(zip.release()) == 0 && complete;
    if (!complete) {
        // A broken archive would pass for a whole one.
        ::unlink(archivePath.utf8_str());
        wxLogError("Unable to write support file %s", archivePath);
        return "ERROR: " + archivePath;
    }
    wxLogMessage("Support file written to %s", archivePath);
    return archivePath;
}
