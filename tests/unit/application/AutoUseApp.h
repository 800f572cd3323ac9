#pragma once
// A local application on its own settings file, with hub connections, groups and
// devices placed straight into its hub table, and the event bus pointed at a
// recorder: handlers are called directly and what they post is collected.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <wx/app.h>

#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

struct AutoUseApp {
    // The recorder outlives the application, whose teardown joins the delayed posts.
    BusRecorder bus;
    TestComponents components;
    std::string ini;
    std::unique_ptr<TestApplication> app;

    explicit AutoUseApp(const std::string& name, const std::string& iniText = "") {
        const std::string folder = testenv::path("autouse-" + name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ini = folder + "/velm.ini";
        if (!iniText.empty()) std::ofstream(ini) << iniText;
        app = std::make_unique<TestApplication>(components);
        app->configPath = ini;
        app->initializeAndLoadConfig();
    }

    void hub(uint16_t id, const wxString& name, const wxString& serial, const wxString& interfaceName = "") {
        auto state = std::make_shared<ConnectionState>();
        state->connectionEvent = std::make_unique<ConnectionEvent>();
        ConnectionEvent& c = *state->connectionEvent;
        c.connectionId = id;
        c.state = 1;
        c.serverName = name;
        c.serverSerial = serial;
        c.interfaceName = interfaceName;
        c.host = "127.0.0.1";
        c.port = 18574;
        app->hubTable[id] = std::move(state);
    }
    // state 1 free, 2 in use
    GroupEvent& group(uint16_t id, int number, int state) {
        ConnectionState& h = *app->hubTable.at(id);
        GroupEvent g;
        g.connectionId = id;
        g.group = static_cast<uint8_t>(number);
        g.state = static_cast<uint8_t>(state);
        g.serverSerial = h.connectionEvent->serverSerial;
        g.serverName = h.connectionEvent->serverName;
        h.groups.push_back(g);
        return h.groups.back();
    }
    DeviceEvent& device(uint16_t id, uint32_t address, int group, const wxString& product = "Camera") {
        ConnectionState& h = *app->hubTable.at(id);
        DeviceEvent d;
        d.connectionId = id;
        d.address = address;
        d.group = static_cast<uint8_t>(group);
        d.state = 1;
        d.product = product;
        d.serverSerial = h.connectionEvent->serverSerial;
        h.devices.push_back(d);
        return h.devices.back();
    }

    // The value of a key, "(none)" when it is missing.
    std::string setting(const wxString& key) {
        wxString value;
        return app->configReadString(key, &value) ? value.utf8_string() : "(none)";
    }

    // Everything posted since the last call, in order.
    std::vector<wxThreadEvent> posted() {
        bus.dispatch();
        std::vector<wxThreadEvent> out;
        out.swap(bus.events);
        return out;
    }
    // The (group, connection) pairs of the use-group requests among `events`.
    static std::vector<std::pair<int, int>> groupUses(const std::vector<wxThreadEvent>& events) {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : events)
            if (e.GetId() == ID_USE_GROUP_REQUEST) {
                const auto p = e.GetPayload<QualifiedGroupPayload>();
                out.emplace_back(static_cast<int>(p.group), p.connectionId);
            }
        return out;
    }
    static std::vector<int> ids(const std::vector<wxThreadEvent>& events) {
        std::vector<int> out;
        for (const auto& e : events) out.push_back(e.GetId());
        return out;
    }
};
