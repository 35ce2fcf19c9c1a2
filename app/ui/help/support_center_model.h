#pragma once
// The support centre: the next step for the last connection problem, the diagnosis copy, the
// manual release check with its release blocks, and the download page action. Texts are Turkish
// keys (with a {host} placeholder where the download site's host is part of the sentence),
// shown through the text lookup.
#include "core/clock.h"
#include "help/release_index_api.h"
#include "help/release_update_controller.h"
#include "lan/identity/connection_diagnostics.h"
#include "ui/help/desktop_download_card_model.h"
#include "ui/help/download_site.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quenlo::ui {

class SupportCenterModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings page")
    // Read when the page is built.
    Q_PROPERTY(QString nextStep READ nextStep CONSTANT)
    // The installed version's text, or empty for a local build (the page then shows
    // "Yerel geliştirme sürümü").
    Q_PROPERTY(QString installed READ installed CONSTANT)
    Q_PROPERTY(QString checkState READ checkState NOTIFY updatesChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY updatesChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY updatesChanged)
    // [{title, version, previous, artifacts: [{label, size, url, sha256}]}], latest first.
    Q_PROPERTY(QVariantList releases READ releases NOTIFY updatesChanged)
    Q_PROPERTY(bool copying READ copying NOTIFY copyingChanged)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QVariantMap messageValues READ messageValues NOTIFY messageChanged)
    Q_PROPERTY(bool hasSite READ hasSite CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(quenlo::ui::HelpPageModel* helpPage READ helpPage CONSTANT)
public:
    struct Dependencies {
        const lan::ConnectionDiagnostics* diagnostics = nullptr;
        BeforeDownloads beforeDownloads;
        DownloadSite site;
        Clock* clock = &systemClock();
        help::HttpsClientFactory clientFactory = help::systemHttpsClient;
        std::string installedText = std::string(kApplicationBuild);
        // Replaces the HTTPS load of the index from the site (previews and page tests).
        help::ReleaseIndexLoader loader;
    };

    explicit SupportCenterModel(Dependencies dependencies, QObject* parent = nullptr);
    ~SupportCenterModel() override;

    QString nextStep() const { return nextStep_; }
    QString installed() const;
    QString checkState() const;
    QString statusText() const;
    bool checking() const;
    QVariantList releases() const;
    bool copying() const { return copying_; }
    bool opening() const { return opening_; }
    QString message() const { return message_; }
    QVariantMap messageValues() const { return messageValues_; }
    bool hasSite() const { return !deps_.site.hostText().isEmpty(); }
    QString address() const { return deps_.site.pageAddress(); }
    HelpPageModel* helpPage() const { return helpPage_; }
    help::ReleaseUpdateController& updates() { return *updates_; }

    Q_INVOKABLE void check();
    Q_INVOKABLE void copyDiagnostics();
    Q_INVOKABLE void openDownloads();
    // The same actions, awaitable (tests).
    QCoro::Task<bool> checkTask();
    QCoro::Task<void> copyTask();
    QCoro::Task<void> openTask();

Q_SIGNALS:
    void updatesChanged();
    void copyingChanged();
    void openingChanged();
    void messageChanged();

private:
    static QCoro::Task<void> runCopy(QPointer<SupportCenterModel> self);
    static QCoro::Task<void> runOpen(QPointer<SupportCenterModel> self);
    void setMessage(QString text, QVariantMap values = {});
    void setCopying(bool copying);
    void setOpening(bool opening);

    Dependencies deps_;
    QString nextStep_;
    std::unique_ptr<help::ReleaseIndexApi> api_;
    help::ReleaseUpdateController* updates_;
    HelpPageModel* helpPage_;
    bool copying_ = false;
    bool opening_ = false;
    QString message_;
    QVariantMap messageValues_;
};

} // namespace quenlo::ui
