#include "ui/help/support_center_model.h"

#include "help/desktop_downloads.h"
#include "help/support_texts.h"

#include <QTimer>

namespace quenlo::ui {

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

SupportCenterModel::SupportCenterModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies))
{
    static const lan::ConnectionDiagnostics kNoDiagnostics;
    nextStep_ = qs(help::nextStepText(deps_.diagnostics ? *deps_.diagnostics : kNoDiagnostics));
    api_ = std::make_unique<help::ReleaseIndexApi>(*deps_.clock, deps_.site.host, deps_.clientFactory);
    help::ReleaseIndexApi* api = api_.get();
    help::ReleaseIndexLoader loader = deps_.loader;
    if (!loader)
        loader = [api]() { return api->load(); };
    updates_ = new help::ReleaseUpdateController(std::move(loader), deps_.installedText, this);
    connect(updates_, &help::ReleaseUpdateController::changed, this, &SupportCenterModel::updatesChanged);
    helpPage_ = new HelpPageModel(deps_.site, deps_.beforeDownloads, this);
}

SupportCenterModel::~SupportCenterModel()
{
    // A check still running ends without touching the page.
    updates_->dispose();
}

QString SupportCenterModel::installed() const
{
    const auto& version = updates_->installed();
    return version ? QString::fromStdString(version->toString()) : QString();
}

QString SupportCenterModel::checkState() const
{
    return qs(help::releaseCheckStateName(updates_->state()));
}

QString SupportCenterModel::statusText() const
{
    // Without a download site the check fails before anything is sent: the internet is not why.
    if (updates_->state() == help::ReleaseCheckState::failed && !hasSite())
        return qs(help::releaseNoSiteText());
    return qs(help::releaseStatusText(updates_->state()));
}

bool SupportCenterModel::checking() const
{
    return updates_->state() == help::ReleaseCheckState::checking;
}

QVariantList SupportCenterModel::releases() const
{
    QVariantList blocks;
    const auto& index = updates_->lastIndex();
    if (!index)
        return blocks;
    for (std::size_t i = 0; i < index->releases.size(); ++i) {
        const auto& release = index->releases[i];
        QVariantList artifacts;
        for (const auto& [kind, file] : release.artifacts)
            artifacts.append(QVariantMap{
                {QStringLiteral("label"), qs(help::releaseArtifactLabel(kind))},
                {QStringLiteral("size"), QString::fromStdString(help::releaseSizeText(file.bytes))},
                {QStringLiteral("url"), file.url.toString(QUrl::FullyEncoded)},
                {QStringLiteral("sha256"), QString::fromStdString(file.sha256)},
            });
        blocks.append(QVariantMap{
            {QStringLiteral("title"), i == 0 ? QStringLiteral("Yayın bilgisi") : QStringLiteral("Önceki yayın bilgisi")},
            {QStringLiteral("version"), QString::fromStdString(release.version.toString())},
            {QStringLiteral("previous"), i > 0},
            {QStringLiteral("artifacts"), artifacts},
        });
    }
    return blocks;
}

void SupportCenterModel::setMessage(QString text, QVariantMap values)
{
    message_ = std::move(text);
    messageValues_ = std::move(values);
    Q_EMIT messageChanged();
}

void SupportCenterModel::setCopying(bool copying)
{
    if (copying_ != copying) {
        copying_ = copying;
        Q_EMIT copyingChanged();
    }
}

void SupportCenterModel::setOpening(bool opening)
{
    if (opening_ != opening) {
        opening_ = opening;
        Q_EMIT openingChanged();
    }
}

void SupportCenterModel::check()
{
    auto running = checkTask(); // QCoro lets a dropped task finish; the controller guards itself
    (void)running;
}

QCoro::Task<bool> SupportCenterModel::checkTask()
{
    return updates_->check();
}

void SupportCenterModel::copyDiagnostics()
{
    auto running = copyTask();
    (void)running;
}

QCoro::Task<void> SupportCenterModel::copyTask()
{
    return runCopy(QPointer<SupportCenterModel>(this));
}

QCoro::Task<void> SupportCenterModel::runCopy(QPointer<SupportCenterModel> self)
{
    if (!self || self->copying_)
        co_return;
    self->setCopying(true); // the earlier message stays until replaced
    static const lan::ConnectionDiagnostics kNoDiagnostics;
    const auto& diagnostics = self->deps_.diagnostics ? *self->deps_.diagnostics : kNoDiagnostics;
    try {
        self->deps_.site.clipboard->setText(QString::fromStdString(diagnostics.exportText()));
        self->setMessage(QStringLiteral("İçerik kaydı olmayan bağlantı tanısı kopyalandı."));
    } catch (const std::exception&) {
        self->setMessage(QStringLiteral("Tanı kopyalanamadı. Yeniden deneyin."));
    }
    self->setCopying(false);
    co_return;
}

void SupportCenterModel::openDownloads()
{
    auto running = openTask();
    (void)running;
}

QCoro::Task<void> SupportCenterModel::openTask()
{
    return runOpen(QPointer<SupportCenterModel>(this));
}

QCoro::Task<void> SupportCenterModel::runOpen(QPointer<SupportCenterModel> self)
{
    if (!self || self->opening_ || !self->hasSite())
        co_return;
    self->setOpening(true);
    self->setMessage({});
    const BeforeDownloads guard = self->deps_.beforeDownloads;
    const DownloadSite site = self->deps_.site;
    const QVariantMap values{{QStringLiteral("host"), site.hostText()}};
    try {
        bool allowed = true;
        if (guard) {
            auto guardTask = guard();
            allowed = co_await std::move(guardTask);
        }
        if (!self)
            co_return;
        if (!allowed) {
            self->setOpening(false);
            co_return;
        }
        if (!site.messenger)
            throw QuenloError("downloads_channel_missing");
        help::DesktopDownloads downloads(*site.messenger);
        auto openTask = downloads.open();
        const bool opened = co_await std::move(openTask);
        if (!self)
            co_return;
        if (!opened)
            self->setMessage(QStringLiteral("Tarayıcı açılamadı. {host} adresini elle açabilirsiniz."), values);
    } catch (const std::exception&) {
        if (self)
            self->setMessage(QStringLiteral("İndirme sayfası açılamadı. Yeniden deneyin."));
    }
    if (self)
        self->setOpening(false);
}

} // namespace quenlo::ui
