#include "workspace/workspace_files.h"

#include "core/errors.h"

#include <QTimer>

#include <algorithm>

namespace quenlo::workspace {

// ---- the incoming-file question ----

QCoro::Task<bool> showIncomingFileDialog(std::function<bool()> mounted,
                                         std::shared_ptr<files::FileControlChannel> channel,
                                         std::shared_ptr<files::FileOfferExchange> exchange,
                                         std::shared_ptr<IncomingFileDialogPort> dialog, Clock& clock,
                                         SharedResult<void> withdrawn)
{
    if (!dialog || !channel || !exchange || (mounted && !mounted()) || channel->active() != exchange
        || !exchange->remainingDecisionLifetime()) {
        withdrawn.resolve();
        co_return false;
    }
    // The dialog's answer, or false when the prompt expired or the exchange went away.
    SharedResult<std::optional<bool>> answer;
    std::unique_ptr<files::IncomingFilePrompt> prompt;
    try {
        prompt = std::make_unique<files::IncomingFilePrompt>(
            channel, exchange, [answer]() mutable { answer.resolve(std::optional<bool>(false)); });
    } catch (...) {
        withdrawn.resolve();
        co_return false;
    }
    auto onWithdrawn = [](SharedResult<void> withdrawn, SharedResult<std::optional<bool>> answer) -> QCoro::Task<void> {
        co_await withdrawn;
        answer.resolve(std::optional<bool>(false));
    };
    auto watchingWithdrawal = onWithdrawn(withdrawn, answer);
    // The phone may withdraw the offer (or the line may end) while the question is up: it then
    // closes as a refusal rather than waiting for an answer that could only be turned into no.
    TimerHandle watch = clock.every(kIncomingQuestionWatchMicros, [answer, channel, exchange]() mutable {
        if (!answer.isDone() && (channel->active() != exchange || !exchange->remainingDecisionLifetime()))
            answer.resolve(std::optional<bool>(false));
    });
    bool shown = false;
    IncomingFileDialogPort::QuestionId question = 0;
    try {
        question = dialog->show(IncomingFileQuestion{exchange->offer().name, exchange->offer().size},
                                [answer](std::optional<bool> given) mutable { answer.resolve(given); });
        shown = true;
    } catch (...) {
    }
    bool yes = false;
    if (shown) {
        const std::optional<bool> given = co_await answer;
        // Yes counts only while the exchange is still the active one and its window runs.
        yes = given.value_or(false) && channel->active() == exchange && exchange->remainingDecisionLifetime();
    }
    watch.cancel();
    withdrawn.resolve();
    prompt->close();
    // However it ended, this offer's question leaves the screen (after an answer this only tidies
    // up); another phone's question stays.
    if (shown) {
        try {
            dialog->close(question);
        } catch (...) {
        }
    }
    co_return yes;
}

// ---- the flows ----

WorkspaceFileFlows::WorkspaceFileFlows(WorkspaceFileServices services)
    : services_(std::move(services)), clock_(services_.clock ? *services_.clock : systemClock())
{
    auto chooser = services_.chooser;
    if (!services_.pickFile) {
        services_.pickFile = [chooser]() -> QCoro::Task<std::optional<PickedFile>> {
            std::optional<PickedFile> picked;
            if (!chooser)
                co_return picked;
            auto picking = files::WindowsSelectedFile::pick(*chooser);
            auto file = co_await std::move(picking);
            if (file)
                picked = PickedFile{file->name.toStdString(), file->size, file->source};
            co_return picked;
        };
    }
    if (!services_.chooseTarget) {
        services_.chooseTarget = [chooser](std::string name) -> QCoro::Task<std::shared_ptr<files::FileTransferTarget>> {
            std::shared_ptr<files::FileTransferTarget> target;
            if (!chooser)
                co_return target;
            auto choosing = files::WindowsFileTarget::choose(*chooser, QString::fromStdString(name));
            target = co_await std::move(choosing);
            co_return target;
        };
    }
}

bool WorkspaceFileFlows::live() const
{
    return !(services_.disposed && services_.disposed());
}

void WorkspaceFileFlows::redraw()
{
    if (live() && (!services_.mounted || services_.mounted()) && services_.redraw)
        services_.redraw();
}

void WorkspaceFileFlows::notice(const std::string& key)
{
    if (services_.notice)
        services_.notice(key);
}

bool WorkspaceFileFlows::holds(const std::string& session) const
{
    return receivers_.count(session) || dataOwners_.count(session) || senders_.count(session)
        || sources_.count(session) || leases_.count(session);
}

std::shared_ptr<files::PreparedFileControl> WorkspaceFileFlows::prepared(lan::LanHost* host,
                                                                         const std::string& session) const
{
    if (!host)
        return nullptr;
    return std::dynamic_pointer_cast<files::PreparedFileControl>(host->preparedFiles(session));
}

bool WorkspaceFileFlows::stale(lan::LanHost* host, const std::shared_ptr<files::PreparedFileControl>& control,
                               const std::string& session) const
{
    lan::LanHost* current = services_.host ? services_.host() : nullptr;
    return !live() || current != host || prepared(current, session) != control;
}

std::shared_ptr<files::WindowsFileWorker> WorkspaceFileFlows::makeWorker(
    std::shared_ptr<files::LocalFileBinding> binding)
{
    if (services_.makeWorker)
        return services_.makeWorker(std::move(binding));
    return std::make_shared<files::WindowsFileWorker>(std::move(binding), clock_);
}

void WorkspaceFileFlows::prepare()
{
    auto running = runPrepare();
    (void)running;
}

QCoro::Task<void> WorkspaceFileFlows::runPrepare()
{
    auto self = shared_from_this();
    lan::LanHost* host = services_.host ? services_.host() : nullptr;
    if (!live() || !host || !host->listening())
        co_return;
    std::set<std::string> ids;
    const auto phones = host->phones();
    for (const auto& phone : phones)
        ids.insert(phone.id);
    for (auto it = scopes_.begin(); it != scopes_.end();)
        it = ids.count(it->first) ? std::next(it) : scopes_.erase(it);
    for (auto it = retryDelays_.begin(); it != retryDelays_.end();)
        it = ids.count(it->first) ? std::next(it) : retryDelays_.erase(it);
    for (auto it = retries_.begin(); it != retries_.end();)
        it = ids.count(it->first) ? std::next(it) : retries_.erase(it);
    for (const auto& phone : phones) {
        if (!live() || (services_.host ? services_.host() : nullptr) != host || !host->listening())
            break;
        const std::string session = phone.id;
        auto scope = host->fileScope(session);
        if (!scope)
            continue;
        auto known = scopes_.find(session);
        if (known != scopes_.end() && known->second == scope)
            continue;
        scopes_[session] = scope;
        try {
            auto identities = services_.identities ? services_.identities() : std::nullopt;
            if (!identities)
                continue;
            auto probe = services_.makeProbe ? services_.makeProbe() : std::make_shared<files::LocalWifiRouteProbe>();
            std::weak_ptr<WorkspaceFileFlows> weak = self;
            files::FileStopCallback onStop = [weak, session, scope](files::LocalFileStopReason reason) -> QCoro::Task<bool> {
                auto flows = weak.lock();
                if (!flows)
                    co_return true;
                if (flows->services_.stopped)
                    flows->services_.stopped(session, reason);
                flows->withdrawQuestion(session);
                // A file on its way, or offered and waiting for the phone's answer, goes with the
                // file control: the user is told, as the transfer's own end would have.
                const bool transfer = flows->senders_.count(session) || flows->receivers_.count(session)
                    || flows->dataOwners_.count(session);
                auto closing = flows->closeHostFile(session);
                const bool released = co_await std::move(closing);
                if (transfer)
                    flows->actionNotice(filetext::kTransferIncomplete);
                // The line may well stay (a route lost for a moment, a loop that stalled past the
                // route's half second): file control is prepared again for it later.
                flows->retryLater(session, scope);
                co_return released;
            };
            auto preparing = host->prepareFiles(callbacks(session), probe, session, onStop, *identities);
            auto prepared = co_await std::move(preparing);
            if (prepared && prepared->ready()) {
                retryDelays_.erase(session);
                // Nothing else on the page changes now: without a redraw the phone's file button
                // would show only at the next unrelated change.
                redraw();
            }
        } catch (...) {
        }
    }
}

files::FileChannelCallbacks WorkspaceFileFlows::callbacks(const std::string& session)
{
    std::weak_ptr<WorkspaceFileFlows> weak = weak_from_this();
    auto currentHost = [weak]() -> lan::LanHost* {
        auto flows = weak.lock();
        return flows && flows->services_.host ? flows->services_.host() : nullptr;
    };
    files::FileChannelCallbacks callbacks;
    // The channel calls these inside its handling of a phone's line: the flows start on a later
    // turn of the loop.
    callbacks.onOffer = [weak, session, currentHost](files::FileOfferExchange& exchange) {
        auto shared = exchange.shared_from_this();
        QTimer::singleShot(0, [weak, session, currentHost, shared] {
            if (auto flows = weak.lock()) {
                auto running = flows->receiveHostFile(currentHost(), session, shared);
                (void)running;
            }
        });
    };
    callbacks.onDecision = [weak, session, currentHost](files::FileOfferExchange& exchange, bool accepted) {
        auto shared = exchange.shared_from_this();
        QTimer::singleShot(0, [weak, session, currentHost, shared, accepted] {
            if (auto flows = weak.lock()) {
                auto running = flows->hostFileDecision(currentHost(), session, shared, accepted);
                (void)running;
            }
        });
    };
    callbacks.onCancel = [weak, session](files::FileOfferExchange& exchange) {
        auto flows = weak.lock();
        if (!flows)
            return;
        flows->withdrawQuestion(session);
        auto sender = flows->senders_.count(session) ? flows->senders_[session] : nullptr;
        auto receiver = flows->receivers_.count(session) ? flows->receivers_[session] : nullptr;
        const bool matches = (sender && sender->exchange().get() == &exchange)
            || (receiver && receiver->exchange().get() == &exchange);
        if (!matches)
            return;
        auto run = [](std::shared_ptr<WorkspaceFileFlows> flows, std::string session) -> QCoro::Task<void> {
            auto closing = flows->closeHostFile(session);
            co_await std::move(closing);
            flows->redraw();
        };
        auto running = run(flows, session);
        (void)running;
    };
    return callbacks;
}

bool WorkspaceFileFlows::ready(const std::string& session) const
{
    auto control = prepared(services_.host ? services_.host() : nullptr, session);
    try {
        return control && control->channel() && control->ready();
    } catch (...) {
        return false;
    }
}

void WorkspaceFileFlows::retryLater(const std::string& session, const std::shared_ptr<files::FileControlScope>& scope)
{
    if (!live())
        return;
    // Forgetting the scope lets the next preparation take this phone again; the session host
    // releases the stopped control before it prepares a new one.
    auto known = scopes_.find(session);
    if (known == scopes_.end() || known->second != scope)
        return;
    scopes_.erase(known);
    auto& delay = retryDelays_[session];
    delay = delay == 0 ? kFileControlRetryMicros : std::min(delay * 2, kFileControlRetryLimitMicros);
    std::weak_ptr<WorkspaceFileFlows> weak = weak_from_this();
    retries_[session] = clock_.schedule(delay, [weak] {
        if (auto flows = weak.lock())
            flows->prepare();
    });
}

void WorkspaceFileFlows::withdrawQuestion(const std::string& session)
{
    auto question = questions_.find(session);
    if (question == questions_.end())
        return;
    SharedResult<void> withdrawn = question->second;
    questions_.erase(question);
    withdrawn.resolve();
}

void WorkspaceFileFlows::fileButton(const std::string& session)
{
    if (busy(session)) {
        cancels_.insert(session);
        auto run = [](std::shared_ptr<WorkspaceFileFlows> flows, std::string session) -> QCoro::Task<void> {
            auto closing = flows->closeHostFile(session);
            co_await std::move(closing);
            flows->redraw();
        };
        auto running = run(shared_from_this(), session);
        (void)running;
        return;
    }
    auto running = selectHostFile(services_.host ? services_.host() : nullptr, session);
    (void)running;
}

QCoro::Task<void> WorkspaceFileFlows::finalStep(std::string session)
{
    flows_.erase(session);
    if (!holds(session)) {
        auto closing = closeHostFile(session);
        co_await std::move(closing);
    }
    redraw();
}

QCoro::Task<std::shared_ptr<files::PreparedFileControl>> WorkspaceFileFlows::regainControl(lan::LanHost* host,
                                                                                          std::string session)
{
    auto self = shared_from_this();
    const std::int64_t start = clock_.nowMicros();
    for (;;) {
        if (!live() || !host || (services_.host ? services_.host() : nullptr) != host || !host->listening()
            || cancels_.count(session))
            co_return std::shared_ptr<files::PreparedFileControl>();
        const auto phones = host->phones();
        if (std::none_of(phones.begin(), phones.end(), [&](const auto& phone) { return phone.id == session; }))
            co_return std::shared_ptr<files::PreparedFileControl>();
        auto control = prepared(host, session);
        try {
            if (control && control->channel() && control->ready())
                co_return control;
        } catch (...) {
        }
        const std::int64_t waited = clock_.nowMicros() - start;
        if (waited < 0 || waited >= kFileControlRegainMicros)
            co_return std::shared_ptr<files::PreparedFileControl>();
        auto sleeping = clock_.sleep(kFileControlRegainPollMicros);
        co_await std::move(sleeping);
    }
}

void WorkspaceFileFlows::actionNotice(const std::string& key)
{
    if (live() && (!services_.mounted || services_.mounted()))
        notice(key);
}

QCoro::Task<void> WorkspaceFileFlows::selectHostFile(lan::LanHost* host, std::string session)
{
    auto self = shared_from_this();
    auto control = prepared(host, session);
    if (!control || !control->channel() || !control->ready())
        co_return;
    if (!sessions_.insert(session).second)
        co_return;
    flows_.insert(session);
    cancels_.erase(session);
    redraw();
    bool failed = false;
    // A chosen file that is not offered ends the flow with the transfer's failure notice: the user
    // pressed the dialog's confirm button and must never be left with nothing.
    bool untold = false;
    try {
        std::optional<PickedFile> picked;
        if (services_.pickFile) {
            auto picking = services_.pickFile();
            picked = co_await std::move(picking);
        }
        if (!picked) {
            auto closing = closeHostFile(session);
            co_await std::move(closing);
        } else if (!picked->source) {
            untold = true;
            failed = true;
        } else {
            auto source = picked->source;
            // The dialog may have been open a long time: the phone's file control may have stopped
            // meanwhile (a route lost for a moment) and be prepared again. The file goes over the
            // control that is ready now.
            auto regaining = regainControl(host, session);
            auto current = co_await std::move(regaining);
            if (!current || cancels_.count(session)) {
                // Not offered: the phone's release closes the source. Only the user's own cancel
                // (the panel's button meanwhile) goes unsaid.
                sources_[session] = source;
                untold = !cancels_.count(session);
                failed = true;
            } else {
                std::weak_ptr<WorkspaceFileFlows> weak = self;
                auto holder = std::make_shared<std::weak_ptr<files::FileSendOwner>>();
                auto sender = std::make_shared<files::FileSendOwner>(
                    current->channel(), picked->name,
                    [weak, session, holder] {
                        auto flows = weak.lock();
                        if (!flows)
                            return;
                        // The phone never answered the offer: the chosen file did not go.
                        auto run = [](std::shared_ptr<WorkspaceFileFlows> flows, std::string session,
                                      std::shared_ptr<files::FileSendOwner> sender) -> QCoro::Task<void> {
                            auto stored = flows->senders_.find(session);
                            const bool current = sender && stored != flows->senders_.end() && stored->second == sender;
                            auto closing = flows->closeHostFile(session, nullptr, sender);
                            co_await std::move(closing);
                            if (current)
                                flows->actionNotice(filetext::kTransferIncomplete);
                            flows->redraw();
                        };
                        auto running = run(flows, session, holder->lock());
                        (void)running;
                    },
                    picked->size, source);
                *holder = sender;
                senders_[session] = sender;
                auto exchange = sender->offer();
                if (!exchange || !exchange->live()) {
                    // The offer could not be sent (another exchange active, the channel closed).
                    untold = true;
                    failed = true;
                }
            }
        }
    } catch (const files::FileSourceCleanupPending& pending) {
        sources_[session] = pending.source();
        untold = true;
    } catch (...) {
        failed = true;
        untold = true;
    }
    if (untold)
        actionNotice(filetext::kTransferIncomplete);
    if (failed) {
        auto closing = closeHostFile(session);
        co_await std::move(closing);
    }
    auto finishing = finalStep(session);
    co_await std::move(finishing);
}

QCoro::Task<void> WorkspaceFileFlows::hostFileDecision(lan::LanHost* host, std::string session,
                                                       std::shared_ptr<files::FileOfferExchange> exchange,
                                                       bool accepted)
{
    auto self = shared_from_this();
    auto found = senders_.find(session);
    if (found == senders_.end() || found->second->exchange() != exchange || dataOwners_.count(session))
        co_return;
    auto sender = found->second;
    try {
        auto control = prepared(host, session);
        auto certificate = host ? host->filePeerCertificate(session) : std::nullopt;
        if (accepted && control && certificate && !stale(host, control, session)) {
            auto data = std::make_shared<files::WindowsFileDataOwner>(makeWorker(exchange->binding()), clock_);
            dataOwners_[session] = data;
            auto opening = data->open(control->channel(), exchange, control->pair()->hostIdentity(),
                                      control->session()->localAddress(), control->session()->peerAddress(),
                                      *certificate);
            auto wire = co_await std::move(opening);
            auto current = dataOwners_.find(session);
            if (live() && current != dataOwners_.end() && current->second == data && !stale(host, control, session)) {
                files::FileSendOutcome outcome = files::FileSendOutcome::failed;
                if (wire) {
                    SharedResult<files::FileSendOutcome> sending = sender->send(wire);
                    outcome = co_await sending;
                }
                if (services_.sent)
                    services_.sent(outcome);
                current = dataOwners_.find(session);
                if (live() && (!services_.mounted || services_.mounted()) && current != dataOwners_.end()
                    && current->second == data)
                    notice(outcome == files::FileSendOutcome::completed ? filetext::kSentToPhone
                                                                        : filetext::kTransferIncomplete);
            }
        }
    } catch (...) {
        // Not shown: the release below ends the transfer.
    }
    auto closing = closeHostFile(session, nullptr, sender);
    co_await std::move(closing);
    redraw();
}

QCoro::Task<void> WorkspaceFileFlows::receiveHostFile(lan::LanHost* host, std::string session,
                                                      std::shared_ptr<files::FileOfferExchange> exchange)
{
    auto self = shared_from_this();
    auto control = prepared(host, session);
    auto certificate = host ? host->filePeerCertificate(session) : std::nullopt;
    auto channel = control ? control->channel() : nullptr;
    const bool mounted = !services_.mounted || services_.mounted();
    if (!live() || !mounted || !control || !certificate || !channel || !sessions_.insert(session).second) {
        if (channel)
            channel->decide(exchange, false);
        co_return;
    }
    flows_.insert(session);
    redraw();
    bool declined = false;
    try {
        SharedResult<void> withdrawn;
        questions_[session] = withdrawn;
        auto asking =
            showIncomingFileDialog(services_.mounted, channel, exchange, services_.dialog, clock_, withdrawn);
        const bool yes = co_await std::move(asking);
        auto question = questions_.find(session);
        if (question != questions_.end() && question->second.sameAs(withdrawn))
            questions_.erase(question);
        if (yes && live() && exchange->live() && !stale(host, control, session)) {
            std::shared_ptr<files::FileTransferTarget> target;
            if (services_.chooseTarget) {
                auto choosing = services_.chooseTarget(exchange->offer().name);
                target = co_await std::move(choosing);
            }
            if (target) {
                std::weak_ptr<WorkspaceFileFlows> weak = self;
                auto holder = std::make_shared<std::weak_ptr<files::FileReceiveOwner>>();
                // The phone's 30 s to connect ran out: the release below ends the data owner too.
                auto socketWindowOver = std::make_shared<bool>(false);
                auto receiver = files::FileReceiveOwner::make(
                    exchange, target,
                    [weak, session, holder, socketWindowOver] {
                        *socketWindowOver = true;
                        auto flows = weak.lock();
                        auto owner = holder->lock();
                        if (!flows || !owner)
                            return;
                        auto stored = flows->receivers_.find(session);
                        if (stored == flows->receivers_.end() || stored->second != owner)
                            return;
                        auto closing = flows->closeHostFile(session, owner);
                        (void)closing;
                    },
                    {}, clock_);
                *holder = receiver;
                receivers_[session] = receiver;
                if (live() && exchange->live() && receiver->approve(channel)) {
                    auto data = std::make_shared<files::WindowsFileDataOwner>(makeWorker(exchange->binding()), clock_);
                    dataOwners_[session] = data;
                    auto opening = data->open(channel, exchange, control->pair()->hostIdentity(),
                                              control->session()->localAddress(), control->session()->peerAddress(),
                                              *certificate);
                    auto wire = co_await std::move(opening);
                    auto same = [&] {
                        auto current = dataOwners_.find(session);
                        return live() && current != dataOwners_.end() && current->second == data
                            && !stale(host, control, session);
                    };
                    if (wire && same()) {
                        bool saved = false;
                        if (auto socketReceiver = receiver->attach(wire)) {
                            SharedResult<bool> completion = socketReceiver->completion();
                            saved = co_await completion;
                        }
                        if (services_.received)
                            services_.received(saved);
                        if ((!services_.mounted || services_.mounted()) && same())
                            notice(saved ? filetext::kSaved : filetext::kTransferIncomplete);
                    } else if (!wire && live() && (!services_.mounted || services_.mounted())
                               && !stale(host, control, session)
                               && (same() || *socketWindowOver)) {
                        // Accepted, but no file socket ever opened (the phone never connected, or
                        // its socket failed before it opened): no receiver could be made.
                        if (services_.received)
                            services_.received(false);
                        notice(filetext::kTransferIncomplete);
                    }
                } else {
                    // A folder was chosen but the acceptance could not go (the phone withdrew its
                    // offer meanwhile, the line or file control ended): the file will not come.
                    actionNotice(filetext::kTransferIncomplete);
                }
            }
        }
    } catch (const files::FileTargetCleanupPending& pending) {
        // A receive owner over the target whose removal failed: its close aborts the target again.
        try {
            receivers_[session] = files::FileReceiveOwner::make(exchange, pending.target(), [] {}, {}, clock_);
        } catch (...) {
        }
    } catch (const files::DirectoryLeaseCleanupPending& pending) {
        leases_[session] = pending.lease();
    } catch (const QuenloError& error) {
        if (error.code() == "file_name_taken") {
            // Nothing is ever replaced: the folder already holds that name, so the file is refused
            // before anything is accepted. The phone hears a refusal of its offer, and the user why.
            declined = channel->decide(exchange, false);
            actionNotice(filetext::kNameTaken);
        } else {
            actionNotice(filetext::kReceiveFailed);
        }
    } catch (...) {
        actionNotice(filetext::kReceiveFailed);
    }
    flows_.erase(session);
    // A refusal already ended the exchange on the line.
    if (!declined)
        channel->finish(exchange);
    auto closing = closeHostFile(session);
    co_await std::move(closing);
    redraw();
}

QCoro::Task<bool> WorkspaceFileFlows::closeHostFile(std::string session,
                                                    std::shared_ptr<files::FileReceiveOwner> expectedReceiver,
                                                    std::shared_ptr<files::FileSendOwner> expectedSender)
{
    auto self = shared_from_this();
    auto storedSender = senders_.count(session) ? senders_[session] : nullptr;
    auto storedReceiver = receivers_.count(session) ? receivers_[session] : nullptr;
    if (expectedSender && expectedSender != storedSender)
        co_return true;
    if (expectedReceiver && expectedReceiver != storedReceiver)
        co_return true;
    if (!storedSender)
        senders_.erase(session);
    if (!storedReceiver)
        receivers_.erase(session);

    bool all = true;
    {
        auto source = sources_.count(session) ? sources_[session] : nullptr;
        auto releasing = files::releaseFileOwner<files::FileTransferSource>(
            source,
            [](std::shared_ptr<files::FileTransferSource> s) -> QCoro::Task<bool> {
                auto closeTask = s->close();
                co_await std::move(closeTask);
                co_return true;
            },
            [this, session] { return sources_.count(session) ? sources_[session] : nullptr; },
            [this, session] { sources_.erase(session); });
        all = co_await std::move(releasing) && all;
    }
    {
        auto sender = senders_.count(session) ? senders_[session] : nullptr;
        auto releasing = files::releaseFileOwner<files::FileSendOwner>(
            sender, [](std::shared_ptr<files::FileSendOwner> s) { return s->close().wait(); },
            [this, session] { return senders_.count(session) ? senders_[session] : nullptr; },
            [this, session] { senders_.erase(session); });
        all = co_await std::move(releasing) && all;
    }
    {
        auto lease = leases_.count(session) ? leases_[session] : nullptr;
        auto releasing = files::releaseFileOwner<files::WindowsDirectoryLease>(
            lease,
            [](std::shared_ptr<files::WindowsDirectoryLease> l) -> QCoro::Task<bool> {
                l->close();
                co_return true;
            },
            [this, session] { return leases_.count(session) ? leases_[session] : nullptr; },
            [this, session] { leases_.erase(session); });
        all = co_await std::move(releasing) && all;
    }
    {
        auto receiver = receivers_.count(session) ? receivers_[session] : nullptr;
        auto releasing = files::releaseFileOwner<files::FileReceiveOwner>(
            receiver, [](std::shared_ptr<files::FileReceiveOwner> r) { return r->close().wait(); },
            [this, session] { return receivers_.count(session) ? receivers_[session] : nullptr; },
            [this, session] { receivers_.erase(session); });
        all = co_await std::move(releasing) && all;
    }
    {
        auto data = dataOwners_.count(session) ? dataOwners_[session] : nullptr;
        auto releasing = files::releaseFileOwner<files::WindowsFileDataOwner>(
            data, [](std::shared_ptr<files::WindowsFileDataOwner> d) { return d->close().wait(); },
            [this, session] { return dataOwners_.count(session) ? dataOwners_[session] : nullptr; },
            [this, session] { dataOwners_.erase(session); });
        all = co_await std::move(releasing) && all;
    }
    if (all && !flows_.count(session) && !holds(session))
        sessions_.erase(session);
    co_return all;
}

} // namespace quenlo::workspace
