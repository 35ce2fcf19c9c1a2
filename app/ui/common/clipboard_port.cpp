#include "ui/common/clipboard_port.h"

#include "core/errors.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quenlo::ui {

namespace {

class QtClipboard final : public ClipboardPort {
public:
    void setText(const QString& text) override
    {
        QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
            ? QGuiApplication::clipboard()
            : nullptr;
        if (!clipboard)
            throw QuenloError("clipboard_unavailable");
        clipboard->setText(text, QClipboard::Clipboard);
        // The owner answers its own clipboard at once; another text there means the system
        // did not take ours.
        if (clipboard->text(QClipboard::Clipboard) != text)
            throw QuenloError("clipboard_unavailable");
    }
};

} // namespace

ClipboardPort& systemClipboard()
{
    static QtClipboard clipboard;
    return clipboard;
}

} // namespace quenlo::ui
