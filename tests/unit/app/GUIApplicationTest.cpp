// The desktop application's own binding: the toolkit's end-of-session query (a GUI
// event type) ends the process at once through the local application.

#include <gtest/gtest.h>

#include <wx/event.h>

#include "manager/app/Components.h"
#include "manager/app/GUIApplication.h"

namespace {

class EndRecordingApplication : public GUIApplication {
public:
    using GUIApplication::GUIApplication;
    int endedWith = -1;

protected:
    void endProcessNow(int code) override { endedWith = code; }
};

}  // namespace

TEST(GUIApplication, EndOfSessionQueryEndsTheProcessWithCodeZero) {
    EndRecordingApplication app(Components::instance());
    wxCloseEvent query(wxEVT_QUERY_END_SESSION);
    app.ProcessEvent(query);
    EXPECT_EQ(app.endedWith, 0);
    EXPECT_FALSE(app.isExiting());  // no stop sequence: the session is ending now
}
