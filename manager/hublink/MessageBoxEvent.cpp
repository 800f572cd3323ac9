/*
 * Stores a message-box payload's text and style flags as given.
 */
#include "manager/hublink/MessageBoxEvent.h"

MessageBoxEvent::MessageBoxEvent(const wxString& text_, int style_) : text(text_), style(style_) {}
