#pragma once
// Looks up a path the user typed into the send-a-file dialog: a folder to open, a file to send, or
// nothing there. The look-up (a stat, which a slow or network folder can hold for long) runs on a
// thread of the global pool, never on the UI thread: the phones' lines and their heartbeats are
// served by this thread's loop, and a dialog must never hold it.
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

namespace quenlo::ui {

class TransferPathProbe : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Kind { Missing = 0, Folder = 1, File = 2 };
    Q_ENUM(Kind)

    explicit TransferPathProbe(QObject* parent = nullptr) : QObject(parent) {}

    // Looks `typed` up: "~" and "~/…" start at the home folder, a relative path at `base` (the folder
    // shown). Answers with `probed` on this thread; a newer probe makes an older one's answer go.
    Q_INVOKABLE void probe(const QString& typed, const QUrl& base);

    // The path `typed` names, as probe reads it (no file-system access).
    static QString resolve(const QString& typed, const QUrl& base);

Q_SIGNALS:
    // `url` is the local file address of what was found (empty for Missing).
    void probed(QString typed, QUrl url, int kind);

private:
    quint64 generation_ = 0;
};

} // namespace quenlo::ui
