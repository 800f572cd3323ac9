#include "manager/hublink/transport/SslKeyPasswordSource.h"

#include <atomic>

namespace {
SslKeyPasswordSource g_standIn;
std::atomic<SslKeyPasswordSource*> g_current{nullptr};
}  // namespace

bool SslKeyPasswordSource::askPassword(const wxString&, wxString*) { return false; }

SslKeyPasswordSource& SslKeyPasswordSource::instance() {
    SslKeyPasswordSource* s = g_current.load(std::memory_order_acquire);
    return s ? *s : g_standIn;
}

void SslKeyPasswordSource::set(SslKeyPasswordSource* source) { g_current.store(source, std::memory_order_release); }
