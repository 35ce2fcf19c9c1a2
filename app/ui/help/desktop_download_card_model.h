#pragma once
// The download card: opens the download page in the browser (after the workspace's guard, when
// one was given) or copies its address. Its texts are Turkish keys with a {host} placeholder,
// shown through the text lookup.
#include "ui/help/download_site.h"

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class DesktopDownloadCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the page that shows the card")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)
    // The card's last error notice (a Turkish key and its values), or empty.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QVariantMap messageValues READ messageValues NOTIFY messageChanged)
    Q_PROPERTY(bool hasSite READ hasSite CONSTANT)
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)
public:
    DesktopDownloadCardModel(DownloadSite site, BeforeDownloads beforeDownloads, QString title,
                             QObject* parent = nullptr);

    QString title() const { return title_; }
    bool opening() const { return opening_; }
    QString message() const { return message_; }
    QVariantMap messageValues() const { return messageValues_; }
    bool hasSite() const { return !site_.hostText().isEmpty(); }
    QString host() const { return site_.hostText(); }
    QString address() const { return site_.pageAddress(); }

    Q_INVOKABLE void open();
    Q_INVOKABLE void copy();
    // The open action, awaitable (tests).
    QCoro::Task<void> openTask();

Q_SIGNALS:
    void openingChanged();
    void messageChanged();
    // A short notice for the snack bar (a Turkish key and its values).
    void notice(const QString& text, const QVariantMap& values);

private:
    static QCoro::Task<void> runOpen(QPointer<DesktopDownloadCardModel> self);
    void setOpening(bool opening);
    void setMessage(QString text, QVariantMap values = {});

    DownloadSite site_;
    BeforeDownloads beforeDownloads_;
    QString title_;
    bool opening_ = false;
    QString message_;
    QVariantMap messageValues_;
};

// The help page: eight fixed topics (Turkish title and body, in order) and the download card.
class HelpPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the page that opens the guide")
    Q_PROPERTY(QVariantList topics READ topics CONSTANT)
    Q_PROPERTY(quenlo::ui::DesktopDownloadCardModel* downloadCard READ downloadCard CONSTANT)
public:
    HelpPageModel(DownloadSite site, BeforeDownloads beforeDownloads, QObject* parent = nullptr);

    // [{title, body}] in the guide's order.
    static QVariantList topics();
    DesktopDownloadCardModel* downloadCard() const { return card_; }

private:
    DesktopDownloadCardModel* card_;
};

} // namespace quenlo::ui
