// The file transfer's dialogs and notices for the screenshot tool: the incoming-file question (a
// name with markup and Turkish letters, shown literally; a long name; a large size), the folder
// dialog (folders inside, a long name, an empty folder), the send-a-file dialog (entries, a file
// chosen, a typed path naming nothing) and the five notices the file flows show.
#include "screens.h"

#include "ui/files/incoming_file_dialog_model.h"
#include "workspace/workspace_files.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

namespace quenlo::screenshots {

namespace {

void showQuestion(Stage& stage, std::string name, std::uint64_t size)
{
    auto* model = new ui::IncomingFileDialogModel(workspace::IncomingFileQuestion{std::move(name), size},
                                                  [](std::optional<bool>) {}, stage.screen);
    stage.screen->setProperty("model", QVariant::fromValue<QObject*>(model));
    if (QObject* dialog = stage.find(QStringLiteral("incoming-file")))
        QMetaObject::invokeMethod(dialog, "open");
}

void showNotice(Stage& stage, const char* turkish)
{
    if (QObject* messenger = stage.find(QStringLiteral("messenger")))
        QMetaObject::invokeMethod(messenger, "show", Q_ARG(QString, QString::fromUtf8(turkish)),
                                  Q_ARG(QVariantMap, {}), Q_ARG(int, 600000));
}

// The folder dialog on a folder of its own (kept for the tool's run): with folders inside, one of
// them with a long name, or on an empty one.
void showFolder(Stage& stage, bool empty)
{
    static QTemporaryDir root;
    const QString shown = root.filePath(empty ? QStringLiteral("Boş klasör")
                                              : QStringLiteral("İndirilenler/Telefondan gelenler"));
    QDir().mkpath(shown);
    if (!empty) {
        for (const char* name : {"Belgeler", "Çalışmalar ğüşiöç", "Fotoğraflar",
                                 "Çok uzun adlı bir klasör WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"})
            QDir(shown).mkpath(QString::fromUtf8(name));
    }
    if (QObject* dialog = stage.find(QStringLiteral("transfer-folder-dialog"))) {
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(shown));
        QMetaObject::invokeMethod(dialog, "open");
    }
}

// The send-a-file dialog on a folder of its own: folders and files (one with a long name, one with
// Turkish letters), a file chosen, or a typed path that names nothing.
void showSendFolder(Stage& stage, const char* state)
{
    static QTemporaryDir root;
    const QString shown = root.filePath(QStringLiteral("İndirilenler"));
    QDir().mkpath(shown + QStringLiteral("/Belgeler"));
    QDir().mkpath(shown + QStringLiteral("/Fotoğraflar"));
    for (const char* name : {"rapor ödev.pdf", "not.txt",
                             "Çok uzun adlı bir dosya WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW.zip"}) {
        QFile file(QDir(shown).filePath(QString::fromUtf8(name)));
        if (file.open(QIODevice::WriteOnly))
            file.write("quenlo");
    }
    QObject* dialog = stage.find(QStringLiteral("transfer-file-dialog"));
    if (!dialog)
        return;
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(shown));
    QMetaObject::invokeMethod(dialog, "open");
    if (QLatin1String(state) == QLatin1String("chosen"))
        dialog->setProperty("selectedFile", QUrl::fromLocalFile(QDir(shown).filePath(QStringLiteral("rapor ödev.pdf"))));
    if (QLatin1String(state) == QLatin1String("missing")) {
        QMetaObject::invokeMethod(dialog, "startTyping");
        dialog->setProperty("missing", true);
    }
}

} // namespace

std::vector<Screen> fileScreens()
{
    namespace text = workspace::filetext;
    return {
        {
            QStringLiteral("incoming-file"),
            R"QML(
import QtQuick
import Quenlo.Ui

Item {
    property var model: null
    IncomingFileDialog { model: parent.model }
}
)QML",
            QSize(720, 480),
            {
                {QStringLiteral("markup-name"), [](Stage& s) { showQuestion(s, "R&amp;D ödev.pdf", 1'048'576); }},
                {QStringLiteral("long-name"),
                 [](Stage& s) {
                     showQuestion(s, "Çok uzun adlı bir dosya ğüşiöç " + std::string(60, 'W') + ".zip",
                                  9'007'199'254'740'991);
                 }},
                {QStringLiteral("empty-file"), [](Stage& s) { showQuestion(s, "<b>boş</b>.txt", 0); }},
            },
        },
        {
            QStringLiteral("transfer-folder"),
            R"QML(
import QtQuick
import Quenlo.Ui

Item {
    TransferFolderDialog { acceptLabel: "Bu klasöre kaydet" }
}
)QML",
            QSize(720, 520),
            {
                {QStringLiteral("folders"), [](Stage& s) { showFolder(s, false); }},
                {QStringLiteral("empty"), [](Stage& s) { showFolder(s, true); }},
            },
        },
        {
            QStringLiteral("transfer-file"),
            R"QML(
import QtQuick
import Quenlo.Ui

Item {
    TransferFileDialog {}
}
)QML",
            QSize(720, 600),
            {
                {QStringLiteral("entries"), [](Stage& s) { showSendFolder(s, "entries"); }},
                {QStringLiteral("chosen"), [](Stage& s) { showSendFolder(s, "chosen"); }},
                {QStringLiteral("missing"), [](Stage& s) { showSendFolder(s, "missing"); }},
            },
        },
        {
            QStringLiteral("file-notices"),
            R"QML(
import QtQuick

Item {}
)QML",
            QSize(720, 320),
            {
                {QStringLiteral("saved"), [](Stage& s) { showNotice(s, text::kSaved); }},
                {QStringLiteral("sent-to-phone"), [](Stage& s) { showNotice(s, text::kSentToPhone); }},
                {QStringLiteral("incomplete"), [](Stage& s) { showNotice(s, text::kTransferIncomplete); }},
                {QStringLiteral("receive-failed"), [](Stage& s) { showNotice(s, text::kReceiveFailed); }},
                {QStringLiteral("name-taken"), [](Stage& s) { showNotice(s, text::kNameTaken); }},
            },
        },
    };
}

} // namespace quenlo::screenshots
