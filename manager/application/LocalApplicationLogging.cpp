// Log target of LocalApplication: one target of our own, chosen by the log option,
// becomes the toolkit's active log target for the rest of the process.

#include <wx/filename.h>
#include <wx/log.h>

#include <memory>

#include "manager/core/FileCustomLog.h"
#include "manager/application/LocalApplication.h"
#include "manager/core/MemoryCustomLog.h"
#include "manager/core/WindowsEventLog.h"

void LocalApplication::setupLogging() {
    // The folder is created by the file target when it opens the file.
    const wxString defaultPath = SettingsStore::defaultFolder() + wxFILE_SEP_PATH + "velm.log";
    std::unique_ptr<CustomLog> target;
    if (logTarget.empty()) {
        logTarget = defaultPath;
        target = std::make_unique<FileCustomLog>(defaultPath, defaultPath);
    } else if (logTarget == "OSEventLog") {
        target = std::make_unique<WindowsEventLog>();
    } else if (logTarget == "MemoryLog") {
        target = std::make_unique<MemoryCustomLog>();
    } else {
        target = std::make_unique<FileCustomLog>(logTarget, defaultPath);
    }
    logger = target.get();
    // The toolkit owns the active target from here on and releases the one before.
    std::unique_ptr<wxLog> previous(wxLog::SetActiveTarget(target.release()));
}

wxString LocalApplication::getLogText() { return logger ? logger->getLogText() : wxString(); }
