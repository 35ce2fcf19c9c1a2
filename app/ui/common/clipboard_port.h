#pragma once
// The clipboard as the support screens use it: one plain text put on it. A small seam so a
// failing clipboard can be shown in tests; the application's is Qt's (the X11 or Windows one).
#include <QString>

namespace quenlo::ui {

class ClipboardPort {
public:
    virtual ~ClipboardPort() = default;
    // Throws when the text could not be placed.
    virtual void setText(const QString& text) = 0;
};

// Qt's clipboard; fails when there is none (no GUI application) or it does not hold the text
// afterwards.
ClipboardPort& systemClipboard();

} // namespace quenlo::ui
