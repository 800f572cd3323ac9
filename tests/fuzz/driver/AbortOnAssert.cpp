// Linked into every fuzz target: a failed toolkit assertion ends the run as a
// crash. The toolkit's default handler only prints (or the program's own handler
// logs and goes on), so an input that trips a conversion assertion would pass
// unnoticed while the text it was turned into is lost.
#include <wx/debug.h>
#include <wx/string.h>

#include <cstdio>
#include <cstdlib>

namespace {

void abortOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message) {
    std::fprintf(stderr, "toolkit assertion: %s:%d in %s: %s: %s\n", static_cast<const char*>(file.utf8_str()),
                 line, static_cast<const char*>(function.utf8_str()), static_cast<const char*>(condition.utf8_str()),
                 static_cast<const char*>(message.utf8_str()));
    std::abort();
}

const bool installed = (wxSetAssertHandler(&abortOnAssert), true);

}  // namespace
