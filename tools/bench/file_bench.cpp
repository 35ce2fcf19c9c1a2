// quenlo-bench-files: how fast a file crosses the file subsystem over loopback TLS, each way, and
// whether memory stays flat with the file's size.
//
//   quenlo-bench-files [--megabytes N]     N MB each way (default 100), against the baseline below,
//                                          then the peak RSS of a 10 MB and an N MB run
//   quenlo-bench-files --rss-run N         one transfer of N MB each way; prints its peak RSS
//   quenlo-bench-files --desktop-to-phone N   only N MB desktop -> phone, nothing else (to profile
//                                          that way alone, e.g. under perf sched)
//   QUENLO_BENCH_EVENTS=1 quenlo-bench-files   also prints the phone's file events (stderr)
//
// Each way runs the whole stack: the real session host with a phone simulator paired over TLS as a
// Wi-Fi phone, its file control prepared through the real subsystem, offers and decisions on the
// line, the loopback TLS listener, the wire, the transfer protocol, the desktop's sender or
// receiver, and the simulator's own end (which hashes as it goes and writes to or reads from a
// real file) on a thread of its own, as a phone is a device of its own: its TLS, hashing and file
// writing would otherwise run on the desktop's thread and count against the desktop. Phone to
// desktop: a seeded stream into a temporary folder; desktop to phone: a real file read piece by
// piece through the desktop's own bounded source (as the program sends) into the simulator's
// folder.
//
// Baseline B, measured in the same run: 65,536 bytes divided by the median round trip of one full
// data frame and its receipt between two open wires on one loopback TLS connection. Stop and wait
// cannot beat B; the target is at least 0.8 B each way. Memory: the peak RSS of a 10 MB run and of
// an N MB run (each in a fresh process) within 4 MiB of each other, since no end holds the file.
#include "bench_support.h"
#include "core/random_id.h"
#include "fakes/file_fakes.h"
#include "files/file_socket_transfer.h"
#include "files/file_socket_wire.h"
#include "phone_file_side.h"
#include "support/file_desk.h"
#include "support/host_phone.h"
#include "support/lan_host_harness.h"
#include "support/run_task.h"
#include "workspace/local_file_sessions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace quenlo;

namespace {

using bench::median;
using bench::peakRssKib;
using bench::runUntil;

constexpr int kRoundTrips = 300;
constexpr double kTargetShareOfBaseline = 0.8;
constexpr std::int64_t kRssToleranceKib = 4 * 1024;
constexpr std::uint64_t kSmallRunMegabytes = 10;
constexpr int kTransferWaitMillis = 30 * 60 * 1000;




// --- Baseline: one data frame and its receipt over two open wires ---------------------------------

std::optional<double> baselineRoundTripMicros()
{
    using namespace quenlo::files;
    auto pair = test::makeFileTlsPair();
    const std::string session = "bench-session";
    const std::string epoch = randomId();
    const std::string nonce = randomId();
    const LocalFileOffer offer{session, epoch, randomId(), "bench.bin", 65536};
    // Each end pins the other's certificate.
    auto deskBinding = std::make_shared<LocalFileBinding>(session, epoch, test::sharedClientIdentity().fingerprint,
                                                          [] { return true; });
    auto phoneBinding = std::make_shared<LocalFileBinding>(session, epoch, test::sharedServerIdentity().fingerprint,
                                                           [] { return true; });
    auto deskPermit = std::make_shared<FileSocketPermit>(offer, deskBinding, nonce, [] { return true; }, systemClock());
    auto phonePermit = std::make_shared<FileSocketPermit>(offer, phoneBinding, nonce, [] { return true; }, systemClock());
    std::shared_ptr<FileSocketWire> receiver;
    std::shared_ptr<FileSocketWire> sender;
    bool receiverDone = false;
    bool senderDone = false;
    auto open = [](QCoro::Task<std::shared_ptr<FileSocketWire>> task, std::shared_ptr<FileSocketWire>* out,
                   bool* done) -> QCoro::Task<void> {
        *out = co_await std::move(task);
        *done = true;
    };
    auto a = open(FileSocketWire::open(pair.server.release(), deskPermit, FileSocketRole::receive), &receiver,
                  &receiverDone);
    auto b = open(FileSocketWire::open(pair.client.release(), phonePermit, FileSocketRole::send), &sender, &senderDone);
    test::pumpUntil([&] { return receiverDone && senderDone; });
    if (!receiver || !sender)
        return std::nullopt;

    const Json receipt = fileReceiptMessage(offer, "chunk", 65536, true);
    receiver->subscribe(
        [&](FileFrame) {
            auto sending = receiver->send(FileFrame::control(receipt));
            (void)sending;
        },
        [] {});
    // The round trip ends in the receipt's own callback, not when the loop next looks.
    QElapsedTimer timer;
    std::optional<double> answeredMicros;
    sender->subscribe([&](FileFrame) { answeredMicros = static_cast<double>(timer.nsecsElapsed()) / 1000.0; }, [] {});
    const QByteArray piece(65536, 'b');
    std::vector<double> trips;
    for (int i = 0; i < kRoundTrips; ++i) {
        answeredMicros.reset();
        timer.start();
        auto sending = sender->send(FileFrame::data(0, piece));
        (void)sending;
        if (!runUntil([&] { return answeredMicros.has_value(); }, 10000))
            return std::nullopt;
        trips.push_back(*answeredMicros);
    }
    test::runTask(receiver->close().wait());
    test::runTask(sender->close().wait());
    return median(trips);
}

// --- The whole stack ------------------------------------------------------------------------------

class Stack {
public:
    Stack()
    {
        h_.fileSessions = std::make_shared<files::LocalFileSessions>();
        test::LanHostHarness::Options options;
        options.wifiAddresses = true;
        h_.makeHost(options);
        h_.start();
        phone_ = test::makePhone(h_, h_.ownerPhone());
        files_ = std::make_unique<phonesim::PhoneFileSide>(*phone_);
        // The phone's end of the file socket on a thread of its own, as on a separate device.
        files_->setSocketThread(true);
        if (qEnvironmentVariableIsSet("QUENLO_BENCH_EVENTS"))
            QObject::connect(files_.get(), &phonesim::PhoneFileSide::eventLine, files_.get(),
                             [](const std::string& text) { std::fprintf(stderr, "* %s\n", text.c_str()); });
        desk_ = std::make_unique<test::FileDesk>(h_, deskDir_.path(), [this] {
            return files_ ? files_->socketLocalPort() : std::uint16_t(0);
        });
        // The desktop sends as the program does: from its bounded source, read on a helper thread.
        desk_->realSource = true;
        if (!test::pairPhone(h_, *phone_)) {
            failure_ = "phone not welcomed";
            return;
        }
        phone_->announceFileControl();
        if (!h_.waitFor([&] { return files_->fileControlConfirmed(); })) {
            failure_ = "file control not confirmed";
            return;
        }
        if (!desk_->prepare(phone_->sessionId()))
            failure_ = "file control not prepared";
        files_->setIncomingPolicy(phonesim::IncomingFilePolicy::accept, phoneDir_.path());
    }
    ~Stack()
    {
        files_.reset();
        desk_->releaseAll();
    }

    const std::string& failure() const { return failure_; }

    // Seconds for `bytes` from the phone to the desktop, or nothing when it did not complete.
    std::optional<double> phoneToDesk(std::uint64_t bytes)
    {
        const std::size_t before = files_->reports().size();
        QElapsedTimer timer;
        std::optional<double> seconds;
        auto ended = QObject::connect(files_.get(), &phonesim::PhoneFileSide::eventLine, files_.get(),
                                      [&](const std::string&) {
                                          if (!seconds && files_->reports().size() > before)
                                              seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
                                      });
        timer.start();
        files_->offerStream("bench-in.bin", bytes, 17);
        const bool done = runUntil([&] { return seconds.has_value(); }, kTransferWaitMillis);
        QObject::disconnect(ended);
        if (!done)
            return std::nullopt;
        auto t = desk_->transfers.back();
        h_.waitFor([&] { return t->settled(); });
        const QString path = deskDir_.filePath(QStringLiteral("bench-in.bin"));
        const bool ok = files_->reports().back().end == phonesim::FileEnd::completed && t->saved && *t->saved &&
                        test::fileSha256(path) == files_->reports().back().sha256;
        QFile::remove(path);
        return ok ? seconds : std::nullopt;
    }

    std::optional<double> deskToPhone(std::uint64_t bytes)
    {
        const QString source = sourceDir_.filePath(QStringLiteral("bench-out.bin"));
        const std::string hash = test::writeSeededFile(source, bytes, 23);
        const std::size_t before = files_->reports().size();
        QElapsedTimer timer;
        std::optional<double> seconds;
        auto ended = QObject::connect(files_.get(), &phonesim::PhoneFileSide::eventLine, files_.get(),
                                      [&](const std::string&) {
                                          if (!seconds && files_->reports().size() > before)
                                              seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
                                      });
        timer.start();
        auto t = desk_->sendFile(source);
        const bool done = runUntil([&] { return seconds.has_value(); }, kTransferWaitMillis);
        QObject::disconnect(ended);
        if (!done)
            return std::nullopt;
        h_.waitFor([&] { return t->settled(); });
        const bool ok = t->outcome == files::FileSendOutcome::completed && files_->reports().back().sha256 == hash;
        QFile::remove(source);
        QFile::remove(phoneDir_.filePath(QStringLiteral("bench-out.bin")));
        return ok ? seconds : std::nullopt;
    }

private:
    test::LanHostHarness h_;
    QTemporaryDir deskDir_;
    QTemporaryDir phoneDir_;
    QTemporaryDir sourceDir_;
    std::unique_ptr<phonesim::PhoneSim> phone_;
    std::unique_ptr<phonesim::PhoneFileSide> files_;
    std::unique_ptr<test::FileDesk> desk_;
    std::string failure_;
};

int deskToPhoneRun(std::uint64_t megabytes)
{
    Stack stack;
    if (!stack.failure().empty()) {
        std::printf("FAILED: %s\n", stack.failure().c_str());
        return 1;
    }
    const std::uint64_t bytes = megabytes * 1024 * 1024;
    const auto seconds = stack.deskToPhone(bytes);
    if (!seconds) {
        std::printf("desktop -> phone: FAILED\n");
        return 1;
    }
    std::printf("desktop -> phone: %llu MB in %.2f s = %.1f MB/s\n", static_cast<unsigned long long>(megabytes),
                *seconds, static_cast<double>(bytes) / *seconds / 1e6);
    return 0;
}

int rssRun(std::uint64_t megabytes)
{
    Stack stack;
    if (!stack.failure().empty()) {
        std::printf("FAILED: %s\n", stack.failure().c_str());
        return 1;
    }
    const std::uint64_t bytes = megabytes * 1024 * 1024;
    const bool ok = stack.phoneToDesk(bytes) && stack.deskToPhone(bytes);
    std::printf("rss-peak-kib %lld %s\n", static_cast<long long>(peakRssKib()), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}


} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::uint64_t megabytes = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rss-run")
            return rssRun(std::stoull(argv[i + 1]));
        if (flag == "--desktop-to-phone")
            return deskToPhoneRun(std::stoull(argv[i + 1]));
        if (flag == "--megabytes")
            megabytes = std::stoull(argv[i + 1]);
    }

    const auto trip = baselineRoundTripMicros();
    if (!trip) {
        std::printf("baseline: FAILED (wires did not open or a receipt did not come)\n");
        return 1;
    }
    const double baseline = 65536.0 / (*trip / 1e6);
    std::printf("baseline: median round trip of a 64 KiB data frame and its receipt %.1f us over %d trips; "
                "B = %.1f MB/s\n",
                *trip, kRoundTrips, baseline / 1e6);

    const std::uint64_t bytes = megabytes * 1024 * 1024;
    bool met = true;
    {
        Stack stack;
        if (!stack.failure().empty()) {
            std::printf("stack: FAILED: %s\n", stack.failure().c_str());
            return 1;
        }
        struct Way {
            const char* name;
            std::optional<double> seconds;
        };
        const Way ways[] = {{"phone -> desktop", stack.phoneToDesk(bytes)},
                            {"desktop -> phone", stack.deskToPhone(bytes)}};
        for (const auto& way : ways) {
            if (!way.seconds) {
                std::printf("%s: FAILED (not completed or hashes differ)\n", way.name);
                met = false;
                continue;
            }
            const double rate = static_cast<double>(bytes) / *way.seconds;
            const bool ok = rate >= kTargetShareOfBaseline * baseline;
            met = met && ok;
            std::printf("%s: %llu MB in %.2f s = %.1f MB/s = %.2f B (target >= %.1f B): %s\n", way.name,
                        static_cast<unsigned long long>(megabytes), *way.seconds, rate / 1e6, rate / baseline,
                        kTargetShareOfBaseline, ok ? "met" : "MISSED");
        }
    }

    const auto small = bench::childPeakRss(kSmallRunMegabytes, kTransferWaitMillis);
    const auto large = bench::childPeakRss(megabytes, kTransferWaitMillis);
    if (!small || !large) {
        std::printf("peak RSS: FAILED (a run did not complete)\n");
        return 1;
    }
    const std::int64_t difference = *large - *small;
    const bool flat = std::llabs(difference) <= kRssToleranceKib;
    met = met && flat;
    std::printf("peak RSS: %llu MB each way %lld KiB, %llu MB each way %lld KiB, difference %lld KiB (target <= %lld "
                "KiB): %s\n",
                static_cast<unsigned long long>(kSmallRunMegabytes), static_cast<long long>(*small),
                static_cast<unsigned long long>(megabytes), static_cast<long long>(*large),
                static_cast<long long>(difference), static_cast<long long>(kRssToleranceKib), flat ? "met" : "MISSED");
    return met ? 0 : 2;
}
